// Event stream base: EventBase reads request entries from a Redis stream through a consumer
// group, hands each to process_message, publishes the reply and acknowledges the request; it also
// keeps per-unique-id processors (own thread, loop, client and group) with an idle clean-up.
//
// Module globals (logger, redis, JsonEncoder, the record classes) are read through the module at
// call time, so patching them is seen.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>
#include <kit/private_api.hpp>

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "jsonwrite.hpp"
#include "redisstream.hpp"
#include "servicemodule.hpp"
#include "threadexit.hpp"
#include "pyerrors.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

using namespace servicemodule;

constexpr const char* kModule = "tarvo_core.networking.streamhub";
// Limit in seconds of a single join. stop and _stop_processor join one thread after another with
// it, so stopping a worker with three threads that don't end can take 5 s for each of them and 5 s
// more for the clean-up thread.
constexpr double kJoinTimeout = 5.0;
constexpr double kExitJoinBudget = 5.0;

// Seconds since the epoch, as time.time() gives them. These values are written into stream entries
// and compared as last_activity, so they need the wall clock; cleanup_pause measures its wait on
// the steady clock, which clock changes don't move.
double wall_time() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Shortest text that reads back to the same double, with at least one decimal: repr(float).
py::str float_text(double v) {
    // Py_DTSF_ADD_DOT_0 keeps whole numbers recognisable as floats: 3.0 gives "3.0" and not "3".
    // The buffer belongs to Python's allocator, hence PyMem_Free once its text has been copied.
    char* s = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) throw py::python_error();
    py::str out(s);
    PyMem_Free(s);
    return out;
}

// Converts a Python int of any size by saturation instead of raising: 10**30 becomes LLONG_MAX and
// -10**30 becomes LLONG_MIN. A result of -1 is ambiguous, being a valid value as well as the error
// mark, so it counts as an error only when an exception is pending.
long long as_count(py::handle v) {
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    if (r == -1 && PyErr_Occurred()) throw py::python_error();
    return r;
}

// ---- background threads at exit --------------------------------------------------------------
//
// Note [threads at exit] (kit): the clean-up and processor threads run native frames. An atexit
// hook raises `g_exiting`, wakes the clean-up sleeps and joins every thread with a bounded
// budget; the loops test the flag before each pass or read.

std::atomic<bool> g_exiting{false};
// Guards the changes of g_exiting and g_stops, although both are atomic. A sleeper tests its
// condition and goes to sleep under this mutex, so a change made under it can't fall between the
// two and have its notification lost.
std::mutex g_wait_mu;
std::condition_variable g_wait_cv;
threadexit::Registry g_threads;

void track_thread(py::object thread) { g_threads.track(std::move(thread)); }

// Raised by every `stop` after it cleared its run flag: the clean-up sleeps wake, and the thread of
// the stopped worker ends at once instead of at the end of its pause (which `stop` waits for).
std::atomic<unsigned long> g_stops{0};

void wake_cleanup_sleeps() {
    {
        std::lock_guard<std::mutex> lk(g_wait_mu);
        ++g_stops;
    }
    g_wait_cv.notify_all();
}

// The clean-up thread's pause of `seconds` after a pass. It ends early at exit, or when a stop
// after `stops_seen` (the count read before the run flag was) has cleared this worker's flag; a
// stop of another worker leaves the pause running to its end, so the passes stay that far apart.
void cleanup_pause(py::handle self, unsigned long stops_seen, double seconds) {
    // Fixed once, before the loop: a wake-up caused by another worker's stop goes back to waiting
    // for the same end, so it neither shortens nor lengthens the pause.
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        {
            // The order of these two objects matters. The interpreter lock is released before the
            // mutex is taken, and on leaving the block the mutex is unlocked before the
            // interpreter lock is taken back. So this thread doesn't hold g_wait_mu while it waits
            // for the interpreter, which a thread inside wake_cleanup_sleeps may be holding while
            // it waits for g_wait_mu.
            kit::nogil unlocked;
            std::unique_lock<std::mutex> lk(g_wait_mu);
            // wait_until with a condition returns the condition's last value, so false means that
            // the time ran out with neither an exit nor a new stop.
            if (!g_wait_cv.wait_until(lk, end, [&] {
                    return g_exiting.load() || g_stops.load() != stops_seen;
                }))
                return;  // the whole pause
        }
        if (g_exiting) return;
        stops_seen = g_stops.load();  // before the flag: a later stop wakes the pause again
        // A changed count only says that some worker stopped. The flag tells whether it was this
        // one; if it still runs, the loop waits out the rest of the pause.
        if (!kit::truthy(self.attr("_is_running"))) return;
    }
}

void at_exit() {
    {
        std::lock_guard<std::mutex> lk(g_wait_mu);
        g_exiting = true;
    }
    // Waking comes before joining: a sleeper left alone would use up to a second of the join
    // budget before it saw the flag.
    g_wait_cv.notify_all();
    g_threads.join_all(kExitJoinBudget);
}

using redisstream::LoopRegistration;
using redisstream::note_read_failure;
using redisstream::ReadState;

// ---- entry format (redisstream) -------------------------------------------------------------

using redisstream::as_text;
using redisstream::decode_entry;
using redisstream::Decoded;
using redisstream::reply_topics;
using redisstream::xreadgroup;

py::object make_message(const Decoded& d, py::handle unique_id) {
    return redisstream::make_message(M().attr("EventMessage"_n), d, unique_id);
}

// textpacker's own JsonEncoder and its `default`, taken at import: while the module's JsonEncoder
// is still that class with that method, payloads are written natively (same text); otherwise
// through the class.
PyObject* g_packer_cls = nullptr;
// Both pointers keep a reference for the life of the process, so no later object can take their
// address and pass the identity tests in encode_json.
PyObject* g_packer_default = nullptr;

// Builds one encoder instance per class and reuses it until the module's JsonEncoder is a
// different class. The cache holds a reference to the class it has seen, which makes the
// comparison by address reliable.
py::object encode_json(py::handle data) {
    static PyObject* seen_cls = nullptr;
    static PyObject* encoder = nullptr;
    py::object cls = M().attr("JsonEncoder"_n);
    if (cls.ptr() != seen_cls) {
        // Created before either cached pointer changes: if the constructor raises, the old pair of
        // class and encoder stays intact.
        py::object inst = cls();
        Py_XSETREF(encoder, inst.release().ptr());
        Py_XSETREF(seen_cls, cls.inc_ref().ptr());
    }
    py::handle inst(encoder);
    // The `default` method is looked up again on each call, because it can be replaced on the
    // class while the class itself stays the same. Either change sends the payload through the
    // class's own `encode`.
    if (cls.ptr() == g_packer_cls && py::object(cls.attr("default"_n)).ptr() == g_packer_default) {
        py::object default_fn = inst.attr("default"_n);
        std::string s = jsonwrite::Writer(default_fn, jsonwrite::kArraysAsLists).dump(data);
        PyObject* text = PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t)s.size());
        if (!text) throw py::python_error();
        return py::steal<py::object>(text);
    }
    return inst.attr("encode"_n)(data);
}

// False for None, for "" and for anything that isn't a str, so callers can pass attribute values
// without checking their type first.
bool nonempty_text(py::handle v) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0;
}

// Entry fields in order: data, timestamp, then correlation_id and unique_id when non-empty text.
py::dict entry_fields(py::handle data, py::handle correlation_id, py::handle unique_id) {
    py::dict fields;
    fields["data"_n] = encode_json(data);
    fields["timestamp"_n] = float_text(wall_time());
    // The handle itself may be null, which is how publish_in_thread_body passes "no unique id";
    // that has to be tested before nonempty_text looks at the object's type.
    if (correlation_id && nonempty_text(correlation_id)) fields["correlation_id"_n] = correlation_id;
    if (unique_id && nonempty_text(unique_id)) fields["unique_id"_n] = unique_id;
    return fields;
}

// ---- EventBase: construction -----------------------------------------------------------------

void init(py::object self, py::object redis_url, py::object input_topic, py::object output_topic,
          py::object consumer_group, py::object consumer_name, py::object idle_timeout,
          py::object max_in_flight) {
    kit::arg_str(redis_url, "redis_url");
    kit::arg_str(input_topic, "input_topic");
    kit::arg_str(output_topic, "output_topic");
    kit::arg_str(consumer_group, "consumer_group");
    kit::arg_str(consumer_name, "consumer_name", true);
    py::object timeout = kit::arg_int(idle_timeout, "processor_idle_timeout");
    py::object in_flight = kit::arg_int(max_in_flight, "max_in_flight_messages");
    // None and "" both ask for a generated name. It is built from id(self), which differs between
    // objects alive at the same time in one process.
    if (consumer_name.is_none() || PyUnicode_GET_LENGTH(consumer_name.ptr()) == 0)
        consumer_name = py::str("consumer-" + str_text(kit::builtin("id")(self)));
    self.attr("redis_url") = redis_url;
    self.attr("input_topic") = input_topic;
    self.attr("output_topic") = output_topic;
    self.attr("consumer_group") = consumer_group;
    self.attr("consumer_name") = consumer_name;
    self.attr("max_in_flight_messages") = in_flight;
    self.attr("redis_client") = py::none();
    self.attr("_is_running") = false;
    self.attr("processor_idle_timeout") = timeout;
    self.attr("processors") = py::dict();
    // It has to be re-entrant: stop and the idle clean-up hold it while they call _stop_processor,
    // which takes it again on the same thread.
    self.attr("processor_lock") = kit::import("threading").attr("RLock")();
    self.attr("unique_ids") = py::set();
    self.attr("_cleanup_thread") = py::none();
}

// ---- Redis access ----------------------------------------------------------------------------

kit::Async connect_body(py::object self, long long max_retries, double base_delay) {
    kit::HeldError last;
    for (long long attempt = 1; attempt <= max_retries; ++attempt) {
        // co_await isn't allowed inside a catch handler. The handler therefore only keeps the
        // error, and this flag tells the code after it whether to return or to log and back off.
        bool ok = false;
        try {
            kit::Held client = M().attr("redis"_n).attr("from_url")(self.attr("redis_url"));
            self.attr("redis_client") = client;
            co_await kit::await(client.attr("ping")());
            ok = true;
        } catch (py::python_error& e) {
            // Errors that is_exception rejects leave at once and are not retried; the rest count
            // as a failed attempt.
            if (!is_exception(e)) throw;
            last.keep(e);
        }
        if (ok) {
            log_debug("Connected to Redis at " +
                  redisstream::mask_url(str_text(self.attr("redis_url"))));
            co_return py::none();
        }
        std::string why = err_text(last.error());
        if (attempt < max_retries) {
            // The wait doubles with each failure and is capped at 30 s. With a base of 1.0 the
            // waits are 1, 2, 4, 8 and 16 s, then 30 s instead of 32. Ten attempts have nine waits
            // between them, 151 s in all. Limiting the exponent to 4096 keeps the cast to int in
            // range; the power has reached infinity well before that, and the cap turns it into
            // 30.
            double delay = std::min(std::ldexp(base_delay, (int)std::min(attempt - 1, 4096LL)),
                                    30.0);
            char shown[64];
            std::snprintf(shown, sizeof shown, "%.1f", delay);
            log_warning("Failed to connect to Redis (attempt " + std::to_string(attempt) + "/" +
                    std::to_string(max_retries) + "): " + why + ". Retrying in " + shown +
                    "s...");
            co_await kit::await(async_sleep(delay));
        } else {
            log_error("Failed to connect to Redis after " + std::to_string(max_retries) +
                  " attempts: " + why);
        }
    }
    // Reached only when the last attempt has failed. connect_op has made sure that at least one
    // attempt runs, so there is an error to raise here.
    last.rethrow();
}

// An ordinary function that returns the coroutine of connect_body: bad arguments raise while the
// call is being made, before there is anything to await. The public read, publish and acknowledge
// methods are split in two in the same way.
kit::Async connect_op(py::object self, py::object max_retries, py::object base_delay) {
    long long tries = as_count(kit::arg_int(max_retries, "max_retries"));
    double delay;
    // Floats and ints are converted directly, and an int too large for a double keeps its
    // OverflowError. Other objects go through PyNumber_Float, which also takes objects with
    // __float__ and numeric strings such as "1.5"; whatever error that raises is replaced by one
    // TypeError naming the argument.
    if (PyFloat_Check(base_delay.ptr()) || PyLong_Check(base_delay.ptr())) {
        delay = PyFloat_AsDouble(base_delay.ptr());
        if (delay == -1.0 && PyErr_Occurred()) throw py::python_error();
    } else {
        PyObject* f = PyNumber_Float(base_delay.ptr());
        if (!f) {
            PyErr_Clear();
            throw py::type_error(kit::arg_type_message("base_delay", &PyFloat_Type, base_delay));
        }
        delay = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
    }
    if (tries < 1) throw py::value_error("max_retries must be at least 1");
    return connect_body(self, tries, delay);
}

kit::Async disconnect(py::object self) {
    kit::Held client = self.attr("redis_client");
    if (client.is_none()) co_return py::none();
    try {
        // aclose is preferred and close is the fallback. The result of close is awaited only when
        // it is awaitable, so a client whose close is an ordinary method works too.
        if (kit::has_attr(client, "aclose"_n)) {
            co_await kit::await(client.attr("aclose")());
        } else if (kit::has_attr(client, "close"_n)) {
            kit::Held r = client.attr("close")();
            if (kit::truthy(kit::import("inspect").attr("isawaitable")(r)))
                co_await kit::await(r);
        }
    } catch (py::python_error& e) {
        // A failure while closing is only logged, so that it can't hide the error with which start
        // may be leaving when it calls this method.
        if (!is_exception(e)) throw;
        log_debug("Error during Redis disconnect: " + err_text(e));
    }
    log_debug("Disconnected from Redis");
    co_return py::none();
}

kit::Async create_consumer_group(py::object self) {
    kit::Held group = self.attr("consumer_group");
    kit::Held topic = self.attr("input_topic");
    // ensure_group gives a true value when it made the group. A group that exists already is a
    // normal outcome, which lets the loop call this method again after it has lost its group.
    py::object made = co_await kit::await(
        redisstream::ensure_group(self.attr("redis_client"), topic, group));
    if (kit::truthy(made))
        log_debug("Created consumer group '" + str_text(group) + "' for topic '" +
                  str_text(topic) + "'");
    else
        log_debug("Consumer group '" + str_text(group) + "' already exists");
    co_return py::none();
}

// The messages of an XREADGROUP reply, in reply order; an entry that cannot be decoded is logged
// and left out. Other failures are the caller's.
py::list reply_messages(py::handle reply) {
    py::object log = kit::module_logger(M());
    // Asked once per reply, so the debug texts, which take conversions and joins to build, are not
    // put together when debug logging is off.
    bool dbg = debug_on(log);
    py::list topics = reply_topics(py::borrow<py::object>(reply));
    if (dbg) log.attr("debug"_n)("[EventBase] xreadgroup returned " +
                                 std::to_string(py::len(topics)) + " topic(s)");
    // Gives the id as text for messages. Bytes that aren't valid UTF-8 get replacement characters
    // instead of raising, so reporting a broken entry doesn't fail on its id.
    auto shown = [](py::object id) {
        return PyBytes_Check(id.ptr()) ? str_text(id.attr("decode")("utf-8", "replace"))
                                       : str_text(id);
    };
    return topic_messages(topics, M().attr("EventMessage"_n), shown,
                          [&](const py::tuple& pair, const py::list& entries) {
                              if (dbg)
                                  log.attr("debug"_n)(
                                      "[EventBase] Topic '" + str_text(as_text(pair[0])) +
                                      "' has " + std::to_string(py::len(entries)) + " message(s)");
                          });
}

// A failed read as read_messages reports it: logged, noted for the loop.
void read_failed(py::handle self, py::python_error& e) {
    log_error("Error reading messages: " + err_text(e));
    // read_messages returns an empty list both when nothing has arrived and when the read failed.
    // This note is how the loop tells the two apart: it picks it up with reads.take(), pauses, and
    // creates the group again if the error was a missing group.
    note_read_failure(self, redisstream::is_nogroup(e));
}

kit::Async read_body(py::object self, py::object count, py::object block) {
    // Outside the try block on purpose: an unconnected worker raises to the caller, whereas an
    // error of the read itself is turned into an empty list.
    kit::Held client = require_client(self);
    kit::Held result;
    try {
        py::object reply = co_await kit::await([&] {
            return xreadgroup(client, self.attr("consumer_group"_n), self.attr("consumer_name"_n),
                              self.attr("input_topic"_n), count, block);
        });
        result = reply_messages(reply);
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        read_failed(self, e);
        co_return py::list();
    }
    co_return result;
}

kit::Async read_messages(py::object self, py::object count, py::object block) {
    py::object c = kit::arg_int(count, "count");
    py::object b = kit::arg_int(block, "block");
    return read_body(self, c, b);
}

// The same XADD reply arrives as bytes or as str, depending on whether the client was set to
// decode responses; callers get text in both cases.
py::object decoded_id(py::handle id) {
    return PyBytes_Check(id.ptr()) ? as_text(id) : py::borrow<py::object>(id);
}

kit::Async publish_body(py::object self, py::object data, py::object correlation_id,
                        py::object unique_id) {
    kit::Held client = require_client(self);
    try {
        kit::Held fields = entry_fields(data, correlation_id, unique_id);
        kit::Held topic = self.attr("output_topic"_n);
        py::object id = co_await kit::await(client.attr("xadd"_n)(topic, fields));
        py::object shown = decoded_id(id);
        log_debug("Published message " + str_text(shown) + " to topic '" + str_text(topic) + "'");
        co_return shown;
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        log_error("Error publishing message: " + err_text(e));
        // Logged and raised again, unlike a failed acknowledgement, because the caller has to know
        // that the reply didn't go out. In the main loop this makes the request a failed entry,
        // which is logged and then acknowledged.
        throw;
    }
}

kit::Async publish_message(py::object self, py::object data, py::object correlation_id,
                           py::object unique_id) {
    kit::arg_dict(data, "data");
    kit::arg_str(correlation_id, "correlation_id", true);
    kit::arg_str(unique_id, "unique_id", true);
    return publish_body(self, data, correlation_id, unique_id);
}

kit::Async ack_body(py::object self, py::object message_id) {
    kit::Held client = require_client(self);
    try {
        co_await kit::await([&] {
            return client.attr("xack"_n)(self.attr("input_topic"_n),
                                         self.attr("consumer_group"_n), message_id);
        });
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        // Logged and dropped: by this point the message has been dealt with. In Redis an entry
        // whose XACK did not get through stays in the group's pending list.
        log_error("Error acknowledging message " + str_text(message_id) + ": " + err_text(e));
    }
    co_return py::none();
}

kit::Async acknowledge_message(py::object self, py::object message_id) {
    kit::arg_str(message_id, "message_id");
    return ack_body(self, message_id);
}

// ---- reply and acknowledgement in one exchange ----------------------------------------------
//
// The main loop publishes a reply and then acknowledges the request: two commands back to back.
// While `publish_message` and `acknowledge_message` are EventBase's own (not overridden by a
// subclass nor set on the instance) and the client is the redis library's asynchronous client,
// both go out in one pipeline (no transaction), in the same order, and their replies come back
// together. What is logged and raised is what the two calls would log and raise: a failed XADD is
// "Error publishing message: ..." and propagates (the loop then acknowledges again, as after any
// failed entry); a failed XACK alone is "Error acknowledging message ...".

PyObject* g_publish_fn = nullptr;  // EventBase's own members, as the class holds them
PyObject* g_ack_fn = nullptr;
PyObject* g_read_fn = nullptr;

// Raises the exception object `exc` as the pending error.
[[noreturn]] void raise_object(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::python_error();
}

// read_messages' defaults, which the loop reads with (kept for the life of the process).
py::handle read_count() {
    static PyObject* const v = PyLong_FromLong(10);
    return v;
}
py::handle read_block() {
    static PyObject* const v = PyLong_FromLong(1);
    return v;
}

// The messages of a read made in a pipeline, taken as read_messages would take them: its reply
// decoded, or its error (an exception object in the pipeline's results) reported as
// read_messages reports one, and then no messages.
py::list read_outcome(py::handle self, py::handle reply) {
    try {
        // Thrown inside the try block so that the handler below reports it exactly as read_body
        // does; an error that is_exception rejects still gets through to the loop.
        if (PyExceptionInstance_Check(reply.ptr())) raise_object(reply);
        return reply_messages(reply);
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        read_failed(self, e);
        return py::list();
    }
}

// What a member found on a worker class is: EventBase's own function, a wrapper made by the
// binding kit around it (the worker classes get one from the initialisation guard,
// tarvo_core.decorators.readyguard, which is the only one applied to them), or something else.
// Kept per found object, which stays referenced here, for the first few found (a process has a
// handful of worker classes; a program that keeps making classes gets answers without the memo).
enum class Member { own, wrapped, other };

// getattr(o, name, fallback) for an interned name; only AttributeError means "absent".
py::object attr_or(py::handle o, py::handle name, py::object fallback) {
    PyObject* v = PyObject_GetAttr(o.ptr(), name.ptr());
    if (v) return py::steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::python_error();
    PyErr_Clear();
    return fallback;
}

// Classifies by identity and then by `__wrapped__`. Decorators written in Python also set
// `__wrapped__` when they use functools.wraps, so the found object must in addition have the same
// type as EventBase's own function; a Python wrapper may do more than pass the call on and counts
// as `other`.
Member member_kind(PyObject* found, PyObject* own) {
    if (found == own) return Member::own;
    static auto* seen = new std::unordered_map<PyObject*, Member>();
    auto it = seen->find(found);
    if (it != seen->end()) return it->second;
    Member kind = Member::other;
    if (Py_TYPE(found) == Py_TYPE(own) &&
        attr_or(found, "__wrapped__"_n, py::none()).ptr() == own)
        kind = Member::wrapped;
    // The map is keyed by address, so each remembered object is kept referenced, or a new object
    // at a freed address would get the old answer. The limit of 64 bounds how much is kept alive;
    // objects beyond it are classified afresh on each call, with the same result.
    if (seen->size() < 64) {
        Py_INCREF(found);
        seen->emplace(found, kind);
    }
    return kind;
}

// The member `name` of `self` as the loop would call it is EventBase's `own` function, or the
// initialisation guard around it while the guard hands calls straight on: the instance carries
// the guard's state (its flag set, its counter at most 1). The loop comes here right after
// `process_message`, which the same guard let through. False for anything else.
bool loop_member_is_own(py::handle self, py::handle name, PyObject* own, bool& guard_checked) {
    kit::FoundMember m = kit::find_member(self, name);
    if (!m.unbound) return false;
    Member kind = member_kind(m.found.ptr(), own);
    if (kind == Member::own) return true;
    if (kind == Member::other) return false;
    // The guard's state belongs to the instance and not to the member, so once it has been checked
    // for publish_message it isn't read again for acknowledge_message.
    if (guard_checked) return true;
    // Compared with True itself: a missing attribute, or a value that is merely truthy, gives
    // false and thus the ordinary method calls.
    if (attr_or(self, "_is_initialized"_n, py::none()).ptr() != Py_True) return false;
    py::object count = attr_or(self, "_is_initialized_counter"_n, py::none());
    // The exact type test also rejects True and False, whose type is a subclass of int. A counter
    // of 0 or 1 passes below, and 2 or a number too large for a long does not.
    if (!PyLong_CheckExact(count.ptr())) return false;
    int overflow = 0;
    long n = PyLong_AsLongAndOverflow(count.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::python_error();
    if (overflow || n > 1) return false;
    guard_checked = true;
    return true;
}

bool own_reply_path(py::handle self) {
    bool checked = false;
    return loop_member_is_own(self, "publish_message"_n, g_publish_fn, checked) &&
           loop_member_is_own(self, "acknowledge_message"_n, g_ack_fn, checked);
}
bool own_read(py::handle self) {
    bool checked = false;
    return loop_member_is_own(self, "read_messages"_n, g_read_fn, checked);
}

// None and clients of other types give false, and the loop then calls publish_message and
// acknowledge_message separately. For None, that path ends in require_client, which reports the
// missing connection.
bool pipelines(py::handle client) {
    if (client.is_none()) return false;
    py::handle cls = kit::module_attr<"redis.asyncio.client", "Redis">();
    int r = PyObject_IsInstance(client.ptr(), cls.ptr());
    if (r < 0) throw py::python_error();
    return r == 1;
}

// Begins with the argument checks of the two calls: their TypeError reaches the loop as theirs
// would, before anything is sent.
//
// With `next` (a list), the loop's next read goes out in the same pipeline, after the two: the
// loop would read next anyway (the reply was the last of its batch and the loop runs), and
// read_messages is EventBase's own. The read's reply (or its error) is appended to `next`, also
// when the reply itself failed, and the loop takes it in where it would have read (read_outcome);
// nothing is appended when the exchange failed as a whole, and the loop then reads by itself.
kit::Async publish_and_ack(py::object self, py::object client, py::object data,
                           py::object correlation_id, py::object unique_id,
                           py::object message_id, py::object next) {
    kit::arg_dict(data, "data");
    kit::arg_str(correlation_id, "correlation_id", true);
    kit::arg_str(unique_id, "unique_id", true);
    kit::arg_str(message_id, "message_id");
    // Declared outside the try block because the acknowledgement's result is read after it, where
    // a failure is no longer reported as a publishing error.
    kit::Held results;
    try {
        kit::Held fields = entry_fields(data, correlation_id, unique_id);
        kit::Held topic = self.attr("output_topic"_n);
        kit::Held pipe = client.attr("pipeline"_n)(py::arg("transaction") = false);
        // The order of queueing fixes the places in the result list: 0 is the XADD, 1 the XACK and
        // 2 the optional read. Adding or moving a command means changing the indexes below.
        pipe.attr("xadd"_n)(topic, fields);
        pipe.attr("xack"_n)(self.attr("input_topic"_n), self.attr("consumer_group"_n), message_id);
        if (!next.is_none())
            redisstream::xreadgroup(pipe, self.attr("consumer_group"_n),
                                    self.attr("consumer_name"_n), self.attr("input_topic"_n),
                                    read_count(), read_block());
        // With raise_on_error off, a command that fails leaves its exception object in its own
        // place in the list. Otherwise one failure would raise and hide the results of the other
        // commands, including messages the read has already received.
        results = co_await kit::await(
            [&] { return pipe.attr("execute"_n)(py::arg("raise_on_error") = false); });
        // Taken out before the XADD result is looked at. If that is an error, the code below
        // throws, and entries that Redis has already handed to this consumer would be lost to the
        // loop.
        if (!next.is_none()) py::list(next).append(py::list(results)[2]);
        py::object id = py::list(py::borrow<py::object>(results))[0];
        if (PyExceptionInstance_Check(id.ptr())) raise_object(id);
        py::object shown = decoded_id(id);
        log_debug("Published message " + str_text(shown) + " to topic '" + str_text(topic) + "'");
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        log_error("Error publishing message: " + err_text(e));
        throw;
    }
    // Only a failed XADD raises. The XACK's error is logged and the coroutine ends normally, which
    // matches ack_body.
    py::object acked = py::list(py::borrow<py::object>(results))[1];
    if (PyExceptionInstance_Check(acked.ptr()))
        log_error("Error acknowledging message " + str_text(message_id) + ": " + str_text(acked));
    co_return py::none();
}

// ---- the main loop ---------------------------------------------------------------------------

// The reply's unique id: the entry's own when non-empty text, else the result's "sim_id".
py::object reply_unique_id(py::handle message, py::handle result) {
    py::object uid = message.attr("unique_id"_n);
    if (nonempty_text(uid)) return uid;
    // A plain dict is read directly; a missing key gives a null pointer without a pending error
    // and becomes None. A dict subclass goes through its own `get`, which it may have overridden.
    // For an entry without an id, the result {"sim_id": "a7"} gives "a7". The value is returned as
    // found, and its type is checked only when the reply is published.
    if (PyDict_CheckExact(result.ptr())) {
        PyObject* v = PyDict_GetItemWithError(result.ptr(), "sim_id"_n.ptr());
        if (!v && PyErr_Occurred()) throw py::python_error();
        return v ? py::borrow<py::object>(v) : py::none();
    }
    if (PyDict_Check(result.ptr())) return result.attr("get"_n)("sim_id"_n);
    return py::none();
}

kit::Async start(py::object self, py::object stops_at_call) {
    kit::Held task = redisstream::current_task();
    // Connecting and creating the group happen in here. stops_at_call is the stop count from the
    // moment start was called, so a stop made before this coroutine first ran still counts.
    kit::Held started = co_await kit::await(start_up(self, "create_consumer_group"_n, task,
                                                     stops_at_call));
    if (!kit::truthy(started)) co_return py::none();  // Note [stop before start]
    log_debug("Started event processing for consumer '" + str_text(self.attr("consumer_name")) +
              "'");
    // Only after start_up has succeeded, since cleanup_loop tests `_is_running` before its first
    // pass and ends if it is not set.
    self.attr("_start_cleanup_thread")();

    LoopRegistration reads(self);
    // Holds whatever error ends the loop while the client is disconnected, because that needs an
    // await and a catch handler can't contain one. The error is raised again afterwards.
    kit::HeldError leaving;
    try {
        bool need_group = false;
        // The read sent together with the last reply (see publish_and_ack), taken in as the next
        // batch: a read the loop had begun, so taken in even when the run flag was cleared
        // meanwhile, as a read in progress at that moment is.
        kit::Held carried;
        while (carried || kit::truthy(self.attr("_is_running"_n))) {
            std::optional<py::python_error> loop_error;  // never kept across an await
            try {
                kit::Held log = kit::module_logger(M());
                bool dbg = debug_on(log);
                if (need_group) {
                    log_warning(
                        redisstream::missing_group_text(str_text(self.attr("consumer_group")),
                                                        str_text(self.attr("input_topic"))));
                    // need_group is cleared only after this has returned. If the creation fails,
                    // the error goes to the handler below, the loop pauses a second and the next
                    // pass tries again before reading.
                    co_await kit::await(self.attr("create_consumer_group")());
                    // The awaited method can be a subclass's, which may catch a cancellation and
                    // return normally. Checking after each await in this loop lets the
                    // cancellation still end it.
                    redisstream::raise_if_cancelling(task);
                    need_group = false;
                }
                if (dbg)
                    log.attr("debug"_n)("[EventBase] Reading messages from '" +
                                        str_text(self.attr("input_topic"_n)) + "'...");
                kit::Held got;
                if (carried) {
                    kit::Held reply = std::move(carried);
                    // Emptied before the reply is decoded, so an error in read_outcome can't make
                    // the next pass take the same reply again. The loop condition relies on it
                    // too: a filled `carried` keeps the loop going even when the run flag is
                    // cleared.
                    carried = py::object();
                    got = read_outcome(self, reply);
                } else {
                    got = co_await kit::await(self.attr("read_messages"_n)());
                    redisstream::raise_if_cancelling(task);
                }
                // A copy: process_message may change the list read_messages handed back.
                kit::Held batch = py::steal<py::list>(PySequence_List(got.ptr()));
                // PySequence_List returns null when an overridden read_messages gives something
                // that can't be iterated. The error then counts as a failed loop step and is
                // followed by the one-second pause.
                if (!batch) throw py::python_error();
                if (dbg)
                    log.attr("debug"_n)("[EventBase] Received " + std::to_string(py::len(batch)) +
                                        " message(s)");
                // Taken after a carried read as well as after a direct one, so that a failure is
                // matched with the read it belongs to. An earlier need for the group is kept until
                // the group has been created.
                ReadState read = reads.take();
                if (read.failed) {
                    need_group = need_group || read.nogroup;
                    co_await kit::await(async_sleep(1.0));
                    redisstream::raise_if_cancelling(task);
                }
                Py_ssize_t at = 0;
                for (py::handle item : kit::by_index(batch)) {
                    kit::Held message = py::borrow<py::object>(item);
                    // `at` counts from 1, so in a batch of three it is 1, 2, 3 and `last` is true
                    // for the third message only. The next read is sent along with that one alone,
                    // since an earlier one would bring new entries while this batch is still being
                    // worked on.
                    bool last = ++at == PyList_GET_SIZE(batch.ptr());
                    std::optional<py::python_error> entry_error;  // never kept across an await
                    try {
                        if (dbg)
                            log.attr("debug"_n)(
                                "[EventBase] Processing message: id=" +
                                str_text(message.attr("message_id"_n)) +
                                ", unique_id=" + str_text(message.attr("unique_id"_n)));
                        kit::Held result =
                            co_await kit::await(self.attr("process_message"_n)(message));
                        redisstream::raise_if_cancelling(task);
                        kit::Held client;
                        // Asked for each message, after process_message has run, because the
                        // methods or the client may have been replaced in the meantime. An empty
                        // `client` afterwards means that the separate calls are to be used.
                        if (!result.is_none() && own_reply_path(self)) {
                            client = self.attr("redis_client"_n);
                            if (!pipelines(client)) client = py::object();
                        }
                        if (client) {
                            kit::Held uid = reply_unique_id(message, result);
                            kit::Held next;
                            // The read is sent along only if the loop would make the same read
                            // next: the batch is finished, the group isn't known to be missing,
                            // read_messages is EventBase's own and no stop has cleared the flag.
                            // Without the last test, a stopped worker would still fetch new
                            // entries.
                            if (last && !need_group && own_read(self) &&
                                kit::truthy(self.attr("_is_running"_n)))
                                next = py::list();
                            else
                                next = py::none();
                            // The error is held back so that the read's reply can be collected
                            // first. If it went straight to the entry handler, the entries in
                            // `next` would be skipped although Redis has delivered them to this
                            // consumer.
                            kit::HeldError failed;
                            try {
                                co_await kit::await([&] {
                                    return publish_and_ack(self, client, result,
                                                           message.attr("correlation_id"_n), uid,
                                                           message.attr("message_id"_n), next);
                                });
                            } catch (py::python_error& e) {
                                if (!is_exception(e)) throw;
                                failed.keep_current();
                            }
                            // One element means that the read was answered, with messages or with
                            // an error. The list stays empty when the exchange failed as a whole,
                            // and the loop then reads by itself.
                            if (!next.is_none() && py::len(next) == 1)
                                carried = py::list(py::borrow<py::object>(next))[0];
                            if (failed) failed.rethrow();
                            redisstream::raise_if_cancelling(task);
                        } else if (!result.is_none()) {
                            kit::Held uid = reply_unique_id(message, result);
                            co_await kit::await([&] {
                                return self.attr("publish_message"_n)(
                                    result,
                                    py::arg("correlation_id") = message.attr("correlation_id"_n),
                                    py::arg("unique_id") = uid);
                            });
                            redisstream::raise_if_cancelling(task);
                        }
                        // A non-empty client means that the XACK already went out in the pipeline.
                        // This call serves the two other cases: a result of None, which has no
                        // reply, and a reply sent through publish_message.
                        if (!client) {
                            co_await kit::await([&] {
                                return self.attr("acknowledge_message"_n)(
                                    message.attr("message_id"_n));
                            });
                            redisstream::raise_if_cancelling(task);
                        }
                    } catch (py::python_error& e) {
                        if (!is_exception(e)) throw;
                        entry_error.emplace(e);
                    }
                    if (entry_error) {
                        // Runs after the handler because it awaits. The failed message is
                        // acknowledged too, so it counts as dealt with and doesn't stay pending.
                        // An error raised by this call leaves the batch and is handled as a failed
                        // loop step.
                        kit::Held id = message.attr("message_id"_n);
                        log_error("Error processing message " + str_text(id) + ": " +
                                  err_text(*entry_error));
                        entry_error.reset();
                        co_await kit::await(self.attr("acknowledge_message"_n)(id));
                        redisstream::raise_if_cancelling(task);
                    }
                }
            } catch (py::python_error& e) {
                if (!is_exception(e)) throw;
                loop_error.emplace(e);
            }
            if (loop_error) {
                log_error("Error in event processing loop: " + err_text(*loop_error));
                loop_error.reset();
                // The pause keeps a lasting fault, such as a lost connection, from turning the
                // loop into a busy one that floods the log.
                co_await kit::await(async_sleep(1.0));
                redisstream::raise_if_cancelling(task);
            }
        }
    } catch (abi::__forced_unwind&) {
        // This exception is how the C library unwinds a thread that is being ended. It has to be
        // thrown on: if the catch-all below swallowed it, the process would be aborted.
        throw;
    } catch (...) {
        leaving.keep_current();
    }
    // A closed coroutine (GeneratorExit) must not await again.
    if (!leaving.matches(PyExc_GeneratorExit)) co_await kit::await(self.attr("disconnect")());
    if (leaving) leaving.rethrow();
    co_return py::none();
}

kit::Async stop(py::object self) {
    // First: a start not yet past its first steps sees it (Note [stop before start]).
    redisstream::count_stop(self);
    redisstream::cancel_start_step(self);  // Note [stop during the first steps]
    // The flag is cleared before the sleeping clean-up threads are woken. In the other order, one
    // could wake, find the flag still set and go back to sleep.
    self.attr("_is_running") = false;
    wake_cleanup_sleeps();
    log_debug("Stopped event processing for consumer '" + str_text(self.attr("consumer_name")) +
              "'");
    {
        LockHeld held(self.attr("processor_lock"));
        // A copy of the keys, as _stop_processor removes entries from the dict while this loop
        // runs.
        py::list ids(self.attr("processors").attr("keys")());
        for (py::handle uid : ids) self.attr("_stop_processor")(uid);
    }
    // Joined only after the processor lock has been released. The clean-up thread takes that lock
    // in its pass, so joining while holding it could leave both waiting until the join times out.
    py::object t = self.attr("_cleanup_thread");
    if (!t.is_none() && kit::truthy(t.attr("is_alive")())) t.attr("join")(kJoinTimeout);
    co_return py::none();
}

kit::Async aenter(py::object self) {
    co_await kit::await(self.attr("connect")());
    co_await kit::await(self.attr("create_consumer_group")());
    co_return self;
}

kit::Async aexit(py::object self, py::object, py::object, py::object) {
    co_await kit::await(self.attr("disconnect")());
    // Returning None lets an exception raised inside the `async with` block carry on to the
    // caller.
    co_return py::none();
}

kit::Async process_message(py::object, py::object) { co_return py::none(); }

// ---- registry and idle clean-up --------------------------------------------------------------

void stop_processor(py::object self, py::object unique_id) {
    kit::arg_str(unique_id, "unique_id");
    LockHeld held(self.attr("processor_lock"));
    py::dict processors = self.attr("processors");
    // An id without a record is ignored, so a second stop of the same id does nothing.
    if (!processors.contains(unique_id)) return;
    py::object record = processors[unique_id];
    // Cleared before the join, because the processor's loop tests it before each read. A read
    // blocks for only about a millisecond, so an idle processor notices soon; one busy with a
    // message finishes that message first, and the join waits for it up to its limit.
    record.attr("is_running") = false;
    py::object thread = record.attr("thread");
    if (!thread.is_none() && kit::truthy(thread.attr("is_alive")()))
        thread.attr("join")(kJoinTimeout);
    // The record goes even when the join has timed out. Removing the id from unique_ids as well
    // lets _detect_new_unique_id report it as new when its next message comes.
    processors.attr("pop")(unique_id, py::none());
    self.attr("unique_ids").attr("discard")(unique_id);
    log_debug("Stopped processor for unique ID: " + str_text(unique_id));
}

void cleanup_idle_processors(py::object self) {
    // Read before waiting for the lock. A processor that handles a message during the wait gets a
    // last_activity later than `now`, which gives a negative idle time and keeps it.
    py::float_ now(wall_time());
    LockHeld held(self.attr("processor_lock"));
    py::object timeout = self.attr("processor_idle_timeout");
    py::list items(self.attr("processors").attr("items")());
    // Collected first and stopped afterwards, since _stop_processor changes the registry.
    std::vector<py::object> idle;
    for (py::handle item : items) {
        py::tuple pair = py::borrow<py::tuple>(item);
        py::object last = pair[1].attr("last_activity");
        // None means that the processor hasn't completed a message yet; such a processor is not
        // treated as idle, however long ago it was created.
        if (last.is_none()) continue;
        py::object idle_for = now - last;
        // The comparison is strict: with a timeout of 300, a processor idle for exactly 300 s
        // stays and one idle for 300.5 s is stopped.
        if (idle_for > timeout) idle.push_back(pair[0]);
    }
    for (auto& uid : idle) {
        log_debug("Cleaning up idle processor for unique ID: " + str_text(uid));
        self.attr("_stop_processor")(uid);
    }
}

void cleanup_loop(py::object self) {
    while (true) {
        // If the count were read after the flag, a stop falling between the two reads would
        // already be counted, and the pause would run its full second although the worker had
        // stopped.
        unsigned long stops_seen = g_stops.load();  // before the flag (cleanup_pause)
        if (g_exiting || !kit::truthy(self.attr("_is_running"))) return;
        try {
            self.attr("_cleanup_idle_processors")();
        } catch (py::python_error& e) {
            if (!is_exception(e)) throw;
            // An error in one pass is logged and the thread goes on, so a single bad record
            // doesn't end the clean-up for the rest of the run.
            log_error("Error in cleanup thread: " + err_text(e));
        }
        cleanup_pause(self, stops_seen, 1.0);
    }
}

void start_cleanup_thread(py::object self) {
    // The callable holds its own reference to self, so the worker stays alive for as long as its
    // clean-up thread runs. As a daemon thread it doesn't hold up the interpreter's exit by
    // itself; at_exit joins it within the budget.
    py::object target = kit::callable("cleanup", [self]() { cleanup_loop(self); });
    py::object thread = kit::import("threading").attr("Thread")(py::arg("target") = target,
                                                                py::arg("daemon") = true);
    self.attr("_cleanup_thread") = thread;
    thread.attr("start")();
    // Tracked only once it has started, because joining a Python thread that was not started
    // raises an error.
    track_thread(thread);
}

// ---- per-unique-id processors ----------------------------------------------------------------

py::object detect_new_unique_id(py::object self, py::object message) {
    py::object uid = message.attr("unique_id");
    if (uid.is_none() || !kit::truthy(uid)) return py::none();
    LockHeld held(self.attr("processor_lock"));
    py::object ids = self.attr("unique_ids");
    // Testing and adding happen under one lock, so of two threads that see the same new id only
    // one gets it back. The first message with id "a" gives "a" and later ones give None, until
    // _stop_processor removes the id. No processor is created here.
    if (py::contains(ids, uid)) return py::none();
    ids.attr("add")(uid);
    return uid;
}

kit::Async create_processor_body(py::object self, py::object unique_id) {
    // Held across the whole body, which works because nothing in it awaits. The lock belongs to
    // the thread, so with an await in here another coroutine on the same thread could enter the
    // section halfway through.
    LockHeld held(self.attr("processor_lock"));
    py::dict processors = self.attr("processors");
    std::string uid = str_text(unique_id);
    if (processors.contains(unique_id)) {
        // A record whose thread has ended is replaced; a live one is kept.
        py::object thread = processors[unique_id].attr("thread");
        if (!thread.is_none() && kit::truthy(thread.attr("is_alive")())) {
            log_debug("Processor for " + uid + " already exists");
            co_return true;
        }
        log_debug("Processor for " + uid + " has ended, replacing it");
    }
    // The random part gives a replacement processor a consumer name different from that of its
    // predecessor for the same id. The name reads as consumer name, unique id and eight hex
    // digits, joined by hyphens.
    std::string hex = str_text(kit::import("uuid").attr("uuid4")().attr("hex"));
    py::str name(str_text(self.attr("consumer_name")) + "-" + uid + "-" + hex.substr(0, 8));
    py::object record = M().attr("ProcessorInstance")(unique_id, name);
    try {
        py::object thread = kit::import("threading").attr("Thread")(
            py::arg("target") = self.attr("_run_processor"),
            py::arg("args") = py::make_tuple(record), py::arg("daemon") = true,
            py::arg("name") = "processor-" + uid);
        record.attr("thread") = thread;
        // Set before the thread starts: processor_may_read tests it before the first read, and a
        // thread that found it false would end straight away.
        record.attr("is_running") = true;
        thread.attr("start")();
        track_thread(thread);
        // Registered only after the thread has started, so a failed start leaves the registry as
        // it was. The failure is reported by the return value false and not by an exception.
        processors[unique_id] = record;
        log_debug("Created processor for unique ID: " + uid);
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        log_error("Failed to create processor for " + uid + ": " + err_text(e));
        co_return false;
    }
    co_return true;
}

kit::Async create_processor_for_unique_id(py::object self, py::object unique_id) {
    kit::arg_str(unique_id, "unique_id");
    return create_processor_body(self, unique_id);
}

// Body of a processor's thread. The coroutine gets an event loop of its own here, because the
// worker's loop runs on another thread and an asyncio loop can be run by one thread at a time.
void run_processor(py::object self, py::object processor) {
    std::string uid = str_text(processor.attr("unique_id"));
    log_debug("Starting processor for unique ID: " + uid);
    py::module_ asyncio = kit::import("asyncio");
    py::object loop;
    std::exception_ptr leaving;
    try {
        loop = asyncio.attr("new_event_loop")();
        asyncio.attr("set_event_loop")(loop);
        kit::import("threading").attr("current_thread")().attr("name") = "EventBase-" + uid;
        loop.attr("run_until_complete")(self.attr("_processor_main_loop")(processor));
    } catch (py::python_error& e) {
        if (is_exception(e))
            log_error("Error in processor " + uid + ": " + err_text(e));
        else
            leaving = std::current_exception();
    }
    // Empty when creating the loop was what failed.
    if (loop) {
        try {
            loop.attr("close")();
        } catch (py::python_error& e) {
            if (!is_exception(e)) throw;
            log_error("Error closing loop for processor " + uid + ": " + err_text(e));
        }
    }
    // Also covers a processor that ended through an error, so the statistics show it as stopped.
    // The record stays registered until it is cleaned up or create_processor_body finds its thread
    // ended and replaces it.
    processor.attr("is_running") = false;
    log_debug("Processor for unique ID " + uid + " stopped");
    if (leaving) rethrow(leaving);
}

// Any one of three things ends a processor: the process is exiting, its own record was stopped, or
// the worker as a whole was stopped.
bool processor_may_read(py::handle self, py::handle processor) {
    return !g_exiting && kit::truthy(processor.attr("is_running"_n)) &&
           kit::truthy(self.attr("_is_running"_n));
}

// One entry of a processor's read loop; failures are the caller's.
kit::Async processor_entry(py::object self, py::object processor, py::object client,
                           py::object stream, py::object group, py::object entry_id,
                           py::object fields) {
    kit::Held own, message;
    {
        Decoded d = decode_entry(entry_id, fields, true);  // dropped before any await
        own = processor.attr("unique_id"_n);
        // Each processor reads the stream through a group of its own, so it receives the entries
        // of other ids too. The processor for "a" gets an entry for "b", builds no message from
        // it, acknowledges it in its own group and returns false; that doesn't affect what the
        // group for "b" receives.
        if (d.unique_id.equal(own)) message = make_message(d, own);
    }
    if (!message) {
        co_await kit::await(client.attr("xack"_n)(stream, group, entry_id));
        co_return false;
    }
    kit::Held result =
        co_await kit::await(self.attr("_process_message_in_thread"_n)(message, processor));
    if (!result.is_none())
        co_await kit::await([&] {
            return self.attr("_publish_message_in_thread"_n)(
                result, py::arg("correlation_id") = message.attr("correlation_id"_n),
                py::arg("redis_client") = client);
        });
    // Acknowledged after the reply was published. If processing or publishing throws, this line
    // isn't reached and the caller's handler acknowledges the entry instead.
    co_await kit::await(client.attr("xack"_n)(stream, group, entry_id));
    processor.attr("message_count") = py::object(processor.attr("message_count")) + py::int_(1);
    // Updated only for a message of this id that was handled without error. Skipped entries of
    // other ids don't count, so a busy stream doesn't keep an idle processor from being cleaned
    // up.
    processor.attr("last_activity") = py::float_(wall_time());
    co_return true;
}

kit::Async processor_main_loop(py::object self, py::object processor) {
    std::string uid = str_text(processor.attr("unique_id"));
    kit::Held client;
    kit::HeldError leaving;
    try {
        // A client of its own, created on this thread, since an asyncio client's connections are
        // tied to the event loop they were opened on. A failed ping or group creation before the
        // loop isn't retried: it ends the processor, and run_processor logs the error.
        client = M().attr("redis"_n).attr("from_url")(self.attr("redis_url"));
        co_await kit::await(client.attr("ping")());
        log_debug("Processor " + uid + " connected to Redis");
        kit::Held stream = self.attr("input_topic");
        // The group name is the worker's group and the id: group "g" and id "a" give "g-a". It
        // keeps this processor's reading position and pending entries apart from those of the main
        // loop and of other processors.
        kit::Held group = py::str(str_text(self.attr("consumer_group")) + "-" + uid);
        co_await kit::await(redisstream::ensure_group(client, stream, group));
        bool need_group = false;
        while (processor_may_read(self, processor)) {
            std::optional<py::python_error> loop_error;  // never kept across an await
            try {
                if (need_group) {
                    log_warning(
                        redisstream::missing_group_text(str_text(group), str_text(stream)));
                    co_await kit::await(redisstream::ensure_group(client, stream, group));
                    need_group = false;
                }
                // One entry at a time with a block of one millisecond, so the stop flags are
                // tested between reads. An empty reply goes straight back to that test.
                kit::Held reply = co_await kit::await([&] {
                    return xreadgroup(client, group, processor.attr("consumer_name"_n), stream,
                                      py::int_(1), py::int_(1));
                });
                if (!kit::truthy(reply)) continue;
                kit::Held topics = reply_topics(reply);
                for (py::handle topic : kit::by_index(topics)) {
                    kit::Held pair = py::tuple(py::borrow<py::object>(topic));
                    kit::Held entries = py::list(pair[1]);
                    for (py::handle entry : kit::by_index(entries)) {
                        kit::Held e = py::tuple(py::borrow<py::object>(entry));
                        kit::Held entry_id = e[0];
                        std::optional<py::python_error> entry_error;  // never kept across an await
                        try {
                            co_await kit::await(processor_entry(self, processor, client, stream,
                                                                group, entry_id, e[1]));
                        } catch (py::python_error& err) {
                            if (!is_exception(err)) throw;
                            entry_error.emplace(err);
                        }
                        if (entry_error) {
                            kit::import("traceback")
                                .attr("print_exception")(kit::error_value(*entry_error));
                            log_error("Error processing message in processor " + uid + ": " +
                                  err_text(*entry_error));
                            entry_error.reset();
                            // The failed entry is acknowledged so that it doesn't stay pending.
                            // This runs outside the handler because it awaits; if it fails itself,
                            // the error goes to the loop's handler below.
                            co_await kit::await(client.attr("xack"_n)(stream, group, entry_id));
                        }
                    }
                }
            } catch (py::python_error& e) {
                if (!is_exception(e)) throw;
                // Only a missing-group error asks for the group to be created again; other errors
                // are retried after the pause alone. The flag stays set until ensure_group has
                // succeeded.
                need_group = need_group || redisstream::is_nogroup(e);
                loop_error.emplace(e);
            }
            if (loop_error) {
                log_error("Error in processor " + uid + " main loop: " + err_text(*loop_error));
                loop_error.reset();
                co_await kit::await(async_sleep(1.0));
            }
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        leaving.keep_current();
    }
    // The client is empty if from_url itself failed. After GeneratorExit the coroutine is being
    // closed and must not await again, so the client isn't closed here in that case.
    if (client && kit::truthy(client) && !leaving.matches(PyExc_GeneratorExit)) {
        std::optional<py::python_error> close_error;
        try {
            co_await kit::await(client.attr("aclose")());
        } catch (py::python_error& e) {
            if (!is_exception(e)) throw;
            // An error while closing is logged and not raised, so the error in `leaving` remains
            // the one that run_processor sees.
            close_error.emplace(e);
        }
        if (close_error)
            log_error("Error closing Redis client for processor " + uid + ": " +
                  err_text(*close_error));
    }
    if (leaving) leaving.rethrow();
    co_return py::none();
}

// Builds the answer from new containers while holding the lock, so the caller can keep or change
// it without touching the registry. "unique_ids" may list more ids than "total_processors" counts,
// because _detect_new_unique_id adds an id before a processor exists for it.
py::dict get_processor_stats(py::object self) {
    LockHeld held(self.attr("processor_lock"));
    py::dict processors = self.attr("processors");
    py::dict stats;
    stats["total_processors"] = py::len(processors);
    stats["unique_ids"] = py::list(self.attr("unique_ids"));
    py::dict details;
    py::list items(processors.attr("items")());
    for (py::handle item : items) {
        py::tuple pair = py::borrow<py::tuple>(item);
        py::object rec = pair[1];
        py::dict d;
        d["is_running"] = rec.attr("is_running");
        d["message_count"] = rec.attr("message_count");
        d["last_activity"] = rec.attr("last_activity");
        d["consumer_name"] = rec.attr("consumer_name");
        details[pair[0]] = d;
    }
    stats["processor_details"] = details;
    return stats;
}

// The default handling of a processor's message: a receipt that repeats the message's data. It
// isn't None, so processor_entry publishes it unless a subclass replaces
// _process_message_in_thread.
kit::Async process_in_thread_body(py::object event_msg, py::object processor) {
    py::dict receipt;
    receipt["processed"] = true;
    receipt["message_id"] = event_msg.attr("message_id");
    receipt["unique_id"] = event_msg.attr("unique_id");
    receipt["original_data"] = event_msg.attr("data");
    receipt["timestamp"] = py::float_(wall_time());
    receipt["processor"] = processor.attr("consumer_name");
    co_return receipt;
}

kit::Async publish_in_thread_body(py::object self, py::object data, py::object correlation_id,
                                  py::object client) {
    // Without a client nothing is written, and the empty string stands in place of an entry id.
    if (!kit::truthy(client)) co_return py::str("");
    // The null handle leaves unique_id out of the entry. Errors aren't caught here; they reach the
    // processor's loop, which logs them and acknowledges the request.
    kit::Held fields = entry_fields(data, correlation_id, py::handle());
    py::object id = co_await kit::await(
        [&] { return client.attr("xadd"_n)(self.attr("output_topic"_n), fields); });
    co_return decoded_id(id);
}

void processor_instance_init(py::object self, py::object unique_id, py::object consumer_name) {
    kit::arg_str(unique_id, "unique_id");
    kit::arg_str(consumer_name, "consumer_name");
    self.attr("unique_id") = unique_id;
    self.attr("consumer_name") = consumer_name;
    self.attr("is_running") = false;
    self.attr("message_count") = 0;
    // None until the first message is completed, which is the value the idle clean-up skips.
    self.attr("last_activity") = py::none();
    self.attr("thread") = py::none();
}

}  // namespace

KIT_MODULE(streamhub, m) {
    m.doc() = "Event stream base: Redis-stream workers, their entries and per-unique-id processors.";
    keep_module(m);

    m.attr("logger") = kit::import("logging").attr("getLogger")(kModule);
    try {
        m.attr("redis") = kit::import("redis.asyncio");
    } catch (py::python_error& e) {
        // Only a failed import selects the plain redis module; any other error raised while
        // importing stops this module from loading.
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("redis") = kit::import("redis");
    }
    py::object packer = kit::import("tarvo_core.networking.textpacker").attr("JsonEncoder");
    m.attr("JsonEncoder") = packer;
    // Taken while the module loads, before other code can replace JsonEncoder or its `default`;
    // encode_json compares against these two to decide on the native writer.
    g_packer_cls = packer.inc_ref().ptr();
    g_packer_default = py::object(packer.attr("default")).inc_ref().ptr();

    py::object str_t = kit::builtin("str");
    py::object opt_str = kit::typing("Optional", str_t);
    kit::Record msg(m, "EventMessage");
    msg.field("message_id", str_t);
    msg.field("timestamp", kit::builtin("float"));
    msg.field("data",
              kit::typing("Dict", py::make_tuple(str_t, kit::import("typing").attr("Any"))));
    msg.field("correlation_id", opt_str, py::none());
    msg.field("unique_id", opt_str, py::none());
    msg.doc("One entry read from a Redis stream: its id, timestamp, decoded data and optional "
            "correlation and unique ids.");
    msg.finish();

    kit::Class rec(m, "ProcessorInstance");
    rec.doc("Book-keeping of the processor serving one unique id: consumer name, running flag, "
            "message count, last activity and thread.");
    rec.def("__init__", &processor_instance_init, py::arg("unique_id"), py::arg("consumer_name"));
    rec.finish();

    kit::Class eb(m, "EventBase", {kit::import("abc").attr("ABC")});
    eb.doc("Base of the stream workers: reads requests from the Redis stream `input_topic` as "
           "consumer `consumer_name` of `consumer_group`, hands each to `process_message` and "
           "publishes every non-None result to `output_topic`.\n\n"
           "Subclasses implement `process_message`. Use `start` to run the loop (or `async with` "
           "to connect and create the group only) and `stop` to end it.");
    eb.def("__init__", &init, py::arg("redis_url") = "redis://localhost:6379",
           py::arg("input_topic") = "tarvo.input", py::arg("output_topic") = "tarvo.output",
           py::arg("consumer_group") = "tarvo-consumer-group",
           py::arg("consumer_name") = py::none(), py::arg("processor_idle_timeout") = 300,
           py::arg("max_in_flight_messages") = 256);
    eb.def("connect", &connect_op, py::arg("max_retries") = 10, py::arg("base_delay") = 1.0,
           kit::doc("Connect to Redis at `redis_url` and check it with PING.\n\n"
                    "Retries up to `max_retries` times, waiting `base_delay` seconds doubled "
                    "after each failure (at most 30 s); raises the last connection error when "
                    "every attempt fails and ValueError when `max_retries` is below 1."));
    eb.def("disconnect", &disconnect,
           kit::doc("Close the Redis client, if any; errors while closing are logged, not "
                    "raised."));
    eb.def("create_consumer_group", &create_consumer_group,
           kit::doc("Create `consumer_group` on `input_topic` (and the stream itself) unless it "
                    "already exists."));
    eb.def("read_messages", &read_messages, py::arg("count") = 10, py::arg("block") = 1,
           kit::doc("Read up to `count` new entries for this consumer, waiting at most `block` "
                    "milliseconds.\n\n"
                    "Returns a list of EventMessage; entries that cannot be decoded are logged "
                    "and skipped, and a failed read is logged and gives []. Raises RuntimeError "
                    "when not connected."));
    eb.def("_detect_new_unique_id", &detect_new_unique_id, py::arg("message"));
    eb.def("_create_processor_for_unique_id", &create_processor_for_unique_id,
           py::arg("unique_id"));
    eb.def("_run_processor", &run_processor, py::arg("processor"));
    eb.def("_processor_main_loop", &processor_main_loop, py::arg("processor"));
    eb.def("_cleanup_idle_processors", &cleanup_idle_processors);
    eb.def("_stop_processor", &stop_processor, py::arg("unique_id"));
    eb.def("_start_cleanup_thread", &start_cleanup_thread);
    eb.def("get_processor_stats", &get_processor_stats,
           kit::doc("A snapshot of the per-unique-id processors: \"total_processors\", "
                    "\"unique_ids\" and \"processor_details\" (running flag, message count, "
                    "last activity and consumer name of each)."));
    eb.def("acknowledge_message", &acknowledge_message, py::arg("message_id"),
           kit::doc("Acknowledge entry `message_id` of `input_topic` for the consumer group; a "
                    "failed acknowledgement is logged. Raises RuntimeError when not connected."));
    eb.def("publish_message", &publish_message, py::arg("data"),
           py::arg("correlation_id") = py::none(), py::arg("unique_id") = py::none(),
           kit::doc("Add `data` (a dict, written as JSON) to `output_topic` with a timestamp and "
                    "the non-empty ids given.\n\n"
                    "Returns the new entry's id. Raises RuntimeError when not connected and "
                    "re-raises (after logging) a failed write."));
    eb.def("process_message", &process_message, py::arg("message"), kit::abstract,
           kit::doc("Handle one EventMessage; return the reply to publish, or None for no "
                    "reply. Abstract: every worker implements it."));
    eb.def("start",
           &start_at_call<&start>,  // Note [stop before start]
           kit::doc("Connect, create the consumer group and run the read-process-reply loop "
                    "until `stop` is called; disconnects when the loop ends. A `stop` that comes "
                    "at any time after the call ends it: when it comes before the loop began, "
                    "the loop does not begin (a connect or group creation in progress is given "
                    "up) and `start` returns.\n\n"
                    "A message whose processing fails is logged and acknowledged; a failed read "
                    "or loop step is logged and retried after a second."));
    eb.def("stop", &stop,
           kit::doc("End the loop after its current step, stop the per-unique-id processors and "
                    "wait briefly for the clean-up thread."));
    eb.def("__aenter__", &aenter);
    eb.def("__aexit__", &aexit, py::arg("exc_type"), py::arg("exc_val"), py::arg("exc_tb"));
    eb.def(
        "_process_message_in_thread",
        [](py::object, py::object event_msg, py::object processor) -> kit::Async {
            return process_in_thread_body(event_msg, processor);
        },
        py::arg("event_msg"), py::arg("processor"));
    eb.def(
        "_publish_message_in_thread",
        [](py::object self, py::object data, py::object correlation_id,
           py::object redis_client) -> kit::Async {
            kit::arg_dict(data, "data");
            kit::arg_str(correlation_id, "correlation_id", true);
            return publish_in_thread_body(self, data, correlation_id, redis_client);
        },
        py::arg("data"), py::arg("correlation_id") = py::none(),
        py::arg("redis_client") = py::none());
    // The three pointers below can be set only now that the class exists. They have to be what the
    // class itself holds, since loop_member_is_own compares by identity, and their references are
    // kept for the life of the process.
    py::object eb_cls = eb.finish();
    g_publish_fn = py::object(eb_cls.attr("publish_message"_n)).release().ptr();
    g_ack_fn = py::object(eb_cls.attr("acknowledge_message"_n)).release().ptr();
    g_read_fn = py::object(eb_cls.attr("read_messages"_n)).release().ptr();

    // atexit callbacks run while the interpreter is still whole, so the background threads can
    // finish their current step and end before it is torn down.
    kit::import("atexit").attr("register")(kit::callable("at_exit", &at_exit));
}
