// The goal base: a ready-made teacher watching one sensor against a target, with the value
// look-ups, squared error, step count, termination rule and boundary test every goal kind uses.
#include <kit/kit.hpp>

#include "contracts.hpp"
#include "goalcore.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kModule = "tarvo_core.agent.skill.goals.goal";

// A perceptor is no sensor: only a name or a Sensor names the watched one.
constexpr const char* kBadSensor = "sensor must be a string or Sensor, got ";
// This and the next two messages go with a TypeError for an argument of the wrong kind; the
// missing target further down is a ValueError, since there the combination of arguments is at
// fault.
constexpr const char* kBadStopValue = "stop_value must be a number or None";
constexpr const char* kBadTarget = "target must be a number, Sensor, string or None";
constexpr const char* kBadTolerance = "tolerance must be a number";
constexpr const char* kNoTarget = "If target is None, boundary_left and boundary_right must be set";

using goalcore::attr;
using goalcore::steal;

// Subclasses count: True passes as an int and a NumPy float64 as a float. Other NumPy scalars,
// such as float32 or int64, are not subclasses of the Python types and are refused.
bool is_number(py::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

// Uses ordinary attribute assignment, so a property or `__setattr__` in a subclass takes part. A
// failure is raised at once instead of leaving a pending Python error behind.
void set(py::handle self, py::handle name, py::handle value) {
    if (PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) throw py::python_error();
}

// Validation and storing are interleaved: `sensor_name` and `target_name` are written before the
// later checks, the remaining settings once everything has passed. The two trailing parameters
// swallow extra arguments, so a misspelt keyword raises no error here.
void init(py::object self, py::object sensor, py::object name, py::object stop_value,
          py::object target, py::object tolerance, py::object stop_steps, py::object scale,
          py::object boundary_left, py::object boundary_right, py::object boundary_is_relative,
          py::args, py::kwargs) {
    // The name and the step limit are checked together before anything is stored; the returned
    // value is what later becomes `stop_steps`.
    py::object steps = goalcore::checked(name, stop_steps, false);
    // Reduced to a real bool up front, so the stored flag does not keep whatever truthy object was
    // passed.
    bool relative = kit::truthy(boundary_is_relative);
    if (PyUnicode_Check(sensor.ptr()))
        set(self, "sensor_name"_n, sensor);
    else if (goalcore::is_sensor(sensor))
        set(self, "sensor_name"_n, attr(sensor, "name"_n));
    else
        throw py::type_error(std::string(kBadSensor) + Py_TYPE(sensor.ptr())->tp_name);
    // `target_name` records what the caller gave: a sensor's name, a text, a number or None. It is
    // written before a midpoint may replace `target`, so the two attributes can differ; without a
    // target, `target_name` stays None while `target` becomes a float.
    bool target_sensor = goalcore::is_sensor(target);
    set(self, "target_name"_n, target_sensor ? attr(target, "name"_n) : target);
    if (!stop_value.is_none() && !is_number(stop_value)) throw py::type_error(kBadStopValue);
    if (!target.is_none() && !PyUnicode_Check(target.ptr()) && !target_sensor && !is_number(target))
        throw py::type_error(kBadTarget);
    // Unlike the stop value, the tolerance may not be None here. The None test in `termination`
    // matters for an object whose attribute was changed after construction.
    if (!is_number(tolerance)) throw py::type_error(kBadTolerance);
    // Without a target the middle of the boundaries takes its place: 2 and 6 give 4.0. From then
    // on it behaves like a constant target, so with the default tolerance of 0.1 and no stop value
    // a reading of 4.05 already meets the termination rule.
    if (target.is_none()) {
        if (boundary_left.is_none() || boundary_right.is_none()) throw py::value_error(kNoTarget);
        py::object sum = steal(PyNumber_Add(boundary_left.ptr(), boundary_right.ptr()));
        // The sum is made with Python's addition and then converted to a C double, so the derived
        // target is a float even for integer boundaries.
        double mid = PyFloat_AsDouble(steal(PyNumber_Float(sum.ptr())).ptr()) * 0.5;
        target = py::float_(mid);
    }
    set(self, "name"_n, name);
    set(self, "target"_n, target);
    set(self, "tolerance"_n, tolerance);
    set(self, "stop_value"_n, stop_value);
    set(self, "stop_steps"_n, steps);
    set(self, "steps_taken"_n, py::int_(0));
    set(self, "boundary_left"_n, boundary_left);
    set(self, "boundary_right"_n, boundary_right);
    set(self, "scale"_n, scale);
    set(self, "boundary_is_relative"_n, py::bool_(relative));
}

// Stricter than `normalize`: it refuses values outside the boundaries, maps onto a chosen range
// and applies the scale. With boundaries 0 and 10, range 0 to 1 and scale 2, the value 2.5 gives
// 0.25 * 2 = 0.5.
py::object normalize_value(py::object self, py::object value, py::object r_min,
                           py::object r_max) {
    // The range ends must pass the integer check before the boundaries are even looked at, so a
    // bad `r_min` or `r_max` is reported first.
    py::object lo = kit::arg_int(r_min, "r_min");
    py::object hi = kit::arg_int(r_max, "r_max");
    py::object left = attr(self, "boundary_left"_n), right = attr(self, "boundary_right"_n);
    py::object scale = attr(self, "scale"_n);
    // The test has to come before the interpolation, because `numpy.interp` returns the end value
    // for points outside the interval and would hide the problem. Both comparisons are strict, so
    // a value equal to a boundary is accepted.
    if (kit::truthy(goalcore::compare(value, right, Py_GT)) ||
        kit::truthy(goalcore::compare(value, left, Py_LT))) {
        std::string text = "Could not normalize '" + std::string(py::str(value)) +
                           "' for boundaries [" + std::string(py::str(left)) + ", " +
                           std::string(py::str(right)) + "] and scale '" +
                           std::string(py::str(scale)) +
                           "'. Change the boundaries with `boundary_left` and `boundary_right` "
                           "or ensure you receive a smaller value.";
        throw py::value_error(text);
    }
    // `left` maps to `lo` and `right` to `hi`. An `r_min` above `r_max` turns the direction round:
    // with 1 and 0, a value at the left boundary gives 1.
    py::object r = kit::import("numpy").attr("interp")(value, py::make_tuple(left, right),
                                                       py::make_tuple(lo, hi));
    // The scale is applied after the mapping, so the result can leave the range: with range 0 to 1
    // and scale 2, the right boundary gives 2.
    return steal(PyNumber_Multiply(r.ptr(), goalcore::scale_of(self).ptr()));
}

// Calls the hook by name on the object, so an override in a subclass is the one that runs.
py::object call(py::handle self, py::handle name, py::handle ts) {
    return contracts::call_method(self, name, ts);
}

// Two routes to the same result: read both values directly, or await the object's own look-up
// hooks. A reading of 3 against a target of 5 gives an error of 4 on either route.
kit::Async error_body(py::object self, py::object ts) {
    // The shortcut bypasses `get_sensor_value` and `get_target_value`, so it must hold only for
    // types that keep the look-ups of `Goal`; otherwise an override would be skipped silently.
    if (goalcore::fast_values(Py_TYPE(self.ptr())))
        co_return goalcore::error_of(goalcore::sensor_value(self, ts),
                                     goalcore::target_value(self, ts));
    // `s` has to survive the second await and is therefore held; `t` is used up right after it
    // arrives.
    kit::Held s = co_await kit::await(call(self, "get_sensor_value"_n, ts));
    py::object t = co_await kit::await(call(self, "get_target_value"_n, ts));
    co_return goalcore::error_of(s, t);
}

// Chooses its route as `error_body` does. The target is looked up even when the boundary is
// absolute, so a target sensor missing from the dict fails here as well, although its value would
// not affect the answer.
kit::Async boundary_body(py::object self, py::object ts) {
    if (goalcore::fast_values(Py_TYPE(self.ptr())))
        co_return goalcore::boundary_of(self, goalcore::sensor_value(self, ts),
                                        goalcore::target_value(self, ts));
    kit::Held s = co_await kit::await(call(self, "get_sensor_value"_n, ts));
    py::object t = co_await kit::await(call(self, "get_target_value"_n, ts));
    co_return goalcore::boundary_of(self, s, t);
}

// Python's `or` on values: it hands back one of its operands, not a converted bool. Both operands
// are computed before the call, so a true first one does not spare the work for the second.
py::object either(py::object a, py::object b) { return kit::truthy(a) ? a : b; }

// The absolute difference, computed with Python's number protocol: readings 9 and 12 give 3 in
// either order.
py::object distance(py::handle s, py::handle t) {
    return steal(PyNumber_Absolute(goalcore::sub(s, t).ptr()));
}

// Combines the step limit with at most one value rule. The step counter it compares is advanced by
// `compute_reward`, so this hook counts nothing itself and may be called repeatedly for one step.
kit::Async termination(py::object self, py::object ts) {
    // The target is awaited first whichever rule applies, so a missing target sensor raises even
    // when the step limit alone would end the episode.
    kit::Held t = co_await kit::await(call(self, "get_target_value"_n, ts));
    kit::Held terminated = py::bool_(false);
    kit::Held stop_steps = attr(self, "stop_steps"_n);
    // The limit is inclusive: with `stop_steps` 5 the result is true once `steps_taken` is 5. The
    // code still goes on to the value rules below, so the sensor may be read and may raise even
    // then.
    if (!stop_steps.is_none())
        terminated =
            either(terminated, goalcore::compare(attr(self, "steps_taken"_n), stop_steps, Py_GE));
    kit::Held stop_value = attr(self, "stop_value"_n);
    kit::Held target = attr(self, "target"_n);
    // A stop value together with a target means "too far away". With target 10 and stop value 3, a
    // reading of 6 is 4 away and ends the episode; 9.95 does not, because the tolerance is not
    // consulted once this branch is taken. The attribute `target` serves for the None test, while
    // `t` holds the value that is compared.
    if (!stop_value.is_none() && !target.is_none()) {
        py::object s = co_await kit::await(call(self, "get_sensor_value"_n, ts));
        terminated = either(terminated, goalcore::compare(distance(s, t), stop_value, Py_GE));
    } else if (!target.is_none() && !attr(self, "tolerance"_n).is_none()) {
        // Here closeness ends the episode, the opposite direction of the branch above. With target
        // 10 and tolerance 0.1, a reading of 9.95 is 0.05 away and gives true, while 9.5 gives
        // false.
        py::object s = co_await kit::await(call(self, "get_sensor_value"_n, ts));
        terminated = either(terminated, goalcore::compare(distance(s, t),
                                                          attr(self, "tolerance"_n), Py_LE));
    } else if (!stop_value.is_none()) {
        // With no target there is no distance, so the reading itself is compared, in one direction
        // only: with stop value 5, a reading of 5 ends the episode and -7 does not.
        py::object s = co_await kit::await(call(self, "get_sensor_value"_n, ts));
        terminated = either(terminated, goalcore::compare(s, stop_value, Py_GE));
    }
    // Either the initial False or the result of the last comparison, so the type follows the
    // operands; a NumPy reading can yield a NumPy bool.
    co_return terminated;
}

// Plain linear scaling without `scale`, range check or clipping. With boundaries 2 and 6, the
// value 5 gives 0.75 and 8 gives 1.5. Equal boundaries make the divisor 0, which for Python
// numbers raises ZeroDivisionError.
py::object normalize(py::object self, py::object value) {
    py::object left = attr(self, "boundary_left"_n), right = attr(self, "boundary_right"_n);
    // One missing boundary is enough to return the value as it came, so callers cannot assume a
    // result on the 0 to 1 scale.
    if (left.is_none() || right.is_none()) return value;
    return steal(PyNumber_TrueDivide(goalcore::sub(value, left).ptr(),
                                     goalcore::sub(right, left).ptr()));
}

}  // namespace

KIT_MODULE(goal, m) {
    m.doc() = "The base of the ready-made goal teachers.";
    // The base class must be imported before `Goal` is declared from it. The other imports in this
    // block are published as module attributes and are not read by the functions above.
    py::object teacher = kit::import("tarvo_core.agent.skill.abilitytutor").attr("SkillTeacher");
    m.attr("SkillTeacher") = teacher;
    m.attr("Sensor") = kit::import("tarvo_core.agent.sensors.sensor").attr("Sensor");
    m.attr("Perceptor") = kit::import("tarvo_core.agent.perceptor.perceptor").attr("Perceptor");
    m.attr("RealValueType") = kit::import("tarvo_core.config.runbook").attr("RealValueType");
    m.attr("metricchronicle") =
        kit::import("tarvo_core.singletons.metricchronicle").attr("metricchronicle");

    kit::Class c(m, "Goal", {teacher});
    c.doc("A teacher that watches one sensor against a target and a boundary.\n"
          "\n"
          "The base of the ready-made goals (approach, avoid, maintain, maximize, minimize and "
          "the coordinated goal): it keeps the shared settings and supplies the sensor and "
          "target look-ups, the squared error, the step counter, the termination rule and the "
          "boundary test. A goal kind defines the success criterion, `can_terminate` and the "
          "JSON record; `Goal` itself cannot be instantiated.\n"
          "\n"
          "Args:\n"
          "    sensor (str | Sensor): the watched sensor, by name or as a `Sensor` (only its name "
          "is kept).\n"
          "    name (str, optional): a display name.\n"
          "    stop_value (float, optional): with a target, the largest distance from it before the "
          "episode ends; without one, a threshold on the value itself.\n"
          "    target (float | str | Sensor, optional): a number, or a second sensor (by name or "
          "object) whose value is the target; without one, the midpoint of the boundaries.\n"
          "    tolerance (float): the distance from the target within which the episode ends (when "
          "no stop value is set). Defaults to 0.1.\n"
          "    stop_steps (int, optional): the number of counted steps after which the episode "
          "ends.\n"
          "    scale (float, optional): the reward scale of the goal kind. Defaults to 1.0; None "
          "stands for 1.0 wherever the scale is used.\n"
          "    boundary_left (float, optional): the lower end of the boundary (inclusive).\n"
          "    boundary_right (float, optional): the upper end of the boundary (inclusive).\n"
          "    boundary_is_relative (bool): test the boundary against the distance to the target "
          "rather than the value. Defaults to False.\n"
          "    *args, **kwargs: accepted and ignored.\n"
          "\n"
          "Raises:\n"
          "    TypeError: for a sensor, stop value, target, tolerance, name or step limit of the "
          "wrong kind.\n"
          "    ValueError: when there is no target and not both boundaries.");
    // Class-level defaults that `init` shadows with instance attributes. They serve subclasses
    // whose constructor does not call this one: `CoordinatedGoal` sets no boundaries, so
    // `normalize` finds None here and returns the value unchanged.
    c.attr("boundary_left", py::none());
    c.attr("boundary_right", py::none());
    c.attr("scale", py::float_(1.0));
    c.attr("boundary_is_relative", py::bool_(false));
    // With these defaults a sensor alone is not enough: either a target or both boundaries must be
    // given, or `init` raises.
    c.def("__init__", &init, py::arg("sensor"), py::arg("name") = "",
          py::arg("stop_value") = py::none(), py::arg("target") = py::none(),
          py::arg("tolerance") = 0.1, py::arg("stop_steps") = py::none(),
          py::arg("scale") = 1.0, py::arg("boundary_left") = py::none(),
          py::arg("boundary_right") = py::none(), py::arg("boundary_is_relative") = false);
    c.def("_normalize_value", &normalize_value, py::arg("value"), py::arg("r_min") = 0,
          py::arg("r_max") = 1,
          kit::doc("The value mapped linearly from the boundary interval onto [r_min, r_max], "
                   "times `scale` (1.0 when `scale` is None).\n"
                   "\n"
                   "Args:\n"
                   "    value (float): a value within the boundaries.\n"
                   "    r_min (int): the image of `boundary_left`. Defaults to 0.\n"
                   "    r_max (int): the image of `boundary_right`. Defaults to 1.\n"
                   "\n"
                   "Returns:\n"
                   "    float: the mapped value.\n"
                   "\n"
                   "Raises:\n"
                   "    ValueError: \"Could not normalize ...\" when `value` lies outside the "
                   "boundaries.\n"
                   "    TypeError: when a boundary is unset."));
    // The look-up is the same `goalcore::sensor_value` that the direct route in `error_body` and
    // `boundary_body` uses, so both routes read a value alike. The dict check stands outside
    // `deferred` and runs as soon as the hook is called.
    c.def(
        "get_sensor_value",
        [](py::object self, py::object ts) -> kit::Async {
            contracts::sensors_dict(ts);
            return goalcore::deferred(
                [](py::handle self, py::handle ts) { return goalcore::sensor_value(self, ts); },
                self, ts);
        },
        py::arg("transformed_sensors"),
        kit::doc((std::string("The watched sensor's value, raw (not normalised).\n"
                     "\n"
                     "A value that can be iterated (a list, a tuple, an array) is summed.\n"
                     "\n"
                     "Args:\n")
                     + contracts::doctext::kSkillSensors
                     + "\n"
                     "Returns:\n"
                     "    The value.\n"
                     "\n"
                     "Raises:\n"
                     + contracts::doctext::kSensorsCheck
                     + "\n"
                     + contracts::doctext::kMissingSensor).c_str()));
    // Built like `get_sensor_value`, on the function the direct route calls. An override here
    // reaches the squared error, the boundary test and the termination rule, since all three ask
    // for the target through this hook when the shortcut does not apply.
    c.def(
        "get_target_value",
        [](py::object self, py::object ts) -> kit::Async {
            contracts::sensors_dict(ts);
            return goalcore::deferred(
                [](py::handle self, py::handle ts) { return goalcore::target_value(self, ts); },
                self, ts);
        },
        py::arg("transformed_sensors"),
        kit::doc((std::string("The target value: the constant target, or the target sensor's current "
                     "value.\n"
                     "\n"
                     "A target sensor named by text is read and summed like the watched sensor "
                     "(and must not be None); one given as a `Sensor` is read as stored.\n"
                     "\n"
                     "Args:\n")
                     + contracts::doctext::kSkillSensors
                     + "\n"
                     "Returns:\n"
                     "    The target value.\n"
                     "\n"
                     "Raises:\n"
                     + contracts::doctext::kSensorsCheck
                     + "\n"
                     "    KeyError: when the target sensor is missing from `transformed_sensors`.\n"
                     "    ValueError: when the target sensor's value (named by text) is None.").c_str()));
    // The lambda checks the dict and then hands its arguments by value to the coroutine, which
    // keeps them alive after the lambda has returned.
    c.def(
        "compute_error",
        [](py::object self, py::object ts) -> kit::Async {
            contracts::sensors_dict(ts);
            return error_body(self, ts);
        },
        py::arg("transformed_sensors"),
        kit::doc((std::string("The squared error: (sensor value - target value) ** 2, neither normalised "
                     "nor rooted.\n"
                     "\n"
                     "Both values are read through `get_sensor_value` and `get_target_value` of "
                     "the object, so a subclass's versions count.\n"
                     "\n"
                     "Args:\n")
                     + contracts::doctext::kSkillSensors
                     + "\n"
                     "Returns:\n"
                     "    The squared error.\n"
                     "\n"
                     "Raises:\n"
                     + contracts::doctext::kSensorsCheck
                     + "\n"
                     + contracts::doctext::kMissingSensor).c_str()));
    c.def(
        "compute_reward",
        [](py::object self, py::object ts, py::object, py::object) -> kit::Async {
            contracts::sensors_dict(ts);
            return goalcore::deferred(
                [](py::handle self) {
                    // This count is what `stop_steps` is measured against. A subclass that
                    // replaces the hook has to advance `steps_taken` itself, or a step limit is
                    // not reached.
                    goalcore::count_step(self);
                    return py::none();
                },
                self);
        },
        py::arg("transformed_sensors"), py::arg("action"), py::arg("sim_reward"),
        kit::doc((std::string("Count one step (`steps_taken`) and return None; each goal kind replaces "
                     "this hook with its reward.\n"
                     "\n"
                     "Args:\n")
                     + contracts::doctext::kSkillSensors
                     + contracts::doctext::kUnusedStep
                     + "\n"
                     "Returns:\n"
                     "    None\n"
                     "\n"
                     "Raises:\n"
                     + contracts::doctext::kSensorsCheck).c_str()));
    // Marked abstract, so a goal kind must define it before it can be instantiated.
    // `CoordinatedGoal` awaits this hook on its approach members, and on its members in order
    // under THEN.
    c.def(
        "compute_success_criteria",
        contracts::checked_none_hook(),
        py::arg("transformed_sensors"), py::arg("action"), kit::abstract,
        kit::doc((std::string("Abstract: whether the goal's success criterion holds. Each goal kind "
                     "defines it.\n"
                     "\n"
                     "Args:\n")
                     + contracts::doctext::kSkillSensors
                     + "    action: the action taken.\n"
                     "\n"
                     "Returns:\n"
                     "    bool: in a goal kind; the base answers None.\n"
                     "\n"
                     "Raises:\n"
                     + contracts::doctext::kSensorsCheck).c_str()));
    // Takes a bare value instead of the sensor dict, so there is no dict check. The inner lambda
    // captures nothing and receives the object and the value as arguments of `deferred`.
    c.def(
        "normalize",
        [](py::object self, py::object value) -> kit::Async {
            return goalcore::deferred(
                [](py::object self, py::object value) { return normalize(self, value); }, self,
                value);
        },
        py::arg("value"),
        kit::doc("The value scaled onto [0, 1] by the boundaries: (value - boundary_left) / "
                 "(boundary_right - boundary_left).\n"
                 "\n"
                 "The result is not clipped; without both boundaries the value comes back "
                 "unchanged.\n"
                 "\n"
                 "Args:\n"
                 "    value (float): the value to scale.\n"
                 "\n"
                 "Returns:\n"
                 "    float: the scaled value."));
    // The action is accepted for the common hook signature and dropped here; `termination` works
    // from the sensors and the object's settings.
    c.def(
        "compute_termination",
        [](py::object self, py::object ts, py::object) -> kit::Async {
            contracts::sensors_dict(ts);
            return termination(self, ts);
        },
        py::arg("transformed_sensors"), py::arg("action"),
        kit::doc((std::string("Whether the episode ends: the step limit, the stop value or the tolerance "
                     "around the target.\n"
                     "\n"
                     "True when `steps_taken` has reached `stop_steps`, or else by the first of "
                     "these that applies: with a stop value and a target, the distance from the "
                     "target has reached the stop value; with a target and a tolerance, the "
                     "value lies within the tolerance of the target; with a stop value alone, "
                     "the value has reached it.\n"
                     "\n"
                     "Args:\n")
                     + contracts::doctext::kSkillSensors
                     + "    action: the action taken (not used).\n"
                     "\n"
                     "Returns:\n"
                     "    bool\n"
                     "\n"
                     "Raises:\n"
                     + contracts::doctext::kSensorsCheck
                     + "\n"
                     + contracts::doctext::kMissingSensor).c_str()));
    // A missing boundary does not stop the look-ups: both values are read before `boundary_of`
    // decides, so a missing sensor raises even where the answer would be False.
    c.def(
        "is_in_boundary",
        [](py::object self, py::object ts) -> kit::Async {
            contracts::sensors_dict(ts);
            return boundary_body(self, ts);
        },
        py::arg("transformed_sensors"),
        kit::doc((std::string("Whether the value lies within [boundary_left, boundary_right], both ends "
                     "included.\n"
                     "\n"
                     "With `boundary_is_relative` the distance to the target is tested instead "
                     "of the value. Every call with both boundaries set sends a \"goal\" / "
                     "\"is_in_boundary\" telemetry event with the value and the boundaries.\n"
                     "\n"
                     "Args:\n")
                     + contracts::doctext::kSkillSensors
                     + "\n"
                     "Returns:\n"
                     "    bool: False when either boundary is unset.\n"
                     "\n"
                     "Raises:\n"
                     + contracts::doctext::kSensorsCheck
                     + "\n"
                     + contracts::doctext::kMissingSensor).c_str()));
    // A plain method, unlike the asynchronous hooks around it. `CoordinatedGoal` calls it without
    // awaiting and tests the truth of the answer, so an async override would hand over a coroutine
    // object and count as true.
    c.def("can_terminate", [](py::object) { return py::none(); }, kit::abstract,
          kit::doc("Abstract: whether the goal can end an episode by itself.\n"
                   "\n"
                   "A goal that cannot is unfit to stand before another goal under the THEN "
                   "strategy of a coordinated goal, since the goals after it would never be "
                   "reached.\n"
                   "\n"
                   "Returns:\n"
                   "    bool: in a goal kind; the base answers None."));
    // The None answer has a meaning for `CoordinatedGoal`: it skips such a member when gathering
    // names. An override should answer a list, since another container would be added there as one
    // element.
    c.def("filtered_sensor_space", contracts::none_hook(),
          kit::doc("The names of the sensors the goal needs; the base names none.\n"
                   "\n"
                   "Returns:\n"
                   "    list[str] or None: None here; a subclass may answer a list of sensor names."));
    c.def(
        "compute_action_mask",
        contracts::checked_none_hook(),
        py::arg("transformed_sensors"), py::arg("action"),
        kit::doc((std::string("The action mask under the current sensors; goals mask nothing.\n"
                     "\n"
                     "Args:\n")
                     + contracts::doctext::kSkillSensors
                     + "    action: the action taken (not used).\n"
                     "\n"
                     "Returns:\n"
                     "    None: no mask.\n"
                     "\n"
                     "Raises:\n"
                     + contracts::doctext::kSensorsCheck).c_str()));
    c.def(
        "transform_action",
        contracts::checked_action_hook(),
        py::arg("transformed_sensors"), py::arg("action"),
        kit::doc((std::string("The action, handed back unchanged: goals shape only reward, success and "
                     "termination.\n"
                     "\n"
                     "Args:\n")
                     + contracts::doctext::kSkillSensors
                     + "    action: the action proposed by the learner.\n"
                     "\n"
                     "Returns:\n"
                     "    `action` itself.\n"
                     "\n"
                     "Raises:\n"
                     + contracts::doctext::kSensorsCheck).c_str()));
    // Takes the raw sensors before they are transformed, hence no demand for a dict here, unlike
    // the hooks that take `transformed_sensors`.
    c.def(
        "transform_sensors",
        contracts::sensors_hook(),
        py::arg("sensors"), py::arg("action"),
        kit::doc("The sensors, handed back unchanged.\n"
                 "\n"
                 "Args:\n"
                 "    sensors: the raw sensor values (any kind).\n"
                 "    action: the current action (not used).\n"
                 "\n"
                 "Returns:\n"
                 "    `sensors` itself."));
    contracts::add_text(c, "Teacher: ");
    // Synchronous by contract: `CoordinatedGoal` puts the answer straight into its own record
    // without awaiting it.
    c.def("to_json", [](py::object) { return py::none(); }, kit::abstract,
          kit::doc("Abstract: the goal's JSON record, a dictionary whose \"type\" names the "
                   "goal kind.\n"
                   "\n"
                   "Returns:\n"
                   "    dict: in a goal kind; the base answers None."));
    // Set as a class attribute from a free function instead of through `c.def`, because it takes
    // the record alone and no instance.
    c.attr("from_json", kit::function(
                            m.attr("__name__"), "from_json", "Goal.from_json",
                            [](py::object json_data) {
                                // The base answers None, yet it still checks the argument, so a
                                // wrong type raises here just as it does in
                                // `CoordinatedGoal.from_json`.
                                kit::arg_dict(json_data, "json_data");
                                return py::none();
                            },
                            py::arg("json_data"), kit::abstract,
                            kit::doc("Abstract: a goal rebuilt from its JSON record.\n"
                                     "\n"
                                     "Takes the record only (no instance or class); each goal "
                                     "kind defines it as a static method.\n"
                                     "\n"
                                     "Args:\n"
                                     "    json_data (dict): the record, as `to_json` writes it.\n"
                                     "\n"
                                     "Returns:\n"
                                     "    Goal: in a goal kind; the base answers None.\n"
                                     "\n"
                                     "Raises:\n"
                                     "    TypeError: when `json_data` is not exactly a dict.")));
    contracts::add_state_hooks(c, false);
    // Runs last because `goalcore` needs the finished class, with its hooks in place. The module
    // of the coordinated goal hands over the same class again when it loads.
    goalcore::load_base(c.finish());
}
