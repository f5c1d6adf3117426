// Network manager: owns the run's simulator, remote skill, perceptor and controller managers and
// gives them one synchronous call surface.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>
#include <kit/once.hpp>
#include <kit/private_api.hpp>
#include <pyerrors.hpp>

#include <optional>
#include <string>
#include <vector>

namespace py = kit::py;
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

PyObject* g_call_method = nullptr;       // the class's own _call_method
PyTypeObject* g_kit_function = nullptr;  // type of the kit's functions

/// inspect.iscoroutinefunction(attr). Methods are unwrapped as inspect does; a Python function
/// or a kit function (function-like, its __code__ carries the flags) is answered from its code
/// flags; anything else is asked of inspect itself.
bool is_coroutine_function(py::handle attr) {
    PyObject* f = attr.ptr();
    while (PyMethod_Check(f)) f = PyMethod_GET_FUNCTION(f);
    if (PyFunction_Check(f))
        return (reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(f))->co_flags &
                CO_COROUTINE) != 0;
    if (Py_TYPE(f) == g_kit_function) {
        py::object code = py::handle(f).attr("__code__"_n);
        if (PyCode_Check(code.ptr()))
            return (reinterpret_cast<PyCodeObject*>(code.ptr())->co_flags & CO_COROUTINE) != 0;
    }
    return kit::truthy(kit::module<"inspect">().attr("iscoroutinefunction"_n)(attr));
}

/// attr(*args, **kwargs) in vectorcall form: `args` holds the positional values, then the
/// values of the keywords named in `kwnames`.
py::object call_method(py::handle attr, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    py::object target = py::borrow<py::object>(attr);
    if (is_coroutine_function(attr))
        target = kit::module<"tarvo_core.utils.coroutinetools">().attr("async_to_sync"_n)(attr);
    PyObject* r = PyObject_Vectorcall(target.ptr(), args, nargs, kwnames);
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

bool own_call_method(py::handle self) {
    return kit::own_member(self, "_call_method"_n, g_call_method);
}

/// The named method of the manager, run through `_call_method` with the rest of the arguments
/// (vectorcall form, as for call_method).
py::object call_on(const Fleet& f, py::handle self, py::handle method_name,
                   PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    kit::arg_str(method_name, "method_name");
    py::object mgr = self.attr(f.field);
    PyObject* found = nullptr;
    if (kit::lookup_attr(mgr.ptr(), method_name.ptr(), &found) < 0)
        throw py::python_error();
    if (!found) {
        std::string msg = "Method " + py::cast<std::string>(method_name) + " does not exist on " +
                          f.cls;
        throw py::value_error(msg);
    }
    py::object attr = py::steal<py::object>(found);
    if (own_call_method(self)) return call_method(attr, args, nargs, kwnames);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    std::vector<PyObject*> all;
    all.reserve(static_cast<std::size_t>(2 + nargs + nkw));
    all.push_back(attr.ptr());
    for (Py_ssize_t i = 0; i < nargs + nkw; ++i) all.push_back(args[i]);
    py::object meth = self.attr("_call_method"_n);
    PyObject* r = PyObject_Vectorcall(meth.ptr(), all.data(), nargs + 1, kwnames);
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

py::object call_on(const Fleet& f, py::handle self, const char* method_name, py::handle arg) {
    PyObject* args[] = {arg.ptr()};
    return call_on(f, self, py::str(method_name), args, arg ? 1 : 0, nullptr);
}

/// A call's *args and **kwargs in vectorcall form: the positional values, then the keyword
/// values, and the keywords' names (null when there are none). The values are borrowed: the
/// kit made `args` and `kwargs` for this one call (nothing else can reach them) and holds them
/// until the function returns.
struct Flat {
    PyObject* small[8];
    std::vector<PyObject*> big;
    PyObject** argv = small;
    Py_ssize_t nargs;
    py::object kwnames;

    Flat(const py::args& args, const py::kwargs& kwargs) : nargs(PyTuple_GET_SIZE(args.ptr())) {
        Py_ssize_t nkw = PyDict_GET_SIZE(kwargs.ptr());
        if (nargs + nkw > static_cast<Py_ssize_t>(std::size(small))) {
            big.resize(static_cast<std::size_t>(nargs + nkw));
            argv = big.data();
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) argv[i] = PyTuple_GET_ITEM(args.ptr(), i);
        if (!nkw) return;
        PyObject* names = PyTuple_New(nkw);
        if (!names) throw py::python_error();
        kwnames = py::steal(names);
        Py_ssize_t pos = 0, j = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            PyTuple_SET_ITEM(names, j, Py_NewRef(key));
            argv[nargs + j++] = value;
        }
    }
    Flat(const Flat&) = delete;
    Flat& operator=(const Flat&) = delete;
    PyObject* names() const { return kwnames ? kwnames.ptr() : nullptr; }
};

/// Runs `step` for every manager in order; every manager is asked even when one fails, and the
/// first error is raised afterwards.
template <class F>
void each_fleet(F&& step) {
    std::optional<py::python_error> first;
    for (const Fleet& f : kFleets) {
        try {
            step(f);
        } catch (py::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (!first) first.emplace(std::move(e));
        }
    }
    if (first) throw std::move(*first);
}

}  // namespace

KIT_MODULE(wirefleet, m) {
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
        std::string doc = std::string("Call `method_name` of the run's ") + f.cls +
                          " with the other arguments and return its result; a coroutine method "
                          "is run to completion.\n\nRaises ValueError when the manager has no "
                          "such method.";
        c.def(
            f.call,
            [&f](py::object self, py::object method_name, py::args args, py::kwargs kwargs) {
                Flat flat(args, kwargs);
                return call_on(f, self, method_name, flat.argv, flat.nargs, flat.names());
            },
            py::arg("method_name"), kit::doc(doc.c_str()));
    }
    c.def("_call_method", [](py::object, py::object attr, py::args args, py::kwargs kwargs) {
        Flat flat(args, kwargs);
        return call_method(attr, flat.argv, flat.nargs, flat.names());
    }, py::arg("attr"));
    c.def(
        "set_status_all",
        [](py::object self, py::object status) {
            for (const Fleet& f : kFleets) call_on(f, self, "sim_set_status_all", status);
        },
        py::arg("status"),
        kit::doc("Set `status` on every resource of every manager."));
    c.def("stop_all", [](py::object self) {
        each_fleet([&](const Fleet& f) {
            call_on(f, self, "stop_all", py::handle());
        });
    },
          kit::doc("Stop every resource of every manager; every manager is tried, and the "
                   "first failure is raised afterwards."));
    c.def("stop_watchdogs", [](py::object self) {
        each_fleet([&](const Fleet& f) {
            self.attr(f.field).attr("watchdog_thread"_n).attr("stop"_n)();
        });
    },
          kit::doc("Stop the watchdog thread of every manager; every manager is tried, and "
                   "the first failure is raised afterwards."));
    py::object cls = c.finish();
    py::object own = cls.attr("__dict__")["_call_method"];
    g_kit_function = Py_TYPE(own.ptr());
    g_call_method = own.release().ptr();  // the class holds it too
}
