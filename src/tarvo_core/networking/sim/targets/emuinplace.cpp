// Local simulator target: a simulator the user runs by hand at the configured address. It starts,
// stops and watches nothing.
#include <kit/kit.hpp>

#include "dockertarget.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kNotStarting = "Local environment - not starting the simulator, start it manually";
constexpr const char* kNotStopping = "Local environment - not stopping the simulator";
constexpr const char* kNoLogs = "Local environment - logs are not available";

PyObject* g_module = nullptr;

void warn(const char* msg) { py::handle(g_module).attr("logger"_n).attr("warning")(msg); }

}  // namespace

KIT_MODULE(emuinplace, m) {
    g_module = py::object(m).release().ptr();  // kept for the life of the process
    m.doc() = "Simulator target for a simulator started by hand at a configured address.";
    m.attr("logger") = kit::logger("tarvo_core.networking.sim.targets.emuinplace");
    py::object strategy = dockertarget::strategy();
    m.attr("SimStrategy") = strategy;
    kit::Class c(m, "SimLocal", {strategy});
    c.doc("Reports the address of `config.target.local`; reports itself started from the outset.");
    c.def(
        "__init__",
        [](py::object self, py::object id, py::object config, py::object port, py::object) {
            port = dockertarget::check_id_port(id, port);
            dockertarget::strategy().attr("__init__")(self);
            self.attr("id"_n) = id;
            self.attr("config"_n) = config.attr("target"_n).attr("local"_n);
            self.attr("port"_n) = port;
            // Written directly: the status time keeps the base constructor's stamp.
            self.attr("_status"_n) = kit::import("tarvo_core.networking.status_enum")
                                         .attr("SimStatus")
                                         .attr("SIM_STARTED");
        },
        py::arg("id"), py::arg("config"), py::arg("port"),
        py::arg("_resource_config") = dockertarget::default_resource_config());
    c.def("get_id", [](py::object self) { return self.attr("id"_n); },
          kit::doc("The resource id."));
    c.def("get_address",
          [](py::object self) { return self.attr("config"_n).attr("address"_n); },
          kit::doc("The address of `config.target.local`, where the simulator runs."));
    c.def(
        "start",
        [](py::object, py::object version) {
            kit::arg_str(version, "version");
            warn(kNotStarting);
        },
        py::arg("version") = py::str("latest"),
        kit::doc("Start nothing: the simulator is started by hand; logs a warning."));
    c.def("stop", [](py::object) { warn(kNotStopping); },
          kit::doc("Stop nothing: the simulator is stopped by hand; logs a warning."));
    c.def("print_logs", [](py::object) { warn(kNoLogs); },
          kit::doc("Nothing to print for a simulator started by hand; logs a warning."));
    c.def_static("ensure_is_available", []() { return true; },
                 kit::doc("Always True: a local simulator needs no engine."));
    c.finish();
}
