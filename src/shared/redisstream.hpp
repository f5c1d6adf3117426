// Redis stream helpers shared by the stream workers and the stream-backed targets.
//
//   redisstream::mask_url(url)                  // "redis://****@h:6379/0?pass%77ord=****"
//   redisstream::is_nogroup(err)                // the consumer group (or its stream) is gone
//   redisstream::is_busygroup(err)              // XGROUP CREATE found the group already there
//   bool made = co_await ...ensure_group(...)   // XGROUP CREATE <stream> <group> 0 MKSTREAM
//   redisstream::missing_group_text(g, s)       // the warning logged before re-creating
//   redisstream::raise_if_cancelling(task)      // after each awaited Redis call
//   co_await kit::await(close_client(client))   // aclose, or close where there is none
//   decode_entry(id, fields, keep_empty_uid)    // one stream entry's fields, decoded
//   make_message(EventMessage, decoded, uid)    // the record of a decoded entry
//   xreadgroup(client, group, consumer, stream, count, block), reply_topics(reply)
//
// Note [cancel after a Redis call]: the asyncio redis client can return normally from a command
// whose task was cancelled meanwhile (it swallows the CancelledError around its connection
// handling), so a loop that keeps awaiting would never end. Loops fetch their task once
// (current_task()) and call raise_if_cancelling(task) after each awaited call: while a cancel is
// pending (Task.cancelling() > 0) it raises CancelledError, which the task then takes as its
// cancellation.
#pragma once
#include <Python.h>
#include <kit/py.hpp>

#include <kit/kit.hpp>
#include <kit/once.hpp>
#include <kit/private_api.hpp>
#include <cxxabi.h>
#include <shownurl.hpp>

#include <exception>
#include <string>
#include <unordered_map>

namespace redisstream {
namespace py = kit::py;

/// The URL with its secrets masked (shownurl::masked_url).
inline std::string mask_url(const std::string& url) { return shownurl::masked_url(url); }

inline py::handle response_error() {
    return kit::module_attr<"redis.exceptions", "ResponseError">();
}

/// True when `err` is a Redis error reply whose text contains `marker`.
inline bool reply_contains(py::python_error& err, const char* marker) {
    if (!err.matches(response_error())) return false;
    std::string text = py::str(err.value());
    return text.find(marker) != std::string::npos;
}

/// A read (XREADGROUP, XACK, ...) failed because the consumer group or its stream is missing,
/// e.g. after a non-persistent Redis restarted.
inline bool is_nogroup(py::python_error& err) { return reply_contains(err, "NOGROUP"); }

/// XGROUP CREATE found the group already there.
inline bool is_busygroup(py::python_error& err) { return reply_contains(err, "BUSYGROUP"); }

/// XGROUP CREATE `stream` `group` "0" MKSTREAM on the asyncio client. Yields True when the
/// group was made, False when it existed (BUSYGROUP); every other error propagates.
inline kit::Async ensure_group(py::object client, py::object stream, py::object group) {
    using namespace kit::literals;
    bool existed = false;
    try {
        co_await kit::await(client.attr("xgroup_create")(stream, group, py::arg("id") = "0",
                                                         py::arg("mkstream") = true));
    } catch (py::python_error& e) {
        if (!is_busygroup(e)) throw;
        existed = true;
    }
    co_return !existed;
}

/// Closes an asyncio client: its aclose, or its close (awaited when it gives an awaitable).
inline kit::Async close_client(py::object client) {
    using namespace kit::literals;
    if (kit::has_attr(client, "aclose"_n)) {
        co_await kit::await(client.attr("aclose"_n)());
    } else {
        kit::Held r = client.attr("close"_n)();
        if (kit::truthy(kit::import("inspect").attr("isawaitable")(r))) co_await kit::await(r);
    }
    co_return py::none();
}

/// "Consumer group '<group>' missing on '<stream>', re-creating it"
inline std::string missing_group_text(const std::string& group, const std::string& stream) {
    return "Consumer group '" + group + "' missing on '" + stream + "', re-creating it";
}

/// asyncio.current_task(), or None outside a task.
inline py::object current_task() {
    PyObject* task = PyObject_CallNoArgs(kit::module_attr<"asyncio", "current_task">().ptr());
    if (!task) throw py::python_error();
    return py::steal<py::object>(task);
}

/// Raises CancelledError while a cancel of `task` is pending (Note [cancel after a Redis call]).
inline void raise_if_cancelling(py::handle task) {
    using namespace kit::literals;
    if (!task || task.is_none()) return;
    py::object n = task.attr("cancelling"_n)();
    if (!kit::truthy(n)) return;
    PyErr_SetNone(kit::module_attr<"asyncio", "CancelledError">().ptr());
    throw py::python_error();
}

using namespace kit::literals;

// ---- entry format and reads ------------------------------------------------------------------

inline py::handle bytes_key(const char* name) {
    // One bytes object per field name, for the life of the process.
    static std::unordered_map<std::string, PyObject*> keys;
    auto it = keys.find(name);
    if (it != keys.end()) return it->second;
    PyObject* b = PyBytes_FromString(name);
    if (!b) throw py::python_error();
    keys.emplace(name, b);
    return b;
}

// fields[name] (bytes key, else str key), or null when absent.
inline py::object field(py::handle fields, const char* name, py::handle str_name) {
    if (PyDict_Check(fields.ptr())) {
        PyObject* v = PyDict_GetItemWithError(fields.ptr(), bytes_key(name).ptr());
        if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(fields.ptr(), str_name.ptr());
        if (!v && PyErr_Occurred()) throw py::python_error();
        return py::borrow<py::object>(v);
    }
    py::object get = fields.attr("get"_n);
    py::object v = get(bytes_key(name));
    if (v.is_none()) v = get(str_name);
    return v.is_none() ? py::object() : v;
}

// A field value as text: bytes are UTF-8 decoded (strictly), text is used unchanged.
inline py::object as_text(py::handle v) {
    if (PyBytes_Check(v.ptr())) {
        PyObject* s = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(v.ptr()), PyBytes_GET_SIZE(v.ptr()),
                                           "strict");
        if (!s) throw py::python_error();
        return py::steal<py::object>(s);
    }
    if (PyUnicode_Check(v.ptr())) return py::borrow<py::object>(v);
    return py::str(v);
}

inline py::object parse_json(py::handle text) {
    // The interpreter's parser guards its depth: deep nesting raises RecursionError.
    return kit::module<"json">().attr("loads"_n)(text);
}

struct Decoded {
    py::object data, timestamp, correlation_id, unique_id, message_id;
};

// Decodes one entry in field order: data, timestamp, correlation_id, unique_id, entry id. An
// empty correlation id becomes None; an empty unique id becomes None unless `keep_empty_uid`.
inline Decoded decode_entry(py::handle entry_id, py::handle fields, bool keep_empty_uid) {
    Decoded d;
    py::object raw = field(fields, "data", "data"_n);
    d.data = parse_json(raw ? as_text(raw) : py::str("{}"));
    raw = field(fields, "timestamp", "timestamp"_n);
    py::object ts = raw ? as_text(raw) : py::str("0");
    PyObject* f = PyFloat_FromString(ts.ptr());
    if (!f) throw py::python_error();
    d.timestamp = py::steal<py::object>(f);
    raw = field(fields, "correlation_id", "correlation_id"_n);
    d.correlation_id = raw ? as_text(raw) : py::str("");
    if (PyUnicode_GET_LENGTH(d.correlation_id.ptr()) == 0) d.correlation_id = py::none();
    raw = field(fields, "unique_id", "unique_id"_n);
    d.unique_id = raw ? as_text(raw) : py::str("");
    if (!keep_empty_uid && PyUnicode_GET_LENGTH(d.unique_id.ptr()) == 0) d.unique_id = py::none();
    d.message_id = as_text(entry_id);
    return d;
}

/// cls(message_id=..., timestamp=..., data=..., correlation_id=..., unique_id=unique_id)
inline py::object make_message(py::handle cls, const Decoded& d, py::handle unique_id) {
    using namespace kit::literals;
    static PyObject* const kwnames = py::make_tuple("message_id"_n, "timestamp"_n, "data"_n,
                                                    "correlation_id"_n, "unique_id"_n)
                                         .release()
                                         .ptr();
    PyObject* args[] = {d.message_id.ptr(), d.timestamp.ptr(), d.data.ptr(),
                        d.correlation_id.ptr(), unique_id.ptr()};
    PyObject* msg = PyObject_Vectorcall(cls.ptr(), args, 0, kwnames);
    if (!msg) throw py::python_error();
    return py::steal<py::object>(msg);
}

// client.xreadgroup(group, consumer, {stream: ">"}, count=count, block=block)
inline py::object xreadgroup(py::handle client, py::handle group, py::handle consumer, py::handle stream,
                      py::handle count, py::handle block) {
    static PyObject* const kwnames = py::make_tuple("count"_n, "block"_n).release().ptr();
    py::dict streams;
    streams[stream] = ">";
    py::object fn = client.attr("xreadgroup"_n);
    PyObject* args[] = {group.ptr(), consumer.ptr(), streams.ptr(), count.ptr(), block.ptr()};
    PyObject* r = PyObject_Vectorcall(fn.ptr(), args, 3, kwnames);
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

// The (stream, entries) pairs of a read reply, as a list (a RESP3 reply is a mapping).
inline py::list reply_topics(py::object reply) {
    if (PyDict_Check(reply.ptr())) return py::list(reply.attr("items")());
    return py::list(reply);
}

// ---- read failures seen by a loop --------------------------------------------------------------
//
// read_messages keeps its contract (log, return []); while `start` runs for an instance it also
// notes here whether the read failed and whether the group was missing, for the loop to pause or
// re-create the group. Keyed by the instance, which the running loop keeps alive. One table for
// the process (Note [one copy per process]): a reader of one module notes failures for a loop of
// another (a policy hub whose topic reads go through the stream base's read_messages).

struct ReadState {
    int users = 0;
    bool failed = false;
    bool nogroup = false;
    bool cycle_failed = false;  // a read failed since the loop last looked
};

inline std::unordered_map<PyObject*, ReadState>& read_states() {
    return kit::shared_state<std::unordered_map<PyObject*, ReadState>, "redisstream.read_states">();
}

inline void note_read_failure(py::handle self, bool nogroup) {
    auto it = read_states().find(self.ptr());
    if (it == read_states().end()) return;
    it->second.failed = true;
    it->second.cycle_failed = true;
    it->second.nogroup = it->second.nogroup || nogroup;
}

struct LoopRegistration {
    PyObject* key;
    explicit LoopRegistration(py::handle self) : key(self.ptr()) { ++read_states()[key].users; }
    LoopRegistration(const LoopRegistration&) = delete;
    LoopRegistration& operator=(const LoopRegistration&) = delete;
    ~LoopRegistration() {
        auto it = read_states().find(key);
        if (it != read_states().end() && --it->second.users <= 0) read_states().erase(it);
    }
    ReadState take() {
        ReadState& s = read_states()[key];
        ReadState r = s;
        s.failed = s.nogroup = false;
        return r;
    }
    bool take_cycle_failed() {
        ReadState& s = read_states()[key];
        bool r = s.cycle_failed;
        s.cycle_failed = false;
        return r;
    }
};

// ---- loop helpers ----------------------------------------------------------------------------

/// Holds a threading lock (re-entrant here) for a scope; acquiring waits without the GIL.
struct LockHeld {
    py::object lock;
    explicit LockHeld(py::object l) : lock(std::move(l)) { lock.attr("acquire")(); }
    LockHeld(const LockHeld&) = delete;
    LockHeld& operator=(const LockHeld&) = delete;
    ~LockHeld() {
        try {
            lock.attr("release")();
        } catch (py::python_error&) {
        }
    }
};

/// True when the pending exception is GeneratorExit: a closed coroutine must not await again.
inline bool is_generator_exit(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (py::python_error& e) {
        return e.matches(PyExc_GeneratorExit);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
    return false;
}

// Note [stop before start]: a stop may come after `start()` was called but before its body
// ran (the task not yet scheduled, or the worker's `init` still running ahead of it through the
// initialisation guard), or while it connects. The body would then set the run flag that the
// stop had cleared, and the worker would run on. So `stop` counts itself on the object
// (`_stop_count`), `start` takes that count when it is called, and its first steps mark the
// worker running only when no stop has come since: otherwise the loop does not begin.
// A guarded worker class calls its `start` binding only once `init` has run, so its `start` is
// wrapped once more (take_stops_at_call): the wrapper takes the count at the call and leaves it
// in `_stops_at_start`, which the binding takes in place of the count of its own late call.

/// How many times `stop` has run on the worker (0 before the first).
inline py::object stop_count(py::handle self) {
    PyObject* v = nullptr;
    if (kit::lookup_attr(self.ptr(), kit::name<"_stop_count">().ptr(), &v) < 0)
        throw py::python_error();
    return v ? py::steal<py::object>(v) : py::object(py::int_(0));
}

/// One more stop; the first step of `stop`.
inline void count_stop(py::handle self) {
    PyObject* n = PyNumber_Add(stop_count(self).ptr(), py::int_(1).ptr());
    if (!n) throw py::python_error();
    int r = PyObject_SetAttr(self.ptr(), kit::name<"_stop_count">().ptr(), n);
    Py_DECREF(n);
    if (r < 0) throw py::python_error();
}

// Note [stop during the first steps]: a first step of `start` can take long: a Redis that
// refuses connections is retried for minutes, one that has stalled never answers the PING. While
// `start` awaits a step it leaves a record of it on the worker (`_start_step`, a dict whose
// "task" is the task running `start`), and `stop`, after counting itself, cancels that task and
// marks the record "stopped". `start` then takes the step's CancelledError as the stop and
// withdraws the cancel (Task.uncancel), as asyncio.timeout does with its own; any other cancel
// stays a cancel. A stop from another thread hands the cancel to the task's loop, which cancels
// only while that record is still the one on the worker, so it never reaches what the task runs
// after the step. `start` sets the record before it looks at the stop count, and `stop` looks for
// the record after counting itself, so one of the two sees the other.

/// Cancels the task of `record` when it is the step `start` is awaiting now (Note [stop during
/// the first steps]); run in the task's loop.
inline void cancel_recorded_step(py::handle self, py::handle record) {
    PyObject* v = nullptr;
    if (kit::lookup_attr(self.ptr(), kit::name<"_start_step">().ptr(), &v) < 0)
        throw py::python_error();
    py::object now = py::steal<py::object>(v);
    if (now.ptr() != record.ptr()) return;
    int marked = PyDict_Contains(record.ptr(), kit::name<"stopped">().ptr());
    if (marked < 0) throw py::python_error();
    if (marked) return;
    if (PyDict_SetItem(record.ptr(), kit::name<"stopped">().ptr(), Py_True) < 0)
        throw py::python_error();
    PyObject* task = PyDict_GetItemWithError(record.ptr(), kit::name<"task">().ptr());
    if (!task) {
        if (PyErr_Occurred()) throw py::python_error();
        return;
    }
    py::borrow<py::object>(task).attr("cancel"_n)();
}

/// The stop's end of Note [stop during the first steps]: cancels the first step `start` is
/// awaiting, if any; from another thread than the step's loop, through that loop.
inline void cancel_start_step(py::handle self) {
    PyObject* v = nullptr;
    if (kit::lookup_attr(self.ptr(), kit::name<"_start_step">().ptr(), &v) < 0)
        throw py::python_error();
    py::object record = py::steal<py::object>(v);
    if (!record || !PyDict_Check(record.ptr())) return;
    PyObject* task = PyDict_GetItemWithError(record.ptr(), kit::name<"task">().ptr());
    if (!task) {
        if (PyErr_Occurred()) throw py::python_error();
        return;
    }
    py::object loop = py::borrow<py::object>(task).attr("get_loop"_n)();
    PyObject* running =
        PyObject_CallNoArgs(kit::module_attr<"asyncio", "_get_running_loop">().ptr());
    if (!running) throw py::python_error();
    bool here = running == loop.ptr();
    Py_DECREF(running);
    if (here) {
        cancel_recorded_step(self, record);
        return;
    }
    py::object cancel = kit::module_attr<"functools", "partial">()(
        kit::callable("cancel_start_step", [](py::object s, py::object r) {
            cancel_recorded_step(s, r);
        }),
        self, record);
    try {
        loop.attr("call_soon_threadsafe"_n)(cancel);
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;  // its loop is closed: no step runs there
    }
}

/// The stop count that a call of `start` is to compare with: the one a wrapper took at the call
/// (taken off the object), else the count now.
inline py::object stops_at_call(py::handle self) {
    PyObject* v = nullptr;
    if (kit::lookup_attr(self.ptr(), kit::name<"_stops_at_start">().ptr(), &v) < 0)
        throw py::python_error();
    if (!v) return stop_count(self);
    py::object taken = py::steal<py::object>(v);
    if (PyObject_DelAttr(self.ptr(), kit::name<"_stops_at_start">().ptr()) < 0)
        throw py::python_error();
    return taken;
}

/// Whether a stop has come since the call of `start` that took `stops_at_call`.
inline bool stopped_since(py::handle self, py::handle stops_at_call) {
    int r = PyObject_RichCompareBool(stop_count(self).ptr(), stops_at_call.ptr(), Py_NE);
    if (r < 0) throw py::python_error();
    return r == 1;
}

}  // namespace redisstream
