// Helpers shared by the skill and controller stream workers (subclasses of EventBase).
//
//   eventworker::Log log{module};           // the module's `logger` attribute, read per call
//   if (log.debug_on()) log.debug(text);    // texts are built only when wanted
//   eventworker::get(d, "key"_n)            // d.get(key): None when absent (dicts or mappings)
//   eventworker::error_reply(text, message) // {"type": "error", "error": ..., "message_id": ...}
//   eventworker::loop_time()                // the running loop's monotonic clock
#pragma once
#include <Python.h>
#include <pybind11/pybind11.h>

#include <kit/kit.hpp>
#include <kit/once.hpp>

#include "pyerrors.hpp"
#include "redisstream.hpp"

#include <exception>
#include <initializer_list>
#include <string>
#include <vector>

namespace eventworker {
namespace py = pybind11;
using namespace kit::literals;

using pyerrors::err_text;
using pyerrors::is_exception;
using pyerrors::raise;
using pyerrors::text;

/// The module logger, looked up on the module each time (tests may replace it).
struct Log {
    PyObject* module;
    py::object get() const { return py::handle(module).attr("logger"_n); }
    bool debug_on() const {
        static PyObject* const level = PyLong_FromLong(10);
        PyObject* r = PyObject_CallMethodOneArg(get().ptr(), "isEnabledFor"_n.ptr(), level);
        if (!r) throw py::error_already_set();
        int on = PyObject_IsTrue(r);
        Py_DECREF(r);
        return on == 1;
    }
    template <class... A>
    void debug(A&&... a) const { get().attr("debug"_n)(std::forward<A>(a)...); }
    template <class... A>
    void info(A&&... a) const { get().attr("info"_n)(std::forward<A>(a)...); }
    template <class... A>
    void warning(A&&... a) const { get().attr("warning"_n)(std::forward<A>(a)...); }
    template <class... A>
    void error(A&&... a) const { get().attr("error"_n)(std::forward<A>(a)...); }
};

/// Hot internal calls skip the attribute lookup and the guard's wrapper when the method is still
/// the class's own: not overridden by a subclass nor set on the instance. The guard adds nothing
/// there, since the dispatcher has already found the worker initialised.
///
///   static Own own;  own.record(cls, {"_handle_step_request", ...});  // after decorating
///   if (own.is(self, 0)) ... call the C++ body ... else self.attr(name)(...)
struct Own {
    std::vector<PyObject*> names, installed;  // both owned for the life of the process
    void record(py::handle cls, std::initializer_list<const char*> members) {
        for (const char* m : members) {
            PyObject* n = PyUnicode_InternFromString(m);
            if (!n) throw py::error_already_set();
            names.push_back(n);
            PyObject* v = PyObject_GetAttr(cls.ptr(), n);
            if (!v) throw py::error_already_set();
            installed.push_back(v);
        }
    }
    bool is(py::handle self, std::size_t i) const {
        if (_PyType_Lookup(Py_TYPE(self.ptr()), names[i]) != installed[i]) return false;
        PyObject* d = PyObject_GenericGetDict(self.ptr(), nullptr);
        if (!d) throw py::error_already_set();
        int has = PyDict_Contains(d, names[i]);
        Py_DECREF(d);
        if (has < 0) throw py::error_already_set();
        return has == 0;
    }
    py::handle name(std::size_t i) const { return names[i]; }
};

/// d.get(key) with None for an absent key; a dict is read directly, another mapping through
/// its own `get` (an object without one raises AttributeError, as `.get` would).
inline py::object get(py::handle d, py::handle key) {
    if (PyDict_Check(d.ptr())) {
        PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
    }
    return d.attr("get"_n)(key);
}
/// key in d, for a dict.
inline bool has(py::handle d, py::handle key) {
    int r = PyDict_Check(d.ptr()) ? PyDict_Contains(d.ptr(), key.ptr())
                                  : PySequence_Contains(d.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
/// d[key], raising KeyError (or the mapping's own error) when absent.
inline py::object item(py::handle d, py::handle key) {
    PyObject* v = PyObject_GetItem(d.ptr(), key.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

inline py::dict error_reply(py::object error, py::handle message) {
    py::dict r;
    r["type"_n] = "error";
    r["error"_n] = std::move(error);
    r["message_id"_n] = message.attr("message_id"_n);
    return r;
}
inline py::dict error_reply(const std::string& error, py::handle message) {
    return error_reply(py::str(error), message);
}

inline void print_traceback(const py::error_already_set& e) {
    kit::import("traceback").attr("print_exception"_n)(e.value());
}

/// asyncio.get_running_loop().time()
inline double loop_time() {
    py::handle fn = kit::module_attr<"asyncio", "get_running_loop">();
    py::object loop = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(fn.ptr()));
    if (!loop) throw py::error_already_set();
    return py::float_(loop.attr("time"_n)());
}

/// "episode_" + the whole seconds of the running loop's clock.
inline py::str loop_episode_id() {
    return py::str("episode_" + std::to_string(static_cast<long long>(loop_time())));
}

/// Equality of a request type with a text; a type that is not text matches nothing.
inline bool type_is(py::handle type, const char* name) {
    return PyUnicode_Check(type.ptr()) && PyUnicode_CompareWithASCIIString(type.ptr(), name) == 0;
}

using redisstream::is_generator_exit;  // a closed coroutine must not await again

}  // namespace eventworker
