// SimComponent: one connection to one simulator, reached at a given address or launched from its
// Docker image; plus the container launch helpers (start gate, published host, start call).
//
// The client factory, the docker module, get_free_port and the launch helpers are looked up at
// call time, so tests can patch them.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "eventworker.hpp"
#include "hostports.hpp"
#include "shownurl.hpp"

namespace py = kit::py;
using namespace kit::literals;
using namespace nanobind::literals;

namespace {

using eventworker::err_text;
using eventworker::get;
using eventworker::is_exception;
using eventworker::raise;
using kit::str_text;
using eventworker::unpack;

// Name under which the module's logger is fetched when the module is built.
constexpr const char* kModule = "tarvo_core.networking.sim.v2.emulatorunit";
constexpr const char* kNoClient = "Sim client not initialized";
constexpr const char* kNeedTarget = "env_init must include 'sim_address' or 'sim_image'";
// Run id given to the client at construction. It is the same for all components; the run id of an
// actual environment arrives later, as an argument of `make`.
constexpr const char* kRunId = "v2-sim-run";
constexpr const char* kHostGateway = "host.docker.internal";
// Port inside the container. It is both the key of the published port map and the PORT variable in
// `start_container`, so the two cannot drift apart; the host side is a port drawn per launch.
constexpr int kSimPort = 1337;
// Initial value of `_CONTAINER_START_CONCURRENCY`, the size a gate gets when it is created.
constexpr int kConcurrency = 8;

// Set first thing when the module is built and kept alive by an extra reference, so M() and wlog()
// can use it from any later call.
PyObject* g_module = nullptr;

py::handle M() { return g_module; }
// The logger wrapper is built on the first call and then kept, so nothing may log before the
// module setup has assigned g_module.
const eventworker::Log& wlog() {
    static const eventworker::Log l{g_module};
    return l;
}
#define LOG_DEBUG(expr) EVENTWORKER_DEBUG(wlog(), expr)

// ---- container launch helpers ----------------------------------------------------------------

// One gate per running event loop (an asyncio semaphore binds to the first loop that waits on it);
// `_CONTAINER_START_SEMAPHORE` holds the gate handed out last.
py::object get_container_semaphore() {
    py::object asyncio = kit::import("asyncio");
    py::object loop = py::none();
    // get_running_loop raises RuntimeError when no loop runs in this thread. That case is a normal
    // answer here and leaves `loop` as None; another error goes on to the caller.
    try {
        loop = asyncio.attr("get_running_loop"_n)();
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    py::object current = M().attr("_CONTAINER_START_SEMAPHORE"_n);
    // Without a running loop there is no key for `_gates`, so the gate handed out last is reused,
    // and one is made only when there has been none yet.
    if (loop.is_none()) {
        if (current.is_none()) {
            current = asyncio.attr("Semaphore"_n)(M().attr("_CONTAINER_START_CONCURRENCY"_n));
            M().attr("_CONTAINER_START_SEMAPHORE"_n) = current;
        }
        return current;
    }
    py::object gates = M().attr("_gates"_n);
    py::object gate = gates.attr("get"_n)(loop);
    // First request from this loop. The size is read from the module at this moment, so changing
    // `_CONTAINER_START_CONCURRENCY` later affects new gates and not those already in the table.
    if (gate.is_none()) {
        gate = asyncio.attr("Semaphore"_n)(M().attr("_CONTAINER_START_CONCURRENCY"_n));
        gates[loop] = gate;
    }
    M().attr("_CONTAINER_START_SEMAPHORE"_n) = gate;
    return gate;
}

// The host under which a port published by the container engine is reached from this process. A
// non-empty environment variable wins; else the marker file tells whether this process itself runs
// in a container, where localhost would mean that container and not the engine's host.
py::str published_container_host() {
    py::object env = kit::import("os").attr("environ"_n);
    py::object v = env.attr("get"_n)("TARVO_DOCKER_PUBLISHED_HOST");
    if (kit::truthy(v)) return py::str(v);
    // The error_code overload does not throw for a filesystem error: a path that cannot be
    // examined counts as absent and the answer is localhost.
    std::error_code ec;
    if (std::filesystem::exists("/.dockerenv", ec)) return py::str(kHostGateway);
    return py::str("localhost");
}

// "name[:tag]" where a ':' before the last '/' belongs to a registry host and port.
std::pair<std::string, std::string> split_image(const std::string& ref) {
    // Compares the last ':' with the last '/'. "sim:1.2" gives {"sim", "1.2"} and "reg:5000/sim:2"
    // gives {"reg:5000/sim", "2"}; in "reg:5000/sim" the colon at 3 lies before the slash at 8, so
    // the whole text is the name and the tag is "latest".
    auto colon = ref.rfind(':');
    auto slash = ref.rfind('/');
    if (colon == std::string::npos || (slash != std::string::npos && colon < slash))
        return {ref, "latest"};
    return {ref.substr(0, colon), ref.substr(colon + 1)};
}

// Synchronous on purpose of its caller: `launch` hands it to an executor thread, since starting a
// container would otherwise hold up the event loop. The result is what the docker helper returns,
// which `launch` keeps as the container id.
py::object start_container(py::object sim_image, py::object port, py::object container_name) {
    kit::arg_str(sim_image, "sim_image");
    eventworker::arg_strict_int(port, "port");
    kit::arg_str(container_name, "container_name");
    py::object docker = kit::import("tarvo_core.utils.docker");
    auto [image, tag] = split_image(str_text(sim_image));
    py::dict ports;
    // Container port to host port: with 49213 drawn, the map is {1337: 49213}.
    ports[py::int_(kSimPort)] = port;
    py::dict env;
    // The address means all interfaces. Traffic to a published port enters through the container's
    // network interface, so a server bound to the container's loopback would not receive it.
    env["HOST"] = "0.0.0.0";
    env["PORT"] = std::to_string(kSimPort);
    return docker.attr("start_container"_n)("image"_a = image, "tag"_a = tag,
                                          "name"_a = container_name, "ports"_a = ports,
                                          "env_vars"_a = env, "try_host"_a = false);
}

// ---- SimComponent ----------------------------------------------------------------------------

void component_init(py::object self, py::object sim_id, py::object env_init) {
    // Both arguments are checked before the first attribute is written. `env_init` may be None,
    // its default, and is then stored as an empty dict, so later lookups need no None case.
    kit::arg_str(sim_id, "sim_id");
    kit::arg_dict(env_init, "env_init", true);
    self.attr("sim_id"_n) = sim_id;
    self.attr("env_init"_n) = eventworker::dict_or_empty(env_init);
    // None is the state client_or_raise tests for; the operations raise until a client has been
    // stored here.
    self.attr("sim_client"_n) = py::none();
    self.attr("_is_initialized"_n) = false;
    // None means there is no container to stop. `launch` fills the id and the name, and
    // `component_close` acts on the id alone.
    self.attr("_spawned_container_id"_n) = py::none();
    self.attr("_spawned_container_name"_n) = py::none();
}

// Builds the client without connecting it; both callers store it in `sim_client` and then await
// its `init`. The environment id is derived from the simulator id: "car1" gives "env-car1".
// `address` is passed on as it is, either from `env_init` or as the host:port text made by
// `launch`.
py::object make_client(py::handle self, py::handle address) {
    std::string sim_id = str_text(self.attr("sim_id"_n));
    return kit::lazy("tarvo_core.networking.sim.client", "make")(
        "run_id"_a = kRunId, "sim_id"_a = self.attr("sim_id"_n), "env_id"_a = "env-" + sim_id,
        "address"_a = address, "env_init"_a = self.attr("env_init"_n), "protocol"_a = "grpc");
}

// Logs the form of the address that masked_url returns and not the raw text, because `sim_address`
// comes from the configuration and is otherwise unchecked here.
void log_connected(py::handle self, const std::string& address) {
    wlog().info("[" + str_text(self.attr("sim_id"_n)) + "] - Connected to sim at " +
                shownurl::masked_url(address));
}

// Container names must be unique within an engine, so eight hex digits of a fresh uuid are added:
// two launches for the same simulator id get different names.
std::string container_name(py::handle sim_id) {
    std::string hex = py::str(kit::import("uuid").attr("uuid4")().attr("hex"_n));
    std::string name = "tarvo-sim-" + str_text(sim_id) + "-" + hex.substr(0, 8);
    // A slash is not allowed in a container name but may occur in a simulator id: "team/car"
    // becomes "tarvo-sim-team-car-" plus the digits. Other characters pass unchanged.
    for (char& c : name)
        if (c == '/') c = '-';
    return name;
}

// Starts the container, connects a client to it and records both on `self`. The port and the name
// are chosen before waiting at the gate; a start that fails because the port is taken is repeated
// with a new port and the same name. An error is kept until the gate is released and the container
// dealt with, then raised to the caller.
kit::Async launch(py::object self, py::object sim_image) {
    kit::Held port = kit::lazy("tarvo_core.networking.wiretools", "get_free_port")();
    std::string name = container_name(self.attr("sim_id"_n));
    self.attr("_spawned_container_name"_n) = name;
    // The gate is held from here until the client's `init` has ended, so its size bounds the
    // simulators that are starting up or being connected to, not merely the start calls.
    kit::Held gate = M().attr("_get_container_semaphore"_n)();
    co_await kit::await(gate.attr("acquire"_n)());
    // C++ does not allow co_await inside a catch block. The error is therefore kept here, and the
    // awaiting cleanup runs after the try statement.
    kit::HeldError failed;
    std::string address;
    // Separates a failure of the start itself, where there is no container to stop, from a failure
    // to reach a container that runs.
    bool started = false;
    try {
        kit::Held loop = kit::import("asyncio").attr("get_running_loop"_n)();
        kit::Held id;
        // The drawn port was free when it was drawn; one taken by the time the engine publishes
        // it is drawn again.
        for (int tries = 1;; ++tries) {
            try {
                // Rebuilt on each round because partial binds the port's current value; a job made
                // once before the loop would keep asking for the port that was refused.
                kit::Held job = kit::import("functools").attr("partial"_n)(
                    M().attr("_start_container"_n), sim_image, port, py::str(name));
                id = co_await kit::await(
                    [&] { return loop.attr("run_in_executor"_n)(py::none(), job); });
                break;
            } catch (py::python_error& e) {
                // Counting starts at 1, so kDrawnPortTries is the number of starts attempted in
                // all, not of repeats. An error other than a taken port ends the loop at once.
                if (tries == hostports::kDrawnPortTries || !hostports::taken(e)) throw;
            }
            port = kit::lazy("tarvo_core.networking.wiretools", "get_free_port")();
        }
        // Recorded before connecting, so that the cleanup below and `component_close` can find the
        // container even when the client never gets through.
        self.attr("_spawned_container_id"_n) = id;
        started = true;
        // For instance "localhost:49213". The port is the one of the round that succeeded.
        address = str_text(M().attr("_published_container_host"_n)()) + ":" + str_text(port);
        // Stored before its `init` is awaited, so a client being present does not show that the
        // connection was made; `_is_initialized` is what records that.
        self.attr("sim_client"_n) = make_client(self, py::str(address));
        co_await kit::await([&] { return self.attr("sim_client"_n).attr("init"_n)(); });
    } catch (py::python_error& e) {
        failed.keep(e);
    }
    // Reached on success and on a kept error alike. Releasing before the cleanup lets another
    // launch begin while this one is still stopping its container.
    gate.attr("release"_n)();
    if (failed) {
        // A container whose simulator cannot be reached is stopped: the worker drops this
        // component, and a retry launches a new one.
        if (started && failed.matches(PyExc_Exception)) {
            kit::Held id = self.attr("_spawned_container_id"_n);
            std::optional<py::python_error> stop_failed;
            try {
                // Stopping runs in an executor thread like the start, so the loop keeps serving
                // others meanwhile.
                kit::Held loop = kit::import("asyncio").attr("get_running_loop"_n)();
                co_await kit::await([&] {
                    return loop.attr("run_in_executor"_n)(
                        py::none(), kit::import("tarvo_core.utils.docker").attr("stop"_n), id);
                });
            } catch (py::python_error& e) {
                if (!is_exception(e)) throw;
                // A failed stop is only logged. Raising it would hide the error that made the
                // launch fail, which is the one the caller needs.
                stop_failed.emplace(e);
            }
            if (stop_failed)
                wlog().warning("Error stopping spawned sim container: " +
                               err_text(*stop_failed));
            // Cleared whether or not the stop worked, so `component_close` will not try the same
            // container again.
            self.attr("_spawned_container_id"_n) = py::none();
            self.attr("_spawned_container_name"_n) = py::none();
        }
        failed.rethrow();
    }
    log_connected(self, address);
    co_return py::none();
}

// `sim_image` takes precedence: when both keys are given, a container is launched and
// `sim_address` is not used. Empty text counts as not given, so an empty image with an address
// connects to the address, and two empty values raise ValueError.
kit::Async init_sim_client(py::object self) {
    kit::Held env_init = self.attr("env_init"_n);
    kit::Held sim_address = get(env_init, "sim_address"_n);
    kit::Held sim_image = get(env_init, "sim_image"_n);
    if (kit::truthy(sim_image)) {
        co_await kit::await(launch(self, sim_image));
        co_return py::none();
    }
    if (!kit::truthy(sim_address)) raise(PyExc_ValueError, kNeedTarget);
    self.attr("sim_client"_n) = make_client(self, sim_address);
    co_await kit::await([&] { return self.attr("sim_client"_n).attr("init"_n)(); });
    log_connected(self, str_text(sim_address));
    co_return py::none();
}

// The connecting step is looked up on `self`, so a replaced `_init_sim_client` is honoured. The
// flag is set after that step has returned; an error leaves it False.
kit::Async component_ready(py::object self) {
    co_await kit::await(self.attr("_init_sim_client"_n)());
    self.attr("_is_initialized"_n) = true;
    LOG_DEBUG("SimComponent initialized for sim_id: " + str_text(self.attr("sim_id"_n)));
    co_return py::none();
}

// The operations call this before they create their coroutine, so the RuntimeError comes from the
// call itself and not from the await, and it is not logged as a simulator failure.
py::object client_or_raise(py::handle self) {
    py::object client = self.attr("sim_client"_n);
    if (client.is_none()) {
        PyErr_SetString(PyExc_RuntimeError, kNoClient);
        throw py::python_error();
    }
    return client;
}

// The codec modules' own Serializer.serialize and Deserializer.deserialize, and their wire entry
// points (kept for the process from the module's import).
PyObject* g_own_serialize = nullptr;
PyObject* g_own_deserialize = nullptr;
// Used by RoundTrip in place of the two functions above when neither has been replaced.
PyObject* g_to_wire = nullptr;
PyObject* g_from_wire = nullptr;

// Serializer.serialize and Deserializer.deserialize of the module's namespace, read once per
// call: a value goes through one, then the other. While both are the codec modules' own, the
// value goes through the wire bytes that serialize's message would be written as and comes back
// from them (the codec's round trip: the same value, without the message in between).
struct RoundTrip {
    py::object serialize, deserialize;
    // Must stay declared after `serialize` and `deserialize`: C++ initialises members in
    // declaration order, and this one compares the other two. Replacing either of them makes it
    // false, so the replacement is really called with the value.
    bool wire;
    RoundTrip()
        : serialize(kit::module_attr(M(), "Serializer"_n).attr("serialize"_n)),
          deserialize(kit::module_attr(M(), "Deserializer"_n).attr("deserialize"_n)),
          wire(serialize.ptr() == g_own_serialize && deserialize.ptr() == g_own_deserialize) {}
    // Each call into Python gives a new reference, or null with the Python error set. Null is
    // turned into an exception before the result is passed to the next call.
    py::object operator()(py::handle v) const {
        if (wire) {
            py::object bytes = py::steal<py::object>(PyObject_CallOneArg(g_to_wire, v.ptr()));
            if (!bytes) throw py::python_error();
            py::object r = py::steal<py::object>(PyObject_CallOneArg(g_from_wire, bytes.ptr()));
            if (!r) throw py::python_error();
            return r;
        }
        py::object msg = py::steal<py::object>(PyObject_CallOneArg(serialize.ptr(), v.ptr()));
        if (!msg) throw py::python_error();
        py::object r = py::steal<py::object>(PyObject_CallOneArg(deserialize.ptr(), msg.ptr()));
        if (!r) throw py::python_error();
        return r;
    }
};

// Selects both the client method and the log text, so a new operation needs a case in
// client_method as well as in error_text; `guarded` needs one only if the reply is to be changed
// or checked.
enum class Op { Make, Reset, Step, SensorInfo, ActionInfo, Sample, SetScenario, GetScenario, Render };

// The texts end in ": " because `guarded` appends the error: "Error resetting sim environment: "
// followed by the message.
const char* error_text(Op op) {
    switch (op) {
        case Op::Make: return "Error making sim environment: ";
        case Op::Reset: return "Error resetting sim environment: ";
        case Op::Step: return "Error stepping sim environment: ";
        case Op::SensorInfo: return "Error getting sensor space info: ";
        case Op::ActionInfo: return "Error getting action space info: ";
        case Op::Sample: return "Error sampling action space: ";
        case Op::SetScenario: return "Error setting scenario: ";
        case Op::GetScenario: return "Error getting scenario: ";
        case Op::Render: return "Error getting render: ";
    }
    return "";
}

py::handle client_method(Op op) {
    switch (op) {
        case Op::Make: return "make"_n;
        case Op::Reset: return "reset"_n;
        case Op::Step: return "step"_n;
        case Op::SensorInfo: return "sensor_space_info"_n;
        case Op::ActionInfo: return "action_space_info"_n;
        case Op::Sample: return "action_space_sample"_n;
        case Op::SetScenario: return "set_scenario"_n;
        case Op::GetScenario: return "get_scenario"_n;
        case Op::Render: return "get_render"_n;
    }
    // Reached only by a value that is not one of the enumerators; the cases above cover them all.
    return "step"_n;
}

// client.<method of op>(*args), as one vectorcall; the arguments are the non-null ones, in order.
py::object call_client(Op op, py::handle client, py::handle a0, py::handle a1, py::handle a2) {
    PyObject* stack[4] = {client.ptr(), a0.ptr(), a1.ptr(), a2.ptr()};
    // The count includes the client in slot 0: `reset` calls with 1, `step` with 2 and `make` with
    // 4. Counting stops at the first null, so an argument after a gap would be dropped; Python's
    // None is not null and is passed on.
    Py_ssize_t n = 1;
    while (n < 4 && stack[n]) ++n;
    PyObject* r = PyObject_VectorcallMethod(client_method(op).ptr(), stack, n, nullptr);
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

// Common path of the simulator operations: call the client, await the reply, shape it by
// operation, and log an error before raising it again. Arguments left at their default are null
// and are not passed. All are taken by value, so the coroutine owns its references while it is
// suspended.
kit::Async guarded(Op op, py::object client, py::object a0 = {}, py::object a1 = {},
                   py::object a2 = {}) {
    std::optional<py::python_error> failed;
    try {
    // The call stands inside the try together with the await, so a client method that raises at
    // once is logged like one that fails while awaited.
    py::object r = co_await kit::await(call_client(op, client, a0, a1, a2));
    switch (op) {
        // A dict or None is accepted; another type becomes a TypeError that takes the logging path
        // below.
        case Op::Make:
            if (!r.is_none() && !PyDict_Check(r.ptr()))
                raise(PyExc_TypeError, "Expected dict, got " +
                                     std::string(Py_TYPE(r.ptr())->tp_name));
            break;
        case Op::Reset: {
            py::tuple t = unpack(r, 2);
            // One instance serves both values, so the observation and the info go the same way
            // even if the codec names are replaced between calls.
            RoundTrip round_trip;
            py::object obs = round_trip(t[0]);
            py::object info = round_trip(t[1]);
            co_return py::make_tuple(obs, info);
        }
        case Op::Step: {
            py::tuple t = unpack(r, 5);
            RoundTrip round_trip;
            // Only the first and the last of the five values pass through the codec; reward,
            // terminated and truncated are returned as the client gave them.
            py::object obs = round_trip(t[0]);
            py::object info = round_trip(t[4]);
            co_return py::make_tuple(obs, t[1], t[2], t[3], info);
        }
        // The client's answer is dropped, so callers get None whatever it was.
        case Op::SetScenario: co_return py::none();
        default: break;
    }
    co_return r;
    } catch (py::python_error& e) {
        // What is not an ordinary exception, such as a cancellation, leaves at once without an
        // error line in the log.
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    wlog().error(error_text(op) + err_text(*failed));
    // Puts the original error back as Python's current one, which the new python_error then picks
    // up, so the caller sees the same exception type and value that was logged.
    failed->restore();
    throw py::python_error();
}

// A plain function, not a coroutine: it checks the client and returns the coroutine made by
// `guarded`, with the operation fixed at compile time so that each method can be bound by its
// address.
template <Op op>
kit::Async no_arg_op(py::object self) {
    py::object client = client_or_raise(self);
    return guarded(op, client);
}
template <Op op>
kit::Async one_arg_op(py::object self, py::object arg) {
    py::object client = client_or_raise(self);
    return guarded(op, client, arg);
}

kit::Async component_make(py::object self, py::object run_id, py::object env_id,
                          py::object env_init) {
    // Wrong argument types are reported first, even before `init`, and like the missing client
    // they raise from the call itself, without a log line.
    kit::arg_str(run_id, "run_id");
    kit::arg_str(env_id, "env_id");
    kit::arg_dict(env_init, "env_init");
    py::object client = client_or_raise(self);
    return guarded(Op::Make, client, run_id, env_id, env_init);
}

// Two independent steps: close the client, then stop the container. An error in the first is
// logged and does not keep the second from running, since a container left running would outlive
// its component.
kit::Async component_close(py::object self) {
    kit::Held client = self.attr("sim_client"_n);
    if (!client.is_none()) {
        std::optional<py::python_error> failed;
        try {
            co_await kit::await(client.attr("close"_n)());
        } catch (py::python_error& e) {
            if (!is_exception(e)) throw;
            failed.emplace(e);
        }
        if (failed)
            wlog().warning("Error closing sim client: " + err_text(*failed));
    }
    // A component connected through `sim_address` has no id and ends here: a simulator it did not
    // start is left running.
    py::object id = self.attr("_spawned_container_id"_n);
    if (id.is_none()) co_return py::none();
    try {
        kit::import("tarvo_core.utils.docker").attr("stop"_n)(id);
        LOG_DEBUG("Stopped spawned sim container " + str_text(id));
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        wlog().warning("Error stopping spawned sim container: " + err_text(e));
    }
    // Cleared after a failed stop too, so a second `close` goes to the client again but not to the
    // container.
    self.attr("_spawned_container_id"_n) = py::none();
    self.attr("_spawned_container_name"_n) = py::none();
    co_return py::none();
}

}  // namespace

KIT_MODULE(emulatorunit, m) {
    m.doc() = "One connection to one simulator, reached at an address or launched as a container.";
    // Comes before the rest of the setup because the helpers reach the module's namespace through
    // this pointer; the added reference keeps it valid for the life of the process.
    g_module = m.ptr();
    Py_INCREF(g_module);
    m.attr("logger"_n) = kit::logger(kModule);
    // These names are placed in the module's namespace; RoundTrip reads `Serializer` and
    // `Deserializer` from there on each use, so replacing them here takes effect at once.
    m.attr("Client"_n) = kit::import("tarvo_core.networking.sim.client").attr("Client"_n);
    m.attr("Serializer"_n) = kit::import("tarvo_core.networking.serializer").attr("Serializer"_n);
    m.attr("Deserializer"_n) = kit::import("tarvo_core.networking.deserializer").attr("Deserializer"_n);
    {
        py::object ser = kit::import("tarvo_core.networking.serializer");
        py::object de = kit::import("tarvo_core.networking.deserializer");
        // The released references are never given back, so the pointers that RoundTrip compares
        // stay valid, and no other object can come to have the same address.
        g_own_serialize = py::object(ser.attr("Serializer"_n).attr("serialize"_n)).release().ptr();
        g_own_deserialize =
            py::object(de.attr("Deserializer"_n).attr("deserialize"_n)).release().ptr();
        g_to_wire = py::object(ser.attr("_to_wire"_n)).release().ptr();
        g_from_wire = py::object(de.attr("_from_wire"_n)).release().ptr();
    }
    m.attr("_CONTAINER_START_CONCURRENCY"_n) = kConcurrency;
    m.attr("_CONTAINER_START_SEMAPHORE"_n) = py::none();
    // Weak keys: the table itself does not keep a finished event loop alive.
    m.attr("_gates"_n) = kit::import("weakref").attr("WeakKeyDictionary"_n)();

    // `launch` fetches these three by name from the module when it needs them, so the names here
    // and there must agree.
    kit::def(m, "_get_container_semaphore", &get_container_semaphore);
    kit::def(m, "_published_container_host", &published_container_host);
    kit::def(m, "_start_container", &start_container, py::arg("sim_image"), py::arg("port"),
             py::arg("container_name"));

    kit::Class c(m, "SimComponent");
    c.doc("One simulator as the simulator worker sees it: a client of the simulator at "
          "`env_init[\"sim_address\"]`, or of one launched from the Docker image "
          "`env_init[\"sim_image\"]`, identified by `sim_id`.\n\n"
          "Await `init` first. The simulator operations forward to the client, log a failure "
          "and re-raise it; before `init` they raise RuntimeError.");
    c.def("__init__", &component_init, py::arg("sim_id"), py::arg("env_init") = py::none());
    c.def("init", &component_ready,
          kit::doc("Connect to the simulator (launching its container first when `sim_image` "
                   "is given) and mark the component initialised.\n\n"
                   "Raises ValueError when `env_init` names neither `sim_address` nor "
                   "`sim_image`; a launched container that cannot be reached is stopped "
                   "before the error is re-raised."));
    // Bound as a method of its own because `init` calls it through `self`.
    c.def("_init_sim_client", &init_sim_client);
    c.def("get_sim_id", [](py::object self) { return self.attr("sim_id"_n); },
          kit::doc("The simulator id this component serves."));
    c.def("make", &component_make, py::arg("run_id"), py::arg("env_id"), py::arg("env_init"),
          kit::doc("Make the environment `env_id` for run `run_id` with `env_init`; returns "
                   "the simulator's reply (a dict or None).\n\n"
                   "Raises RuntimeError before `init`; a failure of the simulator is logged "
                   "and re-raised."));
    c.def("reset", &no_arg_op<Op::Reset>,
          kit::doc("Reset the environment; returns (observation, info).\n\n"
                   "Raises RuntimeError before `init`; a failure of the simulator is logged "
                   "and re-raised."));
    c.def("step", &one_arg_op<Op::Step>, py::arg("action"),
          kit::doc("Apply `action`; returns (observation, reward, terminated, truncated, "
                   "info).\n\n"
                   "Raises RuntimeError before `init`; a failure of the simulator is logged "
                   "and re-raised."));
    c.def("sensor_space_info", &no_arg_op<Op::SensorInfo>,
          kit::doc("The simulator's sensor space.\n\n"
                   "Raises RuntimeError before `init`; a failure of the simulator is logged "
                   "and re-raised."));
    c.def("action_space_info", &no_arg_op<Op::ActionInfo>,
          kit::doc("The simulator's action space.\n\n"
                   "Raises RuntimeError before `init`; a failure of the simulator is logged "
                   "and re-raised."));
    c.def("action_space_sample", &no_arg_op<Op::Sample>,
          kit::doc("A sample of the simulator's action space.\n\n"
                   "Raises RuntimeError before `init`; a failure of the simulator is logged "
                   "and re-raised."));
    c.def("set_scenario", &one_arg_op<Op::SetScenario>, py::arg("scenario"),
          kit::doc("Hand `scenario` to the simulator; returns None.\n\n"
                   "Raises RuntimeError before `init`; a failure of the simulator is logged "
                   "and re-raised."));
    c.def("get_scenario", &no_arg_op<Op::GetScenario>,
          kit::doc("The simulator's current scenario.\n\n"
                   "Raises RuntimeError before `init`; a failure of the simulator is logged "
                   "and re-raised."));
    c.def("get_render", &no_arg_op<Op::Render>,
          kit::doc("The simulator's current render.\n\n"
                   "Raises RuntimeError before `init`; a failure of the simulator is logged "
                   "and re-raised."));
    c.def("close", &component_close,
          kit::doc("Close the client and stop the container this component launched, if any; "
                   "errors are logged, not raised."));
    c.def("get_sim_client", [](py::object self) { return self.attr("sim_client"_n); },
          kit::doc("The simulator client, or None before `init`."));
    c.def("is_initialized", [](py::object self) { return self.attr("_is_initialized"_n); },
          kit::doc("Whether `init` has completed."));
    c.finish();
}
