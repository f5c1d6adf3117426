// Helpers shared by the stream workers (subclasses of EventBase) and their components.
//
//   eventworker::Log log{module};           // the module's `logger` attribute, read per call
//   if (log.debug_on()) log.debug(text);    // texts are built only when wanted
//   eventworker::get(d, "key"_n)            // d.get(key): None when absent (dicts or mappings)
//   eventworker::error_reply(text, message) // {"type": "error", "error": ..., "message_id": ...}
//   eventworker::loop_time()                // the running loop's monotonic clock
//   eventworker::StreamArgs{...}.check()    // the constructor arguments handed to EventBase
#pragma once
#include <Python.h>
#include <kit/py.hpp>

#include <kit/fastcall.hpp>
#include <kit/kit.hpp>
#include <kit/once.hpp>

#include "pyerrors.hpp"
#include "redisstream.hpp"

#include <exception>
#include <initializer_list>
#include <string>
#include <vector>

namespace eventworker {
namespace py = kit::py;
using namespace kit::literals;

using pyerrors::err_text;
using pyerrors::is_exception;
using pyerrors::raise;
using kit::str_text;

/// The module logger, looked up on the module each time (tests may replace it).
struct Log {
    PyObject* module;
    py::object get() const {
        PyObject* l = PyObject_GetAttr(module, "logger"_n.ptr());
        if (!l) throw py::python_error();
        return py::steal<py::object>(l);
    }
    bool debug_on() const {
        static PyObject* const level = PyLong_FromLong(10);
        py::object logger = get();
        PyObject* r = PyObject_CallMethodOneArg(logger.ptr(), "isEnabledFor"_n.ptr(), level);
        if (!r) throw py::python_error();
        int on = PyObject_IsTrue(r);
        Py_DECREF(r);
        if (on < 0) throw py::python_error();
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

/// A debug line on `log` whose text is built only when debug lines are wanted.
#define EVENTWORKER_DEBUG(log, expr)                                     \
    do {                                                                 \
        const ::eventworker::Log& ew_log_ = (log);                       \
        if (ew_log_.debug_on()) ew_log_.debug(std::string(expr));        \
    } while (0)

/// Hot internal calls skip the attribute lookup and the guard's wrapper when the method is still
/// the class's own (kit::OwnMethods); the guard adds nothing there, since the dispatcher has
/// already found the worker initialised.
using Own = kit::OwnMethods;

/// d.get(key) with None for an absent key; a dict is read directly, another mapping through
/// its own `get` (an object without one raises AttributeError, as `.get` would).
inline py::object get(py::handle d, py::handle key) {
    if (PyDict_Check(d.ptr())) {
        PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw py::python_error();
        return v ? py::borrow<py::object>(v) : py::object(py::none());
    }
    return d.attr("get"_n)(key);
}
/// key in d, for a dict.
inline bool has(py::handle d, py::handle key) {
    int r = PyDict_Check(d.ptr()) ? PyDict_Contains(d.ptr(), key.ptr())
                                  : PySequence_Contains(d.ptr(), key.ptr());
    if (r < 0) throw py::python_error();
    return r == 1;
}
/// d[key] when `key in d`, else `fallback` (one lookup for a dict).
inline py::object get_or(py::handle d, py::handle key, py::object fallback) {
    if (PyDict_Check(d.ptr())) {
        PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (v) return py::borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::python_error();
        return fallback;
    }
    return has(d, key) ? get(d, key) : std::move(fallback);
}
/// The request's "episode_step", else its "step_number", else `fallback`.
inline py::object episode_step(py::handle data, py::object fallback = py::none()) {
    if (PyDict_Check(data.ptr())) {
        PyObject* v = PyDict_GetItemWithError(data.ptr(), "episode_step"_n.ptr());
        if (v) return py::borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::python_error();
    } else if (has(data, "episode_step"_n)) {
        return get(data, "episode_step"_n);
    }
    return get_or(data, "step_number"_n, std::move(fallback));
}
/// `a` when truthy, else `b` when truthy, else the text `fallback`.
inline py::object first_truthy(py::handle a, py::handle b, const char* fallback) {
    if (kit::truthy(a)) return py::borrow<py::object>(a);
    if (kit::truthy(b)) return py::borrow<py::object>(b);
    return py::str(fallback);
}
/// d[key], raising KeyError (or the mapping's own error) when absent.
inline py::object item(py::handle d, py::handle key) {
    PyObject* v = PyObject_GetItem(d.ptr(), key.ptr());
    if (!v) throw py::python_error();
    return py::steal<py::object>(v);
}

/// The int 1, for counters.
inline PyObject* one() {
    static PyObject* const v = PyLong_FromLong(1);
    return v;
}

/// A new empty dict, for the few entries a reply holds.
inline py::dict new_dict() {
    PyObject* d = PyDict_New();
    if (!d) throw py::python_error();
    return py::steal<py::dict>(d);
}
/// d[key] = value, for a dict built here.
inline void put(py::handle d, py::handle key, py::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::python_error();
}
/// getattr(o, name) / setattr(o, name, v) with an interned name, without an accessor.
inline py::object attr(py::handle o, py::handle name) {
    PyObject* v = PyObject_GetAttr(o.ptr(), name.ptr());
    if (!v) throw py::python_error();
    return py::steal<py::object>(v);
}
inline void set_attr(py::handle o, py::handle name, py::handle v) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), v.ptr()) < 0) throw py::python_error();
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

/// traceback.print_exception(e) to stderr, or to the current sys.stdout with `to_stdout`.
inline void print_traceback(const py::python_error& e, bool to_stdout = false) {
    py::object print = kit::import("traceback").attr("print_exception"_n);
    if (to_stdout)
        print(e.value(), py::arg("file") = kit::import("sys").attr("stdout"_n));
    else
        print(e.value());
}

/// The n values of an awaited result, as unpacking them would give (ValueError otherwise).
inline py::tuple unpack(py::handle v, Py_ssize_t n) {
    py::tuple t = py::steal<py::tuple>(PySequence_Tuple(v.ptr()));
    if (!t) throw py::python_error();
    Py_ssize_t got = PyTuple_GET_SIZE(t.ptr());
    if (got < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                    ", got " + std::to_string(got) + ")");
    if (got > n)
        raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    return t;
}

/// An int argument that is not a bool, taken as it is (no conversion).
inline void arg_strict_int(py::handle v, const char* name) {
    if (PyBool_Check(v.ptr()) || !PyLong_Check(v.ptr())) kit::arg_exact(v, name, &PyLong_Type);
}

/// `v` (with `copy`, a new dict of its entries) when truthy, else a new empty dict.
inline py::object dict_or_empty(py::handle v, bool copy = false) {
    if (!kit::truthy(v)) return py::dict();
    return copy ? pyerrors::copy_dict(v) : py::borrow<py::object>(v);
}

/// list(l)[:]: a list of its items, to walk while calling back into Python.
inline py::list list_snapshot(py::handle l) {
    return py::list(py::borrow<py::object>(l))[py::slice(0, PY_SSIZE_T_MAX, 1)];
}

/// The constructor arguments a stream worker hands to EventBase.
struct StreamArgs {
    py::object redis_url, input_topic, output_topic, consumer_group, consumer_name,
        processor_idle_timeout;
    py::object max_in_flight_messages{};  // handed on only when set

    /// The type checks, in argument order. The idle timeout is converted as kit::arg_int does;
    /// with `strict_idle` it must be an int that is not a bool.
    void check(bool strict_idle = false) {
        kit::arg_str(redis_url, "redis_url");
        kit::arg_str(input_topic, "input_topic");
        kit::arg_str(output_topic, "output_topic");
        kit::arg_str(consumer_group, "consumer_group");
        kit::arg_str(consumer_name, "consumer_name", true);
        if (strict_idle)
            arg_strict_int(processor_idle_timeout, "processor_idle_timeout");
        else
            processor_idle_timeout =
                kit::arg_int(processor_idle_timeout, "processor_idle_timeout");
    }
    /// A worker assigned to one simulator reads in its own group "<group>-<sim id>"; `worker`
    /// names it in the debug line saying so (no line when null).
    void assign_sim(py::handle sim_id, const Log& log, const char* worker = nullptr) {
        if (sim_id.is_none() || PyUnicode_GET_LENGTH(sim_id.ptr()) == 0) return;
        consumer_group = py::str(str_text(consumer_group) + "-" + str_text(sim_id));
        if (worker && log.debug_on())
            log.debug("[" + std::string(worker) + "] Assigned to sim '%s', consumer group: %s",
                      sim_id, consumer_group);
    }
    /// EventBase.__init__(self, ...), EventBase taken from the worker's module.
    void init_base(py::handle self, py::handle module) const {
        using namespace nanobind::literals;
        py::object init = module.attr("EventBase"_n).attr("__init__"_n);
        if (max_in_flight_messages)
            init(self, "redis_url"_a = redis_url, "input_topic"_a = input_topic,
                 "output_topic"_a = output_topic, "consumer_group"_a = consumer_group,
                 "consumer_name"_a = consumer_name,
                 "processor_idle_timeout"_a = processor_idle_timeout,
                 "max_in_flight_messages"_a = max_in_flight_messages);
        else
            init(self, "redis_url"_a = redis_url, "input_topic"_a = input_topic,
                 "output_topic"_a = output_topic, "consumer_group"_a = consumer_group,
                 "consumer_name"_a = consumer_name,
                 "processor_idle_timeout"_a = processor_idle_timeout);
    }
};

/// The result of a simulator step or reset as the workers reply it.
inline py::dict step_outcome(py::handle obs, py::handle reward, py::handle terminated,
                             py::handle truncated, py::handle info) {
    py::dict r = new_dict();
    put(r, "sim_sensors"_n, obs);
    put(r, "sim_reward"_n, reward);
    put(r, "sim_terminated"_n, terminated);
    put(r, "truncated"_n, truncated);
    put(r, "info"_n, info);
    return r;
}

/// Docstrings of the operations every stream worker class defines alike.
inline constexpr const char* kInitDoc =
    "Mark the worker initialised; the guarded operations refuse to run before it.";
inline constexpr const char* kIsInitializedDoc = "Whether `init` has run.";

/// The module set-up every worker starts with: keeps the module, gives it its `logger`,
/// `EventBase` and `EventMessage`; returns EventBase (the worker class's base).
inline py::object init_worker_module(py::module_& m, PyObject*& g_module, const char* name) {
    g_module = m.ptr();
    Py_INCREF(g_module);
    m.attr("logger"_n) = kit::logger(name);
    py::object streamhub = kit::import("tarvo_core.networking.streamhub");
    py::object base = streamhub.attr("EventBase"_n);
    m.attr("EventBase"_n) = base;
    m.attr("EventMessage"_n) = streamhub.attr("EventMessage"_n);
    return base;
}

/// asyncio.get_running_loop().time()
inline double loop_time() {
    py::handle fn = kit::module_attr<"asyncio", "get_running_loop">();
    py::object loop = py::steal<py::object>(PyObject_CallNoArgs(fn.ptr()));
    if (!loop) throw py::python_error();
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

/// The guarded `start` of a worker class (the initialisation guard's wrapper), called with the
/// stop count of the call left on the object first (Note [stop before start]).
inline PyObject* start_taking_stops(PyObject* state, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    if (nargs >= 1) {
        py::object stops = redisstream::stop_count(args[0]);
        if (PyObject_SetAttr(args[0], "_stops_at_start"_n.ptr(), stops.ptr()) < 0)
            throw py::python_error();
    }
    return PyObject_Vectorcall(state, args, nargs, kwnames);
}

/// Wraps `start` of the guarded worker class `cls` so that a stop after the call is seen however
/// late the guard runs the body (Note [stop before start]).
inline void take_stops_at_call(py::handle cls) {
    py::object guarded = attr(cls, "start"_n);
    py::object w = kit::fast_function<&start_taking_stops>(
        attr(guarded, "__module__"_n), "start", str_text(attr(guarded, "__qualname__"_n)),
        guarded, {"self"}, kit::fast::varargs | kit::fast::varkw | kit::fast::coroutine);
    set_attr(cls, "start"_n, kit::wraps(w, guarded));
}

}  // namespace eventworker
