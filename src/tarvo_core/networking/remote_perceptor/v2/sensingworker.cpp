// Event-driven perceptor worker: EventPerceptorProcessor reads perceive, step and reset requests
// from a Redis stream, keeps one PerceptorComponent per session and answers with the session's
// perceived sensor values.
//
// Component creation: one in-flight future per session key; the thread lock guards only the
// registry test and the future table, never the awaited set-up, so a caller waiting for another
// caller's creation never blocks an event loop.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <optional>
#include <string>

#include "eventworker.hpp"
#include "safekeys.hpp"

namespace py = kit::py;
using namespace kit::literals;
using namespace nanobind::literals;

namespace {

using eventworker::error_reply;
using eventworker::episode_step;
using eventworker::first_truthy;
using eventworker::get;
using eventworker::get_or;
using eventworker::is_exception;
using eventworker::raise;
using kit::str_text;
using eventworker::type_is;
using pyerrors::type_name;

constexpr const char* kModule = "tarvo_core.networking.remote_perceptor.v2.sensingworker";
// Serves as the Python class name, the value `get_name` returns and the name handed to
// `assign_sim`, so these stay the same when it changes.
constexpr const char* kName = "EventPerceptorProcessor";
constexpr const char* kObsRequired = "obs is required for perceive request";

// Null until `KIT_MODULE` passes it to `init_worker_module`. `M()` and `wlog()` both read it, so
// neither may be used before that call.
PyObject* g_module = nullptr;

py::handle M() { return g_module; }
const eventworker::Log& wlog() {
    // Built on the first call and kept from then on, with the module pointer it sees at that
    // moment. A first call made too early would fix a null module for the whole process.
    static const eventworker::Log l{g_module};
    return l;
}

// ---- construction and registry ---------------------------------------------------------------

void init(py::object self, py::object sensors, py::object sensingbodys, py::object redis_url,
          py::object input_topic, py::object output_topic, py::object consumer_group,
          py::object consumer_name, py::object processor_idle_timeout,
          py::object assigned_sim_id, py::object connection_urls, py::object scale_via_cluster,
          py::object max_in_flight_messages) {
    // The arguments are checked before anything is written to `self`, so a wrong type is reported
    // without leaving a half-filled worker.
    kit::arg_list(sensors, "sensors", true);
    kit::arg_list(sensingbodys, "sensingbodys", true);
    eventworker::StreamArgs base{redis_url,      input_topic,   output_topic,
                                 consumer_group, consumer_name, processor_idle_timeout};
    base.check();
    kit::arg_str(assigned_sim_id, "assigned_sim_id", true);
    kit::arg_dict(connection_urls, "connection_urls", true);
    py::object in_flight = kit::arg_int(max_in_flight_messages, "max_in_flight_messages", true);
    base.assign_sim(assigned_sim_id, wlog(), kName);
    base.init_base(self, g_module);
    self.attr("assigned_sim_id"_n) = assigned_sim_id;
    // A non-empty list is stored as the caller's own object, not copied, so later changes to it
    // show up in components created afterwards. None or an empty list becomes a fresh list.
    self.attr("sensingbodys"_n) = kit::truthy(sensingbodys) ? sensingbodys : py::list();
    py::list converted;
    if (kit::truthy(sensors)) {
        py::object from_json = M().attr("SensorSchema"_n).attr("from_json"_n);
        // Conversion runs over a snapshot because `from_json` is Python code and could touch the
        // caller's list while the loop is walking it.
        for (py::handle s : eventworker::list_snapshot(sensors)) converted.append(from_json(s));
    }
    self.attr("sensors"_n) = converted;
    self.attr("connection_urls"_n) = eventworker::dict_or_empty(connection_urls, true);
    self.attr("scale_via_cluster"_n) = py::bool_(kit::truthy(scale_via_cluster));
    self.attr("max_in_flight_messages"_n) = in_flight;
    // Holds finished components only, by session key. A key is first in `_sensingunit_pending` and
    // moves here once its component's `init` has completed; both tables are changed under
    // `_sensingunit_lock`.
    self.attr("sensingunits"_n) = py::dict();
    self.attr("_sensingunit_lock"_n) = kit::import("threading").attr("Lock"_n)();
    self.attr("_sensingunit_pending"_n) = py::dict();
    // Last episode id seen per session key. `process_message` compares incoming ids with it to
    // decide whether a component must be reset.
    self.attr("_current_episode_per_session"_n) = py::dict();
    self.attr("_is_initialized"_n) = false;
}

// Holds a threading.Lock for a scope; never across an await.
struct LockHeld {
    py::object lock;
    // Blocks the calling thread until the lock is free. A `threading.Lock` is not re-entrant, so a
    // second `LockHeld` on the same lock inside this scope would deadlock.
    explicit LockHeld(py::object l) : lock(std::move(l)) { lock.attr("acquire"_n)(); }
    ~LockHeld() {
        PyObject *t, *v, *tb;
        // The destructor can run while a Python error is set, and calling into Python in that
        // state is not allowed. The error is put aside here and restored after the release, so the
        // scope's own failure reaches the caller unchanged.
        PyErr_Fetch(&t, &v, &tb);
        PyObject* r = PyObject_CallMethodNoArgs(lock.ptr(), "release"_n.ptr());
        // A destructor must not throw, so a failing release is dropped rather than raised.
        if (!r) PyErr_Clear();
        Py_XDECREF(r);
        PyErr_Restore(t, v, tb);
    }
};

// Builds and initialises one component, then settles `pending_future` for everyone waiting on it.
// The caller must already have put that future into the pending table under this key, as
// `get_or_create` does; calling this directly would skip the check for a creation already running.
kit::Async create_unit(py::object self, py::object unique_id, py::object pending_future) {
    kit::Held lock = self.attr("_sensingunit_lock"_n);
    // The deletions below have to reach the dict stored on `self`, which is the one other callers
    // consult.
    kit::Held pending = py::dict(self.attr("_sensingunit_pending"_n));
    kit::Held unit;
    // Carries a set-up error out of the catch block, so success and failure both go through the
    // locked bookkeeping below.
    std::optional<py::python_error> failed;
    try {
        unit = M().attr("PerceptorComponent"_n)(
            "sensingbodys"_a = self.attr("sensingbodys"_n), "sensors"_a = self.attr("sensors"_n),
            "unique_id"_a = unique_id, "connection_urls"_a = self.attr("connection_urls"_n),
            "scale_via_cluster"_a = self.attr("scale_via_cluster"_n));
        // The slow part, awaited with no lock held. Other sessions can look up or create their
        // components in the meantime.
        co_await kit::await(unit.attr("init"_n)());
    } catch (py::python_error& e) {
        failed.emplace(e);
    }
    {
        // Registering the component and dropping its pending entry happen under one hold of the
        // lock. With a gap between them, another caller could find the key in neither table and
        // start a second component for the same session.
        LockHeld held(lock);
        if (!failed) {
            py::dict units = self.attr("sensingunits"_n);
            if (PyDict_SetItem(units.ptr(), unique_id.ptr(), unit.ptr()) < 0) {
                // Constructing the error takes it out of the interpreter's error indicator, which
                // must be clear before the Python calls that follow.
                py::python_error e;
                if (PyDict_DelItem(pending.ptr(), unique_id.ptr()) < 0) PyErr_Clear();
                // Waiters must be told here as well, because this path leaves before the normal
                // settling code and they would otherwise wait forever.
                pending_future.attr("set_exception"_n)(kit::error_value(e));
                throw e;
            }
        }
        // Also done after a failed set-up, so the next request for this session starts a new
        // attempt instead of finding a finished, failed future. An entry that is already gone is
        // not an error.
        if (PyDict_DelItem(pending.ptr(), unique_id.ptr()) < 0) PyErr_Clear();
    }
    if (failed) {
        // The future is settled after the lock has been released, since `concurrent.futures` runs
        // done callbacks in the thread that settles it. Errors that `is_exception` turns down are
        // not stored in the future; waiters see a cancellation instead.
        if (is_exception(*failed))
            pending_future.attr("set_exception"_n)(kit::error_value(*failed));
        else
            pending_future.attr("cancel"_n)();
        // Puts the original error back into the interpreter and throws it again, so the creating
        // caller gets the same error that was recorded for the waiters.
        failed->restore();
        throw py::python_error();
    }
    // By now the component is in the registry, so a woken waiter and a new caller both get this
    // same object.
    pending_future.attr("set_result"_n)(unit);
    if (wlog().debug_on())
        wlog().debug("Created perceptor component for unique_id=%s", unique_id);
    co_return unit;
}

// Returns the session's component by one of three routes: it is already registered, another caller
// is creating it and this one waits, or this caller creates it. The choice between the last two is
// made under the lock, so one creation runs per key at a time.
kit::Async get_or_create(py::object self, py::object unique_id) {
    kit::Held units = py::dict(self.attr("sensingunits"_n));
    // Quick path without the lock, for sessions already set up. The pointer is a borrowed
    // reference, so an owning one is taken before returning.
    PyObject* found = PyDict_GetItemWithError(units.ptr(), unique_id.ptr());
    if (found) co_return py::borrow<py::object>(found);
    // A null result means either "no such key" or a failed lookup; only the error indicator tells
    // them apart.
    if (PyErr_Occurred()) throw py::python_error();
    kit::Held lock = self.attr("_sensingunit_lock"_n);
    kit::Held pending = py::dict(self.attr("_sensingunit_pending"_n));
    kit::Held existing, future;
    bool creator = false;
    {
        LockHeld held(lock);
        // The registry is read again under the lock because it may have changed since the first
        // look. Say A is creating "s1" and B misses it above; if A then registers "s1" and clears
        // the pending entry before B gets the lock, B would find nothing pending and build a
        // duplicate without this second look.
        PyObject* u = PyDict_GetItemWithError(units.ptr(), unique_id.ptr());
        PyObject* f = u ? nullptr : PyDict_GetItemWithError(pending.ptr(), unique_id.ptr());
        // One check covers both lookups, as the second is skipped when the first finds a
        // component.
        if (PyErr_Occurred()) throw py::python_error();
        if (u) {
            existing = py::borrow<py::object>(u);
        } else if (f) {
            future = py::borrow<py::object>(f);
        } else {
            // A `concurrent.futures.Future` is not tied to an event loop, whereas an asyncio
            // future belongs to one. That lets callers on different loops or threads wait for the
            // same creation.
            future = kit::import("concurrent.futures").attr("Future"_n)();
            if (PyDict_SetItem(pending.ptr(), unique_id.ptr(), future.ptr()) < 0)
                throw py::python_error();
            // Set only once the future is in the table, so exactly the caller that inserted it
            // goes on to run `create_unit`.
            creator = true;
        }
    }
    if (existing) co_return existing;
    // Waiters wrap the shared future for their own loop. If the creation fails they receive its
    // error and do not retry; a later call begins afresh.
    if (!creator)
        co_return co_await kit::await(
            [&] { return M().attr("asyncio"_n).attr("wrap_future"_n)(future); });
    co_return co_await kit::await(create_unit(self, unique_id, future));
}

kit::Async worker_init(py::object self) {
    // Only marks the worker as ready. No component is built here; each one is created when the
    // first message of its session arrives.
    self.attr("_is_initialized"_n) = true;
    if (wlog().debug_on())
        wlog().debug("EventPerceptorProcessor initialized with " +
                     std::to_string(py::len(self.attr("sensingbodys"_n))) +
                     " perceptors");
    co_return py::none();
}

// ---- handlers --------------------------------------------------------------------------------

kit::Async handle_perceive(py::object self, py::object data, py::object message, py::object unit) {
    std::optional<py::python_error> failed;
    try {
        // Read once, so the log lines before and after the await are either all written or all
        // left out.
        bool dbg = wlog().debug_on();
        kit::Held obs = get(data, "obs"_n);
        // Raised inside the try, so a missing `obs` ends up as an error reply like other failures
        // here.
        if (obs.is_none()) raise(PyExc_ValueError, kObsRequired);
        // Taken before the call because `obs` is overwritten with the component's answer, and the
        // component might also change the dict it was given. Comparing afterwards could then show
        // nothing as added.
        kit::Held input_keys = py::list(safekeys::safe_keys(obs));
        if (dbg) wlog().debug("[PerceptorProcessor] perceive input keys: %s", input_keys);
        obs = co_await kit::await(unit.attr("perceive"_n)(obs));
        if (dbg) {
            py::list output_keys = safekeys::safe_keys(obs);
            py::object added = py::str("?");
            if (PyDict_Check(obs.ptr())) {
                // With input keys a and b and output keys a, b and c, the log reports c as added.
                // An answer that is not a dict keeps the "?" placeholder.
                py::object diff = py::set(output_keys).attr("difference"_n)(input_keys);
                added = kit::builtin("sorted")(diff);
            }
            wlog().debug(
                "[PerceptorProcessor] perceive output keys: %s (perceptor-added: %s)", output_keys,
                added);
        }
        py::dict reply;
        reply["type"_n] = "perceive_response";
        reply["result"_n] = obs;
        reply["message_id"_n] = message.attr("message_id"_n);
        reply["correlation_id"_n] = message.attr("correlation_id"_n);
        reply["episode_step"_n] = episode_step(data);
        if (dbg)
            wlog().debug(
                "Perceive request completed for message_id=%s correlation_id=%s keys=%s",
                message.attr("message_id"_n), message.attr("correlation_id"_n),
                PyDict_Check(obs.ptr()) ? py::object(py::list(obs)) : py::object(py::type_of(obs)));
        co_return reply;
    } catch (py::python_error& e) {
        // Errors that `is_exception` turns down are passed on instead of being turned into a
        // reply; the reset handler and `process_message` follow the same rule.
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    eventworker::print_traceback(*failed, true);
    wlog().error("Error in perceive request message_id=%s correlation_id=%s: %s",
                 message.attr("message_id"_n), message.attr("correlation_id"_n),
                 kit::error_value(*failed));
    co_return error_reply(py::str(kit::error_value(*failed)), message);
}

kit::Async handle_reset(py::object self, py::object data, py::object message, py::object unit) {
    std::optional<py::python_error> failed;
    try {
        if (wlog().debug_on())
            wlog().debug(
                "Resetting perceptor component for message_id=%s correlation_id=%s",
                message.attr("message_id"_n), message.attr("correlation_id"_n));
        // Runs before the episode id is stored, so a reset that fails here records nothing and is
        // answered as an error.
        co_await kit::await(unit.attr("reset"_n)());
        py::object episode_id = get(data, "episode_id"_n);
        // A request without an episode id gets one from `loop_episode_id`. The reply carries the
        // id in use, so the sender can learn it.
        if (!kit::truthy(episode_id)) episode_id = eventworker::loop_episode_id();
        py::object key = first_truthy(message.attr("correlation_id"_n),
                                      message.attr("unique_id"_n), "default");
        py::dict(self.attr("_current_episode_per_session"_n))[key] = episode_id;
        py::dict reply;
        reply["type"_n] = "reset";
        reply["sim_id"_n] = get(data, "sim_id"_n);
        reply["episode_id"_n] = episode_id;
        reply["message_id"_n] = message.attr("message_id"_n);
        reply["correlation_id"_n] = message.attr("correlation_id"_n);
        if (wlog().debug_on())
            wlog().debug(
                "Reset request completed for message_id=%s session=%s episode_id=%s",
                message.attr("message_id"_n), key, episode_id);
        co_return reply;
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    wlog().error("Error in reset request message_id=%s correlation_id=%s: %s",
                 message.attr("message_id"_n), message.attr("correlation_id"_n),
                 kit::error_value(*failed));
    co_return error_reply(py::str(kit::error_value(*failed)), message);
}

// ---- dispatcher ------------------------------------------------------------------------------

kit::Async step_path(py::object self, py::object data, py::object message, py::object unit) {
    bool dbg = wlog().debug_on();
    // A step without a `result` is treated as having an empty one, which leads to the same skip as
    // a missing `sim_sensors`.
    kit::Held result = get_or(data, "result"_n, py::dict());
    kit::Held sim_sensors = get(result, "sim_sensors"_n);
    if (dbg)
        wlog().debug(
            "[PerceptorProcessor] step request: result keys=%s, sim_sensors type=%s, sim_sensors "
            "keys=%s",
            safekeys::safe_keys(result),
            sim_sensors.is_none() ? py::object(py::none()) : py::object(pyerrors::type_name(sim_sensors)),
            sim_sensors.is_none() ? py::object(py::none())
                                  : py::object(safekeys::safe_keys(sim_sensors)));
    // Only None is skipped. An empty `sim_sensors` dict still goes to the component and produces a
    // step reply.
    if (sim_sensors.is_none()) {
        wlog().warning(
            "Step message missing sim_sensors, skipping perceptor processing");
        co_return py::none();
    }
    // A new request dict is built around the readings, so the incoming message data is left as it
    // was.
    kit::Held perceive_data = py::dict();
    perceive_data["type"_n] = "perceive";
    perceive_data["obs"_n] = sim_sensors;
    perceive_data["episode_step"_n] = episode_step(data);
    // Goes through the attribute on `self`, so an override in a subclass applies to steps as well
    // as to perceive requests. The built-in handler reports ordinary failures as an error dict
    // rather than raising, hence the type test that follows.
    py::object response = co_await kit::await(
        self.attr("_handle_perceive_request"_n)(perceive_data, message, unit));
    // A failed perceive is answered as the error it is, not as a step with empty readings.
    if (PyDict_Check(response.ptr()) && type_is(get(response, "type"_n), "error"))
        co_return response;
    py::object processed = get_or(response, "result"_n, py::dict());
    if (dbg)
        wlog().debug("[PerceptorProcessor] step output sim_sensors keys: %s",
                     safekeys::safe_keys(processed));
    // The simulator's outcome is passed through, with defaults for what it left out. A result
    // holding only `sim_sensors` and a `sim_reward` of 1.5 gives reward 1.5, terminated false,
    // truncated false and an empty info; only the sensor readings are replaced by the processed
    // ones.
    py::object reward = get_or(result, "sim_reward"_n, py::float_(0.0));
    py::object terminated = get_or(result, "sim_terminated"_n, py::bool_(false));
    py::object truncated = get_or(result, "truncated"_n, py::bool_(false));
    py::object info = get_or(result, "info"_n, py::dict());
    py::dict reply;
    reply["type"_n] = "step";
    reply["result"_n] = eventworker::step_outcome(processed, reward, terminated, truncated, info);
    reply["sim_id"_n] = get(data, "sim_id"_n);
    reply["episode_id"_n] = get(data, "episode_id"_n);
    reply["message_id"_n] = message.attr("message_id"_n);
    reply["correlation_id"_n] = message.attr("correlation_id"_n);
    reply["episode_step"_n] = episode_step(data, py::int_(0));
    co_return reply;
}

kit::Async process_message(py::object self, py::object message) {
    std::optional<py::python_error> failed;
    try {
        kit::Held data = message.attr("data"_n);
        // A message without a type counts as a perceive request.
        kit::Held request_type = get_or(data, "type"_n, py::str("perceive"));
        // These are answered with None before the session lookup, so they never cause a component
        // to be created.
        if (type_is(request_type, "action_space_info_response") ||
            type_is(request_type, "sensor_space_info_response"))
            co_return py::none();
        // With an empty unique id and correlation id "c7" the session is "c7". Messages that have
        // neither id all share the component and episode record of "default".
        kit::Held session_key = first_truthy(message.attr("unique_id"_n),
                                             message.attr("correlation_id"_n), "default");
        if (wlog().debug_on())
            wlog().debug(
                "Processing message %s (type=%s, session=%s, correlation_id=%s)",
                message.attr("message_id"_n), request_type, session_key,
                message.attr("correlation_id"_n));
        // Comes before the type dispatch, so an unknown type also creates its session's component.
        // A failed creation is caught below and becomes an error reply.
        kit::Held unit = co_await kit::await(
            self.attr("_get_or_create_sensingunit"_n)(session_key));
        kit::Held episode_id = get(data, "episode_id"_n);
        // Messages without an episode id neither reset the component nor change the stored id.
        if (kit::truthy(episode_id)) {
            kit::Held episodes = py::dict(self.attr("_current_episode_per_session"_n));
            kit::Held prev = episodes.attr("get"_n)(session_key);
            // The first id seen for a session is only recorded. For ids e1, e1, e2 the component
            // is reset once, just before the third message is handled.
            if (!prev.is_none() && prev.not_equal(episode_id)) {
                if (wlog().debug_on())
                    wlog().debug("New episode detected on session " + str_text(session_key) +
                                 ": " + str_text(prev) + " → " + str_text(episode_id) +
                                 ", resetting perceptor");
                // The new id is stored only after the reset succeeds. If the reset raises, the old
                // id stays and the next message with the new id tries again.
                co_await kit::await(unit.attr("reset"_n)());
            }
            episodes[session_key] = episode_id;
        }
        if (type_is(request_type, "perceive")) {
            if (wlog().debug_on())
                wlog().debug("Handling perceive request for session=%s message_id=%s",
                             session_key, message.attr("message_id"_n));
            co_return co_await kit::await(
                self.attr("_handle_perceive_request"_n)(data, message, unit));
        }
        if (type_is(request_type, "step"))
            co_return co_await kit::await(step_path(self, data, message, unit));
        if (type_is(request_type, "reset")) {
            if (wlog().debug_on())
                wlog().debug("Handling reset request for session=%s message_id=%s",
                             session_key, message.attr("message_id"_n));
            co_return co_await kit::await(
                self.attr("_handle_reset_request"_n)(data, message, unit));
        }
        std::string warning = "Unknown request type: " + str_text(request_type);
        wlog().warning(warning);
        co_return error_reply(py::str(warning), message);
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    py::object err = kit::error_value(*failed);
    // Recursion errors are logged with their full trace; other errors get one line with the
    // message's ids.
    if (failed->matches(PyExc_RecursionError)) {
        wlog().error("RecursionError processing message %s: %s\n%s", message.attr("message_id"_n),
                     err, pyerrors::format_trace(err));
    } else {
        wlog().error("Error processing message %s (unique_id=%s, correlation_id=%s): %s",
                     message.attr("message_id"_n), message.attr("unique_id"_n),
                     message.attr("correlation_id"_n), err);
    }
    co_return error_reply(py::str(err), message);
}

// ---- the rest of the worker ------------------------------------------------------------------

py::list units_snapshot(py::handle self) {
    // Copies the values into a list, because callers await or run Python code between items. A
    // session added meanwhile would otherwise break the iteration with a "dictionary changed size"
    // error.
    return py::list(py::dict(self.attr("sensingunits"_n)).attr("values"_n)());
}

// Resets the components one after another. The first error ends the loop and leaves the rest
// untouched, and sessions created during the run are not included. The stored episode ids stay as
// they are.
kit::Async worker_reset(py::object self) {
    kit::Held units = units_snapshot(self);
    for (py::handle unit : kit::by_index(units)) co_await kit::await(unit.attr("reset"_n)());
    co_return py::none();
}

// Works through the components in sequence and stops at the first error. They remain in the
// registry afterwards, so the lookup methods still return them.
kit::Async cleanup_all(py::object self) {
    kit::Held units = units_snapshot(self);
    for (py::handle unit : kit::by_index(units))
        co_await kit::await(unit.attr("cleanup_remote_containers"_n)());
    co_return py::none();
}

kit::Async stop_processor(py::object self) {
    co_await kit::await(self.attr("cleanup_all_remote_containers"_n)());
    co_return py::none();
}

kit::Async is_compute_done(py::object) { co_return py::bool_(false); }

// Every component is built from the same `sensors` and `sensingbodys`, so names normally repeat
// once per session: two sessions with perceptors a and b give a, b, a, b.
py::list perceptor_names(py::object self) {
    py::list out;
    for (py::handle unit : units_snapshot(self))
        for (py::handle n : py::list(unit.attr("get_perceptor_names"_n)())) out.append(n);
    return out;
}

// Counts per session rather than per distinct perceptor, so two sessions with three perceptors
// each give 6.
py::object perceptor_count(py::object self) {
    py::object total = py::int_(0);
    for (py::handle unit : units_snapshot(self))
        total = total + unit.attr("get_perceptor_count"_n)();
    return total;
}

py::dict isolation_info(py::object self) {
    py::dict out;
    // The items are copied into a list for the same reason as in `units_snapshot`. The list also
    // keeps each tuple alive while the borrowed key and component are in use.
    py::list items(py::dict(self.attr("sensingunits"_n)).attr("items"_n)());
    for (py::handle item : items) {
        py::handle unit = PyTuple_GET_ITEM(item.ptr(), 1);
        py::dict entry;
        entry["perceptor_count"_n] = unit.attr("get_perceptor_count"_n)();
        entry["perceptor_names"_n] = unit.attr("get_perceptor_names"_n)();
        out[PyTuple_GET_ITEM(item.ptr(), 0)] = entry;
    }
    return out;
}

}  // namespace

KIT_MODULE(sensingworker, m) {
    m.doc() = "Event-driven perceptor worker serving perceptor requests from a Redis stream.";
    py::object event_base = eventworker::init_worker_module(m, g_module, kModule);
    // Stored as module attributes and looked up through `M()` at each use, so rebinding one on the
    // module changes what the worker uses from then on. The same holds for `PerceptorComponent`
    // and `asyncio`.
    m.attr("SensorSchema"_n) = kit::import("tarvo_core.agent.sensors.sensor").attr("SensorSchema"_n);
    m.attr("PerceptorComponent"_n) =
        kit::import("tarvo_core.networking.remote_perceptor.v2.sensingunit")
            .attr("PerceptorComponent"_n);
    m.attr("asyncio"_n) = kit::import("asyncio");
    kit::def(m, "_safe_keys", [](py::object obj) { return safekeys::safe_keys(obj); },
             py::arg("obj"), kit::doc("Short key summary of a value, for diagnostics."));

    kit::Class c(m, kName, {event_base});
    c.doc("Stream worker of the perceptors: serves the perceptor requests read from "
          "`input_topic` (\"perceive\", the default type, \"step\" and \"reset\") with one "
          "PerceptorComponent per session (the message's unique id, else its correlation id, "
          "else \"default\"), built from `sensors` and `sensingbodys`, and publishes each "
          "reply to `output_topic`. A new episode id on a session resets its component. Await "
          "`init` before `start`.");
    c.def("__init__", &init, py::arg("sensors") = py::none(), py::arg("sensingbodys") = py::none(),
          py::arg("redis_url") = "redis://localhost:6379",
          py::arg("input_topic") = "tarvo.perceptor.input",
          py::arg("output_topic") = "tarvo.perceptor.output",
          py::arg("consumer_group") = "tarvo-perceptor-consumer-group",
          py::arg("consumer_name") = py::none(), py::arg("processor_idle_timeout") = 300,
          py::arg("assigned_sim_id") = py::none(), py::arg("connection_urls") = py::none(),
          py::arg("scale_via_cluster") = false, py::arg("max_in_flight_messages") = py::none());
    c.def("init", &worker_init,
          kit::doc(eventworker::kInitDoc));
    c.def(
        "_get_or_create_sensingunit",
        [](py::object self, py::object unique_id) -> kit::Async {
            // This lambda is not itself a coroutine, so a wrong type raises at the call and not
            // later at the await.
            kit::arg_str(unique_id, "unique_id");
            return get_or_create(self, unique_id);
        },
        py::arg("unique_id"));
    c.def("process_message", &process_message, py::arg("message"),
          kit::doc("Dispatch one request by its \"type\" to the component of its session "
                   "(created on first use) and return the reply to publish.\n\n"
                   "Space-info responses give None (no reply); an unknown type or a failure "
                   "becomes an error reply, it is not raised."));
    c.def("_handle_perceive_request", &handle_perceive, py::arg("request_data"),
          py::arg("message"), py::arg("sensingunit"));
    c.def(
        "_handle_reset_request",
        [](py::object self, py::object data, py::object message, py::object unit) -> kit::Async {
            // Checked outside the try in `handle_reset`, so a direct caller gets the type error
            // raised. When reached through `process_message`, it is caught there and becomes an
            // error reply.
            kit::arg_dict(data, "request_data");
            return handle_reset(self, data, message, unit);
        },
        py::arg("request_data"), py::arg("message"), py::arg("sensingunit"));
    c.def("reset", &worker_reset,
          kit::doc("Reset every perceptor component."));
    c.def("is_compute_done", &is_compute_done,
          kit::doc("Always False: a perceptor worker has no end of its own."));
    c.def("get_name", [](py::object) { return py::str(kName); },
          kit::doc("\"EventPerceptorProcessor\"."));
    c.def("get_perceptor_count", &perceptor_count,
          kit::doc("The number of perceptors over all components."));
    c.def("get_perceptor_names", &perceptor_names,
          kit::doc("The perceptor names of every component, in creation order (with repeats)."));
    c.def("get_unique_perceptor_names", [](py::object self) {
        // Passing through a set drops the repeats and also the creation order.
        return py::list(py::set(self.attr("get_perceptor_names"_n)()));
    },
          kit::doc("The distinct perceptor names over all components."));
    c.def("get_perceptor_isolation_info", &isolation_info,
          kit::doc("Per session: {\"perceptor_count\", \"perceptor_names\"} of its component."));
    c.def(
        "get_sensingunit_for_unique_id",
        [](py::object self, py::object unique_id) {
            kit::arg_str(unique_id, "unique_id");
            // A plain lookup: unlike `_get_or_create_sensingunit`, it never creates a component.
            return py::dict(self.attr("sensingunits"_n)).attr("get"_n)(unique_id);
        },
        py::arg("unique_id"),
          kit::doc("The component serving `unique_id`, or None."));
    c.def("cleanup_all_remote_containers", &cleanup_all,
          kit::doc("Stop the remote perceptor containers of every component."));
    c.def("stop_processor", &stop_processor,
          kit::doc("Clean up: stop the remote perceptor containers of every component."));
    // The copy is shallow. Adding or removing keys does not affect the worker, but the components
    // in it are the live ones.
    c.def("get_all_sensingunits",
          [](py::object self) { return py::dict(self.attr("sensingunits"_n)).attr("copy"_n)(); },
          kit::doc("A copy of the registry of components, keyed by session."));
    c.def("is_initialized", [](py::object self) { return self.attr("_is_initialized"_n); },
          kit::doc(eventworker::kIsInitializedDoc));
    py::object cls = c.finish(false);
    // The decorator's return value replaces the class, so the module attribute is set last, from
    // that result; publishing it earlier would expose the undecorated class.
    cls = kit::import("tarvo_core.decorators.readyguard").attr("ensure_cls_is_initialized"_n)(cls);
    eventworker::take_stops_at_call(cls);  // Note [stop before start]
    m.attr(kName) = cls;
}
