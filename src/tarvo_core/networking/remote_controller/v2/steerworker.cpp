// Event-driven controller worker: EventControllerProcessor serves controller requests
// (compute_action, compute_success_criteria, compute_termination, reset) from a Redis stream with
// one injected controller component per unique id. It takes no lock.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <optional>
#include <string>

#include "eventworker.hpp"

namespace py = kit::py;
using namespace kit::literals;
using namespace nanobind::literals;
using eventworker::error_reply;
using eventworker::get;
using eventworker::is_exception;
using eventworker::raise;
using kit::str_text;

namespace {

constexpr const char* kModule = "tarvo_core.networking.remote_controller.v2.steerworker";
constexpr const char* kName = "EventControllerProcessor";

PyObject* g_module = nullptr;
eventworker::Own g_own;
enum Hot : std::size_t { kGetOrCreate, kAction, kSuccess, kTermination, kReset };
const eventworker::Log& wlog() {
    static const eventworker::Log l{g_module};
    return l;
}

// ---- construction and registry ---------------------------------------------------------------

void init(py::object self, py::object context, py::object component_cls, py::object redis_url,
          py::object input_topic, py::object output_topic, py::object consumer_group,
          py::object consumer_name, py::object processor_idle_timeout) {
    eventworker::StreamArgs base{redis_url,      input_topic,   output_topic,
                                 consumer_group, consumer_name, processor_idle_timeout};
    base.check();
    base.init_base(self, g_module);
    self.attr("context"_n) = context;
    self.attr("controller_component_cls"_n) = component_cls;
    self.attr("controller_components"_n) = py::dict();
    self.attr("_is_initialized"_n) = false;
    self.attr("_current_episode"_n) = py::none();
}

py::object skill_name(py::handle self) {
    return self.attr("context"_n).attr("skill"_n).attr("get_name"_n)();
}

kit::Async worker_init(py::object self) {
    self.attr("_is_initialized"_n) = true;
    wlog().info("EventControllerProcessor initialized for controller: " +
                str_text(skill_name(self)));
    co_return py::none();
}

kit::Async get_or_create(py::object self, py::object unique_id) {
    kit::Held comps = py::dict(self.attr("controller_components"_n));
    if (!py::dict(comps).contains(unique_id)) {
        kit::Held comp = self.attr("controller_component_cls"_n)(self.attr("context"_n));
        co_await kit::await(comp.attr("init"_n)());
        comps[unique_id] = comp;
        wlog().info("Created new controller component for unique ID: " + str_text(unique_id));
    }
    co_return eventworker::item(comps, unique_id);
}

// ---- handlers --------------------------------------------------------------------------------

enum class Op { Action, Success, Termination };

struct OpInfo {
    const char* reply_type;
    const char* method;
    const char* missing_sensors;
    const char* missing_action;  // null: the action is not tested
    const char* log_prefix;
};

const OpInfo& info(Op op) {
    static const OpInfo table[] = {
        {"compute_action_response", "compute_action",
         "transformed_sensors is required for compute_action request", nullptr,
         "Error in compute_action request: "},
        {"compute_success_criteria_response", "compute_success_criteria",
         "transformed_sensors is required for compute_success_criteria request",
         "action is required for compute_success_criteria request",
         "Error in compute_success_criteria request: "},
        {"compute_termination_response", "compute_termination",
         "transformed_sensors is required for compute_termination request",
         "action is required for compute_termination request",
         "Error in compute_termination request: "},
    };
    return table[static_cast<int>(op)];
}

// The request's sensors and action, checked; raises the family's value errors.
std::pair<py::object, py::object> compute_args(const OpInfo& oi, py::handle data) {
    py::object sensors = get(data, "transformed_sensors"_n);
    py::object action = get(data, "action"_n);
    if (sensors.is_none()) raise(PyExc_ValueError, oi.missing_sensors);
    if (oi.missing_action && action.is_none()) raise(PyExc_ValueError, oi.missing_action);
    return {std::move(sensors), std::move(action)};
}

// comp.<operation>(sensors, action): the awaitable of the component's call.
py::object compute_call(const OpInfo& oi, py::handle comp, const py::object& sensors,
                        const py::object& action) {
    py::object method = comp.attr(oi.method);
    PyObject* argv[] = {sensors.ptr(), action.ptr()};
    PyObject* r = PyObject_Vectorcall(method.ptr(), argv, 2, nullptr);
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

py::dict compute_reply(const OpInfo& oi, py::object result, py::handle data, py::handle message) {
    py::dict reply;
    reply["type"_n] = oi.reply_type;
    reply["result"_n] = std::move(result);
    reply["message_id"_n] = message.attr("message_id"_n);
    reply["correlation_id"_n] = message.attr("correlation_id"_n);
    reply["episode_step"_n] = eventworker::episode_step(data);
    return reply;
}

py::dict compute_failed(const OpInfo& oi, const py::python_error& e, py::handle message) {
    wlog().error(oi.log_prefix + eventworker::err_text(e));
    return error_reply(py::str(kit::error_value(e)), message);
}

kit::Async compute(Op op, py::object data, py::object message, py::object comp) {
    const OpInfo& oi = info(op);
    std::optional<py::python_error> failed;
    try {
        kit::Held sensors, action;
        std::tie(sensors, action) = compute_args(oi, data);
        py::object result = co_await kit::await(compute_call(oi, comp, sensors, action));
        co_return compute_reply(oi, std::move(result), data, message);
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    co_return compute_failed(oi, *failed, message);
}

kit::Async handle_reset(py::object self, py::object data, py::object message, py::object comp) {
    std::optional<py::python_error> failed;
    try {
        co_await kit::await(comp.attr("reset"_n)());
        py::object cid = message.attr("correlation_id"_n);
        self.attr("_current_episode"_n) =
            kit::truthy(cid) ? cid : py::object(eventworker::loop_episode_id());
        py::dict reply;
        reply["type"_n] = "reset_response";
        reply["episode_id"_n] = self.attr("_current_episode"_n);
        reply["message_id"_n] = message.attr("message_id"_n);
        reply["correlation_id"_n] = cid;
        co_return reply;
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    wlog().error("Error in reset request: " + eventworker::err_text(*failed));
    co_return error_reply(py::str(kit::error_value(*failed)), message);
}

// ---- dispatcher ------------------------------------------------------------------------------

constexpr std::pair<const char*, const char*> kTypes[] = {
    {"compute_action", "_handle_compute_action_request"},
    {"compute_success_criteria", "_handle_compute_success_criteria_request"},
    {"compute_termination", "_handle_compute_termination_request"},
    {"reset", "_handle_reset_request"},
};

kit::Async process_message(py::object self, py::object message) {
    std::optional<py::python_error> failed;
    try {
        if (!kit::truthy(self.attr("_is_initialized"_n))) {
            wlog().warning("EventControllerProcessor not initialized, skipping message");
            co_return py::none();
        }
        kit::Held muid = message.attr("unique_id"_n);
        kit::Held uid = kit::truthy(muid) ? muid : py::object(py::str("default"));
        // (no co_await inside a conditional expression: GCC mis-builds it)
        kit::Held comp;
        if (PyUnicode_CheckExact(uid.ptr()) && g_own.is(self, kGetOrCreate)) {
            kit::Held comps = py::dict(self.attr("controller_components"_n));
            PyObject* known = PyDict_GetItemWithError(comps.ptr(), uid.ptr());
            if (!known && PyErr_Occurred()) throw py::python_error();
            if (known)
                comp = py::borrow<py::object>(known);
            else
                comp = co_await kit::await(get_or_create(self, uid));
        } else {
            comp = co_await kit::await(self.attr("_get_or_create_controller_component"_n)(uid));
        }
        kit::Held data = message.attr("data"_n);
        kit::Held type = eventworker::get_or(data, "type"_n, py::str("compute_action"));
        bool exact = PyDict_CheckExact(data.ptr());
        for (std::size_t i = 0; i < 4; ++i) {
            if (!eventworker::type_is(type, kTypes[i].first)) continue;
            if (exact && g_own.is(self, kAction + i)) {
                if (i == 3) co_return co_await kit::await(handle_reset(self, data, message, comp));
                // The compute handler's body, without a coroutine of its own.
                const OpInfo& oi = info(static_cast<Op>(i));
                std::optional<py::python_error> op_failed;
                try {
                    kit::Held sensors, action;
                    std::tie(sensors, action) = compute_args(oi, data);
                    py::object result =
                        co_await kit::await(compute_call(oi, comp, sensors, action));
                    co_return compute_reply(oi, std::move(result), data, message);
                } catch (py::python_error& e) {
                    if (!is_exception(e)) throw;
                    op_failed.emplace(e);
                }
                co_return compute_failed(oi, *op_failed, message);
            }
            co_return co_await kit::await(self.attr(kTypes[i].second)(data, message, comp));
        }
        std::string msg = "Unknown request type: " + str_text(type);
        wlog().warning(msg);
        co_return error_reply(msg, message);
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    wlog().error("Error processing message " + str_text(message.attr("message_id"_n)) + ": " +
                 eventworker::err_text(*failed));
    co_return error_reply(py::str(kit::error_value(*failed)), message);
}

// ---- processor-family operations and queries -------------------------------------------------

// The registry walked by `reset` is a snapshot taken when it starts.
kit::Async worker_reset(py::object self) {
    kit::Held comps = py::list(py::dict(self.attr("controller_components"_n)).attr("values"_n)());
    for (py::handle comp : kit::by_index(comps)) co_await kit::await(comp.attr("reset"_n)());
    co_return py::none();
}

kit::Async is_compute_done(py::object) { co_return py::bool_(false); }

py::list components(py::handle self) {
    return py::list(py::dict(self.attr("controller_components"_n)).attr("values"_n)());
}

py::dict isolation_info(py::object self) {
    py::dict out;
    py::list pairs(py::dict(self.attr("controller_components"_n)).attr("items"_n)());
    for (py::handle pair : pairs) {
        py::object comp = pair[py::int_(1)];
        py::dict entry;
        entry["controller_name"_n] = kit::truthy(comp.attr("controller"_n))
                                         ? comp.attr("controller"_n).attr("get_name"_n)()
                                         : py::object(py::none());
        entry["is_initialized"_n] = comp.attr("is_initialized"_n)();
        out[pair[py::int_(0)]] = entry;
    }
    return out;
}

}  // namespace

KIT_MODULE(steerworker, m) {
    m.doc() = "Event-driven controller worker serving controller requests from a Redis stream.";
    py::object event_base = eventworker::init_worker_module(m, g_module, kModule);
    m.attr("SkillProcessorContext"_n) =
        kit::import("tarvo_core.networking.config.abilityrunframe").attr("SkillProcessorContext"_n);

    kit::Class c(m, kName, {event_base});
    c.doc("Stream worker of a controller skill: serves the controller requests read from "
          "`input_topic` (\"compute_action\", the default type, \"compute_success_criteria\", "
          "\"compute_termination\" and \"reset\") with one controller component (of "
          "`controller_component_cls`, built from `context`) per unique id, and publishes "
          "each reply to `output_topic`. Await `init` before `start`.");
    c.def("__init__", &init, py::arg("context"), py::arg("controller_component_cls"),
          py::arg("redis_url") = "redis://localhost:6379",
          py::arg("input_topic") = "tarvo.controller.input",
          py::arg("output_topic") = "tarvo.controller.output",
          py::arg("consumer_group") = "tarvo-controller-consumer-group",
          py::arg("consumer_name") = py::none(), py::arg("processor_idle_timeout") = 300);
    c.def("init", &worker_init,
          kit::doc(eventworker::kInitDoc));
    c.def(
        "_get_or_create_controller_component",
        [](py::object self, py::object unique_id) -> kit::Async {
            kit::arg_str(unique_id, "unique_id");
            return get_or_create(self, unique_id);
        },
        py::arg("unique_id"));
    c.def("process_message", &process_message, py::arg("message"),
          kit::doc("Dispatch one request by its \"type\" to the component of its unique id "
                   "(created on first use) and return the reply to publish.\n\n"
                   "Messages read before `init` give None (no reply); an unknown type or a "
                   "failure becomes an error reply, it is not raised."));
#define TARVO_COMPUTE(name, op)                                                              \
    c.def(                                                                                   \
        name,                                                                                \
        [](py::object, py::object data, py::object message, py::object comp) -> kit::Async { \
            kit::arg_dict(data, "request_data");                                             \
            return compute(op, data, message, comp);                                         \
        },                                                                                   \
        py::arg("request_data"), py::arg("message"), py::arg("controller_component"))
    TARVO_COMPUTE("_handle_compute_action_request", Op::Action);
    TARVO_COMPUTE("_handle_compute_success_criteria_request", Op::Success);
    TARVO_COMPUTE("_handle_compute_termination_request", Op::Termination);
#undef TARVO_COMPUTE
    c.def(
        "_handle_reset_request",
        [](py::object self, py::object data, py::object message, py::object comp) -> kit::Async {
            kit::arg_dict(data, "request_data");
            return handle_reset(self, data, message, comp);
        },
        py::arg("request_data"), py::arg("message"), py::arg("controller_component"));
    c.def("reset", &worker_reset,
          kit::doc("Reset every controller component."));
    c.def("is_compute_done", &is_compute_done,
          kit::doc("Always False: a controller worker has no end of its own."));
    c.def("get_name", [](py::object self) {
        return py::str("EventControllerProcessor-" + str_text(skill_name(self)));
    },
          kit::doc("\"EventControllerProcessor-\" followed by the skill's name."));
    c.def("get_controller_name", [](py::object self) { return skill_name(self); },
          kit::doc("The name of the context's skill."));
    c.def("get_controller_count",
          [](py::object self) { return py::len(self.attr("controller_components"_n)); },
          kit::doc("The number of controller components."));
    c.def("get_controller_names", [](py::object self) {
        py::list out;
        for (py::handle comp : components(self)) out.append(comp.attr("get_controller_name"_n)());
        return out;
    },
          kit::doc("The controller name of every component, in creation order."));
    c.def(
        "get_controller_component_for_unique_id",
        [](py::object self, py::object unique_id) {
            kit::arg_str(unique_id, "unique_id");
            return get(self.attr("controller_components"_n), unique_id);
        },
        py::arg("unique_id"),
          kit::doc("The component serving `unique_id`, or None."));
    c.def("get_all_controller_components", [](py::object self) {
        return py::dict(self.attr("controller_components"_n)).attr("copy"_n)();
    },
          kit::doc("A copy of the registry of components, keyed by unique id."));
    c.def("get_controller_isolation_info", &isolation_info,
          kit::doc("Per unique id: {\"controller_name\", \"is_initialized\"} of its component."));
    c.def("is_initialized", [](py::object self) { return self.attr("_is_initialized"_n); },
          kit::doc(eventworker::kIsInitializedDoc));
    py::object cls = c.finish(false);
    cls = kit::import("tarvo_core.decorators.readyguard").attr("ensure_cls_is_initialized"_n)(cls);
    eventworker::take_stops_at_call(cls);  // Note [stop before start]
    g_own.record(cls, {"_get_or_create_controller_component", "_handle_compute_action_request",
                       "_handle_compute_success_criteria_request",
                       "_handle_compute_termination_request", "_handle_reset_request"});
    m.attr(kName) = cls;
}
