// What every goal kind shares: the value look-ups, the squared error, the boundary test with its
// telemetry event, the argument checks of the constructors and the reward formulas.
//
// Note [goal fast path]: a hook reaches the other hooks through the object, so a subclass that
// overrides one is obeyed. When the object's type overrides none of the hooks a reward needs,
// the reward is computed here without a coroutine per hook; the coordinated goal uses the same
// entry (reward_now) for its members.
#pragma once
#include <kit/kit.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "contracts.hpp"

namespace goalcore {
namespace py = kit::py;
using namespace kit::literals;

inline constexpr const char* kGoalModule = "tarvo_core.agent.skill.goals.goal";
inline constexpr double kOffset = 1e-9;

inline py::object steal(PyObject* o) {
    if (!o) throw py::python_error();
    return py::steal<py::object>(o);
}
inline py::object attr(py::handle o, py::handle name) {
    return steal(PyObject_GetAttr(o.ptr(), name.ptr()));
}

/// The base's hook functions, as the class Goal holds them (borrowed: the class keeps them).
struct Base {
    PyObject* get_sensor_value = nullptr;
    PyObject* get_target_value = nullptr;
    PyObject* compute_error = nullptr;
    PyObject* is_in_boundary = nullptr;
    PyObject* sensor_cls = nullptr;    // Sensor
    PyObject* chronicle_mod = nullptr;  // the historian's module (its object is read per call)
    PyObject* goal_cls = nullptr;
};
inline Base& base() {
    static Base b;
    return b;
}

/// Fills base() from the class Goal; call once at module load.
inline void load_base(py::handle goal_cls) {
    Base& b = base();
    auto own = [&](const char* name) {
        py::str key(name);
        PyObject* f = kit::type_member(reinterpret_cast<PyTypeObject*>(goal_cls.ptr()), key.ptr());
        if (!f) throw py::attribute_error(std::string("Goal has no ") + name);
        return f;
    };
    b.get_sensor_value = own("get_sensor_value");
    b.get_target_value = own("get_target_value");
    b.compute_error = own("compute_error");
    b.is_in_boundary = own("is_in_boundary");
    b.goal_cls = py::borrow<py::object>(goal_cls).release().ptr();
    b.sensor_cls =
        py::object(kit::import("tarvo_core.agent.sensors.sensor").attr("Sensor")).release().ptr();
    b.chronicle_mod = kit::import("tarvo_core.singletons.metricchronicle").release().ptr();
}

inline py::object goal_class() { return py::borrow<py::object>(base().goal_cls); }

/// True when `tp` still uses `native` for `name` (Note [goal fast path]).
inline bool keeps(PyTypeObject* tp, py::handle name, PyObject* native) {
    return kit::type_member(tp, name.ptr()) == native;
}
inline bool fast_values(PyTypeObject* tp) {
    const Base& b = base();
    return keeps(tp, "get_sensor_value"_n, b.get_sensor_value) &&
           keeps(tp, "get_target_value"_n, b.get_target_value);
}
inline bool fast_error(PyTypeObject* tp) {
    return fast_values(tp) && keeps(tp, "compute_error"_n, base().compute_error);
}
inline bool fast_boundary(PyTypeObject* tp) {
    return fast_values(tp) && keeps(tp, "is_in_boundary"_n, base().is_in_boundary);
}

inline bool plain_number(py::handle v) {
    return PyFloat_CheckExact(v.ptr()) || PyLong_CheckExact(v.ptr());
}

inline bool is_sensor(py::handle v) {
    if (PyFloat_CheckExact(v.ptr()) || PyLong_CheckExact(v.ptr()) || v.is_none()) return false;
    int r = PyObject_IsInstance(v.ptr(), base().sensor_cls);
    if (r < 0) throw py::python_error();
    return r == 1;
}

// ---- values -------------------------------------------------------------------------------

/// An iterable value is the sum of its elements (added to the integer 0).
inline py::object summed(py::object v) {
    PyObject* p = v.ptr();
    if (PyFloat_CheckExact(p) || PyLong_CheckExact(p) || p == Py_None) return v;
    if (!Py_TYPE(p)->tp_iter) return v;
    static PyObject* const sum = kit::builtin("sum").release().ptr();
    return steal(PyObject_CallOneArg(sum, p));
}

[[noreturn]] inline void none_value(py::handle name) {
    std::string text = "Sensor '" + std::string(py::str(name)) + "' value is 'None'";
    PyErr_SetString(PyExc_ValueError, text.c_str());
    throw py::python_error();
}

/// transformed_sensors[name], summed, never None.
inline py::object named_value(py::handle ts, py::handle name) {
    py::object v = summed(steal(PyObject_GetItem(ts.ptr(), name.ptr())));
    if (v.is_none()) none_value(name);
    return v;
}

inline py::object sensor_value(py::handle self, py::handle ts) {
    return named_value(ts, attr(self, "sensor_name"_n));
}

inline py::object target_value(py::handle self, py::handle ts) {
    py::object target = attr(self, "target"_n);
    PyObject* t = target.ptr();
    if (PyFloat_CheckExact(t) || PyLong_CheckExact(t)) return target;
    if (PyUnicode_Check(t)) return named_value(ts, attr(self, "target_name"_n));
    if (is_sensor(target)) return steal(PyObject_GetItem(ts.ptr(), attr(self, "target_name"_n).ptr()));
    return target;
}

inline py::object sub(py::handle a, py::handle b) {
    return steal(PyNumber_Subtract(a.ptr(), b.ptr()));
}

/// (sensor value - target value) ** 2.
inline py::object error_of(py::handle s, py::handle t) {
    if (PyFloat_CheckExact(s.ptr()) && PyFloat_CheckExact(t.ptr())) {
        double d = PyFloat_AS_DOUBLE(s.ptr()) - PyFloat_AS_DOUBLE(t.ptr());
        return steal(PyFloat_FromDouble(d * d));
    }
    static PyObject* const two = PyLong_FromLong(2);
    return steal(PyNumber_Power(sub(s, t).ptr(), two, Py_None));
}

/// Hands the boundary event to the process-wide historian.
inline void sink_boundary(py::handle value, py::handle left, py::handle right) {
    py::object data = steal(PyDict_New());
    if (PyDict_SetItem(data.ptr(), "value"_n.ptr(), value.ptr()) < 0 ||
        PyDict_SetItem(data.ptr(), "boundary_left"_n.ptr(), left.ptr()) < 0 ||
        PyDict_SetItem(data.ptr(), "boundary_right"_n.ptr(), right.ptr()) < 0)
        throw py::python_error();
    py::object chronicle = attr(base().chronicle_mod, "metricchronicle"_n);
    contracts::call_method(chronicle, "sink"_n, "goal"_n, "is_in_boundary"_n, data);
}

inline py::object compare(py::handle a, py::handle b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

/// The boundary test on values already read.
inline py::object boundary_of(py::handle self, py::handle s, py::handle t) {
    py::object value = kit::truthy(attr(self, "boundary_is_relative"_n))
                           ? sub(s, t)
                           : py::borrow<py::object>(s);
    py::object left = attr(self, "boundary_left"_n);
    py::object right = attr(self, "boundary_right"_n);
    if (left.is_none() || right.is_none()) return py::bool_(false);
    py::object result = compare(left, value, Py_LE);
    if (kit::truthy(result)) result = compare(value, right, Py_LE);
    sink_boundary(value, left, right);
    return result;
}

// ---- arithmetic of the rewards ------------------------------------------------------------

inline double as_double(py::handle v) {
    if (PyFloat_Check(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::python_error();
    return d;
}

/// log10(x) as ln(x) / ln(10), with the domain error of the math module.
inline double log10_of(double x) {
    if (!(x > 0) && !std::isnan(x)) {
        PyErr_SetString(PyExc_ValueError, "math domain error");
        throw py::python_error();
    }
    static const double ln10 = std::log(10.0);
    return std::log(x) / ln10;
}

/// log10(error + 1e-9), the error being any number.
inline double log_error(py::handle error) {
    if (PyFloat_CheckExact(error.ptr())) return log10_of(PyFloat_AS_DOUBLE(error.ptr()) + kOffset);
    static PyObject* const offset = steal(PyFloat_FromDouble(kOffset)).release().ptr();
    return log10_of(as_double(steal(PyNumber_Add(error.ptr(), offset))));
}

/// The scale a goal kind uses when its `scale` is None: the default of every constructor and of
/// the records (a record may carry "scale" null, and the attribute may be set to None).
inline constexpr double kDefaultScale = 1.0;

/// The goal's `scale` as the rewards use it: None stands for kDefaultScale.
inline py::object scale_of(py::handle self) {
    py::object scale = attr(self, "scale"_n);
    if (scale.is_none()) return steal(PyFloat_FromDouble(kDefaultScale));
    return scale;
}

/// reward + scale (or - scale) as Python adds them.
inline py::object shifted(double reward, py::handle scale, bool minus) {
    if (PyFloat_CheckExact(scale.ptr())) {
        double s = PyFloat_AS_DOUBLE(scale.ptr());
        return steal(PyFloat_FromDouble(minus ? reward - s : reward + s));
    }
    py::object r = steal(PyFloat_FromDouble(reward));
    return steal(minus ? PyNumber_Subtract(r.ptr(), scale.ptr())
                       : PyNumber_Add(r.ptr(), scale.ptr()));
}

/// Approach and maintain: -log10(error + 1e-9) / 8, plus scale inside the boundary.
inline py::object near_reward(py::handle self, py::handle error, py::handle inside) {
    double r = -log_error(error) / 8;
    if (kit::truthy(inside)) return shifted(r, scale_of(self), false);
    return steal(PyFloat_FromDouble(r));
}

/// Avoid: log10(error + 1e-9) / 8 + 1, minus scale inside the boundary.
inline py::object avoid_reward(py::handle self, py::handle error, py::handle inside) {
    double r = log_error(error) / 8 + 1;
    if (kit::truthy(inside)) return shifted(r, scale_of(self), true);
    return steal(PyFloat_FromDouble(r));
}

/// numpy.interp(x, linspace(-5, 5, 10), linspace(from, to, 10)) for x in [-5, 5].
inline double line_section(double x, double from, double to) {
    constexpr int n = 10;
    double xp[n], fp[n];
    const double xstep = (5.0 - -5.0) / (n - 1), fstep = (to - from) / (n - 1);
    for (int i = 0; i < n; ++i) {
        xp[i] = i * xstep + -5.0;
        fp[i] = i * fstep + from;
    }
    xp[n - 1] = 5.0;
    fp[n - 1] = to;
    int j = 0;
    while (j < n - 1 && xp[j + 1] <= x) ++j;
    if (j == n - 1 || xp[j] == x) return fp[j];
    const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
    double r = slope * (x - xp[j]) + fp[j];
    if (std::isnan(r)) {
        r = slope * (x - xp[j + 1]) + fp[j + 1];
        if (std::isnan(r) && fp[j] == fp[j + 1]) r = fp[j];
    }
    return r;
}

/// Maximize (up = true) and minimize: a tanh-squashed logarithm, a straight line on [-5, 5].
inline py::object drive_reward(py::handle value, bool up) {
    bool positive;
    double v;
    if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) {
        v = as_double(value);
        positive = v > 0;
    } else {
        static PyObject* const zero = PyLong_FromLong(0);
        positive = kit::truthy(compare(value, zero, Py_GT));
        v = as_double(value);
    }
    double r = positive ? log10_of(v + kOffset) / 8 : -(log10_of(std::fabs(v) + kOffset)) / 8;
    if (up) r = -r;
    r = 1 - std::tanh(r);
    if (v >= -5 && v <= 5) r = up ? line_section(v, 0.915, 1.085) : line_section(v, 1.085, 0.915);
    return steal(PyFloat_FromDouble(r));
}

/// steps_taken += 1 (the base reward hook).
inline void count_step(py::handle self) {
    static PyObject* const one = PyLong_FromLong(1);
    py::object n = steal(PyNumber_Add(attr(self, "steps_taken"_n).ptr(), one));
    if (PyObject_SetAttr(self.ptr(), "steps_taken"_n.ptr(), n.ptr()) < 0)
        throw py::python_error();
}

// ---- rewards without coroutines (Note [goal fast path]) -----------------------------------

enum class Kind { approach, maintain, avoid, maximize, minimize };

/// The reward of a goal of `kind` computed at once, or nothing when its type overrides a hook
/// the reward reaches (the caller then awaits the hooks).
inline std::optional<py::object> reward_now(Kind kind, py::handle self, py::handle ts) {
    PyTypeObject* tp = Py_TYPE(self.ptr());
    switch (kind) {
        case Kind::approach:
        case Kind::maintain:
        case Kind::avoid: {
            if (!fast_error(tp) || !fast_boundary(tp)) return std::nullopt;
            py::object s = sensor_value(self, ts), t = target_value(self, ts);
            py::object error = error_of(s, t);
            // Plain numbers read again are the same objects: the second read is skipped.
            py::object inside = plain_number(s) && plain_number(t)
                                    ? boundary_of(self, s, t)
                                    : boundary_of(self, sensor_value(self, ts),
                                                  target_value(self, ts));
            return kind == Kind::avoid ? avoid_reward(self, error, inside)
                                       : near_reward(self, error, inside);
        }
        case Kind::maximize:
            if (!keeps(tp, "get_sensor_value"_n, base().get_sensor_value)) return std::nullopt;
            return drive_reward(sensor_value(self, ts), true);
        case Kind::minimize:
            if (!keeps(tp, "get_sensor_value"_n, base().get_sensor_value)) return std::nullopt;
            count_step(self);
            return drive_reward(sensor_value(self, ts), false);
    }
    return std::nullopt;
}

/// The reward of a goal kind, when awaited: at once when the type keeps the hooks the reward
/// reaches, else through the hooks of the object (a subclass overrides some of them).
inline kit::Async reward_body(Kind kind, py::object self, py::object ts) {
    if (auto r = reward_now(kind, self, ts)) co_return std::move(*r);
    switch (kind) {
        case Kind::approach:
        case Kind::maintain:
        case Kind::avoid: {
            kit::Held error =
                co_await kit::await(contracts::call_method(self, "compute_error"_n, ts));
            py::object inside =
                co_await kit::await(contracts::call_method(self, "is_in_boundary"_n, ts));
            co_return kind == Kind::avoid ? avoid_reward(self, error, inside)
                                          : near_reward(self, error, inside);
        }
        case Kind::maximize:
        case Kind::minimize: {
            if (kind == Kind::minimize) count_step(self);
            py::object v =
                co_await kit::await(contracts::call_method(self, "get_sensor_value"_n, ts));
            co_return drive_reward(v, kind == Kind::maximize);
        }
    }
    co_return py::none();
}

/// The compute_reward hook of a goal kind.
inline kit::Async reward_hook(Kind kind, py::object self, py::object ts) {
    contracts::sensors_dict(ts);
    return reward_body(kind, std::move(self), std::move(ts));
}

/// A coroutine whose result is f(args...), computed when it is awaited (as an async def body
/// would). `f` holds nothing (a function, or a lambda without captures): the objects it needs are
/// the frame's parameters, where the collector sees them (Note [frame references]).
template <class F, class... A>
kit::Async deferred(F f, A... args) {
    static_assert(std::is_empty_v<F> || std::is_pointer_v<F>,
                  "pass the objects f needs as arguments, not as captures");
    co_return f(args...);
}

// ---- constructors -------------------------------------------------------------------------

/// Checks of `name` (text or None) and `stop_steps` (None or a number, made an int), in the
/// order the kind gives; returns the converted stop_steps.
inline py::object checked(py::handle name, py::handle stop_steps, bool stop_steps_first) {
    if (!stop_steps_first) kit::arg_str(name, "name", true);
    py::object steps = kit::arg_int(stop_steps, "stop_steps", true);
    if (stop_steps_first) kit::arg_str(name, "name", true);
    return steps;
}

/// The settings a goal kind hands to the base constructor, by keyword.
struct Settings {
    py::object sensor, name, stop_value, stop_steps, scale, tolerance, target, boundary_left,
        boundary_right;
    py::object boundary_is_relative;  // null: not passed (the base's default or a keyword)
};

/// Goal.__init__: the further positional arguments first, then the settings by keyword, then
/// the further keywords.
inline void init_base(py::handle self, const Settings& s, py::args args, py::kwargs kwargs) {
    py::dict kw;
    kw["sensor"] = s.sensor;
    kw["name"] = s.name;
    kw["stop_value"] = s.stop_value;
    kw["stop_steps"] = s.stop_steps;
    kw["scale"] = s.scale;
    kw["tolerance"] = s.tolerance;
    kw["target"] = s.target;
    kw["boundary_left"] = s.boundary_left;
    kw["boundary_right"] = s.boundary_right;
    if (s.boundary_is_relative) kw["boundary_is_relative"] = s.boundary_is_relative;
    for (auto item : kwargs) kw[item.first] = item.second;
    py::tuple pos(py::len(args) + 1);
    pos[0] = self;
    for (size_t i = 0; i < py::len(args); ++i) pos[i + 1] = args[i];
    goal_class().attr("__init__"_n)(*pos, **kw);
}

/// The constructor of the maximize and minimize goals (stop_steps is checked before name).
inline void init_drive(py::object self, py::object sensor, py::object name,
                       py::object stop_value, py::object target, py::object tolerance,
                       py::object stop_steps, py::object boundary_left,
                       py::object boundary_right, py::object scale, py::args args,
                       py::kwargs kwargs) {
    py::object steps = checked(name, stop_steps, true);
    init_base(self,
              {sensor, name, stop_value, steps, scale, tolerance, target, boundary_left,
               boundary_right, py::object()},
              args, kwargs);
}

/// The parameters of init_drive, with the kind's default target.
inline void add_drive_init(kit::Class& c, double target) {
    c.def("__init__", &init_drive, py::arg("sensor"), py::arg("name") = "",
          py::arg("stop_value") = py::none(), py::arg("target") = target,
          py::arg("tolerance") = 0.1, py::arg("stop_steps") = py::none(),
          py::arg("boundary_left") = py::none(), py::arg("boundary_right") = py::none(),
          py::arg("scale") = 1.0);
}

/// json_data.get(key, default): a present None stays None.
inline py::object field(py::dict data, const char* key, py::object dflt) {
    PyObject* v = PyDict_GetItemString(data.ptr(), key);
    return v ? py::borrow<py::object>(v) : dflt;
}

/// The record of a goal through its record type of the configuration models: "type" and then
/// each key taken from the attribute named beside it.
struct Item {
    const char* key;
    const char* attr;
};
inline py::object to_record(py::handle self, const char* schema, const char* type,
                            std::initializer_list<Item> items) {
    py::dict fields;
    fields["type"] = type;
    for (const Item& i : items) fields[i.key] = self.attr(i.attr);
    py::object cls = kit::import("tarvo_core.config.runbook").attr(schema);
    return cls(**fields).attr("model_dump")();
}

/// A goal of class `module.cls` built by keyword from a record, each key read with its default.
struct Field {
    const char* key;
    const char* param;
    py::object dflt;
};
inline py::object from_record(const char* module, const char* cls, py::object json_data,
                              std::initializer_list<Field> fields) {
    kit::arg_dict(json_data, "json_data");
    py::dict data = py::borrow<py::dict>(json_data);
    py::dict kw;
    for (const Field& f : fields) kw[f.param] = field(data, f.key, f.dflt);
    return kit::import(module).attr(cls)(**kw);
}

// ---- texts of the records ------------------------------------------------------------------

/// to_json of a goal kind whose record has "type" `type` and `fields` (a phrase), and `note`.
inline std::string record_writer_doc(const char* type, const char* fields, const char* note) {
    return std::string("The goal's JSON record.\n\n"
                       "Returns:\n"
                       "    dict: the record with \"type\" \"") +
           type + "\" and the goal's " + fields + ", as its record type validates and dumps it" +
           note + ".";
}

/// from_json of the goal kind `cls`, reading `keys` (a phrase); `needs_target`: a record without
/// a target needs both boundaries.
inline std::string record_reader_doc(const char* cls, const char* keys, bool needs_target) {
    const std::string c = cls;
    return "A new `" + c + "` built from its JSON record.\n\n"
           "Reads " + keys + "; \"type\" and other keys are ignored.\n\n"
           "Args:\n"
           "    json_data (dict): the record, as `to_json` writes it.\n\n"
           "Returns:\n"
           "    " + c + ": the rebuilt goal.\n\n"
           "Raises:\n"
           "    TypeError: when `json_data` is not exactly a dict, or when the record holds values "
           "the constructor refuses." +
           (needs_target ? "\n    ValueError: when the record has no target and not both boundaries."
                         : "");
}

/// The keys the approach and maintain goals read, with the default scale of the kind.
inline std::string near_keys(const char* scale) {
    return std::string("\"sensor_name\" (default \"sensor-unknown\"), \"name\" (default "
                       "\"goal-unknown\"), \"stop_value\", \"target\", \"tolerance\" (default 0.1), "
                       "\"stop_steps\", \"scale\" (default ") +
           scale + "), \"boundary_left\", \"boundary_right\" and \"boundary_is_relative\" "
                   "(default False)";
}

inline constexpr const char* kBoundedFields =
    "sensor name, name, stop value, target (the target sensor's name when the target is a "
    "sensor), tolerance, boundaries, scale, relative-boundary flag and ";

// ---- members every kind declares -----------------------------------------------------------

inline void add_reward(kit::Class& c, Kind kind, const char* doc) {
    c.def(
        "compute_reward",
        [kind](py::object self, py::object ts, py::object, py::object) {
            return reward_hook(kind, std::move(self), std::move(ts));
        },
        py::arg("transformed_sensors"), py::arg("action"), py::arg("sim_reward"), kit::doc(doc));
}

/// An asynchronous hook of (transformed_sensors, action) that answers `value`.
inline void add_answer(kit::Class& c, const char* name, bool value, const char* doc) {
    c.def(
        name,
        contracts::checked_hook(
            [value](const py::object&, const py::object&) { return py::bool_(value); }),
        py::arg("transformed_sensors"), py::arg("action"), kit::doc(doc));
}

inline void add_can_terminate(kit::Class& c, bool value, const char* doc) {
    c.def("can_terminate", [value](py::object) { return py::bool_(value); }, kit::doc(doc));
}

// Texts the goal kinds share.
inline constexpr const char* kNeverSucceeds =
    "Always False: this goal never reports success.\n\n"
    "Args:\n"
    "    transformed_sensors (dict): the skill's sensor values by name (checked, not read).\n"
    "    action: the action taken (not used).\n\n"
    "Raises:\n"
    "    TypeError: at the call, when `transformed_sensors` is not exactly a dict.";
inline constexpr const char* kNeverTerminates =
    "Always False: this goal never ends an episode by itself.\n\n"
    "Args:\n"
    "    transformed_sensors (dict): the skill's sensor values by name (checked, not read).\n"
    "    action: the action taken (not used).\n\n"
    "Raises:\n"
    "    TypeError: at the call, when `transformed_sensors` is not exactly a dict.";
inline constexpr const char* kCanTerminate =
    "True: this goal may end an episode, so it counts when a skill asks whether any of its "
    "goals can terminate.";
inline constexpr const char* kCannotTerminate =
    "False: this goal never ends an episode, whatever the sensor values.";
/// The reward of the approach and maintain goals.
inline std::string near_reward_doc() {
    return (std::string("The step's reward for closeness to the target.\n"
        "\n"
        "The reward is -log10(error + 1e-9) / 8, where error is `compute_error` (the squared "
        "distance between sensor value and target value), plus `scale` (1.0 when `scale` is "
        "None) while the value lies inside the boundary (`is_in_boundary`, which also sends its "
        "telemetry event). An exact "
        "hit without the bonus gives about 1.125; each tenfold growth of the error costs 0.125.\n"
        "\n"
        "Args:\n")
        + contracts::doctext::kSkillSensors
        + contracts::doctext::kUnusedStep
        + "\n"
        "Returns:\n"
        "    float: the reward.\n"
        "\n"
        "Raises:\n"
        + contracts::doctext::kSensorsCheck
        + "\n"
        "    KeyError: when the watched or target sensor is missing from `transformed_sensors`.");
}

/// is_compute_done that asks the termination hook alone.
inline kit::Async done_by_termination(py::object self, py::object ts, py::object action) {
    py::object r = co_await kit::await(
        contracts::call_method(self, "compute_termination"_n, ts, action));
    co_return r;
}

/// The record of the approach and maintain goals, or of the avoid goal (avoid: true).
inline py::object bounded_record(py::handle self, const char* schema, const char* type,
                                 bool avoid) {
    py::object record = to_record(self, schema, type,
                                  {{"sensor_name", "sensor_name"},
                                   {"name", "name"},
                                   {"stop_value", "stop_value"},
                                   {"target", "target_name"},
                                   {"tolerance", "tolerance"},
                                   {"boundary_left", "boundary_left"},
                                   {"boundary_right", "boundary_right"},
                                   {"scale", "scale"},
                                   {"boundary_is_relative", "boundary_is_relative"},
                                   {avoid ? "should_terminate_in_boundary" : "stop_steps",
                                    avoid ? "should_terminate_in_boundary" : "stop_steps"}});
    return record;
}

/// from_json of the approach and maintain goals: they differ in the default scale.
inline py::object near_from_record(const char* module, const char* cls, py::object json_data,
                                   double scale) {
    return from_record(module, cls, json_data,
                       {{"sensor_name", "sensor", py::str("sensor-unknown")},
                        {"name", "name", py::str("goal-unknown")},
                        {"stop_value", "stop_value", py::none()},
                        {"target", "target", py::none()},
                        {"tolerance", "tolerance", py::float_(0.1)},
                        {"stop_steps", "stop_steps", py::none()},
                        {"scale", "scale", py::float_(scale)},
                        {"boundary_left", "boundary_left", py::none()},
                        {"boundary_right", "boundary_right", py::none()},
                        {"boundary_is_relative", "boundary_is_relative", py::bool_(false)}});
}

/// The module body of the maximize (up) and minimize goals.
inline void define_drive(py::module_& m, bool up) {
    // The arguments, result and errors both rewards document.
    const std::string kRewardArgs = std::string(contracts::doctext::kSkillSensors) +
                                    contracts::doctext::kUnusedStep +
                                    "\n"
                                    "Returns:\n"
                                    "    float: the reward.\n"
                                    "\n"
                                    "Raises:\n" +
                                    contracts::doctext::kSensorsCheck + "\n" +
                                    contracts::doctext::kMissingSensor;
    const std::string kUpReward = (std::string("The step's reward for a high sensor value.\n"
            "\n"
            "The reward rises with the watched sensor value (summed when it is a sequence), "
            "stays between 0 and 2 and is 1 at zero: a straight line from 0.915 at -5 to 1.085 "
            "at 5, and outside that range 1 - tanh(-log10(value + 1e-9) / 8) (for negative "
            "values the logarithm of their magnitude, with the sign turned), which tends to 2 "
            "as the value grows and to 0 as it falls. Target, boundaries and `scale` are not "
            "consulted and no step is counted.\n"
            "\n"
            "Args:\n") + kRewardArgs);
    const std::string kDownReward = (std::string("The step's reward for a low sensor value.\n"
            "\n"
            "Counts one step (`steps_taken`), then rewards a falling sensor value (summed when "
            "it is a sequence): the reward stays between 0 and 2 and is 1 at zero, a straight "
            "line from 1.085 at -5 to 0.915 at 5, and outside that range 1 - tanh(log10(value + "
            "1e-9) / 8) (for negative values the logarithm of their magnitude, with the sign "
            "turned), which tends to 0 as the value grows and to 2 as it falls. Target, "
            "boundaries and `scale` are not consulted.\n"
            "\n"
            "Args:\n") + kRewardArgs);
    const char* cls = up ? "MaximizeGoal" : "MinimizeGoal";
    py::object goal = kit::import(kGoalModule).attr("Goal");
    load_base(goal);
    m.attr("Goal") = goal;
    kit::Class c(m, cls, {goal});
    static constexpr const char* kUpDoc = "Rewards a higher sensor value; never succeeds nor terminates.\n"
        "\n"
        "Needs no target and no boundary: the reward rises with the value, stays between 0 and "
        "2 and is 1 at zero (see `compute_reward`). No step is counted.\n"
        "\n"
        "Args:\n"
        "    sensor (str | Sensor): the watched sensor.\n"
        "    name (str, optional): a display name.\n"
        "    stop_value, target, tolerance, stop_steps, boundary_left, boundary_right: as for "
        "`Goal`; `target` defaults to positive infinity.\n"
        "    scale (float): kept in the record; here it comes after the boundaries. Defaults to "
        "1.0.\n"
        "\n"
        "Example:\n"
        "    >>> goal = MaximizeGoal(\"speed\", \"Go fast\")";
    static constexpr const char* kDownDoc = "Rewards a lower sensor value; never succeeds nor terminates.\n"
        "\n"
        "Needs no target and no boundary: the reward falls as the value rises, stays between 0 "
        "and 2 and is 1 at zero (see `compute_reward`). Every reward counts one step.\n"
        "\n"
        "Args:\n"
        "    sensor (str | Sensor): the watched sensor.\n"
        "    name (str, optional): a display name.\n"
        "    stop_value, target, tolerance, stop_steps, boundary_left, boundary_right: as for "
        "`Goal`; `target` defaults to negative infinity.\n"
        "    scale (float): here it comes after the boundaries; the record does not keep it. "
        "Defaults to 1.0.\n"
        "\n"
        "Example:\n"
        "    >>> goal = MinimizeGoal(\"energy\", \"Save energy\")";
    c.doc(up ? kUpDoc : kDownDoc);
    add_drive_init(c, up ? std::numeric_limits<double>::infinity()
                         : -std::numeric_limits<double>::infinity());
    add_reward(c, up ? Kind::maximize : Kind::minimize, (up ? kUpReward : kDownReward).c_str());
    add_answer(c, "compute_success_criteria", false, kNeverSucceeds);
    add_answer(c, "compute_termination", false, kNeverTerminates);
    c.def("is_compute_done", &done_by_termination, py::arg("transformed_sensors"),
          py::arg("action"), kit::doc("Whether the episode is done for this goal: the answer of "
                   "`compute_termination` alone.\n"
                   "\n"
                   "Unlike the teacher's default, success is not asked first. "
                   "`compute_termination` is called through the object, so a subclass's "
                   "termination test decides.\n"
                   "\n"
                   "Args:\n"
                   "    transformed_sensors: the skill's sensor values by name.\n"
                   "    action: the action taken.\n"
                   "\n"
                   "Returns:\n"
                   "    bool: the termination answer (always False for this class)."));
    add_can_terminate(c, false, kCannotTerminate);
    contracts::add_text(c, up ? "Maximize Goal: " : "Minimize Goal: ");
    // The minimize record type has no scale and neither has boundaries: the record drops them.
    const char* schema = up ? "MaximizeGoalSchema" : "MinimizeGoalSchema";
    c.def("to_json", [cls, schema](py::object self) {
        return to_record(self, schema, cls,
                         {{"sensor_name", "sensor_name"},
                          {"name", "name"},
                          {"stop_value", "stop_value"},
                          {"tolerance", "tolerance"},
                          {"stop_steps", "stop_steps"},
                          {"boundary_left", "boundary_left"},
                          {"boundary_right", "boundary_right"},
                          {"scale", "scale"}});
    }, kit::doc(record_writer_doc(cls, up ? "sensor name, name, stop value, tolerance, stop steps and scale"
                                           : "sensor name, name, stop value, tolerance and stop steps",
                                  up ? " (the record drops the boundaries and leaves the target null)"
                                     : " (the record drops the boundaries and the scale and leaves "
                                       "the target null)")
                    .c_str()));
    std::string module = py::str(m.attr("__name__"));
    c.def_static(
        "from_json",
        [module, cls](py::object json_data) {
            return from_record(module.c_str(), cls, json_data,
                               {{"sensor_name", "sensor", py::str("sensor-unknown")},
                                {"name", "name", py::str("goal-unknown")},
                                {"stop_value", "stop_value", py::none()},
                                {"tolerance", "tolerance", py::float_(0.1)},
                                {"stop_steps", "stop_steps", py::none()},
                                {"boundary_left", "boundary_left", py::none()},
                                {"boundary_right", "boundary_right", py::none()},
                                {"scale", "scale", py::float_(1.0)}});
        },
        py::arg("json_data"),
        kit::doc(record_reader_doc(cls,
                                   "\"sensor_name\" (default \"sensor-unknown\"), \"name\" (default "
                                   "\"goal-unknown\"), \"stop_value\", \"tolerance\" (default 0.1), "
                                   "\"stop_steps\", \"boundary_left\", \"boundary_right\" and "
                                   "\"scale\" (default 1.0); \"target\" is not read",
                                   false)
                     .c_str()));
    contracts::add_state_hooks(c, false);
    c.finish();
}

}  // namespace goalcore
