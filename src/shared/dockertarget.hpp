// Targets that run one server as a container on the local Docker engine (and the local target
// that runs nothing): construction checks, the container life cycle and the log reader.
//
//   dockertarget::Spec spec{...};
//   kit::Class c(m, "Name", {strategy});
//   dockertarget::define(c, spec);   // the eight operations, in order
#pragma once
#include <kit/kit.hpp>

#include <string>
#include <string_view>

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

/// One start_container call; the returned id is stored only when the call succeeds.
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
    py::object fn = kit::lazy(kDockerModule, "start_container").get();
    PyObject* r = PyObject_Call(fn.ptr(), py::tuple().ptr(), kw.ptr());
    if (!r) throw py::python_error();
    self.attr("container_id"_n) = py::steal<py::object>(r);
}

inline void stop(py::handle self) {
    kit::lazy(kDockerModule, "stop")(self.attr("container_id"_n));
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

/// The eight operations: __init__, ensure_is_available, get_id, get_address, start, stop,
/// print_logs, _print_container_logs. `module` is the defining module (its `logger` global).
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
                 "telling the server its host and port; keeps the container id."));
    c.def("stop", [](py::object self) { stop(self); },
          kit::doc("Stop the container and forget its id."));
    c.def("print_logs", [](py::object self) { print_logs(self); },
          kit::doc("Start a thread that writes the container's log lines to the module logger "
                   "at info level."));
    py::object mod = py::borrow<py::object>(module);
    c.def("_print_container_logs",
          [mod](py::object self) { print_container_logs(self, mod); });
}

}  // namespace dockertarget
