// Network manager: owns the run's simulator, remote skill, perceptor and controller managers and
// gives them one synchronous call surface.
#include <kit/kit.hpp>

#include <optional>
#include <string>

namespace py = pybind11;
using namespace kit::literals;

namespace {

constexpr const char* kCoro = "tarvo_core.utils.coroutinetools";

/// The managers in their fixed order: call operation, field, class, module.
struct Fleet {
    const char* call;
    const char* field;
    const char* cls;
    const char* module;
};
constexpr Fleet kFleets[] = {
    {"call_emufleet", "emufleet", "SimMgr", "tarvo_core.networking.sim.emufleet"},
    {"call_remote_skill_mgr", "remote_skill_mgr", "RemoteSkillMgr", "tarvo_core.networking.remote_skill.remote_skill_mgr"},
    {"call_sensingfleet", "sensingfleet", "RemotePerceptorMgr", "tarvo_core.networking.remote_perceptor.sensingfleet"},
    {"call_steerfleet", "steerfleet", "RemoteControllerMgr", "tarvo_core.networking.remote_controller.steerfleet"},
};

py::object call_method(py::object attr, py::args args, py::kwargs kwargs) {
    if (kit::truthy(kit::lazy("inspect", "iscoroutinefunction")(attr)))
        return kit::lazy(kCoro, "async_to_sync")(attr)(*args, **kwargs);
    return attr(*args, **kwargs);
}

py::object call_on(const Fleet& f, py::object self, py::object method_name, py::args args,
                   py::kwargs kwargs) {
    kit::arg_str(method_name, "method_name");
    py::object mgr = self.attr(f.field);
    if (!kit::has_attr(mgr, method_name)) {
        std::string msg = "Method " + method_name.cast<std::string>() + " does not exist on " +
                          f.cls;
        throw py::value_error(msg);
    }
    py::object attr = mgr.attr(method_name);
    return self.attr("_call_method"_n)(attr, *args, **kwargs);
}

/// Runs `step` for every manager in order; every manager is asked even when one fails, and the
/// first error is raised afterwards.
template <class F>
void each_fleet(F&& step) {
    std::optional<py::error_already_set> first;
    for (const Fleet& f : kFleets) {
        try {
            step(f);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (!first) first = std::move(e);
        }
    }
    if (first) throw std::move(*first);
}

}  // namespace

PYBIND11_MODULE(wirefleet, m) {
    m.doc() = "Network manager of a training run: its resource managers behind one call surface.";
    for (const Fleet& f : kFleets) m.attr(f.cls) = kit::import(f.module).attr(f.cls);
    m.attr("SimStatus") = kit::import("tarvo_core.networking.status_enum").attr("SimStatus");
    m.attr("coroutinetools") = kit::import(kCoro);

    kit::Class c(m, "NetworkMgr");
    c.doc("Starts and stops the run's simulators and remote components through one manager per "
          "kind; `call_<manager>(method_name, ...)` runs any manager method to completion.");
    c.def(
        "__init__",
        [](py::object self, py::object config) {
            self.attr("config"_n) = config;
            py::module_ mod = kit::import("tarvo_core.networking.wirefleet");
            for (const Fleet& f : kFleets) self.attr(f.field) = mod.attr(f.cls)(config);
        },
        py::arg("config"));
    for (const Fleet& f : kFleets) {
        const Fleet* fp = &f;
        c.def(f.call,
              [fp](py::object self, py::object method_name, py::args args, py::kwargs kwargs) {
                  return call_on(*fp, self, method_name, args, kwargs);
              },
              py::arg("method_name"));
    }
    c.def("_call_method", [](py::object, py::object attr, py::args args, py::kwargs kwargs) {
        return call_method(attr, args, kwargs);
    }, py::arg("attr"));
    c.def(
        "set_status_all",
        [](py::object self, py::object status) {
            for (const Fleet& f : kFleets)
                call_on(f, self, py::str("sim_set_status_all"), py::make_tuple(status),
                        py::kwargs());
        },
        py::arg("status"));
    c.def("stop_all", [](py::object self) {
        each_fleet([&](const Fleet& f) {
            call_on(f, self, py::str("stop_all"), py::tuple(), py::kwargs());
        });
    });
    c.def("stop_watchdogs", [](py::object self) {
        each_fleet([&](const Fleet& f) {
            self.attr(f.field).attr("watchdog_thread"_n).attr("stop"_n)();
        });
    });
    c.finish();
}
