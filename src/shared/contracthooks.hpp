// The hooks the teacher, coach and controller contracts have in common, defined from one table:
// each contract lists its hooks in order, each with its kind and its own text.
#pragma once
#include <kit/kit.hpp>

#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

#include "contracts.hpp"

namespace contracts {

enum class HookKind {
    abstract_step,    // (transformed_sensors, action), abstract, the sensors checked at the call
    abstract_reward,  // (transformed_sensors, action, sim_reward), abstract, checked
    abstract_self,    // (), abstract
    none_step,        // (transformed_sensors, action) answering None, checked
    action_step,      // (transformed_sensors, action) answering the action, checked
    false_step,       // (transformed_sensors, action) answering False, checked
    sensors_step,     // (sensors, action) answering the sensors
    sensors_only,     // (sensors) answering the sensors
    done_all,         // is_compute_done: success and then termination both hold
    done_any,         // is_compute_done: success or else termination holds
    space_init,       // __init__(*args, **kwargs): action_space, sensor_space, scenario = None
    store,            // <verb>_<attr>(<attr>): the argument stored as self.<attr>, as given
};

/// One hook: its name, its kind and its text. For the abstract and checked kinds the text is the
/// body before "Raises:" (the "@public" mark and the raised errors are added from the kind); for
/// the others it is the whole docstring.
struct HookDef {
    const char* name;
    HookKind kind;
    std::string text;
};

namespace detail {

inline bool abstract_kind(HookKind k) {
    return k == HookKind::abstract_step || k == HookKind::abstract_reward ||
           k == HookKind::abstract_self;
}
inline bool checked_kind(HookKind k) {
    return k == HookKind::abstract_step || k == HookKind::abstract_reward ||
           k == HookKind::none_step || k == HookKind::action_step || k == HookKind::false_step;
}

inline std::string hook_doc(const HookDef& h) {
    if (!abstract_kind(h.kind) && !checked_kind(h.kind)) return h.text;
    std::string doc = "@public\n\n" + h.text + "Raises:\n";
    if (abstract_kind(h.kind))
        doc += std::string("    NotImplementedError: \"`") + h.name +
               "` method is not implemented\", when the base implementation is awaited (a "
               "subclass must override it)." + (checked_kind(h.kind) ? "\n" : "");
    if (checked_kind(h.kind)) doc += doctext::kBaseSensorsCheck;
    return doc;
}

/// is_compute_done: awaits compute_success_criteria and then, when `all` and it holds or when
/// not `all` and it does not, compute_termination (both looked up on the object).
inline kit::Async is_compute_done(py::object self, py::object transformed_sensors,
                                  py::object action, bool all) {
    kit::Held success = co_await kit::await(contracts::call_method(
        self, "compute_success_criteria"_n, transformed_sensors, action));
    if (kit::truthy(success) != all) co_return success;
    py::object terminated = co_await kit::await(
        contracts::call_method(self, "compute_termination"_n, transformed_sensors, action));
    co_return terminated;
}

/// A hook of (transformed_sensors, action) that answers at once.
template <class Hook>
void def_step(kit::Class& c, const char* name, Hook hook, const std::string& doc) {
    c.def(name, std::move(hook), py::arg("transformed_sensors"), py::arg("action"),
          kit::doc(doc.c_str()));
}

}  // namespace detail

/// Defines the hooks of `hooks` on `c`, in order.
inline void def_hooks(kit::Class& c, std::initializer_list<HookDef> hooks) {
    for (const HookDef& h : hooks) {
        const std::string doc = detail::hook_doc(h);
        const char* op = h.name;  // a literal of the table
        switch (h.kind) {
        case HookKind::abstract_step:
            c.def(
                h.name,
                [op](py::object, py::object ts, py::object) -> kit::Async {
                    sensors_dict(ts);
                    return not_implemented(op);
                },
                py::arg("transformed_sensors"), py::arg("action"), kit::abstract,
                kit::doc(doc.c_str()));
            break;
        case HookKind::abstract_reward:
            c.def(
                h.name,
                [op](py::object, py::object ts, py::object, py::object) -> kit::Async {
                    sensors_dict(ts);
                    return not_implemented(op);
                },
                py::arg("transformed_sensors"), py::arg("action"), py::arg("sim_reward"),
                kit::abstract, kit::doc(doc.c_str()));
            break;
        case HookKind::abstract_self:
            c.def(
                h.name, [op](py::object) -> kit::Async { return not_implemented(op); },
                kit::abstract, kit::doc(doc.c_str()));
            break;
        case HookKind::none_step:
            detail::def_step(c, h.name, checked_none_hook(), doc);
            break;
        case HookKind::action_step:
            detail::def_step(c, h.name, checked_action_hook(), doc);
            break;
        case HookKind::false_step:
            detail::def_step(c, h.name, checked_hook([](const py::object&, const py::object&) {
                                 return py::bool_(false);
                             }),
                             doc);
            break;
        case HookKind::sensors_step:
            c.def(h.name, sensors_hook(), py::arg("sensors"), py::arg("action"),
                  kit::doc(doc.c_str()));
            break;
        case HookKind::sensors_only:
            c.def(h.name, kit::now([](py::handle, py::object sensors) { return sensors; }),
                  py::arg("sensors"), kit::doc(doc.c_str()));
            break;
        case HookKind::done_all:
        case HookKind::done_any: {
            const bool all = h.kind == HookKind::done_all;
            c.def(
                h.name,
                [all](py::object self, py::object ts, py::object action) -> kit::Async {
                    return detail::is_compute_done(self, ts, action, all);
                },
                py::arg("transformed_sensors"), py::arg("action"), kit::doc(doc.c_str()));
            break;
        }
        case HookKind::space_init:
            c.def(
                h.name,
                [](py::object self, py::args, py::kwargs) {
                    self.attr("action_space"_n) = py::none();
                    self.attr("sensor_space"_n) = py::none();
                    self.attr("scenario"_n) = py::none();
                },
                kit::doc(doc.c_str()));
            break;
        case HookKind::store: {
            const char* verb_end = std::strchr(h.name, '_');
            if (!verb_end) throw std::logic_error("a store hook is named <verb>_<attr>");
            const char* attr = verb_end + 1;
            PyObject* interned = PyUnicode_InternFromString(attr);
            if (!interned) throw py::python_error();
            py::object key = py::steal<py::object>(interned);
            c.def(
                h.name,
                [key](py::object self, py::object value) {
                    if (PyObject_SetAttr(self.ptr(), key.ptr(), value.ptr()) < 0)
                        throw py::python_error();
                },
                py::arg(attr), kit::doc(doc.c_str()));
            break;
        }
        }
    }
}

/// Ends a contract class: `_get_name`, `__str__` and `__repr__` with `text_prefix` (none when
/// null), the copy and pickle hooks, then the class itself.
inline py::object finish_contract(kit::Class& c, const char* text_prefix) {
    if (text_prefix) add_text(c, text_prefix);
    add_state_hooks(c, true);
    return c.finish();
}

}  // namespace contracts
