// Pieces shared by the implementation contracts (teacher, controller, coach, perceptor) and
// their JSON-described classes: default coroutine bodies, name and text form, copy and pickle
// hooks, the JSON class record.
#pragma once
#include <kit/fastcall.hpp>
#include <kit/kit.hpp>

#include <string>

namespace contracts {
namespace py = kit::py;
using namespace kit::literals;

/// Body of an abstract coroutine: raises NotImplementedError "`<op>` method is not implemented"
/// when awaited (the text is null for a bare NotImplementedError).
inline kit::Async not_implemented(const char* op) {
    if (op)
        PyErr_SetString(PyExc_NotImplementedError,
                        ("`" + std::string(op) + "` method is not implemented").c_str());
    else
        PyErr_SetNone(PyExc_NotImplementedError);
    throw py::python_error();
    co_return py::none();
}

/// A coroutine that finishes at once with `value`.
inline kit::Async done(py::object value) { co_return value; }

using kit::call_method;

// ---- documentation lines several operations share ------------------------------------------

namespace doctext {
inline constexpr const char* kSensorsCheck =
    "    TypeError: at the call, when `transformed_sensors` is not exactly a dict.";
inline constexpr const char* kBaseSensorsCheck =
    "    TypeError: at the call, when the base implementation gets a `transformed_sensors` that is "
    "not exactly a dict.";
inline constexpr const char* kSkillSensors =
    "    transformed_sensors (dict): the skill's sensor values by name.\n";
inline constexpr const char* kMissingSensor =
    "    KeyError: when the watched sensor is missing from `transformed_sensors`.\n"
    "    ValueError: when the watched sensor's value is None.";
inline constexpr const char* kUnusedStep =
    "    action: the action taken (not used).\n"
    "    sim_reward: the simulator's reward (not used).\n";
inline constexpr const char* kContractSensors =
    "    transformed_sensors (Dict): the sensor values by sensor name, after `transform_sensors` (a "
    "sensor named \"my_sensor\" gives the key \"my_sensor\").\n";
inline constexpr const char* kCoachSensors =
    "    transformed_sensors (Dict): the coordinated skill's sensor values by sensor name.\n"
    "    action (dict): the actions taken by the agents.\n";
}  // namespace doctext

// ---- texts of the JSON-described classes ----------------------------------------------------

/// The documentation of a hook that completes at once with None: `summary`, then its
/// arguments (transformed_sensors, action and, with `sim_reward`, the simulator's reward) and
/// the check made at the call.
inline std::string none_hook_doc(const char* summary, bool sim_reward = false) {
    return std::string(summary) +
           "\n\nCompletes at once without reading its arguments.\n\n"
           "Args:\n"
           "    transformed_sensors (dict): the sensor values by name (checked, not read).\n"
           "    action: the action taken.\n" +
           (sim_reward ? "    sim_reward: the simulator's reward.\n" : "") +
           "\nReturns:\n"
           "    None\n\n"
           "Raises:\n"
           "    TypeError: at the call, when `transformed_sensors` is not exactly a dict.";
}

inline constexpr const char* kClassRecordDoc =
    "The JSON class record of this object's class (not of the instance).\n\n"
    "Returns:\n"
    "    dict: the record with \"cls_name\", \"cls_module\", \"cls_src\" and \"cls_deps\" that "
    "`SerializerJson.serialize_cls` writes; no attribute value travels with it.";

/// from_json of a JSON-described class `cls`: a fresh object, the record unread.
inline std::string fresh_object_doc(const char* cls) {
    const std::string c = cls;
    return "A new `" + c + "`, whatever record it is handed: the record is not read.\n\n"
           "The class is looked up in its own module, so calling this through a subclass still "
           "gives a `" + c + "`.\n\n"
           "Args:\n"
           "    data (dict): a JSON class record (ignored).\n\n"
           "Returns:\n"
           "    " + c + ": a new object.\n\n"
           "Raises:\n"
           "    TypeError: when `data` is not exactly a dict.";
}

/// Refuses anything but a plain dict as `transformed_sensors`.
inline void sensors_dict(py::handle transformed_sensors) {
    kit::arg_dict(transformed_sensors, "transformed_sensors");
}

// Default hooks that answer at once, as coroutine methods without a frame (kit::now).

/// A hook of (self, transformed_sensors, action) answering `answer(transformed_sensors, action)`;
/// anything but a plain dict as `transformed_sensors` is refused at the call.
template <class F>
auto checked_hook(F answer) {
    return kit::now(
        [answer](py::object, py::object ts, py::object action) { return answer(ts, action); },
        [](py::handle, py::handle ts, py::handle) { sensors_dict(ts); });
}
/// A checked hook of (self, transformed_sensors, action) answering None.
inline auto checked_none_hook() {
    return checked_hook([](const py::object&, const py::object&) { return py::none(); });
}
/// A checked hook of (self, transformed_sensors, action) answering the action.
inline auto checked_action_hook() {
    return checked_hook([](const py::object&, const py::object& action) { return action; });
}
/// A hook of (self) answering None.
inline auto none_hook() {
    return kit::now([](py::handle) { return py::none(); });
}
/// A hook of (self, sensors, action) answering the sensors unchanged.
inline auto sensors_hook() {
    return kit::now([](py::handle, py::object sensors, py::handle) { return sensors; });
}

/// The `name` attribute when there is one, else the class name.
inline py::object get_name(py::object self) {
    static PyObject* const missing =
        PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    py::object name = kit::getattr_or(self, "name", py::borrow<py::object>(missing));
    if (name.ptr() != missing) return name;
    return py::type_of(self).attr("__name__"_n);
}

/// `_get_name`, `__str__` and `__repr__`: "<prefix>" followed by the formatted name.
inline void add_text(kit::Class& c, const char* prefix) {
    c.def("_get_name", &get_name);
    auto text = [prefix](py::object self) -> py::object {
        py::object name = self.attr("_get_name"_n)();
        PyObject* f = PyObject_Format(name.ptr(), nullptr);
        if (!f) throw py::python_error();
        return py::str(prefix) + py::steal<py::str>(f);
    };
    c.def("__str__", text);
    c.def("__repr__", text);
}

/// `__getstate__` (a shallow copy of the attribute dictionary), `__setstate__` (merges the state
/// into it) and, for objects that copies share, `__deepcopy__` (the object itself).
inline void add_state_hooks(kit::Class& c, bool deepcopy_self) {
    c.def("__getstate__", [](py::object self) {
        PyObject* d = PyDict_Copy(py::object(self.attr("__dict__"_n)).ptr());
        if (!d) throw py::python_error();
        return py::steal<py::object>(d);
    });
    c.def(
        "__setstate__",
        [](py::object self, py::object state) {
            self.attr("__dict__"_n).attr("update")(state);
        },
        py::arg("state"));
    if (deepcopy_self)
        c.def("__deepcopy__", [](py::object self, py::object) { return self; }, py::arg("memo"));
}

/// The JSON class record of the object's class.
inline py::object class_record(py::object self) {
    py::object writer = kit::lazy("tarvo_core.networking.textwriter", "SerializerJson").get();
    return writer.attr("serialize_cls")(py::type_of(self));
}

}  // namespace contracts
