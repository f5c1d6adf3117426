// Isolation server implementation: ServerImpl loads a skill-teacher plugin from a URL, installs
// its declared dependencies into a private virtual environment, and forwards the teacher
// operations to one instance of the plugin's entry class.
//
// Module globals (addonkit, tempfile) are read through the module at call time, so patching them
// is seen. Nothing is caught, logged or retried: every failure reaches the caller as raised.
#include <kit/kit.hpp>

#include <array>
#include <string>

namespace py = kit::py;
using namespace kit::literals;

namespace {

PyObject* g_module = nullptr;  // strong, for the life of the process

// Hands out a borrowed handle. It stays valid because module initialisation takes its own
// reference to the module and this code does not give it back.
py::handle M() { return g_module; }

// Adopts a new reference returned by a C API call. Null means the call failed with a Python error
// pending, and that error is thrown as a C++ exception, so callers can use the result without a
// test.
py::object steal(PyObject* o) {
    if (!o) throw py::python_error();
    return py::steal<py::object>(o);
}

// The Python error has to be set before the throw, since python_error picks up whatever error is
// pending at that moment.
[[noreturn]] void raise(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw py::python_error();
}

/// `a, b, c = value` with the interpreter's errors.
std::array<py::object, 3> unpack3(py::handle value) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        PyTypeObject* t = Py_TYPE(value.ptr());
        // The message is reworded only when the type has neither an iterator slot nor the sequence
        // protocol. A TypeError raised inside an object's own __iter__ passes through unchanged.
        // Unpacking the integer 5, for example, gives "cannot unpack non-iterable int object".
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !t->tp_iter && !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + t->tp_name + " object");
        }
        throw py::python_error();
    }
    py::object iter = steal(it);
    std::array<py::object, 3> out;
    for (int i = 0; i < 3; ++i) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            // PyIter_Next returns null both at the end and on an error, so the pending error has
            // to be tested first. A value with two items ends here with i == 2 and reports
            // "expected 3, got 2".
            if (PyErr_Occurred()) throw py::python_error();
            raise(PyExc_ValueError,
                  "not enough values to unpack (expected 3, got " + std::to_string(i) + ")");
        }
        out[i] = py::steal<py::object>(item);
    }
    // One more item is requested to detect a value that is too long; four items or an endless
    // iterator stop here after a single extra step.
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    }
    // A null fourth item may also mean that the iterator failed while finishing, which must not
    // pass as a successful unpacking.
    if (PyErr_Occurred()) throw py::python_error();
    return out;
}

// State is stored in stages, so a failure keeps what was set before it. A failed load changes
// remote_url alone; a failed install leaves the new module, class and deps beside the previous
// impl_cls_instance.
kit::Async make(py::object self, py::object remote_url) {
    self.attr("remote_url"_n) = remote_url;
    kit::Held addonkit = M().attr("addonkit"_n);
    kit::Held loaded = co_await kit::await(addonkit.attr("load_from_url"_n)(remote_url));
    kit::Held module, cls, deps;
    {
        // The array lives in this block alone, so it is gone before the next suspension; the three
        // values go on in the Held variables declared outside.
        auto parts = unpack3(loaded);
        module = std::move(parts[0]);
        cls = std::move(parts[1]);
        deps = std::move(parts[2]);
    }
    self.attr("impl_cls_module"_n) = module;
    self.attr("impl_cls"_n) = cls;
    self.attr("deps"_n) = deps;
    // None or an empty collection skips the environment altogether, and the class is then created
    // straight away.
    if (kit::truthy(deps)) {
        // A fresh private directory: a fixed name under the shared temporary directory could be
        // planted (or linked) beforehand by another local user, together with its bin/pip.
        kit::Held name = module.attr("__name__"_n);
        // A module named "teacher" gives the prefix "teacher-", to which mkdtemp adds its random
        // part. A __name__ that is not a string makes the addition raise here.
        kit::Held prefix = steal(PyNumber_Add(name.ptr(), py::str("-").ptr()));
        kit::Held venv = M().attr("tempfile"_n).attr("mkdtemp"_n)(py::arg("prefix") = prefix);
        co_await kit::await([&] {
            return addonkit.attr("create_venv_and_install"_n)(deps, name,
                                                              py::arg("venv_path") = venv);
        });
    }
    // The instance comes last, so the plugin's constructor runs after the installation has
    // finished.
    self.attr("impl_cls_instance"_n) = cls();
    co_return py::none();
}

/// Awaits `self.impl_cls_instance.<name>(*args)` (the instance read once, before any suspension).
kit::Async forward(py::object self, py::handle name, py::tuple args) {
    // A reset or close that happens while the call is suspended does not redirect it: the call
    // finishes on the instance it began with. Before make, or after close, the instance is None
    // and the attribute lookup below raises AttributeError.
    kit::Held instance = self.attr("impl_cls_instance"_n);
    kit::Held pending = instance.attr(name)(*args);
    py::object result = co_await kit::await(std::move(pending));
    co_return result;
}

}  // namespace

KIT_MODULE(hostbody, m) {
    m.doc() = "The implementation object a remote skill server hosts for a teacher plugin.";
    py::object base = kit::import("tarvo_core.networking").attr("RemoteSkillServerTarvo");
    m.attr("RemoteSkillServerTarvo") = base;
    m.attr("SkillTeacher") = kit::import("tarvo_core.agent.skill.abilitytutor").attr("SkillTeacher");
    m.attr("addonkit") = kit::import("tarvo_core.utils.addonkit");
    m.attr("tempfile") = kit::import("tempfile");
    g_module = m.ptr();
    Py_INCREF(g_module);

    kit::Class c(m, "ServerImpl", {base});
    c.doc("Serves a skill-teacher plugin loaded from a URL: `make` loads it, installs its\n"
          "dependencies and creates the instance the teacher operations are forwarded to.");
    c.def(
        "__init__",
        [](py::object self, py::args, py::kwargs) {
            // The five attributes exist from construction on, so the other methods can read them
            // before make has run and find None.
            for (py::handle field : {"remote_url"_n, "impl_cls_module"_n, "impl_cls"_n, "deps"_n,
                                     "impl_cls_instance"_n})
                self.attr(field) = py::none();
        },
        kit::doc("Create an empty server implementation; any arguments are ignored."));
    c.def(
        "make",
        [](py::object self, py::object remote_url) -> kit::Async {
            // This lambda is a plain function that returns a coroutine, so a wrong argument type
            // is reported by the call itself, before anything is awaited.
            kit::arg_str(remote_url, "remote_url");
            return make(std::move(self), std::move(remote_url));
        },
        py::arg("remote_url"),
        kit::doc("Load the plugin at `remote_url`, install its dependencies and create its "
                 "instance."));
    c.def(
        "reset",
        [](py::object self) -> kit::Async {
            // The class is called before the attribute is assigned, so a constructor that raises
            // leaves the old instance in place. Nothing is loaded or installed again.
            self.attr("impl_cls_instance"_n) = self.attr("impl_cls"_n)();
            co_return py::none();
        },
        kit::doc("Replace the instance by a fresh one of the loaded class."));
    c.def(
        "close",
        [](py::object self) -> kit::Async {
            // impl_cls is kept, so a later reset can create an instance again without another
            // make.
            self.attr("impl_cls_instance"_n) = py::none();
            co_return py::none();
        },
        kit::doc("Drop the instance; the loaded plugin stays known."));
    c.def(
        "filtered_sensor_space",
        [](py::object self) -> kit::Async {
            // forward takes the name as a borrowed handle that is used once its coroutine runs, so
            // callers pass interned literals, not temporary strings.
            return forward(std::move(self), "filtered_sensor_space"_n, py::tuple());
        },
        kit::doc("The sensor space the teacher keeps of the full one.\n\n"
                 "Forwarded to the plugin instance's operation of the same name; awaits and "
                 "returns its result."));
    c.def(
        "compute_action_mask",
        [](py::object self, py::object ts, py::object action) -> kit::Async {
            // The tuple holds references to the arguments, which keeps them alive until the
            // coroutine has used them.
            return forward(std::move(self), "compute_action_mask"_n, py::make_tuple(ts, action));
        },
        py::arg("transformed_sensors"), py::arg("action"),
        kit::doc("The action mask for `transformed_sensors` after `action`.\n\n"
                 "Forwarded to the plugin instance's operation of the same name; awaits and "
                 "returns its result."));
    c.def(
        "compute_reward",
        [](py::object self, py::object ts, py::object action, py::object reward) -> kit::Async {
            return forward(std::move(self), "compute_reward"_n,
                           py::make_tuple(ts, action, reward));
        },
        py::arg("transformed_sensors"), py::arg("action"), py::arg("sim_reward"),
        kit::doc("The teacher's reward for `transformed_sensors` and `action`, given the "
                 "simulator's `sim_reward`.\n\n"
                 "Forwarded to the plugin instance's operation of the same name; awaits and "
                 "returns its result."));
    c.def(
        "compute_success_criteria",
        [](py::object self, py::object ts, py::object action) -> kit::Async {
            return forward(std::move(self), "compute_success_criteria"_n,
                           py::make_tuple(ts, action));
        },
        py::arg("transformed_sensors"), py::arg("action"),
        kit::doc("Whether the teacher's success criteria hold for `transformed_sensors` after "
                 "`action`.\n\n"
                 "Forwarded to the plugin instance's operation of the same name; awaits and "
                 "returns its result."));
    c.def(
        "compute_termination",
        [](py::object self, py::object ts, py::object action) -> kit::Async {
            return forward(std::move(self), "compute_termination"_n, py::make_tuple(ts, action));
        },
        py::arg("transformed_sensors"), py::arg("action"),
        kit::doc("Whether the episode ends for `transformed_sensors` after `action`.\n\n"
                 "Forwarded to the plugin instance's operation of the same name; awaits and "
                 "returns its result."));
    c.def(
        "transform_sensors",
        [](py::object self, py::object sensors, py::object action) -> kit::Async {
            return forward(std::move(self), "transform_sensors"_n, py::make_tuple(sensors, action));
        },
        py::arg("sensors"), py::arg("action"),
        kit::doc("The skill's view of the simulator's `sensors` after `action`.\n\n"
                 "Forwarded to the plugin instance's operation of the same name; awaits and "
                 "returns its result."));
    c.def(
        "transform_action",
        [](py::object self, py::object ts, py::object action) -> kit::Async {
            return forward(std::move(self), "transform_action"_n, py::make_tuple(ts, action));
        },
        py::arg("transfromed_sensored"), py::arg("action"),
        kit::doc("The simulator's action for the skill's `action`, given the transformed "
                 "sensors.\n\n"
                 "Forwarded to the plugin instance's operation of the same name; awaits and "
                 "returns its result."));
    c.finish();
}
