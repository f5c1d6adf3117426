// Direct mode: a whole training job handed to the cluster's controller deployment through a
// port-forward to local port 8080, the controller's job list, and its availability check.
//
// A dry-run description gets its own flags record with the dry run off; the run configuration's
// flags stay as they were. `submit_job` returns the job id on success and None after a logged
// failure.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

namespace py = kit::py;
using namespace kit::literals;

namespace {

// Submitting and listing follow the same path: open a port-forward, wait a fixed time, call the
// controller's API through the local port, and close the forward again whichever way the call
// ended. `submit_body` first turns the run configuration into a job description and sends it as
// JSON under a fresh random id. The availability check uses no forward; it asks the Kubernetes API
// directly. No state is kept between calls, since each opens a forward of its own.
constexpr const char* kModule = "tarvo_core.networking.podstraighttools";
constexpr const char* kRunbook = "tarvo_core.config.runbook";
constexpr const char* kPodtools = "tarvo_core.networking.podtools";
constexpr const char* kController = "deployment/tarvo-k8s-controller";
constexpr const char* kAvailabilityDeployment = "k8s-controller";
constexpr const char* kNamespace = "tarvo-train";
// The port here must agree with `kControllerPort`, since API calls reach the controller through
// the forward.
constexpr const char* kBaseUrl = "http://localhost:8080";
constexpr int kControllerPort = 8080;
// A fixed wait, as nothing here probes the forward. One that needs longer shows up as a failed API
// call, which the callers log.
constexpr double kForwardSettleS = 2.0;

constexpr kit::ModuleLogger logger{kModule};

void info(const char* text) { logger().attr("info"_n)(text); }

py::object runbook(const char* name) { return kit::lazy(kRunbook, name).get(); }

// The pause that gives the forward time to come up; awaited, so the loop runs on and a
// cancellation ends it.
py::object settle() { return kit::lazy("asyncio", "sleep")(kForwardSettleS); }

// Hands the forwarder over after `start` has returned; from then on the caller owns it and must
// pass it to `close_forward`.
py::object open_forward(py::object namespace_) {
    py::object f = kit::lazy(kPodtools, "PortForwarder")(kController, kControllerPort,
                                                         py::arg("namespace") = namespace_);
    f.attr("start"_n)();
    return f;
}

void close_forward(py::handle f) {
    // The forward is still None when the failure came before or while opening it, so callers can
    // close without checking.
    if (f.is_none()) return;
    f.attr("stop"_n)();
    info("Stopping the port forwarding");
}

py::object api_client() {
    return kit::lazy("tarvo_api.controller.main", "APIController")(kBaseUrl);
}

// ---- job description --------------------------------------------------------------------------

py::object generate_job_config(py::object config, py::object agent) {
    py::object flags = config.attr("flags"_n);
    py::object job = runbook("TrainerJobConfig")(
        py::arg("env") = config.attr("env"_n), py::arg("flags") = flags,
        py::arg("trainer") = config.attr("trainer"_n), py::arg("meta") = config.attr("meta"_n),
        py::arg("agent") = agent.attr("to_json"_n)());
    py::object target = config.attr("target"_n);
    py::object k8s = target.attr("kubernetes"_n);
    // The job target is built only for a real run with a Kubernetes section. A dry run, or a run
    // without that section, takes the path below and keeps its target as it is.
    if (!kit::truthy(flags.attr("dry_run_enabled"_n)) && !k8s.is_none()) {
        py::dict fields;
        // Just these six settings go into the job; a further one must be added to this list to
        // reach the controller.
        for (const char* f : {"image", "namespace", "namespace_sims", "sim_cpu", "sim_gpu",
                              "sim_memory"})
            fields[f] = k8s.attr(f);
        py::object job_target = runbook("TrainerTargetKubernetesJobConfig")(**fields);
        job.attr("target"_n) =
            runbook("TrainerTargetConfig")(py::arg("kubernetes_job") = job_target);
        return job;
    }
    job.attr("target"_n) = target;
    py::dict off;
    off["dry_run_enabled"] = false;
    // `model_copy` returns a new record. Setting the field on `flags` itself would switch off the
    // dry run in the caller's configuration too.
    job.attr("flags"_n) = flags.attr("model_copy"_n)(py::arg("update") = off);
    return job;
}

// ---- submission and listing -------------------------------------------------------------------

kit::Async submit_body(py::object config, py::object agent, py::object training_cycles,
                       py::object namespace_) {
    // Declared outside the try so that every handler can reach it to close the forward.
    kit::Held forward = py::none();
    kit::Held result = py::none();
    try {
        // Written into the caller's configuration, where it remains after the call. It must come
        // before the description is built, which takes the trainer section from there.
        config.attr("trainer"_n).attr("training_cycles"_n) = training_cycles;
        kit::Held job = generate_job_config(config, agent);
        info("Opening port-forward to controller");
        forward = open_forward(namespace_);
        co_await kit::await(settle());
        kit::Held job_id = kit::lazy(kPodtools, "random_id")();
        logger().attr("info"_n)(py::str("Submitting job with ID ") + py::str(job_id));
        kit::Held submit = api_client().attr("direct_mode"_n).attr("submit"_n);
        co_await kit::await([&] {
            return submit(py::arg("job_id") = job_id,
                          py::arg("serialized_trainer") = job.attr("model_dump_json"_n)());
        });
        info("Job submitted successfully");
        // Set only once the controller has accepted the job, so a failure at any earlier step
        // leaves None to return, even though the id is already in the log.
        result = job_id;
    } catch (py::python_error& e) {
        // Cancellation and KeyboardInterrupt close the forward and go on. An ordinary error is
        // logged and falls through to the close after the try, so closing it in this handler as
        // well would stop it twice.
        if (!e.matches(PyExc_Exception)) {
            close_forward(forward);
            throw;
        }
        logger().attr("error"_n)(py::str("Unable to submit job: ") + py::str(kit::error_value(e)));
    } catch (...) {
        // Takes C++ exceptions that are not Python errors, which would otherwise leave the forward
        // running.
        close_forward(forward);
        throw;
    }
    close_forward(forward);
    co_return result;
}

kit::Async list_body() {
    kit::Held forward = py::none();
    kit::Held result;
    try {
        forward = open_forward(py::str(kNamespace));
        co_await kit::await(settle());
        result = co_await kit::await(
            [&] { return api_client().attr("admin"_n).attr("list_jobs"_n)(); });
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) {
            close_forward(forward);
            throw;
        }
        logger().attr("error"_n)(py::str("Unable to retrieve direct mode jobs: ") +
                                 py::str(kit::error_value(e)));
        // Callers get the same empty list from a controller without jobs; only the log tells the
        // two apart.
        result = py::list();
    } catch (...) {
        close_forward(forward);
        throw;
    }
    close_forward(forward);
    co_return result;
}

// A missing configuration, an unreachable cluster and an absent deployment all give False. True
// means that the deployment could be read, not that its pods are running. The Kubernetes client is
// synchronous, so the calling thread waits for the answer.
bool is_direct_mode_available() {
    try {
        // Must come before `AppsV1Api` is created, which picks up the default configuration this
        // call sets.
        kit::lazy("kubernetes.config", "load_kube_config")();
        kit::lazy("kubernetes.client", "AppsV1Api")()
            .attr("read_namespaced_deployment"_n)(kAvailabilityDeployment, kNamespace);
        return true;
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        logger().attr("debug"_n)(py::str("Unable to load Kubernetes config: ") +
                                 py::str(kit::error_value(e)));
        return false;
    }
}

}  // namespace

KIT_MODULE(podstraighttools, m) {
    m.doc() = "Direct mode: training jobs submitted to the cluster's controller through a "
              "port-forward.";
    m.attr("logger") = kit::logger(kModule);

    kit::def(
        m, "submit_job",
        [](py::object config, py::object agent, py::object training_cycles,
           py::object namespace_) -> kit::Async {
            // Both checks run at the call, before the coroutine exists, so a wrong argument is
            // raised to the caller and not logged and turned into None like later failures.
            training_cycles = kit::arg_int(training_cycles, "training_cycles");
            kit::arg_str(namespace_, "namespace");
            return submit_body(config, agent, training_cycles, namespace_);
        },
        py::arg("config"), py::arg("agent"), py::arg("training_cycles") = 100,
        py::arg("namespace") = py::str(kNamespace),
        kit::doc("Submits the run as a direct-mode job; returns its id, or None after a logged "
                 "failure."));
    kit::def(m, "_generate_job_config", &generate_job_config, py::arg("config"), py::arg("agent"),
             kit::doc("The job description of a run configuration and an agent."));
    kit::def(
        m, "get_direct_mode_jobs", []() -> kit::Async { return list_body(); },
        kit::doc("The controller's job list, or [] after a logged failure."));
    kit::def(m, "is_direct_mode_available", &is_direct_mode_available,
             kit::doc("True when the controller deployment can be read with the local "
                      "Kubernetes configuration."));
}
