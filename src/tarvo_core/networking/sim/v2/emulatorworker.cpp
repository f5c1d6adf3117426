// Event-driven simulator worker: EventSimProcessor serves simulator requests from a Redis stream
// against one SimComponent per simulator id and returns one reply dictionary per request.
//
// Episode id and step counter are kept per simulator id: the dispatcher loads the simulator's
// values into `_current_episode_id` / `_episode_step` before its handler runs and stores them back
// afterwards, so those two fields always show the simulator handled last.
#include <kit/fastcall.hpp>
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>
#include <kit/private_api.hpp>

#include <optional>
#include <string>

#include "eventworker.hpp"

namespace py = kit::py;
using namespace kit::literals;
using namespace nanobind::literals;

namespace {

using eventworker::err_text;
using eventworker::error_reply;
using eventworker::get;
using eventworker::get_or;
using eventworker::is_exception;
using eventworker::print_traceback;
using eventworker::raise;
using kit::str_text;
using eventworker::unpack;
using eventworker::attr;
using eventworker::put;
using eventworker::set_attr;

constexpr const char* kModule = "tarvo_core.networking.sim.v2.emulatorworker";
// Used as the class name, as the name the class is exported under and as the answer of `get_name`.
constexpr const char* kName = "EventSimProcessor";
constexpr const char* kScenarioRequired = "scenario is required for set_scenario request";
constexpr const char* kActionRequired = "action is required for step request";

// Passed to init_worker_module during module setup; wlog() and the base initialisation use it
// afterwards.
PyObject* g_module = nullptr;
// The guarded members the module installs on the class (recorded once the class is built).
eventworker::Own g_own;
// Positions in the list of names given to g_own.record at the end of the module setup: 0 is
// `_get_or_create_emulatorunit`, 1 is `_handle_step_request`. Change the order in both places or
// in neither, or the dispatcher would test the wrong member.
enum Hot : std::size_t { kGetOrCreate, kStep };
const eventworker::Log& wlog() {
    static const eventworker::Log l{g_module};
    return l;
}
#define LOG_DEBUG(expr) EVENTWORKER_DEBUG(wlog(), expr)

using kit::call_method;

// True when the guarded members this module installed would run their bodies at once if called
// on `self` now (initialised, `init` present, counter at most 1): the dispatcher may then run a
// member's body itself, when g_own.is(self, member) says the member is still its own.
// `flag` is the value of `_is_initialized` the caller has just read.
bool runs_directly(py::handle self, py::handle flag) {
    // Compared with the True object itself: another truthy value goes the long way, through the
    // member call.
    if (flag.ptr() != Py_True) return false;
    if (!kit::type_member(Py_TYPE(self.ptr()), "init"_n.ptr())) return false;
    PyObject* counter = PyObject_GetAttr(self.ptr(), "_is_initialized_counter"_n.ptr());
    if (!counter) {
        // An object without a counter counts as one at rest. Only AttributeError means that; an
        // error of another kind raised while reading the attribute is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::python_error();
        PyErr_Clear();
        return true;
    }
    bool low = false;
    // An exact int can be read without running Python code. A counter of another type leaves `low`
    // false, and the ordinary call then decides.
    if (PyLong_CheckExact(counter)) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(counter, &overflow);
        // 1 gives true and 2 gives false. A negative overflow is below any limit and gives true,
        // while a positive one is far above 1 and gives false.
        low = overflow < 0 || (overflow == 0 && v <= 1);
    }
    Py_DECREF(counter);
    return low;
}

// ---- construction and registry ---------------------------------------------------------------

void init(py::object self, py::object env_init, py::object redis_url, py::object input_topic,
          py::object output_topic, py::object consumer_group, py::object consumer_name,
          py::object processor_idle_timeout, py::object assigned_sim_id) {
    // The argument types are checked before init_base and before the first field is written, so a
    // wrong argument leaves no half-built worker behind.
    kit::arg_dict(env_init, "env_init", true);
    eventworker::StreamArgs base{redis_url,      input_topic,   output_topic,
                                 consumer_group, consumer_name, processor_idle_timeout};
    base.check(true);
    kit::arg_str(assigned_sim_id, "assigned_sim_id", true);
    // Runs on the stream arguments before init_base receives them; the order of these two calls
    // matters.
    base.assign_sim(assigned_sim_id, wlog());
    base.init_base(self, g_module);
    self.attr("env_init"_n) = eventworker::dict_or_empty(env_init);
    self.attr("assigned_sim_id"_n) = assigned_sim_id;
    // The registry: simulator id to component. An entry is added once its component has connected.
    self.attr("emulatorunits"_n) = py::dict();
    // Simulator id to True after a step request that carried "done". Such a simulator's steps are
    // not forwarded until handle_reset removes the entry.
    self.attr("sim_done_state"_n) = py::dict();
    self.attr("_is_initialized"_n) = false;
    // These two fields are the working copy for the simulator being handled; the two dicts below
    // them hold the lasting values per simulator id.
    self.attr("_current_episode_id"_n) = py::none();
    self.attr("_episode_step"_n) = 0;
    self.attr("_episode_ids"_n) = py::dict();
    self.attr("_episode_steps"_n) = py::dict();
}

// Gives the component of `sim_id`, making and connecting it on first use. All components share the
// worker's `env_init`, so they differ in their id alone.
kit::Async get_or_create(py::object self, py::object sim_id) {
    kit::Held units = py::dict(self.attr("emulatorunits"_n));
    if (!py::dict(units).contains(sim_id)) {
        kit::Held unit = kit::lazy("tarvo_core.networking.sim.v2.emulatorunit", "SimComponent")(
            "sim_id"_a = sim_id, "env_init"_a = self.attr("env_init"_n));
        // Awaited before the component enters the registry. If connecting fails, no entry is left,
        // and the next request for this id starts over with a new component.
        co_await kit::await(unit.attr("init"_n)());
        units[sim_id] = unit;
        LOG_DEBUG("Created new sim component for sim_id: " + str_text(sim_id));
    }
    co_return py::object(units[sim_id]);
}

kit::Async worker_init(py::object self) {
    // Set before the component is created, because creation goes through a guarded member of
    // `self`, and such a member runs at once only on an initialised worker.
    self.attr("_is_initialized"_n) = true;
    kit::Held assigned = self.attr("assigned_sim_id"_n);
    // Without an assigned simulator nothing is connected here; components then appear with the
    // first request for each id.
    if (kit::truthy(assigned)) co_await kit::await(self.attr("_get_or_create_emulatorunit"_n)(assigned));
    LOG_DEBUG("EventSimProcessor initialized");
    co_return py::none();
}

// ---- dispatcher ------------------------------------------------------------------------------

const char* handler_for(const std::string& type) {
    static const std::pair<const char*, const char*> table[] = {
        {"make", "_handle_make_request"},
        {"sensor_space_info", "_handle_sensor_space_info_request"},
        {"action_space_info", "_handle_action_space_info_request"},
        {"action_space_sample", "_handle_action_space_sample_request"},
        {"set_scenario", "_handle_set_scenario_request"},
        {"get_scenario", "_handle_get_scenario_request"},
        {"get_render", "_handle_get_render_request"},
        {"close", "_handle_close_request"},
    };
    for (auto& [t, h] : table)
        if (type == t) return h;
    return nullptr;
}

// Loads the simulator's episode values into the worker fields.
void load_episode(py::handle self, py::handle sim_id) {
    py::object ids = attr(self, "_episode_ids"_n), steps = attr(self, "_episode_steps"_n);
    // Overwrites what the previous simulator left in the field, also when this one has no entry
    // yet.
    set_attr(self, "_current_episode_id"_n, get(ids, sim_id));
    // For an exact dict the lookup gives a borrowed pointer. Null can mean a missing key or a
    // failed lookup, and PyErr_Occurred tells them apart; without that check a failing hash would
    // pass for a new simulator.
    PyObject* step = PyDict_CheckExact(steps.ptr())
                         ? PyDict_GetItemWithError(steps.ptr(), sim_id.ptr())
                         : nullptr;
    if (!step && PyErr_Occurred()) throw py::python_error();
    // A simulator seen for the first time, or a table that is not an exact dict, takes the second
    // branch, where a missing entry counts as 0.
    if (step)
        set_attr(self, "_episode_step"_n, step);
    else
        set_attr(self, "_episode_step"_n, get_or(steps, sim_id, py::int_(0)));
}
// Stores the worker fields back as the simulator's values (`step`, when given, is the value of
// `_episode_step`, just set by this module); gives the two values stored.
std::pair<py::object, py::object> store_episode(py::handle self, py::handle sim_id,
                                                py::object step = py::object()) {
    // PyObject_SetItem is used for writing, so the tables may be other mappings than plain dicts.
    py::object ids = attr(self, "_episode_ids"_n), steps = attr(self, "_episode_steps"_n);
    py::object episode = attr(self, "_current_episode_id"_n);
    if (PyObject_SetItem(ids.ptr(), sim_id.ptr(), episode.ptr()) < 0) throw py::python_error();
    // Reset, the other handlers and a failed step pass no value, and the field is read. After a
    // step run in the dispatcher's frame from count 4, `step` is already 5 and this read is saved.
    if (!step) step = attr(self, "_episode_step"_n);
    if (PyObject_SetItem(steps.ptr(), sim_id.ptr(), step.ptr()) < 0) throw py::python_error();
    return {std::move(episode), std::move(step)};
}

// Declared ahead because the dispatcher runs these parts itself when the step handler has not been
// replaced.
py::object step_begin(py::handle self, py::handle data, py::handle message, py::handle unit,
                      bool debug, py::object& sim_id, py::object& reply);
py::object step_end(py::handle self, py::handle sim_id, py::handle stepped, bool debug,
                    py::dict& reply);
py::dict step_failed(const py::python_error& e, py::handle message);

// The expression is evaluated only when `on` is true, so attribute reads and text building inside
// it cost nothing otherwise. The do/while form makes the macro one statement that fits an if
// without braces.
#define DEBUG_IF(on, expr)                                \
    do {                                                  \
        if (on) wlog().debug(std::string(expr));          \
    } while (0)

// Handles one message from start to finish: find the simulator id, get its component, load its
// episode values, run the handler, store the values and build the reply. None means there is
// nothing to publish. An ordinary exception from any of these steps is turned into an error reply
// at the end.
kit::Async process_message(py::object self, py::object message) {
    std::optional<py::python_error> failed;
    try {
    kit::Held initialized = attr(self, "_is_initialized"_n);
    // A message read too early is dropped with a warning. It gets no error reply, so its sender
    // hears nothing.
    if (!kit::truthy(initialized)) {
        wlog().warning("EventSimProcessor not initialized, skipping message");
        co_return py::none();
    }
    kit::Held data = attr(message, "data"_n);
    kit::Held request_type = get(data, "type"_n);
    // One look at the logger per message: the lines of this request are built only when wanted.
    const bool debug = wlog().debug_on();
    if (request_type.is_none()) {
        DEBUG_IF(debug, "[EventSimProcessor] Skipping message without type field: " +
                            str_text(message.attr("message_id"_n)));
        co_return py::none();
    }
    DEBUG_IF(debug,
             "[EventSimProcessor] Received message on sim_input: type=" + str_text(request_type) +
                 ", message_id=" + str_text(message.attr("message_id"_n)));
    // The first usable value wins: the request's own id, the message's unique id, then "default".
    // Empty text counts as missing, so requests without any id share the one component named
    // "default".
    kit::Held sim_id = get(data, "sim_id"_n);
    if (!kit::truthy(sim_id)) {
        sim_id = attr(message, "unique_id"_n);
        if (!kit::truthy(sim_id)) sim_id = py::str("default");
    }
    kit::Held assigned = attr(self, "assigned_sim_id"_n);
    // Compares the id after the fallbacks. With "a" assigned, a message for "b" is dropped, and so
    // is one without "sim_id" whose unique id is not "a".
    if (kit::truthy(assigned) && !sim_id.equal(assigned)) {
        DEBUG_IF(debug, "[EventSimProcessor] Ignoring message for sim_id=" + str_text(sim_id) +
                            " (assigned=" + str_text(assigned) + ")");
        co_return py::none();
    }
    // A unit that exists is taken from the registry as `_get_or_create_emulatorunit` would.
    kit::Held unit;
    // The shortcut leaves out the str check made by `_get_or_create_emulatorunit`, so the exact
    // type is tested here. An id of another type goes through the member, which reports it.
    bool ready = PyUnicode_CheckExact(sim_id.ptr()) && runs_directly(self, initialized);
    bool direct = false;
    // A subclass or a test may have replaced the member; then it must be called, even when the
    // registry already has the unit.
    if (ready && g_own.is(self, kGetOrCreate)) {
        py::object units = attr(self, "emulatorunits"_n);
        if (PyDict_CheckExact(units.ptr())) {
            PyObject* u = PyDict_GetItemWithError(units.ptr(), sim_id.ptr());
            if (!u && PyErr_Occurred()) throw py::python_error();
            if (u) {
                // The lookup gives a borrowed reference. Taking one of our own keeps the component
                // alive through the awaits below, even if the registry loses it meanwhile.
                unit = py::borrow<py::object>(u);
                direct = true;
            }
        }
    }
    // Taken for a first request, a replaced member or a worker whose guard would not run the body
    // at once. Since `direct` stays false, a step that creates its component also runs through the
    // member call.
    if (!direct)
        unit = co_await kit::await(call_method(self, "_get_or_create_emulatorunit"_n, sim_id));
    // From here until store_episode the two worker fields belong to `sim_id`; the handlers read
    // and change them without naming the simulator.
    load_episode(self, sim_id);
    const bool is_step = eventworker::type_is(request_type, "step");
    if (is_step || eventworker::type_is(request_type, "reset")) {
        // `step` stays null unless a step completes in this frame; store_episode then reads the
        // counter from the worker field instead.
        kit::Held result, step;
        if (!is_step) {
            DEBUG_IF(debug, "[EventSimProcessor] Calling _handle_reset_request for sim_id: " +
                                str_text(sim_id));
            result = co_await kit::await(
                call_method(self, "_handle_reset_request"_n, data, message, unit));
            DEBUG_IF(debug, "[EventSimProcessor] Reset request processed for sim_id: " +
                                str_text(sim_id));
        } else if (direct && g_own.is(self, kStep)) {
            // `_handle_step_request` run in this frame.
            kit::arg_dict(data, "request_data");
            // An inner try of its own, as in handle_step: a failing step becomes the "result" of
            // the usual reply below, with episode id and count, and not the bare error reply at
            // the end of this function.
            std::optional<py::python_error> step_error;
            try {
                kit::Held step_sim_id;
                kit::Held pending =
                    step_begin(self, data, message, unit, debug, step_sim_id, result);
                // A null pending step means step_begin has already put the answer into `result`,
                // and the simulator is not called.
                if (pending) {
                    py::object stepped = co_await kit::await(std::move(pending));
                    py::dict outcome;
                    step = step_end(self, step_sim_id, stepped, debug, outcome);
                    result = std::move(outcome);
                }
            } catch (py::python_error& e) {
                if (!is_exception(e)) throw;
                step_error.emplace(e);
            }
            // An error before step_end has set the counter leaves it as it was: a simulator at 4
            // steps is stored and reported at 4 again.
            if (step_error) result = step_failed(*step_error, message);
        } else {
            result = co_await kit::await(
                call_method(self, "_handle_step_request"_n, data, message, unit));
        }
        // Done for failed and ignored steps too. It writes back unchanged values then, and the
        // reply below needs both of them in any case.
        auto [episode_id, episode_step] = store_episode(self, sim_id, std::move(step));
        if (is_step) {
            // An episode id in the step request goes into this reply only. The value kept for the
            // simulator is still the one set by its last reset.
            py::object own = get(data, "episode_id"_n);
            if (kit::truthy(own)) episode_id = own;
        }
        py::dict reply = kit::presized_dict(8);
        // Reset requests are answered with the type "step" as well, and their result has the same
        // shape, so receivers read both alike.
        put(reply, "type"_n, "step"_n);
        // None when the step was not forwarded because the simulator is done. The reply is sent
        // all the same, so the request does not stay unanswered.
        put(reply, "result"_n, result);
        put(reply, "sim_id"_n, sim_id);
        put(reply, "episode_id"_n, episode_id);
        put(reply, "request_id"_n, get(data, "request_id"_n));
        put(reply, "message_id"_n, attr(message, "message_id"_n));
        put(reply, "correlation_id"_n, attr(message, "correlation_id"_n));
        put(reply, "episode_step"_n, episode_step);
        co_return reply;
    }
    // A type that is not text matches no handler and is not the "error" type either, so it ends as
    // an unknown type.
    const bool is_str = PyUnicode_Check(request_type.ptr());
    std::string type = is_str ? str_text(request_type) : std::string();
    if (const char* h = is_str ? handler_for(type) : nullptr) {
        // The handler's reply is returned as it is, without the wrapping that step and reset get.
        // Its errors normally arrive here as a finished error reply, since op_handler catches
        // them.
        py::object r = co_await kit::await(self.attr(h)(data, message, unit));
        store_episode(self, sim_id);
        co_return r;
    }
    if (is_str && type == "error") {
        // An error message is noted at debug level and not answered; a missing text is shown as
        // "Unknown error".
        py::object e = get_or(data, "error"_n, py::str("Unknown error"));
        DEBUG_IF(debug, "[EventSimProcessor] Received error message: " + str_text(e));
        co_return py::none();
    }
    wlog().warning("Unknown request type: " + str_text(request_type));
    co_return error_reply("Unknown request type: " + str_text(request_type), message);
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    // Works on the kept error outside the catch block. The same text goes to the log and into the
    // reply, so the two can be matched.
    std::string msg = err_text(*failed);
    wlog().error("Error processing message " + str_text(message.attr("message_id"_n)) + ": " +
                 msg);
    print_traceback(*failed);
    co_return error_reply(msg, message);
}



// ---- reset and step --------------------------------------------------------------------------

kit::Async handle_reset(py::object self, py::object data, py::object message, py::object unit) {
    // Resets the simulator and begins a new episode: removes the done mark, zeroes the counter and
    // picks the episode id. The new values go into the worker fields; the dispatcher stores them
    // per simulator after this returns.
    std::optional<py::python_error> failed;
    try {
    // The request's id comes first and the component's own second, the reverse of step_begin. The
    // id chosen here decides which done mark is removed.
    kit::Held sim_id = get(data, "sim_id"_n);
    if (!kit::truthy(sim_id)) {
        sim_id = unit.attr("get_sim_id"_n)();
        if (!kit::truthy(sim_id)) sim_id = py::str("default");
    }
    LOG_DEBUG("Reset request for sim_id: " + str_text(sim_id));
    kit::Held done = py::dict(self.attr("sim_done_state"_n));
    // PyDict_DelItem raises KeyError for a missing key, hence the test. The mark goes before the
    // simulator is reset, so a reset that fails leaves the simulator unlocked.
    if (py::dict(done).contains(sim_id)) {
        LOG_DEBUG("Clearing done state for sim_id: " + str_text(sim_id));
        PyDict_DelItem(done.ptr(), sim_id.ptr());
    }
    py::tuple got = unpack(co_await kit::await(unit.attr("reset"_n)()), 2);
    // Set after the simulator has answered with its two values; if the reset fails, the old count
    // and episode id remain.
    self.attr("_episode_step"_n) = 0;
    // Taken from the request, else from the message's correlation id, else generated, so the
    // episode id is not left empty.
    py::object episode = get(data, "episode_id"_n);
    if (!kit::truthy(episode)) episode = message.attr("correlation_id"_n);
    if (!kit::truthy(episode)) episode = eventworker::loop_episode_id();
    self.attr("_current_episode_id"_n) = episode;
    LOG_DEBUG("[EventSimProcessor] Reset completed for sim_id: " + str_text(sim_id) +
              ", episode: " + str_text(episode));
    // A reset has no reward and cannot end an episode, so 0.0, false and false fill those places
    // and give the result the layout of a step's.
    co_return eventworker::step_outcome(got[0], py::float_(0.0), py::bool_(false),
                                        py::bool_(false), got[1]);
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    // The prefix is part of the reply here, while a failed step replies with the bare error text
    // and has its prefix in the log alone.
    std::string msg = "Error in reset request: " + err_text(*failed);
    wlog().error(msg);
    print_traceback(*failed);
    co_return error_reply(msg, message);
}

// The step handler in three parts around the simulator's step, so that the dispatcher can run it
// in its own frame. `step_begin` gives the simulator's pending step, or null with `reply` set;
// `step_end` fills `reply` and gives the new value of `_episode_step`.
py::object step_begin(py::handle self, py::handle data, py::handle message, py::handle unit,
                      bool debug, py::object& sim_id, py::object& reply) {
    // The component's own id comes first because it names the simulator that will really be
    // stepped; the request, the unique id and "default" are used in turn when it is empty.
    sim_id = call_method(unit, "get_sim_id"_n);
    if (!kit::truthy(sim_id)) sim_id = get(data, "sim_id"_n);
    if (!kit::truthy(sim_id)) sim_id = attr(message, "unique_id"_n);
    if (!kit::truthy(sim_id)) sim_id = py::str("default");
    py::object done = attr(self, "sim_done_state"_n);
    // A locked simulator is not called. `reply` becomes None and the null return tells the caller
    // that there is nothing to await.
    if (kit::truthy(get(done, sim_id))) {
        DEBUG_IF(debug, "Sim " + str_text(sim_id) + " is done, ignoring step request until reset");
        reply = py::none();
        return py::object();
    }
    py::object action = get(data, "action"_n);
    py::object is_done = get_or(data, "done"_n, py::bool_(false));
    DEBUG_IF(debug, "Step request for sim " + str_text(sim_id) + ": action=" + str_text(action) +
                        ", done=" + str_text(is_done));
    // Tested before "done", so a request that marks the simulator as done has to carry an action
    // too, although that action is not sent on.
    if (action.is_none()) raise(PyExc_ValueError, kActionRequired);
    // With "done" set, the request ends the episode instead of stepping: the mark is stored, the
    // counter stays as it is, and further steps give None until a reset.
    if (kit::truthy(is_done)) {
        DEBUG_IF(debug, "Sim " + str_text(sim_id) + " marked as done, locking until reset");
        if (PyObject_SetItem(done.ptr(), sim_id.ptr(), Py_True) < 0) throw py::python_error();
        reply = py::none();
        return py::object();
    }
    // Returned without being awaited. The caller awaits it in its own frame and then passes the
    // outcome to step_end.
    return call_method(unit, "step"_n, action);
}
py::object step_end(py::handle self, py::handle sim_id, py::handle stepped, bool debug,
                    py::dict& reply) {
    // Unpacked before the counter is touched, so a reply of the wrong shape raises and is not
    // counted as a step.
    py::tuple got = unpack(stepped, 5);
    py::object step = attr(self, "_episode_step"_n);
    // Counts this step: 4 becomes 5. The sum is a new Python object, or null with the error set
    // when the field holds something that cannot be added to.
    PyObject* next = PyNumber_Add(step.ptr(), eventworker::one());
    if (!next) throw py::python_error();
    step = py::steal<py::object>(next);
    set_attr(self, "_episode_step"_n, step);
    DEBUG_IF(debug, "Step completed successfully for sim " + str_text(sim_id) +
                        ", reward=" + str_text(got[1]) + ", terminated=" + str_text(got[2]));
    reply = eventworker::step_outcome(got[0], got[1], got[2], got[3], got[4]);
    // Handed back so that the dispatcher can store and report the value without reading the field
    // again.
    return step;
}
// Shared by both ways of running a step, so a failure looks the same from either. The log line has
// the prefix and the reply has the bare text.
py::dict step_failed(const py::python_error& e, py::handle message) {
    wlog().error("Error in step request: " + err_text(e));
    print_traceback(e);
    return error_reply(err_text(e), message);
}

// The step as a method of its own, for calls that do not meet the dispatcher's conditions. It
// awaits between the same two parts; a change to the sequence must be made in the dispatcher's
// copy as well.
kit::Async handle_step(py::object self, py::object data, py::object message, py::object unit) {
    std::optional<py::python_error> failed;
    try {
        kit::Held sim_id, reply;
        const bool debug = wlog().debug_on();
        kit::Held pending = step_begin(self, data, message, unit, debug, sim_id, reply);
        // The reply is None here, set by step_begin for a simulator that is done.
        if (!pending) co_return reply;
        py::object stepped = co_await kit::await(std::move(pending));
        py::dict outcome;
        // The returned count is not needed: the field has been set, and the dispatcher reads it
        // from there after a member call.
        step_end(self, sim_id, stepped, debug, outcome);
        co_return outcome;
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    co_return step_failed(*failed, message);
}

// ---- the other request types -----------------------------------------------------------------

enum class Op { Make, SensorInfo, ActionInfo, Sample, SetScenario, GetScenario, Render, Close };

// One row per operation: the "type" of the reply, the start of the log line for a failure, and the
// component's method to call.
struct OpInfo {
    const char* reply_type;
    const char* error_prefix;
    const char* unit_method;
};

// Rows are found by the enumerator's number, so they must stand in the order of Op. Op::Sample is
// 3 and picks the fourth row, "action_space_sample_response"; a row inserted in the wrong place
// would make the wrong component method run.
const OpInfo& info(Op op) {
    static const OpInfo table[] = {
        {"make_response", "Error in make request: ", "make"},
        {"sensor_space_info_response", "Error in sensor_space_info request: ",
         "sensor_space_info"},
        {"action_space_info_response", "Error in action_space_info request: ",
         "action_space_info"},
        {"action_space_sample_response", "Error in action_space_sample request: ",
         "action_space_sample"},
        {"set_scenario_response", "Error in set_scenario request: ", "set_scenario"},
        {"get_scenario_response", "Error in get_scenario request: ", "get_scenario"},
        {"get_render_response", "Error in get_render request: ", "get_render"},
        {"close_response", "Error in close request: ", "close"},
    };
    return table[static_cast<int>(op)];
}

// Body shared by the requests other than step and reset: call the component's method, put its
// answer under "result" where there is one, and add the message's ids. An error replaces the whole
// reply, so a partly filled one is never sent.
kit::Async op_handler(Op op, py::object self, py::object data, py::object message,
                      py::object unit) {
    std::optional<py::python_error> failed;
    try {
    const OpInfo& oi = info(op);
    // Looked up inside the try, so a component lacking the method gives an error reply like a
    // failing call does.
    kit::Held method = unit.attr(oi.unit_method);
    kit::Held reply = py::dict();
    reply["type"_n] = oi.reply_type;
    switch (op) {
        case Op::Make: {
            // The three values default to "default", "default" and an empty dict, so a make
            // request may leave any of them out.
            kit::Held run_id = get_or(data, "run_id"_n, py::str("default"));
            kit::Held env_id = get_or(data, "env_id"_n, py::str("default"));
            kit::Held env_init = get_or(data, "env_init"_n, py::dict());
            reply["result"_n] = co_await kit::await(method(run_id, env_id, env_init));
            break;
        }
        case Op::SensorInfo:
        case Op::ActionInfo: {
            py::object space = co_await kit::await(method());
            // Converted through `self`, so an override of `_space_to_json` applies. The two space
            // queries are also the ones among these replies that repeat the request id.
            reply["result"_n] = self.attr("_space_to_json"_n)(space);
            reply["request_id"_n] = get(data, "request_id"_n);
            break;
        }
        case Op::SetScenario: {
            kit::Held scenario = get(data, "scenario"_n);
            // The ValueError goes to the catch below and returns as an error reply; the component
            // is not called without a scenario. On success the reply has no "result".
            if (scenario.is_none()) raise(PyExc_ValueError, kScenarioRequired);
            co_await kit::await(method(scenario));
            break;
        }
        // Awaited for its effect alone, so the reply confirms the request and carries no "result".
        case Op::Close: co_await kit::await(method()); break;
        default: reply["result"_n] = co_await kit::await(method()); break;
    }
    reply["message_id"_n] = message.attr("message_id"_n);
    reply["correlation_id"_n] = message.attr("correlation_id"_n);
    // The count that the dispatcher loaded for this simulator: 0 for a new one, else where its
    // episode stands, since making an environment does not change it.
    if (op == Op::Make) reply["episode_step"_n] = self.attr("_episode_step"_n);
    co_return reply;
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    // The row is looked up again because `oi` belongs to the try block.
    wlog().error(info(op).error_prefix + err_text(*failed));
    co_return error_reply(err_text(*failed), message);
}

template <Op op>
kit::Async handler(py::object self, py::object data, py::object message, py::object unit) {
    // Checked outside the coroutine: a wrong type raises TypeError from the call itself. Under the
    // dispatcher that error reaches its own catch and becomes an error reply.
    kit::arg_dict(data, "request_data");
    return op_handler(op, self, data, message, unit);
}

kit::Async checked_reset(py::object self, py::object data, py::object message, py::object unit) {
    kit::arg_dict(data, "request_data");
    return handle_reset(self, data, message, unit);
}
// The check is kept apart from handle_step because the dispatcher repeats it when it runs the step
// itself, also outside the part that turns errors into a step result.
kit::Async checked_step(py::object self, py::object data, py::object message, py::object unit) {
    kit::arg_dict(data, "request_data");
    return handle_step(self, data, message, unit);
}

// Gives the JSON form of a space as a dict or None. The first parameter is the worker, which the
// conversion does not need.
py::object space_to_json(py::object, py::object space) {
    py::object spaces = kit::import("tarvo_core.spaces");
    py::object out;
    // A space that has its own `to_json` is used directly; others are converted to the project's
    // space type first. Only the lookup is covered by the AttributeError test, so an
    // AttributeError raised while `to_json` runs is not mistaken for a missing method.
    PyObject* to_json = PyObject_GetAttrString(space.ptr(), "to_json");
    if (to_json) {
        out = py::steal<py::object>(to_json)();
    } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::python_error();
        PyErr_Clear();
        out = spaces.attr("convert_to_tarvo_space"_n)(space).attr("to_json"_n)();
    }
    if (!out.is_none() && !PyDict_Check(out.ptr()))
        raise(PyExc_TypeError, "Expected dict, got " +
                             std::string(Py_TYPE(out.ptr())->tp_name));
    return out;
}

// ---- shared worker interface and accessors ---------------------------------------------------

kit::Async worker_reset(py::object self) {
    // A list copy of the components: the loop awaits, and a request served meanwhile may add one,
    // which would break an iteration over the dict itself.
    kit::Held units = py::list(py::dict(self.attr("emulatorunits"_n)).attr("values"_n)());
    // One after another, in registry order. An error from a component ends the method here, before
    // any counter is zeroed.
    for (py::handle unit : kit::by_index(units)) co_await kit::await(unit.attr("reset"_n)());
    py::dict steps = self.attr("_episode_steps"_n);
    // Existing keys get a new value and none are added, so simulators that have no count yet stay
    // without one.
    for (py::handle key : py::list(steps.attr("keys"_n)())) steps[key] = 0;
    self.attr("_episode_step"_n) = 0;
    co_return py::none();
}

kit::Async is_compute_done(py::object) { co_return py::bool_(false); }

py::object get_emulatorunit_for_sim_id(py::object self, py::object sim_id) {
    kit::arg_str(sim_id, "sim_id");
    return self.attr("emulatorunits"_n).attr("get"_n)(sim_id);
}

}  // namespace

KIT_MODULE(emulatorworker, m) {
    m.doc() = "Event-driven simulator worker serving simulator requests from a Redis stream.";
    py::object event_base = eventworker::init_worker_module(m, g_module, kModule);

    kit::Class c(m, kName, {event_base});
    c.doc("Stream worker of the simulators: serves the simulator requests read from "
          "`input_topic` (\"make\", \"reset\", \"step\", the space queries, the scenario, "
          "render and \"close\" requests) with one SimComponent per simulator id (the "
          "request's \"sim_id\", else the message's unique id, else \"default\"), and "
          "publishes each reply to `output_topic`.\n\n"
          "With `assigned_sim_id` set, requests for other simulators are ignored. `env_init` "
          "is handed to every simulator it makes. Await `init` before `start`.");
    c.def("__init__", &init, py::arg("env_init") = py::none(),
          py::arg("redis_url") = "redis://localhost:6379",
          py::arg("input_topic") = "tarvo.sim.input", py::arg("output_topic") = "tarvo.sim.output",
          py::arg("consumer_group") = "tarvo-sim-consumer-group",
          py::arg("consumer_name") = py::none(), py::arg("processor_idle_timeout") = 300,
          py::arg("assigned_sim_id") = py::none());
    c.def("init", &worker_init,
          kit::doc("Mark the worker initialised and, with `assigned_sim_id` set, create that "
                   "simulator's component."));
    c.def(
        "_get_or_create_emulatorunit",
        [](py::object self, py::object sim_id) -> kit::Async {
            // The check runs when the member is called, before the coroutine exists. The
            // dispatcher's shortcut around this member tests the type itself for the same reason.
            kit::arg_str(sim_id, "sim_id");
            return get_or_create(self, sim_id);
        },
        py::arg("sim_id"));
    c.def("process_message", &process_message, py::arg("message"),
          kit::doc("Dispatch one request by its \"type\" to the component of its simulator id "
                   "(created on first use) and return the reply to publish.\n\n"
                   "\"reset\" and \"step\" replies carry the episode id and step count. "
                   "Messages without a type, for another simulator, of type \"error\" or read "
                   "before `init` give None (no reply); an unknown type or a failure becomes "
                   "an error reply, it is not raised."));
// Gives all request handlers the same three parameter names, so the dispatcher can pass request,
// message and component to whichever name the table yields.
#define TARVO_HANDLER(name, fn) \
    c.def(name, fn, py::arg("request_data"), py::arg("message"), py::arg("emulatorunit"))
    TARVO_HANDLER("_handle_make_request", &handler<Op::Make>);
    TARVO_HANDLER("_handle_reset_request", &checked_reset);
    TARVO_HANDLER("_handle_step_request", &checked_step);
    TARVO_HANDLER("_handle_sensor_space_info_request", &handler<Op::SensorInfo>);
    c.def("_space_to_json", &space_to_json, py::arg("space"));
    TARVO_HANDLER("_handle_action_space_info_request", &handler<Op::ActionInfo>);
    TARVO_HANDLER("_handle_action_space_sample_request", &handler<Op::Sample>);
    TARVO_HANDLER("_handle_set_scenario_request", &handler<Op::SetScenario>);
    TARVO_HANDLER("_handle_get_scenario_request", &handler<Op::GetScenario>);
    TARVO_HANDLER("_handle_get_render_request", &handler<Op::Render>);
    TARVO_HANDLER("_handle_close_request", &handler<Op::Close>);
#undef TARVO_HANDLER
    c.def("reset", &worker_reset,
          kit::doc("Reset every simulator component and zero the step counters."));
    c.def("is_compute_done", &is_compute_done,
          kit::doc("Always False: a simulator worker has no end of its own."));
    c.def("get_name", [](py::object) { return py::str(kName); },
          kit::doc("\"EventSimProcessor\"."));
    c.def("get_sim_count", [](py::object self) { return py::len(self.attr("emulatorunits"_n)); },
          kit::doc("The number of simulator components."));
    c.def("get_sim_ids", [](py::object self) {
        py::list out;
        // Asks each component for its id instead of reading the registry's keys.
        for (py::handle u : py::list(py::dict(self.attr("emulatorunits"_n)).attr("values"_n)()))
            out.append(u.attr("get_sim_id"_n)());
        return out;
    },
          kit::doc("The simulator id of every component, in creation order."));
    c.def("get_emulatorunit_for_sim_id", &get_emulatorunit_for_sim_id, py::arg("sim_id"),
          kit::doc("The component of simulator `sim_id`, or None."));
    // Callers may add or remove entries in the copy without changing the registry; the components
    // in it are the same objects.
    c.def("get_all_emulatorunits",
          [](py::object self) { return py::dict(self.attr("emulatorunits"_n)).attr("copy"_n)(); },
          kit::doc("A copy of the registry of components, keyed by simulator id."));
    c.def("is_initialized", [](py::object self) { return self.attr("_is_initialized"_n); },
          kit::doc(eventworker::kIsInitializedDoc));
    // The class has to exist before the decorator can wrap it, so the steps from here on work on
    // the finished class.
    py::object cls = c.finish(false);
    py::object guarded = kit::import("tarvo_core.decorators.readyguard")
                             .attr("ensure_cls_is_initialized"_n)(cls);
    eventworker::take_stops_at_call(guarded);  // Note [stop before start]
    // Recorded from the decorated class, since its members are the ones met at run time. The two
    // names stand in the order of Hot, and recording any earlier would keep the members from
    // before the guard was added.
    g_own.record(guarded, {"_get_or_create_emulatorunit", "_handle_step_request"});
    // The guarded class is what importers get; the plain one is not exported.
    m.attr(kName) = guarded;
}
