// Targets that run one server as a container on the local Docker engine (and the local target
// that runs nothing): construction checks, the container life cycle and the log reader.
//
//   dockertarget::Spec spec{...};
//   kit::Class c(m, "Name", {strategy});
//   dockertarget::define(c, spec);   // the operations, in order
#pragma once
#include <kit/kit.hpp>

#include <string>
#include <string_view>

#include "hostports.hpp"
#include "targetbase.hpp"

namespace dockertarget {
namespace py = kit::py;
using namespace kit::literals;

inline constexpr const char* kDockerModule = "tarvo_core.utils.docker";
inline constexpr const char* kHost = "0.0.0.0";

using targetbase::check_id_port;
using targetbase::LineLogger;
using targetbase::run_env;
using targetbase::strategy;

struct Spec {
    const char* module;          // the module whose `logger` global the reader writes to
    const char* image;           // fixed image, or nullptr for None (filled by a subclass)
    bool network;                // sets the `network` field to None
    bool try_host;               // passes try_host=True to start_container
    const char* default_version; // default of start's `version`
};

/// `TrainerConfigBase.model_validate({})`: the never-read default of `_resource_config`.
inline py::object default_resource_config() {
    return kit::import("tarvo_core.config.runbook")
        .attr("TrainerConfigBase")
        .attr("model_validate")(py::dict());
}

/// Sets id, port, image, [network,] container_id after SimStrategy's constructor.
inline void init_fields(py::handle self, py::handle id, py::handle port, const Spec& spec) {
    strategy().attr("__init__")(self);
    self.attr("id"_n) = id;
    self.attr("port"_n) = port;
    self.attr("image"_n) = spec.image ? py::object(py::str(spec.image)) : py::object(py::none());
    if (spec.network) self.attr("network"_n) = py::none();
    self.attr("container_id"_n) = py::none();
}

/// Asserts that the engine answers; skipped, like any assertion, under `python -O`.
inline void ensure_is_available() {
    if (kit::truthy(kit::import("sys").attr("flags").attr("optimize"))) return;
    py::object up = kit::lazy(kDockerModule, "is_docker_running")();
    if (up.ptr() != Py_True) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::python_error();
    }
}

inline py::object address(py::handle self) {
    return py::str("localhost:" + std::string(py::str(self.attr("port"_n))));
}

/// Whether start_container runs containers on the host network: on Linux, where it may.
inline bool on_host_network() {
    py::object system = kit::import(kDockerModule).attr("platform"_n).attr("system"_n)();
    return system.equal(py::str("Linux"));
}

/// Whether a program answers at localhost:`port`.
inline bool port_answers(py::handle port) {
    py::object address = py::str("localhost:" + std::string(py::str(port)));
    return kit::truthy(kit::lazy("tarvo_core.networking.wiretools", "is_port_opened")(address));
}

/// One start_container call; the returned id is stored only when the call succeeds. On the host
/// network the container's server binds the port itself: a port that another program holds is
/// refused (OSError EADDRINUSE naming it), before the start or when the start failed.
inline void start(py::handle self, py::handle version, bool try_host) {
    kit::arg_str(version, "version");
    py::object port = self.attr("port"_n);
    py::dict ports;
    ports[port] = port;
    py::dict env;
    env["TARVO_ENV"] = run_env();
    env["HOST"] = kHost;
    env["PORT"] = py::str(port);
    py::dict kw;
    kw["image"_n] = self.attr("image"_n);
    kw["tag"_n] = version;
    kw["name"_n] = self.attr("id"_n);
    kw["ports"_n] = ports;
    kw["env_vars"_n] = env;
    if (try_host) kw["try_host"_n] = py::bool_(true);
    bool host = on_host_network();
    if (host && port_answers(port)) hostports::refuse(port);
    py::object fn = kit::lazy(kDockerModule, "start_container").get();
    PyObject* r = PyObject_Call(fn.ptr(), py::tuple().ptr(), kw.ptr());
    if (!r) {
        py::python_error e;
        if (host && !hostports::taken(e) && port_answers(port)) hostports::refuse(port, &e);
        throw e;
    }
    self.attr("container_id"_n) = py::steal<py::object>(r);
}

inline void stop(py::handle self) {
    kit::lazy(kDockerModule, "stop")(self.attr("container_id"_n));
    self.attr("container_id"_n) = py::none();
}

/// The engine's record of the target's container, or None when it has none (or it is gone).
inline py::object container_attrs(py::handle self) {
    py::object cid = self.attr("container_id"_n);
    if (cid.is_none()) return py::none();
    try {
        return kit::lazy(kDockerModule, "get_client")()
            .attr("containers")
            .attr("get")(cid)
            .attr("attrs");
    } catch (py::python_error& e) {
        if (!e.matches(kit::import("docker.errors").attr("NotFound"_n))) throw;
        return py::none();
    }
}

/// Whether one of `procs` (psutil processes) listens on TCP `port`; a process that left or
/// hides its sockets meanwhile listens on nothing.
inline bool any_listens(py::handle psutil, py::handle procs, py::handle port) {
    py::object listen = psutil.attr("CONN_LISTEN");
    py::object gone = py::make_tuple(psutil.attr("NoSuchProcess"), psutil.attr("AccessDenied"));
    // Snapshots: psutil's calls run Python code between the items.
    for (py::handle proc : py::tuple(py::borrow<py::object>(procs))) {
        py::object conns;
        try {
            conns = proc.attr("net_connections")(py::arg("kind") = "tcp");
        } catch (py::python_error& e) {
            if (!e.matches(gone)) throw;
            continue;
        }
        for (py::handle c : py::tuple(conns))
            if (py::object(c.attr("status")).equal(listen) &&
                py::object(c.attr("laddr").attr("port")).equal(port))
                return true;
    }
    return false;
}

/// Whether the target's own container serves its port. On the host network the engine publishes
/// nothing, so another program may hold the port: True only when a process of the container
/// (its first process or a descendant) listens there. A published port is the container's alone:
/// True once the container runs. False while it does not yet, None once the container no longer
/// runs (or there is none).
inline py::object serves_port(py::handle self) {
    py::object attrs = container_attrs(self);
    if (attrs.is_none()) return py::none();
    py::object state = attrs["State"];
    if (!kit::truthy(state["Running"])) return py::none();
    py::object mode = attrs["HostConfig"]["NetworkMode"];
    if (!mode.equal(py::str("host"))) return py::bool_(true);
    py::object pid = state["Pid"];
    kit::result_exact(pid, &PyLong_Type);
    py::object psutil = kit::import("psutil");
    py::list procs;
    try {
        py::object first = psutil.attr("Process")(pid);
        procs.append(first);
        for (py::handle child : first.attr("children")(py::arg("recursive") = true))
            procs.append(child);
    } catch (py::python_error& e) {
        if (!e.matches(psutil.attr("NoSuchProcess"))) throw;
        return py::none();
    }
    return py::bool_(any_listens(psutil, procs, self.attr("port"_n)));
}

/// Removes the target's container (stopped or not) and forgets its id, freeing its name.
inline void discard(py::handle self) {
    py::object cid = self.attr("container_id"_n);
    if (cid.is_none()) return;
    try {
        kit::lazy(kDockerModule, "get_client")()
            .attr("containers")
            .attr("get")(cid)
            .attr("remove")(py::arg("force") = true);
    } catch (py::python_error& e) {
        if (!e.matches(kit::import("docker.errors").attr("NotFound"_n))) throw;
    }
    self.attr("container_id"_n) = py::none();
}

inline void print_logs(py::handle self) {
    py::object t = kit::import("threading").attr("Thread")(
        py::arg("target") = self.attr("_print_container_logs"));
    self.attr("container_logs_thread"_n) = t;
    t.attr("start")();
}

/// The reader thread's body: the container's log stream into the module logger at info level.
inline void print_container_logs(py::handle self, py::handle module) {
    py::object id = self.attr("id"_n);
    py::object cid = self.attr("container_id"_n);
    py::object container =
        kit::lazy(kDockerModule, "get_client")().attr("containers").attr("get")(cid);
    py::object stream = container.attr("logs")(py::arg("stream") = true);
    LineLogger lines(module.attr("logger"_n).attr("info"),
                     "[" + std::string(py::str(id)) + "]");
    lines.feed_all(stream);
}

/// The operations: __init__, ensure_is_available, get_id, get_address, start, stop,
/// print_logs, _serves_port, _discard, _print_container_logs. `module` is the defining module (its `logger` global).
inline void define(kit::Class& c, const Spec& spec, py::handle module, py::object resource_default) {
    Spec s = spec;
    c.def(
        "__init__",
        [s](py::object self, py::object id, py::object /*config*/, py::object port,
            py::object /*_resource_config*/) {
            port = check_id_port(id, port);
            init_fields(self, id, port, s);
        },
        py::arg("id"), py::arg("config"), py::arg("port"),
        py::arg("_resource_config") = resource_default);
    c.def_static("ensure_is_available", &ensure_is_available,
                 kit::doc("Asserts that the Docker engine answers."));
    c.def("get_id", [](py::object self) { return self.attr("id"_n); },
          kit::doc("The resource id, also the container's name."));
    c.def("get_address", [](py::object self) { return address(self); },
          kit::doc("\"localhost:<port>\", where the container's server is published."));
    c.def(
        "start", [s](py::object self, py::object version) { start(self, version, s.try_host); },
        py::arg("version") = py::str(spec.default_version),
        kit::doc("Start the container of `image` at tag `version`, publishing `port` and "
                 "telling the server its host and port; keeps the container id. On the host "
                 "network, a port that another program holds is refused with OSError "
                 "(EADDRINUSE)."));
    c.def("stop", [](py::object self) { stop(self); },
          kit::doc("Stop the container and forget its id."));
    c.def("print_logs", [](py::object self) { print_logs(self); },
          kit::doc("Start a thread that writes the container's log lines to the module logger "
                   "at info level."));
    c.def("_serves_port", [](py::object self) { return serves_port(self); },
          kit::doc("True when the target's own container serves its port (on the host network: "
                   "one of its processes listens there), False while not yet, None once the "
                   "container no longer runs."));
    c.def("_discard", [](py::object self) { discard(self); },
          kit::doc("Remove the container, stopped or not, and forget its id."));
    py::object mod = py::borrow<py::object>(module);
    c.def("_print_container_logs",
          [mod](py::object self) { print_container_logs(self, mod); });
}

}  // namespace dockertarget
