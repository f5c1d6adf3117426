// Small pieces every module binding needs: text forms of values, a caught error's exception
// object, a quiet close, the module's logger read at call time, and the "method is still the
// class's own" test.
// Not included by kit.hpp: a module that uses them includes this header.
#pragma once
#include <Python.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "kit/name.hpp"
#include "kit/private_api.hpp"
#include "kit/py.hpp"

namespace kit {

// ---- text forms --------------------------------------------------------------------------------

/// str(v) as UTF-8 text.
inline std::string str_text(py::handle v) { return py::str(v); }

/// f"{v}", that is format(v, ""), as UTF-8 text (differs from str(v) where __format__ does).
inline std::string format_text(py::handle v) {
    PyObject* s = PyObject_Format(v.ptr(), nullptr);
    if (!s) throw py::python_error();
    return py::cast<std::string>(py::steal<py::str>(s));
}

// ---- caught errors -----------------------------------------------------------------------------

/// The exception object of a caught error, as a new reference.
inline py::object error_value(const py::python_error& e) {
    return py::borrow<py::object>(e.value());
}

/// What `close_quietly` swallows of what `close()` raises.
enum class Swallow {
    /// Every error, KeyboardInterrupt and SystemExit included: for a clean-up path that already
    /// holds the error or the answer it hands on, which a failed close must not replace.
    everything,
    /// Ordinary errors (`Exception`) only: a KeyboardInterrupt, SystemExit or other
    /// BaseException raised by the close travels on in place of what the caller held.
    ordinary,
};

/// obj.close() with what it raises swallowed as `what` says (a null handle is passed over).
/// Every caller says which, so that the choice is read at the call.
inline void close_quietly(py::handle obj, Swallow what) {
    if (!obj) return;
    try {
        obj.attr("close"_n)();
    } catch (py::python_error& e) {
        if (what == Swallow::ordinary && !e.matches(PyExc_Exception)) throw;
    }
}

// ---- the module's logger -----------------------------------------------------------------------

/// The module attribute `logger`, read at each call so that a patched logger is seen.
inline py::object module_logger(py::handle module) { return module.attr("logger"_n); }
/// The same for the module named `module_name` (imported, a sys.modules hit after the first time).
inline py::object module_logger(const char* module_name) {
    return module_logger(py::module_::import_(module_name));
}

/// A module's `logger()`, declared once at the module's top, by the module's name or by the slot
/// that keeps the module object:
///
///   constexpr kit::ModuleLogger logger{kModule};  // or {&g_module}
///   logger().attr("info"_n)(text);
class ModuleLogger {
  public:
    constexpr explicit ModuleLogger(const char* module_name) : name_(module_name) {}
    constexpr explicit ModuleLogger(PyObject* const* module_slot) : slot_(module_slot) {}
    py::object operator()() const {
        return slot_ ? module_logger(py::handle(*slot_)) : module_logger(name_);
    }

  private:
    const char* name_ = nullptr;
    PyObject* const* slot_ = nullptr;
};

// ---- the class's own methods -------------------------------------------------------------------

/// obj.<name> as a call would find it (kit::method_lookup): `found` holds what was found and
/// `unbound` is true when that is the type's member itself, to be called with `obj` first.
struct FoundMember {
    py::object found;
    bool unbound;
};
inline FoundMember find_member(py::handle obj, py::handle name) {
    PyObject* found = nullptr;
    int unbound = method_lookup(obj.ptr(), name.ptr(), &found);
    if (!found) throw py::python_error();
    return {py::steal<py::object>(found), unbound == 1};
}

/// True when `obj.<name>` is `installed` (a method-like member of its class): not replaced in a
/// subclass nor set on the instance. The instance's attributes are read in place (asking for its
/// __dict__ would turn them into a dictionary that every later attribute access pays for).
inline bool own_member(py::handle obj, py::handle name, PyObject* installed) {
    FoundMember m = find_member(obj, name);
    return m.unbound && m.found.ptr() == installed;
}

/// Hot internal calls skip the attribute lookup when the method is still the class's own:
///
///   static OwnMethods own;  own.record(cls, {"_handle_step_request", ...});  // once, at import
///   if (own.is(self, 0)) ... call the C++ body ... else self.attr(own.name(0))(...)
struct OwnMethods {
    std::vector<PyObject*> names, installed;  // both owned for the life of the process
    void record(py::handle cls, std::initializer_list<const char*> members) {
        for (const char* m : members) {
            PyObject* n = PyUnicode_InternFromString(m);
            if (!n) throw py::python_error();
            names.push_back(n);
            PyObject* v = PyObject_GetAttr(cls.ptr(), n);
            if (!v) throw py::python_error();
            installed.push_back(v);
        }
    }
    bool is(py::handle self, std::size_t i) const {
        return own_member(self, names[i], installed[i]);
    }
    py::handle name(std::size_t i) const { return names[i]; }
};

}  // namespace kit
