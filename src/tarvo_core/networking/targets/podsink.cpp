// The Kubernetes pod target: one server as a pod of the cluster the system runs in, its status
// derived from the pod's conditions and its address the pod IP, or a local port that one
// `kubectl port-forward` reaches it through. Subclasses set `image` and amend the manifest.
//
// Status derivation overwrites only the initial and pod-phase statuses; a status that the pool or
// a manager set afterwards (client connected or disconnected, stopping, stopped) stays, and the
// cached address serves under it. A target keeps one forwarder, started when the pod is seen
// Ready and none is alive, and `stop` ends it after deleting the pod.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "targetbase.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kModule = "tarvo_core.networking.targets.podsink";
constexpr const char* kContainer = "remote-env";
constexpr const char* kDefaultRegcred = "tarvo-registry";
constexpr const char* kUnknown = "unknown";
constexpr double kForwardSettleS = 1.0;
constexpr const char* kNoJobId =
    "job_id was not set properly - the simulator pod will not have the correct labels and may be "
    "prematurely cleaned up by the quorvanel controller";
constexpr const char* kNoK8sId =
    "k8s_id was not set properly - the simulator pod will not have the correct labels and may be "
    "prematurely cleaned up by the quorvanel controller";
constexpr const char* kForwardNote =
    "Port forwarding enabled. note: this is meant for development, testing and debugging only "
    "and unstable by nature";
constexpr const char* kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The module, kept from its import on (modules are cached once per process).
PyObject* g_module = nullptr;
constexpr kit::ModuleLogger logger{&g_module};


// logger.debug(make()) with the message built only when debug records are on.
template <class F>
void debug(F&& make) {
    py::object log = logger();
    static PyObject* const level = PyLong_FromLong(10);  // logging.DEBUG
    py::object on = py::steal<py::object>(
        PyObject_CallMethodOneArg(log.ptr(), "isEnabledFor"_n.ptr(), level));
    if (!on) throw py::python_error();
    if (!kit::truthy(on)) return;
    log.attr("debug"_n)(make());
}

py::object k8s_config(const char* name) { return kit::lazy("kubernetes.config", name).get(); }

// The SimStatus members, fetched once.
struct Statuses {
    py::object requested, await_scale_out, scheduled, creating, initializing, started;
    py::object connected, disconnected, stopping, stopped;
};

const Statuses& statuses() {
    static const Statuses* s = [] {
        py::object e = kit::import("tarvo_core.networking.status_enum").attr("SimStatus");
        return new Statuses{e.attr("SIM_REQUESTED"),   e.attr("SIM_AWAIT_SCALE_OUT"),
                            e.attr("SIM_SCHEDULED"),   e.attr("SIM_CREATING"),
                            e.attr("SIM_INITIALIZING"), e.attr("SIM_STARTED"),
                            e.attr("SIM_CLIENT_CONNECTED"), e.attr("SIM_CLIENT_DISCONNECTED"),
                            e.attr("SIM_STOPPING"),    e.attr("SIM_STOPPED")};
    }();
    return *s;
}

// Status equality: identity for the members, == for anything else.
bool is(py::handle a, const py::object& member) {
    if (a.ptr() == member.ptr()) return true;
    int r = PyObject_RichCompareBool(a.ptr(), member.ptr(), Py_EQ);
    if (r < 0) throw py::python_error();
    return r == 1;
}

// Statuses after the pod phase, set by the pool or a manager: the cached address serves, and a
// pod read does not overwrite them.
bool is_kept(py::handle st) {
    const Statuses& s = statuses();
    PyObject* p = st.ptr();
    if (p == s.connected.ptr() || p == s.disconnected.ptr() || p == s.stopping.ptr() ||
        p == s.stopped.ptr())
        return true;
    if (p == s.started.ptr() || p == s.requested.ptr() || p == s.initializing.ptr() ||
        p == s.await_scale_out.ptr() || p == s.scheduled.ptr() || p == s.creating.ptr())
        return false;
    return is(st, s.connected) || is(st, s.disconnected) || is(st, s.stopping) ||
           is(st, s.stopped);
}

bool serves_cached(py::handle st) {
    return st.ptr() == statuses().started.ptr() || is_kept(st) || is(st, statuses().started);
}

py::object job_record(py::handle config) {
    return config.attr("target"_n).attr("kubernetes_job"_n);
}

py::str id_prefix(py::handle self) {
    return py::str("[") + py::str(self.attr("id"_n)) + py::str("] ");
}

py::object metadata(py::handle self) {
    return self.attr("kube_pod_manifest"_n)[py::str("metadata")];
}

// ---- manifest -------------------------------------------------------------------------------

py::dict env_entry(const char* name, py::object value) {
    py::dict e;
    e["name"] = name;
    e["value"] = std::move(value);
    return e;
}

py::object manifest(py::object /*self*/, py::object ns, py::object sim_id, py::object port, py::object image,
                    py::object config, py::object job_id, py::object k8s_id, py::object version) {
    kit::arg_str(version, "version");
    py::object job = job_record(config);
    py::object regcred = job.attr("regcred"_n);
    py::object port_int = kit::arg_int(port, "port");

    py::dict labels;
    labels["jobId"] = job_id;
    labels["k8sId"] = k8s_id;
    py::dict meta;
    meta["name"] = py::str(sim_id);
    meta["namespace"] = ns;
    meta["labels"] = labels;

    py::dict port_entry;
    port_entry["containerPort"] = port_int;
    port_entry["protocol"] = "TCP";
    py::list env;
    env.append(env_entry("TARVO_ENV", targetbase::run_env()));
    env.append(env_entry("HOST", py::str("0.0.0.0")));
    env.append(env_entry("PORT", py::str(port_int)));
    py::dict container;
    container["image"] = image;
    container["name"] = kContainer;
    container["ports"] = py::list(py::make_tuple(port_entry));
    container["env"] = env;
    container["terminationMessagePolicy"] = "FallbackToLogsOnError";

    py::dict selector;
    selector["agentpool"] = job.attr("node_selector_agentpool"_n);
    py::dict secret;
    secret["name"] = kit::truthy(regcred) ? regcred : py::str(kDefaultRegcred);
    py::dict spec;
    spec["nodeSelector"] = selector;
    spec["containers"] = py::list(py::make_tuple(container));
    spec["imagePullSecrets"] = py::list(py::make_tuple(secret));
    spec["terminationGracePeriodSeconds"] = 10;

    py::dict pod;
    pod["apiVersion"] = "v1";
    pod["kind"] = "Pod";
    pod["metadata"] = meta;
    pod["spec"] = spec;
    return pod;
}

// ---- construction ---------------------------------------------------------------------------

py::object label_value(py::handle job, const char* field, const char* warning) {
    py::object v = job.attr(field);
    if (!v.is_none()) return v;
    logger().attr("warning"_n)(warning);
    return py::str(kUnknown);
}

void init(py::object self, py::object id, py::object config, py::object port) {
    port = targetbase::check_id_port(id, port);
    targetbase::strategy().attr("__init__"_n)(self);
    self.attr("id"_n) = id;
    self.attr("config"_n) = config;
    self.attr("port"_n) = port;
    k8s_config("load_incluster_config")();
    py::object job = job_record(config);
    py::object job_id = label_value(job, "job_id", kNoJobId);
    py::object k8s_id = label_value(job, "k8s_id", kNoK8sId);
    self.attr("kube_api"_n) = kit::lazy("kubernetes.client", "CoreV1Api")();
    self.attr("kube_pod_manifest"_n) = self.attr("_generate_kubernetes_manifest"_n)(
        job_record(self.attr("config"_n)).attr("namespace_sims"_n), self.attr("id"_n),
        self.attr("port"_n), self.attr("image"_n), self.attr("config"_n), job_id, k8s_id);
    self.attr("kube_pod_address"_n) = py::none();
}

bool ensure_is_available() {
    py::object log = logger();
    try {
        log.attr("debug"_n)("Loading Kubernetes configuration");
        k8s_config("load_incluster_config")();
        log.attr("debug"_n)("Kubernetes configuration loaded successfully");
        return true;
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::str text(kit::error_value(e));
        log.attr("error"_n)(py::str("Failed to load in-cluster config: ") + text);
        py::raise_from(e, PyExc_Exception,
                       ("Kubernetes is not available, " + std::string(text)).c_str());
        throw py::python_error();
    }
}

// ---- status and address ---------------------------------------------------------------------

bool text_is(PyObject* v, const char* s) {
    return PyUnicode_Check(v) && PyUnicode_CompareWithASCIIString(v, s) == 0;
}

py::object attr_of(PyObject* o, py::handle name) {
    PyObject* r = PyObject_GetAttr(o, name.ptr());
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

void process_pod_status(py::object self, py::object pod) {
    py::object conditions = attr_of(attr_of(pod.ptr(), "status"_n).ptr(), "conditions"_n);
    // A snapshot: reading a condition's fields runs Python code.
    py::object items = py::steal<py::object>(PySequence_Tuple(conditions.ptr()));
    if (!items) throw py::python_error();
    bool scheduled = false, initialized = false, ready = false;
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* c = PyTuple_GET_ITEM(items.ptr(), i);
        py::object status = attr_of(c, "status"_n);
        if (!text_is(status.ptr(), "True")) continue;
        py::object type = attr_of(c, "type"_n);
        if (text_is(type.ptr(), "PodScheduled"))
            scheduled = true;
        else if (text_is(type.ptr(), "Initialized"))
            initialized = true;
        else if (text_is(type.ptr(), "Ready"))
            ready = true;
    }
    if (is_kept(attr_of(self.ptr(), "_status"_n))) return;
    const Statuses& s = statuses();
    const py::object& derived =
        ready ? s.started : initialized ? s.creating : scheduled ? s.scheduled : s.await_scale_out;
    if (PyObject_SetAttr(self.ptr(), "_status"_n.ptr(), derived.ptr()) < 0)
        throw py::python_error();
    if (ready) {
        PyObject* r = PyObject_CallMethodNoArgs(self.ptr(), "_port_forward_start"_n.ptr());
        if (!r) throw py::python_error();
        Py_DECREF(r);
    }
}

py::object forwarder_if_alive(py::handle self) {
    py::object f = kit::getattr_or(self, "thread_port_forward", py::none());
    if (f.is_none() || !kit::truthy(f.attr("is_alive"_n)())) return py::none();
    return f;
}

// Whether the forwarder's child listens on its local port. The port was free when it was drawn
// and may have been taken since: such a forwarder never listens, its thread ends, and the next
// status refresh starts another on a port drawn afresh.
bool forwarder_listening(py::handle f) {
    return kit::truthy(f.attr("listening"_n).attr("is_set"_n)());
}

void port_forward_start(py::object self) {
    py::object job = job_record(self.attr("config"_n));
    if (!kit::truthy(job.attr("port_forward"_n))) {
        debug([&] { return id_prefix(self) + py::str("Port forwarding disabled, not forwarding"); });
        return;
    }
    if (!forwarder_if_alive(self).is_none()) return;
    {
        kit::nogil unlocked;
        std::this_thread::sleep_for(std::chrono::duration<double>(kForwardSettleS));
    }
    py::object local = kit::lazy("tarvo_core.networking.wiretools", "get_free_port")();
    self.attr("thread_port_forward_port_host"_n) = local;
    debug([&] { return id_prefix(self) + py::str(kForwardNote); });
    py::object f = kit::lazy("tarvo_core.networking.podtools", "PortForwarder")(
        py::arg("service_name") = self.attr("id"_n), py::arg("remote_port") = self.attr("port"_n),
        py::arg("local_port") = local, py::arg("namespace") = job.attr("namespace_sims"_n));
    self.attr("thread_port_forward"_n) = f;
    f.attr("start"_n)();
}

py::object awaiting(py::handle self, const char* what) {
    debug([&] {
        return id_prefix(self) + py::str(what) + py::str(" (status: '") +
               py::str(self.attr("_status"_n)) + py::str("')");
    });
    return py::none();
}

py::object get_address(py::object self) {
    py::object cached = attr_of(self.ptr(), "kube_pod_address"_n);
    if (!cached.is_none() && serves_cached(attr_of(self.ptr(), "_status"_n))) return cached;
    py::object meta = metadata(self);
    py::object pod = self.attr("kube_api"_n).attr("read_namespaced_pod"_n)(
        meta[py::str("name")], meta[py::str("namespace")]);
    self.attr("_process_pod_status"_n)(pod);
    py::object ip = pod.attr("status"_n).attr("pod_ip"_n);
    if (!kit::truthy(ip)) return awaiting(self, "Awaiting Pod IP");
    py::object address;
    if (kit::truthy(job_record(self.attr("config"_n)).attr("port_forward"_n))) {
        py::object f = forwarder_if_alive(self);
        if (f.is_none() || !forwarder_listening(f)) return awaiting(self, "Awaiting port forward");
        address = py::str("localhost:") + py::str(self.attr("thread_port_forward_port_host"_n));
    } else {
        address = py::str(ip) + py::str(":") + py::str(self.attr("port"_n));
    }
    self.attr("kube_pod_address"_n) = address;
    return address;
}

// ---- life cycle -----------------------------------------------------------------------------

py::object start(py::object self, py::object version) {
    kit::arg_str(version, "version");
    py::object body = self.attr("kube_pod_manifest"_n);
    return self.attr("kube_api"_n).attr("create_namespaced_pod"_n)(
        py::arg("body") = body, py::arg("namespace") = body[py::str("metadata")][py::str("namespace")]);
}

void stop(py::object self) {
    py::object meta = metadata(self);
    py::object name = meta[py::str("name")];
    py::object ns = meta[py::str("namespace")];
    try {
        self.attr("kube_api"_n).attr("delete_namespaced_pod"_n)(name, ns);
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        logger().attr("error"_n)(id_prefix(self) + py::str("Failed to delete pod ") + py::str(ns) +
                                 py::str("/") + py::str(name) + py::str(" : ") +
                                 py::str(kit::error_value(e)));
    }
    py::object f = kit::getattr_or(self, "thread_port_forward", py::none());
    if (!f.is_none()) f.attr("stop"_n)();
}

void print_logs(py::object self) {
    py::object t = kit::import("threading").attr("Thread"_n)(
        py::arg("target") = self.attr("_print_container_logs"_n),
        py::arg("args") = py::make_tuple(kContainer));
    self.attr("thread_container_sim_logs"_n) = t;
    t.attr("start"_n)();
}

void print_container_logs(py::object self, py::object container_name) {
    py::str prefix = id_prefix(self);
    py::object info = logger().attr("info"_n);
    info(prefix + py::str("Opening logs for container '") + py::str(container_name) + py::str("'"));
    py::object meta = metadata(self);
    py::object resp = self.attr("kube_api"_n).attr("read_namespaced_pod_log"_n)(
        meta[py::str("name")], meta[py::str("namespace")], py::arg("container") = container_name,
        py::arg("follow") = true, py::arg("_preload_content") = false);
    targetbase::LineLogger lines(info, prefix);
    try {
        lines.feed_all(resp.attr("stream"_n)(py::arg("decode_content") = true));
    } catch (...) {
        resp.attr("release_conn"_n)();
        throw;
    }
    resp.attr("release_conn"_n)();
}

py::object get_random_string(py::object length) {
    py::object chosen = kit::import("random").attr("choices"_n)(py::str(kAlphabet),
                                                                 py::arg("k") = length);
    return py::str("").attr("join"_n)(chosen);
}

}  // namespace

KIT_MODULE(podsink, m) {
    m.doc() = "Kubernetes pod target base: a server run as a pod of the cluster.";
    m.attr("logger") = kit::logger(kModule);
    g_module = m.inc_ref().ptr();
    py::object strategy = targetbase::strategy();
    m.attr("SimStrategy") = strategy;

    kit::Class c(m, "BaseKuberenetesTarget", {strategy});
    c.doc("Runs one server as a pod named by the resource id in `namespace_sims`; `image` is set "
          "by subclasses before this constructor runs.");
    c.def("__init__", &init, py::arg("id"), py::arg("config"), py::arg("port"));
    c.def_static("ensure_is_available", &ensure_is_available,
                 kit::doc("True when the in-cluster configuration loads; raises otherwise."));
    c.def("get_id", [](py::object self) { return self.attr("id"_n); },
          kit::doc("The resource id, also the pod's name."));
    c.def("_port_forward_start", &port_forward_start);
    c.def("_process_pod_status", &process_pod_status, py::arg("pod"));
    c.def("get_address", &get_address,
          kit::doc("The server's address: the pod IP and port, or localhost and the forwarded "
                   "port when the job forwards ports; None while the pod has no IP or the "
                   "forwarder does not listen yet. Refreshes the status from the pod, and serves "
                   "a cached address once the pool has taken over the status."));
    c.def("start", &start, py::arg("version") = py::str("latest"),
          kit::doc("Create the pod from its manifest; returns the cluster's reply. `version` "
                   "is checked to be text (the manifest already names the tag)."));
    c.def("stop", &stop, kit::doc("Deletes the pod, then stops the port forwarder."));
    c.def("print_logs", &print_logs,
          kit::doc("Start a thread that writes the pod container's log lines to the module "
                   "logger at info level."));
    c.def("_generate_kubernetes_manifest", &manifest, py::arg("ns"), py::arg("sim_id"),
          py::arg("port"), py::arg("image"), py::arg("config"), py::arg("job_id"),
          py::arg("k8s_id"), py::arg("version") = py::str("latest"));
    c.def("_print_container_logs", &print_container_logs, py::arg("container_name"));
    c.finish();

    kit::def(m, "get_random_string", &get_random_string, py::arg("length") = 7,
             kit::doc("`length` random ASCII letters and digits (not for secrets)."));
}
