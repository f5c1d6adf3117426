// Event-driven skill worker: EventSkillProcessor serves skill requests from a Redis stream with one
// injected skill processor component per unique id.
//
// Per-unique-id requests (reset, step and the rest) run under their unique id's asyncio lock and
// inside the update barrier: a count of requests in progress and the `_is_updating_model` flag,
// both guarded by one asyncio condition. A model update raises the flag, waits for the count to
// drain, then applies the model to every component under `_model_update_lock`.
//
// Note [update holds]: `_is_updating_model` stays a plain bool, but it is derived from a private
// count of updates that reached the barrier (`_model_update_holds`). Each update adds its hold
// when it reaches the barrier and takes back only its own on every way out (cancellation in the
// barrier wait included), so one update ending never reopens the barrier while another still
// applies its model; an update refused before the barrier touches nothing.
//
// Global requests (update_model, set_action_space, set_sensor_space, set_sensors) take no lock
// and are not counted.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <optional>
#include <string>

#include "eventworker.hpp"
#include "shownurl.hpp"

namespace py = kit::py;
using namespace kit::literals;
using namespace nanobind::literals;
using eventworker::error_reply;
using eventworker::get;
using eventworker::has;
using eventworker::is_exception;
using eventworker::item;
using eventworker::raise;
using kit::str_text;

namespace {

constexpr const char* kModule = "tarvo_core.networking.remote_skill.v2.abilityworker";
constexpr const char* kName = "EventSkillProcessor";
// Sent from two places: the early flag test in process_message and the decisive one under the
// condition in locked. Both go through refused_reply, so a requester sees the same text either
// way.
constexpr const char* kRefused = "Model update in progress; request not processed";
constexpr const char* kDiscoveryChannel = "tarvo.observation_space.discovery";
constexpr const char* kModelUriRequired = "model_uri is required for update_model request";
constexpr const char* kSensorsRequired = "sim_sensors is required for step request";
constexpr const char* kUpdateHolds = "_model_update_holds";

PyObject* g_module = nullptr;
// Tells whether a method on self is still the class's own. If so, the hot path runs the C++ body
// directly; otherwise it goes through the Python attribute, so an override in a subclass still
// takes effect.
eventworker::Own g_own;
// The values are positions in the name list given to g_own.record at the end of the module:
// kLockOf is 0 for "_get_processing_lock", kReset is 5 for "_handle_reset_request". Change both
// together, or a test would ask about the wrong method.
enum Hot : std::size_t { kLockOf, kTryBegin, kEnd, kGetOrCreate, kStep, kReset };
const eventworker::Log& wlog() {
    // Built on first use and not at load time, because g_module is still null when namespace-scope
    // objects are initialised.
    static const eventworker::Log l{g_module};
    return l;
}

py::object asyncio() { return kit::import("asyncio"); }

// The reply of a per-unique-id request refused while a model update runs: the requester learns
// that its request was not processed instead of waiting for a reply that never comes.
py::dict refused_reply(py::handle message) { return error_reply(kRefused, message); }

// ---- construction ----------------------------------------------------------------------------

void init(py::object self, py::object context, py::object component_cls, py::object redis_url,
          py::object input_topic, py::object output_topic, py::object consumer_group,
          py::object consumer_name, py::object processor_idle_timeout,
          py::object max_in_flight_messages, py::object assigned_sim_id) {
    eventworker::StreamArgs base{redis_url,      input_topic,   output_topic,
                                 consumer_group, consumer_name, processor_idle_timeout};
    // Arguments are checked before the first attribute is set. assign_sim comes after the type
    // check of its argument and before init_base, so that the base is initialised from the stream
    // arguments as assign_sim leaves them.
    base.check();
    base.max_in_flight_messages = kit::arg_int(max_in_flight_messages, "max_in_flight_messages");
    kit::arg_str(assigned_sim_id, "assigned_sim_id", true);
    base.assign_sim(assigned_sim_id, wlog(), kName);
    base.init_base(self, g_module);
    py::object aio = asyncio();
    self.attr("context"_n) = context;
    self.attr("skill_processor_component_cls"_n) = component_cls;
    self.attr("assigned_sim_id"_n) = assigned_sim_id;
    self.attr("skill_processors"_n) = py::dict();
    self.attr("_is_initialized"_n) = false;
    // These registries are keyed by unique id and filled on first use. The worker's reset empties
    // the two episode dictionaries but keeps the components and their locks.
    self.attr("_current_episode_by_unique"_n) = py::dict();
    self.attr("_episode_step_by_unique"_n) = py::dict();
    self.attr("_processing_locks"_n) = py::dict();
    self.attr("_model_update_lock"_n) = aio.attr("Lock"_n)();
    self.attr("_is_updating_model"_n) = false;
    // The count, the flag and the hold count are changed with `_active_processing_cond` held. A
    // change made outside it could slip between an update's test of the count and its wait.
    self.attr("_active_processing_count"_n) = 0;
    self.attr("_active_processing_cond"_n) = aio.attr("Condition"_n)();
    // Set by apply_update after a successful update and cleared by the next step request, which
    // logs that it is the first one. It steers that log line and nothing else here.
    self.attr("_awaiting_first_step_after_model_update"_n) = false;
    self.attr("_last_model_update_uri"_n) = py::none();
    self.attr("_shared_observation_schema_bundle"_n) = py::none();
    self.attr("_schema_sync_attempts"_n) = 0;
    self.attr(kUpdateHolds) = 0;
}

kit::Async worker_init(py::object self) {
    // process_message answers None until this flag is true. The name below is fetched even when
    // debug logging is off, so a context without a usable skill raises here and not at the first
    // request.
    self.attr("_is_initialized"_n) = true;
    py::object name = self.attr("context"_n).attr("skill"_n).attr("get_name"_n)();
    if (wlog().debug_on())
        wlog().debug("EventSkillProcessor initialized for skill: " + str_text(name));
    co_return py::none();
}

// ---- locks and update barrier ----------------------------------------------------------------

py::object get_processing_lock(py::object self, py::object unique_id) {
    kit::arg_str(unique_id, "unique_id");
    py::dict locks = self.attr("_processing_locks"_n);
    // The lookup returns a borrowed reference, and null for a missing key as well as for an error
    // such as a failing hash. The PyErr_Occurred test below separates the two, so an error is not
    // taken for a new id.
    PyObject* lock = PyDict_GetItemWithError(locks.ptr(), unique_id.ptr());
    if (lock) return py::borrow<py::object>(lock);
    if (PyErr_Occurred()) throw py::python_error();
    // There is no suspension between the lookup and the insertion, so two requests for a new id on
    // the same event loop share one lock. An await placed in between would let both create their
    // own.
    py::object made = asyncio().attr("Lock"_n)();
    locks[unique_id] = made;
    return made;
}

// The counting parts of the barrier, run with the condition's lock held.
bool begin_held(py::handle self) {
    // The test and the increment happen under one hold of the condition's lock, and an update
    // raises the flag under the same lock. So a request is either counted before the flag goes up,
    // or sees it and is refused. False leaves the count untouched, and the caller must then not
    // end the request.
    if (kit::truthy(self.attr("_is_updating_model"_n))) return false;
    self.attr("_active_processing_count"_n) =
        py::int_(self.attr("_active_processing_count"_n)) + py::int_(1);
    return true;
}
void end_held(py::handle self, py::handle cond) {
    // Going from 2 to 1 wakes nobody; going from 1 to 0 wakes the updates waiting to drain. A
    // count already at 0 stays there and does not turn negative. The caller must hold the
    // condition's lock, because notify_all raises RuntimeError without it.
    long count = py::int_(self.attr("_active_processing_count"_n));
    count = count > 1 ? count - 1 : 0;
    self.attr("_active_processing_count"_n) = count;
    if (count == 0) cond.attr("notify_all"_n)();
}

// acquire stands outside the try, so a cancelled wait does not release a lock it never got. locked
// repeats these steps inline when the method is not overridden, so a change here has to be made
// there too.
kit::Async try_begin_processing(py::object self) {
    kit::Held cond = self.attr("_active_processing_cond"_n);
    co_await kit::await(cond.attr("acquire"_n)());
    bool begun = false;
    try {
        begun = begin_held(self);
    } catch (...) {
        cond.attr("release"_n)();
        throw;
    }
    cond.attr("release"_n)();
    co_return py::bool_(begun);
}

// Must run once for a begun request, and not for a refused one. Like the begin step, it has an
// inline twin in locked that must behave the same.
kit::Async end_processing(py::object self) {
    kit::Held cond = self.attr("_active_processing_cond"_n);
    co_await kit::await(cond.attr("acquire"_n)());
    try {
        end_held(self, cond);
    } catch (...) {
        cond.attr("release"_n)();
        throw;
    }
    cond.attr("release"_n)();
    co_return py::none();
}

// Adds (+1) or takes back (-1) one update's hold; the flag follows the count (Note [update holds]).
void change_hold(py::handle self, py::handle cond, int delta) {
    // With two overlapping updates the holds go 0, 1, 2, 1, 0 and the flag is false again only at
    // the last 0. Taking a hold back also wakes the waiters; they test the active count in a loop,
    // so an extra wake-up costs one more test.
    long holds = py::int_(self.attr(kUpdateHolds)) + delta;
    if (holds < 0) holds = 0;
    self.attr(kUpdateHolds) = holds;
    self.attr("_is_updating_model"_n) = holds > 0;
    if (delta < 0) cond.attr("notify_all"_n)();
}

// ---- component creation ----------------------------------------------------------------------

// 1: the class takes `observation_schema_bundle` (or **kwargs); 0: it does not; -1: its
// signature cannot be read.
int bundle_keyword(py::handle cls) {
    py::object inspect = kit::import("inspect");
    py::object sig;
    try {
        sig = inspect.attr("signature"_n)(cls);
    } catch (py::python_error& e) {
        // inspect.signature raises ValueError when no signature can be provided and TypeError for
        // an object it does not support. Other errors, for instance from a broken `__signature__`
        // property, go on to the caller.
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return -1;
        throw;
    }
    py::object param = inspect.attr("Parameter"_n);
    py::object var_kw = param.attr("VAR_KEYWORD"_n), pos_kw = param.attr("POSITIONAL_OR_KEYWORD"_n),
               kw_only = param.attr("KEYWORD_ONLY"_n);
    py::list params(sig.attr("parameters"_n).attr("values"_n)());
    for (py::handle p : params) {
        py::object kind = p.attr("kind"_n);
        if (kind.equal(var_kw)) return 1;
        // The kind matters as well as the name: a positional-only parameter called
        // `observation_schema_bundle` cannot be passed by keyword, so it does not count.
        if (str_text(p.attr("name"_n)) == "observation_schema_bundle" &&
            (kind.equal(pos_kw) || kind.equal(kw_only)))
            return 1;
    }
    return 0;
}

py::object construct(py::handle cls, py::handle context, py::handle bundle) {
    // With a readable signature the call is decided beforehand and made once, so a TypeError from
    // inside the constructor reaches the caller.
    int mode = bundle_keyword(cls);
    if (mode == 0) return cls(context);
    if (mode == 1) return cls(context, "observation_schema_bundle"_a = bundle);
    // With an unreadable signature the keyword is simply tried. A TypeError is taken as a refusal
    // of the keyword and leads to the call with the context alone; other errors propagate.
    try {
        return cls(context, "observation_schema_bundle"_a = bundle);
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
    return cls(context);
}

// A model address as the log lines quote it: its secrets masked.
std::string shown_uri(py::handle uri) { return shownurl::masked_url(str_text(uri)); }

bool can_load_now(py::handle uri) {
    // An http or https address counts as loadable without being contacted. Anything else, path
    // objects included, is tested as a local path: "/models/a.pt" must exist, and an address with
    // another scheme gives false unless a path of that very name exists.
    if (PyUnicode_Check(uri.ptr())) {
        std::string s = str_text(uri);
        if (s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0) return true;
    }
    return kit::truthy(kit::import("os.path").attr("exists"_n)(uri));
}

kit::Async get_or_create(py::object self, py::object unique_id) {
    const auto& lg = wlog();
    bool dbg = lg.debug_on();
    // This is the live registry, not a copy: the insertion further down is what makes the
    // component visible to updates, queries and later requests.
    kit::Held procs = py::dict(self.attr("skill_processors"_n));
    if (dbg) {
        lg.debug("[EventSkillProcessor] _get_or_create_skill_processor called for unique_id=" +
                 str_text(unique_id));
        lg.debug("[EventSkillProcessor] Current skill_processors count: " +
                 std::to_string(py::len(procs)));
    }
    if (py::dict(procs).contains(unique_id)) {
        if (dbg)
            lg.debug("[EventSkillProcessor] Reusing existing skill processor for unique ID: " +
                     str_text(unique_id));
        co_return item(procs, unique_id);
    }
    if (dbg)
        lg.debug("[EventSkillProcessor] Creating new skill processor for unique ID: " +
                 str_text(unique_id));
    kit::Held comp = construct(self.attr("skill_processor_component_cls"_n),
                               self.attr("context"_n),
                               self.attr("_shared_observation_schema_bundle"_n));
    // The component is registered after its init has succeeded, so a failed init leaves no
    // half-ready entry and the next request tries again. While this await is suspended, the id's
    // lock taken in locked keeps a second request for the same id from building another component.
    co_await kit::await(comp.attr("init"_n)());
    procs[unique_id] = comp;
    if (lg.debug_on())
        lg.debug("[EventSkillProcessor] \u2713 Created new skill processor for unique ID: " +
                 str_text(unique_id) + ", total count: " + std::to_string(py::len(procs)));
    // A component created after an update missed the fan-out, so it catches up here with the last
    // model applied. When called through serve the request is counted in the barrier, so a new
    // update waits until this load has ended.
    kit::Held uri = self.attr("_last_model_update_uri"_n);
    if (!kit::truthy(uri)) {
        lg.debug("[EventSkillProcessor] No checkpoint URI available, component will wait for model");
        co_return item(procs, unique_id);
    }
    if (can_load_now(uri)) {
        std::optional<py::python_error> failed;
        try {
            lg.debug("[EventSkillProcessor] Auto-loading model from checkpoint: " + shown_uri(uri));
            co_await kit::await(comp.attr("update_model"_n)(uri));
            lg.debug("[EventSkillProcessor] \u2713 Model loaded for " + str_text(unique_id));
        } catch (py::python_error& e) {
            if (!is_exception(e)) throw;
            failed.emplace(e);
        }
        // A failed load is not fatal: the component stays registered and is returned without that
        // model. The text is masked because an error message may quote the model address.
        if (failed)
            lg.warning("[EventSkillProcessor] Failed to auto-load model: " +
                       shownurl::masked_text(eventworker::err_text(*failed)));
    } else {
        lg.debug("[EventSkillProcessor] Skipping auto-load; checkpoint not available yet: " +
                 shown_uri(uri));
    }
    co_return item(procs, unique_id);
}

// ---- reset and step --------------------------------------------------------------------------

kit::Async handle_reset(py::object self, py::object data, py::object message, py::object comp,
                        py::object unique_id) {
    std::optional<py::python_error> failed;
    try {
        // The component is reset first, so if it fails, the step counter and the episode id keep
        // their previous values.
        co_await kit::await(comp.attr("reset"_n)());
        py::dict steps = self.attr("_episode_step_by_unique"_n);
        steps[unique_id] = 0;
        py::object episode = message.attr("correlation_id"_n);
        // The request's correlation id becomes the episode id. None or an empty string is replaced
        // by a generated one.
        if (!kit::truthy(episode)) episode = eventworker::loop_episode_id();
        py::dict episodes = self.attr("_current_episode_by_unique"_n);
        episodes[unique_id] = episode;
        if (wlog().debug_on())
            wlog().debug("[EventSkillProcessor] Reset completed for unique_id=%s episode=%s",
                        unique_id, episode);
        // serve passes this None on unchanged, so a successful reset publishes no reply; a failed
        // one gives an error reply.
        co_return py::none();
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    wlog().error("Error in reset request: " + eventworker::err_text(*failed));
    co_return error_reply(py::str(kit::error_value(*failed)), message);
}

// mapping.get(key, default), the default made only when the key is absent.
template <class F>
py::object get_or(py::handle d, py::handle key, F make) {
    if (PyDict_Check(d.ptr())) {
        PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
        // A key that is present with the value None yields None, not the default. A step request
        // with "sim_reward": None therefore hands None to the component, while one without the key
        // hands it 0.0.
        if (v) return py::borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::python_error();
        return make();
    }
    // Any other mapping is asked through its own get, which needs the default beforehand, so here
    // it is made even when the key exists.
    return d.attr("get"_n)(key, make());
}

// The seven items of a tuple step result, in order (interned names).
py::handle step_key(int i) {
    // The order is the contract with components that return a tuple: index 0 is the action and
    // index 6 the truncated flag. handle_step uses the same table to read the tuple and to build
    // its reply.
    static const py::handle keys[] = {"action"_n, "sensors_filtered"_n, "tarvo_obs"_n,
                                      "teacher_reward"_n, "teacher_success"_n,
                                      "teacher_terminated"_n, "truncated"_n};
    return keys[i];
}

// Publishes the discovery message; any ordinary failure is a warning only.
kit::Async publish_discovery(py::object self, py::dict payload) {
    std::optional<py::python_error> failed;
    // Encoding to JSON is inside the try as well, so discovery data that JSON cannot express costs
    // a warning and the step still gets its reply.
    try {
        kit::Held body = kit::import("json").attr("dumps"_n)(payload);
        kit::Held client = self.attr("redis_client"_n);
        co_await kit::await(client.attr("publish"_n)(kDiscoveryChannel, body));
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    if (failed)
        wlog().warning("[EventSkillProcessor] Failed to publish observation space discovery: %s",
                      kit::error_value(*failed));
    co_return py::none();
}

kit::Async handle_step(py::object self, py::object data, py::object message, py::object comp,
                       py::object unique_id) {
    std::optional<py::python_error> failed;
    try {
        const auto& lg = wlog();
        double start = eventworker::loop_time();
        if (kit::truthy(self.attr("_awaiting_first_step_after_model_update"_n))) {
            py::object uid = message.attr("unique_id"_n);
            lg.info("[EventSkillProcessor] First step request received after model update "
                    "(unique_id=%s, episode_id=%s, model_uri=%s).",
                    kit::truthy(uid) ? uid : py::object(py::str("default")),
                    get(data, "episode_id"_n), shown_uri(self.attr("_last_model_update_uri"_n)));
            // The first step from any unique id clears the flag, so the message appears once per
            // update and not once per component.
            self.attr("_awaiting_first_step_after_model_update"_n) = false;
        }
        kit::Held sim = item(data, "result"_n);
        kit::Held sensors = get(sim, "sim_sensors"_n);
        kit::Held reward = get_or(sim, "sim_reward"_n, [] { return py::float_(0.0); });
        kit::Held terminated = get_or(sim, "sim_terminated"_n, [] { return py::bool_(false); });
        kit::Held truncated = get_or(sim, "truncated"_n, [] { return py::bool_(false); });
        kit::Held info = get_or(sim, "info"_n, [] { return py::dict(); });
        kit::Held action = get(sim, "action"_n);
        // The ValueError is caught at the end of this function and becomes an error reply, so the
        // component is not called without sensors.
        if (sensors.is_none()) raise(PyExc_ValueError, kSensorsRequired);
        // Keyword names for the vectorcall below, built once and kept for the life of the process.
        // Their order must match argv position by position; the last pair hands the simulator's
        // "action" to the parameter "previous_action".
        static PyObject* const kwnames =
            py::make_tuple("sim_sensors"_n, "sim_reward"_n, "sim_terminated"_n, "truncated"_n,
                           "info"_n, "previous_action"_n)
                .release()
                .ptr();
        kit::Held method = comp.attr("compute_step"_n);
        // These are borrowed pointers, kept alive by the Held variables above. The zero in the
        // call says that there are no positional arguments, so all six values are matched with
        // kwnames.
        PyObject* argv[] = {sensors.ptr(), reward.ptr(), terminated.ptr(),
                            truncated.ptr(), info.ptr(), action.ptr()};
        PyObject* call = PyObject_Vectorcall(method.ptr(), argv, 0, kwnames);
        if (!call) throw py::python_error();
        kit::Held result =
            co_await kit::await(py::steal<py::object>(call));
        // A component may return a tuple of seven or a mapping. The tuple becomes a dict so that
        // the rest has one form to read; the optional entries it cannot carry, such as
        // "policy_observation", then come out as None.
        if (PyTuple_Check(result.ptr())) {
            py::tuple t = eventworker::unpack(result, 7);
            py::dict d;
            for (int i = 0; i < 7; ++i) d[step_key(i)] = t[i];
            result = d;
        }
        kit::Held steps = py::dict(self.attr("_episode_step_by_unique"_n));
        kit::Held count = get(steps, unique_id);
        // No entry yet counts as 0, so the first step stores 1, and 4 becomes 5. The counter moves
        // after compute_step has returned, so a computation that raises is not counted.
        steps[unique_id] =
            (count.is_none() ? py::object(py::int_(0)) : py::object(count)) + py::int_(1);
        if (lg.debug_on()) {
            py::object step = eventworker::episode_step(data);
            lg.debug("[EventSkillProcessor] step compute done (unique_id=%s episode_id=%s "
                     "step=%s elapsed=%.3fs)",
                     unique_id, get(data, "episode_id"_n), step,
                     eventworker::loop_time() - start);
        }
        kit::Held discovery = get(result, "observation_space_discovery"_n);
        // The discovery goes out on its own channel before the step reply is returned.
        // publish_discovery turns ordinary failures into warnings, so a failing publish delays the
        // step but does not fail it. An empty unique id is published as "default".
        if (!discovery.is_none()) {
            kit::Held payload = py::dict();
            payload["type"_n] = "observation_space_discovery";
            payload["skill_id"_n] =
                kit::truthy(unique_id) ? unique_id : py::object(py::str("default"));
            payload["episode_id"_n] = get(data, "episode_id"_n);
            payload["correlation_id"_n] = message.attr("correlation_id"_n);
            payload["observation_space_info"_n] = discovery;
            lg.info("[EventSkillProcessor] Publishing observation_space_discovery "
                    "(skill_id=%s, filter_keys=%s)",
                    py::object(payload["skill_id"_n]), get(discovery, "filter_keys"_n));
            co_await kit::await(publish_discovery(self, payload));
        }
        py::dict out;
        out["action"_n] = item(result, "action"_n);
        out["top_selector_action"_n] = get(result, "top_selector_action"_n);
        // Starts at 1 because index 0, the action, is already stored above.
        for (int i = 1; i < 7; ++i) out[step_key(i)] = item(result, step_key(i));
        out["policy_observation"_n] = get(result, "policy_observation"_n);
        out["observation_space_discovery"_n] = discovery;
        co_return out;
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    // The failure is returned, not raised. serve treats it like any step result, so the requester
    // gets a "step" reply with this error dict under "result".
    wlog().error("Error in step request: " + eventworker::err_text(*failed));
    eventworker::print_traceback(*failed);
    co_return error_reply(py::str(kit::error_value(*failed)), message);
}

// ---- model update ----------------------------------------------------------------------------

kit::Async update_all(py::object self, py::object model_uri) {
    const auto& lg = wlog();
    kit::Held procs = py::dict(self.attr("skill_processors"_n));
    lg.debug("Routing model update to " + std::to_string(py::len(procs)) + " skill processor(s)");
    kit::Held ok = py::list(), failed = py::list();
    // The pairs are a snapshot, while the size is compared with the live registry before each
    // component. A component added or removed during an await thus raises RuntimeError, as
    // iterating the dict itself would. In the normal flow the barrier has drained the requests
    // that could add one.
    kit::Held items = py::list(procs.attr("items"_n)());
    Py_ssize_t size = py::len(procs);
    for (py::handle pair : kit::by_index(items)) {
        if (py::len(procs) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        kit::Held uid = pair[py::int_(0)], comp = pair[py::int_(1)];
        std::optional<py::python_error> err;
        try {
            PyObject* fn = PyObject_GetAttrString(comp.ptr(), "update_model");
            // Only a missing attribute is recorded in this branch. Another error from the lookup
            // is caught below and recorded with its own text; either way the loop continues with
            // the next component.
            if (!fn) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::python_error();
                PyErr_Clear();
                lg.warning("Skill processor " + str_text(uid) + " has no update_model method");
                py::list(failed).append(py::make_tuple(uid, "No update_model method"));
            } else {
                kit::Held method = py::steal<py::object>(fn);
                co_await kit::await(method(model_uri));
                py::list(ok).append(uid);
                lg.debug("\u2713 Model update successful for skill processor " + str_text(uid));
            }
        } catch (py::python_error& e) {
            if (!is_exception(e)) throw;
            err.emplace(e);
        }
        if (err) {
            std::string msg = eventworker::err_text(*err);
            lg.error("\u2717 Failed to update model for skill processor " + str_text(uid) + ": " +
                     msg);
            py::list(failed).append(py::make_tuple(uid, msg));
        }
    }
    // The test in the loop runs before each item, so a change during the last await would go
    // unseen without this one.
    if (py::len(procs) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    lg.debug("Model update results: " + std::to_string(py::len(ok)) + " successful, " +
             std::to_string(py::len(failed)) + " failed");
    // The error comes after all components have been tried, and those that succeeded keep the new
    // model. If "a" lacks the method and "b" fails with "bad file", the text is "Failed to update
    // 2 component(s): a: No update_model method; b: " followed by the text for "bad file".
    if (py::len(failed) > 0) {
        std::string details;
        for (py::handle f : kit::by_index(failed)) {
            if (!details.empty()) details += "; ";
            details += str_text(f[py::int_(0)]) + ": " + str_text(f[py::int_(1)]);
        }
        raise(PyExc_Exception, "Failed to update " + std::to_string(py::len(failed)) +
                                   " component(s): " + details);
    }
    lg.debug("\u2713 All " + std::to_string(py::len(procs)) +
             " skill processor(s) updated successfully");
    co_return py::none();
}

// Steps after the barrier: the model-update lock, the fan-out, the success reply.
kit::Async apply_update(py::object self, py::object model_uri, py::object message) {
    const auto& lg = wlog();
    double wait_start = eventworker::loop_time();
    lg.debug("[EventSkillProcessor] waiting for model_update_lock for update_model request");
    // Several updates can be past the barrier at once, since they hold it together. This lock
    // makes them take turns, so one model reaches all components before the next one starts.
    kit::Held lock = self.attr("_model_update_lock"_n);
    co_await kit::await(lock.attr("acquire"_n)());
    // The exception is kept so that the lock is released at a single point for success and failure
    // alike, and rethrown after that.
    std::exception_ptr ep;
    kit::Held reply = py::dict();
    try {
        lg.debug("[EventSkillProcessor] model_update_lock acquired for update_model after %.3fs",
                 eventworker::loop_time() - wait_start);
        // Called through the attribute, so a subclass can replace the fan-out. It raises if any
        // component failed.
        co_await kit::await(self.attr("_update_all_skill_processors_model"_n)(model_uri));
        lg.info("[EventSkillProcessor] Applied new model weights to %d skill processor(s).",
                py::len(self.attr("skill_processors"_n)));
        // Reached only when the fan-out raised nothing. After a failure the previous address stays
        // recorded, and components created later load that one.
        self.attr("_last_model_update_uri"_n) = model_uri;
        self.attr("_awaiting_first_step_after_model_update"_n) = true;
        lg.debug("Model update request routed successfully for " + shown_uri(model_uri));
        reply["type"_n] = "update_model_response";
        reply["status"_n] = "success";
        reply["model_uri"_n] = model_uri;
        reply["message_id"_n] = message.attr("message_id"_n);
        reply["correlation_id"_n] = message.attr("correlation_id"_n);
    } catch (abi::__forced_unwind&) {
        // Forced unwinding must be passed on: the C++ runtime ends the process if a catch-all
        // swallows it. The later handlers that store an exception for afterwards have this clause
        // in front for the same reason.
        throw;
    } catch (...) {
        ep = std::current_exception();
    }
    lock.attr("release"_n)();
    if (ep) std::rethrow_exception(ep);
    co_return reply;
}

kit::Async handle_update_model(py::object self, py::object data, py::object message) {
    const auto& lg = wlog();
    std::optional<py::python_error> failed;
    try {
        kit::Held model_uri = get(data, "model_uri"_n);
        if (model_uri.is_none()) raise(PyExc_ValueError, kModelUriRequired);
        lg.info("[EventSkillProcessor] Received new model weights update: model_uri=%s",
                shown_uri(model_uri));
        if (lg.debug_on())
            lg.debug("Routing model update request with URI: " + shown_uri(model_uri));
        kit::Held cond = self.attr("_active_processing_cond"_n);
        // Barrier: this update's hold raises the flag, then the requests in progress drain.
        co_await kit::await(cond.attr("acquire"_n)());
        kit::HeldError ep;
        // Tells the clean-up whether the hold was really taken, so an error in change_hold itself
        // does not lead to giving back a hold of another update.
        bool held = false;
        try {
            change_hold(self, cond, +1);
            held = true;
            // wait releases the condition's lock while it sleeps and takes it again before
            // returning. With the flag up, begin_held refuses newcomers, so the count can only
            // fall: from 2 it reaches 1 silently, then 0, which wakes this loop. The update itself
            // is not counted, or it would wait for itself.
            while (py::int_(self.attr("_active_processing_count"_n)) > py::int_(0))
                co_await kit::await(cond.attr("wait"_n)());
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            ep.keep_current();
        }
        if (ep) {
            // A cancelled wait re-acquires the condition's lock before it raises; a closed
            // coroutine (GeneratorExit) must not touch it.
            if (!ep.matches(PyExc_GeneratorExit)) {
                if (held) change_hold(self, cond, -1);
                cond.attr("release"_n)();
            }
            ep.rethrow();
        }
        // Released before the model is applied, so that other requests can reach the condition and
        // be refused at once. From here on the raised flag keeps them out, not the lock.
        cond.attr("release"_n)();
        kit::Held reply;
        try {
            reply = co_await kit::await(apply_update(self, model_uri, message));
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            ep.keep_current();
        }
        // Success, failure and cancellation all pass through this block to give the hold back. A
        // coroutine being closed must not await again, so GeneratorExit skips it.
        if (!ep.matches(PyExc_GeneratorExit)) {
            co_await kit::await(cond.attr("acquire"_n)());
            try {
                // The flag drops here only if no other update has a hold; otherwise requests go on
                // being refused until the last one is done.
                change_hold(self, cond, -1);
            } catch (...) {
                cond.attr("release"_n)();
                throw;
            }
            cond.attr("release"_n)();
            lg.debug("[EventSkillProcessor] Cleared model update in-progress flag");
        }
        // Still inside the outer try, so an ordinary failure of the update becomes the error reply
        // below, while an error that is_exception rejects, such as a cancellation, leaves this
        // coroutine.
        if (ep) ep.rethrow();
        co_return reply;
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    lg.error("Error in update_model request: " + eventworker::err_text(*failed));
    eventworker::print_traceback(*failed);
    co_return error_reply(py::str(kit::error_value(*failed)), message);
}

// ---- shared observation schema bundle --------------------------------------------------------

py::list agent_sensors(py::handle context) {
    py::object agent = context.attr("agent"_n);
    if (agent.is_none()) return py::list();
    py::object sensors = kit::getattr_or(agent, "sensors", py::none());
    if (!kit::truthy(sensors)) return py::list();
    // A list is returned as the agent's own object, not a copy, so callers must not modify it.
    // Other iterables become a new list; a missing agent or missing or empty sensors give an empty
    // one.
    if (PyList_Check(sensors.ptr())) return py::borrow<py::list>(sensors);
    return py::list(sensors);
}

kit::Async rebuild_bundle(py::object self) {
    const auto& lg = wlog();
    kit::Held tools = kit::import("tarvo_core.utils.domaintools");
    kit::Held skill = self.attr("context"_n).attr("skill"_n);
    kit::Held sim_space = skill.attr("get_sim_sensor_space"_n)();
    kit::Held sensors = py::list(agent_sensors(self.attr("context"_n)));
    // Both the simulator's space and at least one sensor are needed. Without them the stored
    // bundle is cleared, so components created from now on are built with None and not with an
    // outdated bundle.
    if (sim_space.is_none() || py::len(sensors) == 0) {
        lg.info("[EventSkillProcessor] Shared schema bundle unavailable: "
                "sim_sensor_space_present=%s sensor_count=%d",
                !sim_space.is_none(), py::len(sensors));
        self.attr("_shared_observation_schema_bundle"_n) = py::none();
        co_return py::none();
    }
    kit::Held names = py::none();
    // The skill's implementation is asked for its filter only when it is local. For a remote skill
    // the names stay None, and the full list of sensor names is used below.
    if (!kit::truthy(skill.attr("is_remote"_n)())) {
        std::optional<py::python_error> failed;
        try {
            kit::Held impl = skill.attr("get_impl_cls_instance"_n)();
            if (kit::has_attr(impl, "filtered_sensor_space"_n))
                names = co_await kit::await(impl.attr("filtered_sensor_space"_n)());
        } catch (py::python_error& e) {
            if (!is_exception(e)) throw;
            failed.emplace(e);
        }
        // A failing filter does not stop the rebuild; it falls back to the full list of sensor
        // names, as if the skill had none.
        if (failed) {
            names = py::none();
            lg.debug("[EventSkillProcessor] Failed to compute filtered_sensor_space from local "
                     "skill: %s",
                     kit::error_value(*failed));
        }
    }
    kit::Held keys;
    // None and an empty filter mean the same: keep everything. Sensors named "a" and "b" then give
    // the keys ["a", "b"], so a filter cannot be used to ask for no sensors at all.
    if (names.is_none() || py::len(names) == 0) {
        py::list all;
        for (py::handle s : py::list(sensors)) all.append(s.attr("name"_n));
        keys = all;
    } else {
        keys = names;
    }
    py::object full = co_await kit::await([&] {
        return tools.attr("get_tarvo_space_info"_n)(sim_space, sensors, py::list(), py::list());
    });
    py::object filtered = tools.attr("filter_space"_n)(full, keys);
    py::object action_space = skill.attr("get_action_space"_n)();
    py::object mask_space = py::none(), no_mask = py::none();
    if (!action_space.is_none()) {
        mask_space = action_space.attr("get_action_mask_space"_n)();
        no_mask = action_space.attr("get_no_action_mask"_n)();
    }
    py::dict obs;
    obs["observation"_n] = filtered.attr("flatten"_n)();
    // The mask entry exists only when there is an action space that supplies a mask. Without one
    // the observation space has the single key "observation", and consumers must not count on
    // "action_mask".
    if (!mask_space.is_none()) obs["action_mask"_n] = mask_space.attr("flatten"_n)();
    py::dict bundle;
    bundle["sim_sensor_space"_n] = sim_space;
    bundle["action_space"_n] = action_space;
    bundle["filter_keys"_n] = keys;
    bundle["quorvanel_sensor_space"_n] = full;
    bundle["filtered_quorvanel_sensor_space"_n] = filtered;
    bundle["action_mask_space"_n] = mask_space;
    bundle["no_action_mask"_n] = no_mask;
    bundle["observation_space"_n] = kit::lazy("tarvo_core.spaces", "Dict")(obs);
    // Stored once it is complete. If an earlier step raises, the previous bundle stays in place.
    self.attr("_shared_observation_schema_bundle"_n) = bundle;
    lg.info("[EventSkillProcessor] Built shared schema bundle: sensor_count=%d filter_keys=%s "
            "action_space_present=%s",
            py::len(sensors), keys, !action_space.is_none());
    co_return bundle;
}

kit::Async sync_bundle(py::object self) {
    const auto& lg = wlog();
    // Skipped attempts are numbered too, so the numbers in the log count calls and not applied
    // bundles.
    long number = py::int_(self.attr("_schema_sync_attempts"_n)) + 1;
    self.attr("_schema_sync_attempts"_n) = number;
    kit::Held bundle =
        co_await kit::await(self.attr("_rebuild_shared_observation_schema_bundle"_n)());
    // Nothing is pushed in this case: existing components keep the bundle they were last given.
    if (bundle.is_none()) {
        lg.info("[EventSkillProcessor] Schema sync #%d skipped because bundle is unavailable.",
                number);
        co_return py::none();
    }
    kit::Held procs = py::dict(self.attr("skill_processors"_n));
    lg.info("[EventSkillProcessor] Schema sync #%d applying bundle to %d processor(s).", number,
            py::len(procs));
    // The snapshot lets the awaits below run while the registry grows. A component created
    // meanwhile needs no push, because the new bundle is already stored on self and is passed to
    // its constructor.
    kit::Held comps = py::list(procs.attr("values"_n)());
    for (py::handle comp : kit::by_index(comps)) {
        if (!kit::has_attr(comp, "set_observation_schema_bundle"_n)) continue;
        co_await kit::await(comp.attr("set_observation_schema_bundle"_n)(bundle));
    }
    co_return py::none();
}

// ---- space and sensor updates ----------------------------------------------------------------

enum class Setter { SensorSpace, ActionSpace, Sensors };

py::dict set_reply(const char* type, py::handle message) {
    py::dict r;
    r["type"_n] = type;
    r["status"_n] = "success";
    r["message_id"_n] = message.attr("message_id"_n);
    r["correlation_id"_n] = message.attr("correlation_id"_n);
    return r;
}

py::object space_from(py::object v) {
    // A dict is taken as the JSON form and decoded; any other value is handed to the skill as it
    // came.
    if (PyDict_Check(v.ptr())) return kit::lazy("tarvo_core.spaces", "from_json")(v);
    return v;
}

// One body serves the three set requests, and each instantiation compiles only its own branch. A
// missing value raises ValueError, which is not caught here: process_message turns it into the
// error reply. The context is changed before the sync, so it keeps the new value even if the sync
// raises.
template <Setter kind>
kit::Async handle_set(py::object self, py::object data, py::object message) {
    const auto& lg = wlog();
    kit::Held context = self.attr("context"_n);
    if constexpr (kind == Setter::SensorSpace) {
        py::object v = get(data, "sensor_space"_n);
        if (v.is_none())
            raise(PyExc_ValueError, "sensor_space is required for set_sensor_space request");
        context.attr("skill"_n).attr("set_sim_sensor_space"_n)(space_from(v));
        lg.info("[EventSkillProcessor] Received set_sensor_space (message_id=%s).",
                message.attr("message_id"_n));
    } else if constexpr (kind == Setter::ActionSpace) {
        py::object v = get(data, "action_space"_n);
        if (v.is_none())
            raise(PyExc_ValueError, "action_space is required for set_action_space request");
        context.attr("skill"_n).attr("set_action_space"_n)(space_from(v));
        lg.info("[EventSkillProcessor] Received set_action_space (message_id=%s).",
                message.attr("message_id"_n));
    } else {
        py::object v = get(data, "sensors"_n);
        if (v.is_none()) raise(PyExc_ValueError, "sensors is required for set_sensors request");
        // Sensors are built only from their JSON form (the sensor module's own validation).
        py::object from_json =
            kit::lazy("tarvo_core.agent.sensors.sensor", "SensorSchema").get().attr("from_json"_n);
        // The whole list is built before it is assigned, so an entry that cannot be decoded leaves
        // the agent's current sensors untouched. Dict entries are decoded, others are kept as
        // given.
        py::list built;
        for (py::handle e : py::iter(v))
            built.append(PyDict_Check(e.ptr()) ? from_json(e) : py::borrow<py::object>(e));
        py::object agent = context.attr("agent"_n);
        agent.attr("sensors"_n) = built;
        lg.info("[EventSkillProcessor] Received set_sensors (message_id=%s, sensor_count=%d).",
                message.attr("message_id"_n), py::len(agent.attr("sensors"_n)));
    }
    // The bundle depends on all three settings, so each change rebuilds it. If set_sensor_space
    // arrives first and the agent has no sensors yet, the bundle is unavailable and the sync is
    // skipped; the later set_sensors then builds and distributes it.
    co_await kit::await(self.attr("_sync_shared_observation_schema_bundle"_n)());
    constexpr const char* type = kind == Setter::SensorSpace   ? "set_sensor_space_response"
                                 : kind == Setter::ActionSpace ? "set_action_space_response"
                                                               : "set_sensors_response";
    co_return set_reply(type, message);
}

// ---- dispatcher ------------------------------------------------------------------------------

constexpr const char* kMetadataTypes[] = {"action_space_info_response", "sensor_space_info_response",
                                          "set_scenario_response", "get_scenario_response"};

// Work of one per-unique-id request inside its lock and the barrier window.
kit::Async serve(py::object self, py::object data, py::object message, py::object type,
                 py::object uid) {
    const auto& lg = wlog();
    bool dbg = lg.debug_on();
    if (dbg) lg.debug("[EventSkillProcessor] Using unique_id: " + str_text(uid));
    // (no co_await inside a conditional expression: GCC mis-builds it)
    kit::Held comp;
    if (g_own.is(self, kGetOrCreate)) {
        // A known unique id: the reuse path of the creation, without a coroutine of its own.
        kit::Held procs = py::dict(self.attr("skill_processors"_n));
        PyObject* known = PyDict_GetItemWithError(procs.ptr(), uid.ptr());
        if (!known && PyErr_Occurred()) throw py::python_error();
        if (known) {
            if (dbg) {
                lg.debug("[EventSkillProcessor] _get_or_create_skill_processor called for "
                         "unique_id=" + str_text(uid));
                lg.debug("[EventSkillProcessor] Current skill_processors count: " +
                         std::to_string(py::len(procs)));
                lg.debug("[EventSkillProcessor] Reusing existing skill processor for unique ID: " +
                         str_text(uid));
            }
            // Takes its own reference, so the component lives through the awaits below whatever
            // happens to the registry. This lookup repeats the reuse branch of get_or_create and
            // has to stay in step with it.
            comp = py::borrow<py::object>(known);
        } else {
            comp = co_await kit::await(get_or_create(self, uid));
        }
    } else
        comp = co_await kit::await(self.attr("_get_or_create_skill_processor"_n)(uid));
    // The handlers' own argument checks pass for these: they may be called directly.
    bool exact = PyDict_CheckExact(data.ptr()) && PyUnicode_CheckExact(uid.ptr());
    if (eventworker::type_is(type, "reset")) {
        if (dbg)
            lg.debug("[EventSkillProcessor] Handling reset request for unique_id=" +
                     str_text(uid));
        if (exact && g_own.is(self, kReset))
            co_return co_await kit::await(handle_reset(self, data, message, comp, uid));
        co_return co_await kit::await(self.attr("_handle_reset_request"_n)(data, message, comp, uid));
    }
    if (eventworker::type_is(type, "step")) {
        if (dbg)
            lg.debug("[EventSkillProcessor] Handling step request for unique_id=" + str_text(uid));
        kit::Held result;
        if (exact && g_own.is(self, kStep))
            result = co_await kit::await(handle_step(self, data, message, comp, uid));
        else
            result = co_await kit::await(self.attr("_handle_step_request"_n)(data, message, comp, uid));
        if (dbg)
            lg.debug("[EventSkillProcessor] Step request processed for unique_id=" +
                     str_text(uid));
        py::dict reply;
        reply["type"_n] = "step";
        reply["result"_n] = result;
        reply["sim_id"_n] = get(data, "sim_id"_n);
        reply["episode_id"_n] = get(data, "episode_id"_n);
        reply["connection_urls"_n] = get(data, "connection_urls"_n);
        reply["message_id"_n] = message.attr("message_id"_n);
        reply["correlation_id"_n] = message.attr("correlation_id"_n);
        // A value sent by the requester wins, even None, as presence is what is tested. Otherwise
        // the worker's counter is used, which handle_step has already advanced: the third
        // successful step after a reset reports 3. An id without a counter reports 0.
        if (has(data, "episode_step"_n)) {
            reply["episode_step"_n] = get(data, "episode_step"_n);
        } else {
            py::object n = get(self.attr("_episode_step_by_unique"_n), uid);
            reply["episode_step"_n] = n.is_none() ? py::int_(0) : n;
        }
        // Asked after the step has been computed, so it describes the state this step led to.
        reply["done"_n] = comp.attr("is_done"_n)();
        co_return reply;
    }
    if (eventworker::type_is(type, "error")) {
        py::object e = eventworker::get_or(data, "error"_n, py::str("Unknown error"));
        if (dbg) lg.debug("[EventSkillProcessor] Received error message: " + str_text(e));
        co_return py::none();
    }
    // These message types are absorbed without a reply. The component was looked up before the
    // type was examined, so even an ignored or unknown type creates one for its unique id.
    for (const char* t : kMetadataTypes) {
        if (!eventworker::type_is(type, t)) continue;
        if (dbg) lg.debug("[EventSkillProcessor] Ignoring metadata response: " + str_text(type));
        co_return py::none();
    }
    std::string msg = "Unknown request type: " + str_text(type);
    lg.warning(msg);
    co_return error_reply(msg, message);
}

// The unique id's lock, the barrier window and the work; `_end_processing` runs once on every way
// out of a registered request, before the lock is released.
kit::Async locked(py::object self, py::object data, py::object message, py::object type,
                  py::object uid) {
    kit::Held lock = g_own.is(self, kLockOf) ? get_processing_lock(self, uid)
                                               : self.attr("_get_processing_lock"_n)(uid);
    // Taken before the barrier and outside the try. A request still queueing here is not counted,
    // so it does not hold up an update, and a cancelled wait does not release a lock held by
    // someone else. Updates take no unique-id lock, so the two cannot block each other.
    co_await kit::await(lock.attr("acquire"_n)());
    kit::HeldError ep;
    kit::Held result;
    // Records that an end step is owed. It stays false for a refused request, whose end would take
    // away the count of another one.
    bool begun = false;
    try {
        if (g_own.is(self, kTryBegin)) {
            kit::Held cond = self.attr("_active_processing_cond"_n);
            co_await kit::await(cond.attr("acquire"_n)());
            try {
                begun = begin_held(self);
            } catch (...) {
                cond.attr("release"_n)();
                throw;
            }
            cond.attr("release"_n)();
        } else {
            begun = kit::truthy(co_await kit::await(self.attr("_try_begin_processing"_n)()));
        }
        // An update may have raised the flag while this request queued for its lock, after
        // process_message had tested it. This second test is made under the condition and is the
        // one that counts.
        if (!begun) {
            wlog().warning("[EventSkillProcessor] Update barrier active, deferring message id=%s "
                          "type=%s unique_id=%s",
                          message.attr("message_id"_n), type, uid);
            result = refused_reply(message);
        } else {
            result = co_await kit::await(serve(self, data, message, type, uid));
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        ep.keep_current();
    }
    // Also reached when serve failed or was cancelled, so that the count falls again; otherwise
    // the next update would wait for ever. GeneratorExit is left out because a closing coroutine
    // must not await.
    if (begun && !ep.matches(PyExc_GeneratorExit)) {
        try {
            if (g_own.is(self, kEnd)) {
                kit::Held cond = self.attr("_active_processing_cond"_n);
                co_await kit::await(cond.attr("acquire"_n)());
                try {
                    end_held(self, cond);
                } catch (...) {
                    cond.attr("release"_n)();
                    throw;
                }
                cond.attr("release"_n)();
            } else {
                co_await kit::await(self.attr("_end_processing"_n)());
            }
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // The error of the work itself has priority; one from the end step is kept only if
            // there was none before.
            if (!ep) ep.keep_current();
        }
    }
    // Released after the end step, so the next request for this id starts with the count settled.
    // release does not await, so it can also run while the coroutine is being closed.
    lock.attr("release"_n)();
    if (ep) ep.rethrow();
    co_return result;
}

// Maps a message type to the name of a Python method, which is looked up on self so that overrides
// are used. The table is consulted before the update flag, so a second update arriving during a
// first one joins the barrier and is not refused. A new entry needs a method taking the request
// data and the message.
constexpr std::pair<const char*, const char*> kGlobalTypes[] = {
    {"update_model", "_handle_update_model_request"},
    {"set_action_space", "_handle_set_action_space_request"},
    {"set_sensor_space", "_handle_set_sensor_space_request"},
    {"set_sensors", "_handle_set_sensors_request"},
};

kit::Async process_message(py::object self, py::object message) {
    std::optional<py::python_error> failed;
    const auto& lg = wlog();
    try {
        bool dbg = lg.debug_on();
        kit::Held muid = message.attr("unique_id"_n);
        if (dbg)
            lg.debug("[EventSkillProcessor] Processing message: id=" +
                     str_text(message.attr("message_id"_n)) + ", unique_id=" + str_text(muid));
        if (!kit::truthy(self.attr("_is_initialized"_n))) {
            lg.warning("EventSkillProcessor not initialized, skipping message");
            co_return py::none();
        }
        kit::Held data = message.attr("data"_n);
        kit::Held type = get(data, "type"_n);
        if (type.is_none()) {
            if (dbg)
                lg.debug("[EventSkillProcessor] Skipping message without type field: " +
                         str_text(message.attr("message_id"_n)));
            co_return py::none();
        }
        if (dbg)
            lg.debug("[EventSkillProcessor] Message type: " + str_text(type) +
                     ", unique_id=" + str_text(muid));
        for (auto& [t, handler] : kGlobalTypes)
            if (eventworker::type_is(type, t))
                co_return co_await kit::await(self.attr(handler)(data, message));
        // An early way out that spares the request the wait for its id's lock. It reads the flag
        // without the condition, so passing it is no guarantee; locked tests again.
        if (kit::truthy(self.attr("_is_updating_model"_n))) {
            lg.warning("[EventSkillProcessor] Model update in progress, deferring message id=%s "
                       "type=%s unique_id=%s",
                       message.attr("message_id"_n), type, muid);
            co_return refused_reply(message);
        }
        // None and an empty string both become "default", so such requests share one component,
        // one lock and one step counter.
        kit::Held uid = kit::truthy(muid) ? muid : py::object(py::str("default"));
        kit::Held urls = get(data, "connection_urls"_n);
        if (kit::truthy(urls))
            self.attr("context"_n).attr("connection_urls"_n).attr("update"_n)(urls);
        co_return co_await kit::await(locked(self, data, message, type, uid));
    } catch (py::python_error& e) {
        // Ordinary errors become the reply below. Those is_exception rejects, such as a
        // cancellation, are passed on so that the task really stops.
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    std::string msg = eventworker::err_text(*failed);
    lg.error("Error processing message " + str_text(message.attr("message_id"_n)) + ": " + msg);
    co_return error_reply(py::str(kit::error_value(*failed)), message);
}

// ---- processor-family operations and queries -------------------------------------------------

// The registry walked by `reset` is a snapshot taken when it starts.
kit::Async worker_reset(py::object self) {
    kit::Held comps = py::list(py::dict(self.attr("skill_processors"_n)).attr("values"_n)());
    for (py::handle comp : kit::by_index(comps)) co_await kit::await(comp.attr("reset"_n)());
    // The counters are cleared after the components. If one component's reset raises, those after
    // it are not reset and the counters keep their values.
    py::dict(self.attr("_episode_step_by_unique"_n)).clear();
    py::dict(self.attr("_current_episode_by_unique"_n)).clear();
    co_return py::none();
}

bool any_done(py::handle self) {
    // An empty registry gives false, so a worker that has not served any id yet is not done. The
    // search stops at the first component that reports true.
    py::list comps(py::dict(self.attr("skill_processors"_n)).attr("values"_n)());
    for (py::handle comp : comps)
        if (kit::truthy(comp.attr("is_done"_n)())) return true;
    return false;
}

kit::Async is_compute_done(py::object self) { co_return py::bool_(any_done(self)); }

// The first registered component, or null.
py::object first(py::handle self) {
    // A dict keeps insertion order, so this is the component registered earliest. With none the
    // returned object is null and not Python's None, which is why query tests it directly.
    py::dict procs = self.attr("skill_processors"_n);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    if (PyDict_Next(procs.ptr(), &pos, &key, &value)) return py::borrow<py::object>(value);
    return py::object();
}

py::object skill(py::handle self) { return self.attr("context"_n).attr("skill"_n); }

// The number selects both the method asked of the first component and the fallback from the
// context's skill. Cases 3, 4 and 5 have no fallback and give None. The numbers are repeated in
// the module's definitions below, so names, cases and definitions must change together.
template <int which>
py::object query(py::object self) {
    static constexpr const char* names[] = {"get_name", "get_skill_name", "get_action_space",
                                            "get_skill_sensor_space", "get_quorvanel_sensor_space",
                                            "get_teacher", "get_skill"};
    py::object comp = first(self);
    if (comp) return comp.attr(names[which])();
    switch (which) {
        case 0:
        case 1: return skill(self).attr("get_name"_n)();
        case 2: return skill(self).attr("get_action_space"_n)();
        case 6: return skill(self);
        default: return py::none();
    }
}

}  // namespace

KIT_MODULE(abilityworker, m) {
    m.doc() = "Event-driven skill worker serving skill requests from a Redis stream.";
    py::object event_base = eventworker::init_worker_module(m, g_module, kModule);
    m.attr("SkillProcessorContext"_n) =
        kit::import("tarvo_core.networking.config.abilityrunframe").attr("SkillProcessorContext"_n);

    kit::Class c(m, kName, {event_base});
    c.doc("Stream worker of a skill: serves the skill requests read from `input_topic` with "
          "one skill processor component (of `skill_processor_component_cls`, built from "
          "`context`) per unique id, and publishes each reply to `output_topic`.\n\n"
          "\"reset\" and \"step\" go to the component of the message's unique id; "
          "\"update_model\", \"set_action_space\", \"set_sensor_space\" and \"set_sensors\" "
          "apply to every component. Await `init` before `start`.");
    c.def("__init__", &init, py::arg("context"), py::arg("skill_processor_component_cls"),
          py::arg("redis_url") = "redis://localhost:6379",
          py::arg("input_topic") = "tarvo.skill.input",
          py::arg("output_topic") = "tarvo.skill.output",
          py::arg("consumer_group") = "tarvo-skill-consumer-group",
          py::arg("consumer_name") = py::none(), py::arg("processor_idle_timeout") = 300,
          py::arg("max_in_flight_messages") = 256, py::arg("assigned_sim_id") = py::none());
    c.def("_get_processing_lock", &get_processing_lock, py::arg("unique_id"));
    c.def("_try_begin_processing", &try_begin_processing);
    c.def("_end_processing", &end_processing);
    c.def("init", &worker_init,
          kit::doc(eventworker::kInitDoc));
    c.def(
        "_get_or_create_skill_processor",
        [](py::object self, py::object unique_id) -> kit::Async {
            kit::arg_str(unique_id, "unique_id");
            return get_or_create(self, unique_id);
        },
        py::arg("unique_id"));
    c.def("_rebuild_shared_observation_schema_bundle", &rebuild_bundle);
    c.def("_sync_shared_observation_schema_bundle", &sync_bundle);
    c.def("process_message", &process_message, py::arg("message"),
          kit::doc("Dispatch one request by its \"type\" and return the reply to publish.\n\n"
                   "Messages without a type, or read before `init`, give None (no reply). "
                   "While a model update is in progress, per-unit requests get a refusal "
                   "reply; a failure becomes an error reply, it is not raised."));
    c.def(
        "_handle_reset_request",
        [](py::object self, py::object data, py::object message, py::object comp,
           py::object unique_id) -> kit::Async {
            kit::arg_dict(data, "request_data");
            kit::arg_str(unique_id, "unique_id");
            return handle_reset(self, data, message, comp, unique_id);
        },
        py::arg("request_data"), py::arg("message"), py::arg("skill_processor"),
        py::arg("unique_id"));
    c.def(
        "_handle_step_request",
        [](py::object self, py::object data, py::object message, py::object comp,
           py::object unique_id) -> kit::Async {
            kit::arg_dict(data, "request_data");
            kit::arg_str(unique_id, "unique_id");
            return handle_step(self, data, message, comp, unique_id);
        },
        py::arg("request_data"), py::arg("message"), py::arg("skill_processor"),
        py::arg("unique_id"));
// Wraps a global handler with the check of its request data. process_message calls these by
// attribute, so the check covers dispatched requests too, and a rejected argument ends in an error
// reply.
#define TARVO_GLOBAL(name, fn)                                                      \
    c.def(                                                                          \
        name,                                                                       \
        [](py::object self, py::object data, py::object message) -> kit::Async {    \
            kit::arg_dict(data, "request_data");                                    \
            return fn(self, data, message);                                         \
        },                                                                          \
        py::arg("request_data"), py::arg("message"))
    TARVO_GLOBAL("_handle_update_model_request", handle_update_model);
    TARVO_GLOBAL("_handle_set_action_space_request", handle_set<Setter::ActionSpace>);
    TARVO_GLOBAL("_handle_set_sensor_space_request", handle_set<Setter::SensorSpace>);
    TARVO_GLOBAL("_handle_set_sensors_request", handle_set<Setter::Sensors>);
#undef TARVO_GLOBAL
    c.def(
        "_update_all_skill_processors_model",
        [](py::object self, py::object model_uri) -> kit::Async {
            kit::arg_str(model_uri, "model_uri");
            return update_all(self, model_uri);
        },
        py::arg("model_uri"));
    c.def("reset", &worker_reset,
          kit::doc("Reset every skill processor component and forget the episode counters."));
    c.def("is_compute_done", &is_compute_done,
          kit::doc("True when any skill processor component reports that it is done."));
    c.def("get_name", &query<0>,
          kit::doc("The skill's name, from the first component or else from the context's "
                   "skill."));
    c.def("get_skill_name", &query<1>,
          kit::doc("The skill's name, from the first component or else from the context's "
                   "skill."));
    c.def("get_action_space", &query<2>,
          kit::doc("The skill's action space, from the first component or else from the "
                   "context's skill."));
    c.def("get_skill_sensor_space", &query<3>,
          kit::doc("The skill's own sensor space as the first component reports it; None "
                   "while there is no component."));
    c.def("get_quorvanel_sensor_space", &query<4>,
          kit::doc("The full sensor space as the first component reports it; None while there "
                   "is no component."));
    c.def("get_teacher", &query<5>,
          kit::doc("The teacher of the first component; None while there is no component."));
    c.def("get_skill", &query<6>,
          kit::doc("The skill of the first component, or else the context's skill."));
    c.def("is_done", [](py::object self) { return any_done(self); },
          kit::doc("True when any skill processor component reports that it is done."));
    c.def(
        "get_skill_processor_for_unique_id",
        [](py::object self, py::object unique_id) {
            kit::arg_str(unique_id, "unique_id");
            // A pure lookup: an unknown id gives None and, unlike
            // `_get_or_create_skill_processor`, creates nothing.
            return get(self.attr("skill_processors"_n), unique_id);
        },
        py::arg("unique_id"),
          kit::doc("The component serving `unique_id`, or None."));
    c.def(
        "get_all_skill_processors",
        [](py::object self) { return py::dict(self.attr("skill_processors"_n)).attr("copy"_n)(); },
        kit::doc("A copy of the registry of components, keyed by unique id."));
    // The finished class first goes through the decorator, and its methods are recorded after
    // that, so g_own knows them in the form instances really have. Recording earlier could make
    // its tests disagree with the final class. Publishing under kName comes last.
    py::object cls = c.finish(false);
    cls = kit::import("tarvo_core.decorators.readyguard").attr("ensure_cls_is_initialized"_n)(cls);
    eventworker::take_stops_at_call(cls);  // Note [stop before start]
    g_own.record(cls, {"_get_processing_lock", "_try_begin_processing", "_end_processing",
                       "_get_or_create_skill_processor", "_handle_step_request",
                       "_handle_reset_request"});
    m.attr(kName) = cls;
}
