// Pieces of the skill description documents shared by the skill, selector and coordinated
// skill writers and readers: scenario entries, the implementation entry, the implementation
// read back, and the model I/O record rebuilt from its JSON form.
#pragma once
#include <kit/kit.hpp>

#include <string>

#include "skillparts.hpp"

namespace skilldoc {
namespace py = kit::py;

inline py::object director(const char* member) {
    return kit::import("tarvo_core.config.abilitykind").attr("SkillDirector").attr(member);
}

inline bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::python_error();
    return r == 1;
}

inline bool is_mapping(py::handle v) {
    if (PyDict_Check(v.ptr())) return true;
    int r = PyObject_IsInstance(v.ptr(), kit::import("collections.abc").attr("Mapping").ptr());
    if (r < 0) throw py::python_error();
    return r == 1;
}

/// A new dict with the entries of a mapping.
inline py::dict copy_of(py::handle mapping) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject* d = PyDict_Copy(mapping.ptr());
        if (!d) throw py::python_error();
        return py::steal<py::dict>(d);
    }
    return kit::builtin("dict")(mapping);
}

inline bool starts_with_http(py::handle v) {
    return PyUnicode_Check(v.ptr()) && skillparts::starts_with(v, "http");
}

inline std::string no_implementation(py::handle skill) {
    return "Trying to serialize a Skill (name: '" +
           skillparts::text_of(skill.attr("get_name")()) +
           "') without a valid implementation, choose either a type, URL or serialized class";
}

[[noreturn]] inline void unsupported_type(py::handle type_value) {
    skillparts::raise_exception("Trying to construct a Skill with unsupported type: '" +
                                skillparts::text_of(type_value) + "'");
}

/// The scenario entries of an options record as a document holds them.
inline py::list scenario_docs(py::handle options) {
    py::object scenario_cls = kit::lazy("tarvo_core.agent.scenario.scenario", "Scenario").get();
    py::object schema_cls =
        kit::lazy("tarvo_core.agent.scenario.scenario", "ScenarioSchema").get();
    py::list scenarios;
    for (py::handle s : skillparts::snapshot(options.attr("scenarios"))) {
        if (py::isinstance(s, scenario_cls))
            scenarios.append(s.attr("to_json")());
        else if (py::isinstance(s, schema_cls))
            scenarios.append(s.attr("model_dump")());
        else
            scenarios.append(s);
    }
    return scenarios;
}

/// The "impl_cls" entry of a skill reached without an address: an address text travels as
/// itself, a class as its JSON class record; other text is no document a reader can rebuild.
inline py::object impl_entry(py::handle skill) {
    py::object cls = skill.attr("impl_cls");
    if (PyUnicode_Check(cls.ptr())) {
        if (!starts_with_http(cls)) skillparts::raise_exception(no_implementation(skill));
        return cls;
    }
    return kit::lazy("tarvo_core.networking.textwriter", "SerializerJson")
        .get()
        .attr("serialize_cls")(cls);
}

/// The implementation named by an options mapping: none behind an address, an address text
/// as itself, else the class rebuilt from its record.
inline py::object read_impl(py::handle config) {
    if (!config.attr("get")("remote_address").is_none()) return py::none();
    py::object v = config.attr("get")("impl_cls");
    if (starts_with_http(v)) return v;
    py::dict ns;
    ns[director("TEACHER")] = kit::lazy("tarvo_core.agent.skill.abilitytutor", "SkillTeacher").get();
    ns[director("CONTROLLER")] =
        kit::lazy("tarvo_core.agent.skill.abilitypilot", "SkillController").get();
    return kit::lazy("tarvo_core.networking.textreader", "DeserializerJson")
        .get()
        .attr("deserialize_cls")(v, ns);
}

/// Replaces config["model_io"] by the ModelIOConfig built from its fields.
inline void rebuild_model_io(py::handle config) {
    py::object model_io = config.attr("get")("model_io", py::dict());
    if (!is_mapping(model_io))
        throw py::type_error("ModelIOConfig() argument after ** must be a mapping, not " +
                             std::string(Py_TYPE(model_io.ptr())->tp_name));
    if (!PyDict_CheckExact(model_io.ptr())) model_io = copy_of(model_io);
    py::object record = skillparts::spread(
        kit::import("tarvo_core.config.runbook").attr("ModelIOConfig"), model_io);
    if (PyObject_SetItem(config.ptr(), py::str("model_io").ptr(), record.ptr()) < 0)
        throw py::python_error();
}

}  // namespace skilldoc
