// The avoid goal: keep one sensor value away from a target; terminates inside the boundary on
// request.
#include <kit/kit.hpp>

#include "contracts.hpp"
#include "goalcore.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

// Builds the Python class AvoidGoal, which rewards distance from a target and can end an episode
// inside the boundary. init stores the shared settings through goalcore::init_base and then the
// flag should_terminate_in_boundary on the object. A termination query passes a check of the
// sensor dict, then the termination coroutine combines the answer of is_in_boundary with that
// stored flag. Success is registered as a constant false. Record conversion uses its own key table
// here, because the flag has to be restored as well.
constexpr const char* kModule = "tarvo_core.agent.skill.goals.shunaim";

void init(py::object self, py::object sensor, py::object name, py::object stop_value,
          py::object target, py::object tolerance, py::object scale, py::object stop_steps,
          py::object boundary_left, py::object boundary_right, py::object boundary_is_relative,
          py::object should_terminate_in_boundary, py::args args, py::kwargs kwargs) {
    py::object steps = goalcore::checked(name, stop_steps, true);
    // Both flags are reduced to plain booleans before init_base runs, so a truth test that throws
    // does so before the base setup has begun. Any Python object is accepted: None and 0 become
    // False, 1 and 1.0 become True. from_json relies on this, since its defaults for these two
    // flags are None and 1.0.
    bool relative = kit::truthy(boundary_is_relative);
    bool terminate_inside = kit::truthy(should_terminate_in_boundary);
    // In the signature scale comes before stop_steps, but in this list steps comes before scale.
    // With AvoidGoal("d", "n", None, 0.0, 0.1, 2.0, 100), scale is 2.0 and stop_steps is 100, and
    // the list carries the checked step count first and 2.0 after it.
    goalcore::init_base(self,
                        {sensor, name, stop_value, steps, scale, tolerance, target,
                         boundary_left, boundary_right, py::bool_(relative)},
                        args, kwargs);
    // These two attributes belong to AvoidGoal and are not part of the list given to init_base.
    // Setting them afterwards means the values here stand whatever the base setup did with the
    // same names.
    self.attr("direction"_n) = py::none();
    self.attr("should_terminate_in_boundary"_n) = py::bool_(terminate_inside);
}

// self and ts are taken by value so that the coroutine frame keeps them alive until the awaited
// boundary answer arrives.
kit::Async termination(py::object self, py::object ts) {
    py::object inside = co_await kit::await(contracts::call_method(self, "is_in_boundary"_n, ts));
    // Both conditions must hold: a value inside the boundary with the flag unset gives False, and
    // so does a value outside with the flag set. The flag is read from the object on each query,
    // so changing the attribute after construction takes effect. Wrapping the result in bool_
    // gives the caller a real bool even if is_in_boundary returns some other truthy object.
    co_return py::bool_(kit::truthy(inside) &&
                        kit::truthy(self.attr("should_terminate_in_boundary"_n)));
}

}  // namespace

KIT_MODULE(shunaim, m) {
    m.doc() = "The avoid goal.";
    py::object goal = kit::import(goalcore::kGoalModule).attr("Goal");
    goalcore::load_base(goal);
    m.attr("Goal") = goal;
    // Looked up once while this module loads. If that import fails, so does the import of this
    // module, and a later rebinding of the name over there is not seen through this attribute.
    m.attr("metricchronicle") =
        kit::import("tarvo_core.singletons.metricchronicle").attr("metricchronicle");
    m.attr("EPS") = 1e-6;
    kit::make_enum(m, "Direction", {{"POSITIVE", "positive"}, {"NEGATIVE", "negative"}},
                   py::none());
    // Has to follow make_enum, since it reads Direction back from the module in order to set its
    // docstring.
    m.attr("Direction").attr("__doc__") =
        "The direction of the avoided target with respect to the first sensor value.";

    kit::Class c(m, "AvoidGoal", {goal});
    c.doc("Rewards a sensor value far from its target, with a penalty inside the boundary.\n"
          "\n"
          "The reward grows with the logarithm of the squared distance from the target; `scale` "
          "is subtracted while the value lies inside the boundary. The goal never succeeds; it "
          "ends an episode inside the boundary only when built with "
          "`should_terminate_in_boundary`.\n"
          "\n"
          "Args:\n"
          "    sensor (str | Sensor): the watched sensor.\n"
          "    name (str, optional): a display name.\n"
          "    stop_value, target, tolerance, scale, stop_steps, boundary_left, boundary_right, "
          "boundary_is_relative: as for `Goal` (here `scale` comes before `stop_steps`).\n"
          "    should_terminate_in_boundary (bool): end the episode when the value enters the "
          "boundary. Defaults to False.\n"
          "\n"
          "Example:\n"
          "    >>> goal = AvoidGoal(\"distance_to_wall\", \"Keep off the wall\", target=0.0,\n"
          "    ...                  boundary_left=-0.5, boundary_right=0.5,\n"
          "    ...                  should_terminate_in_boundary=True)");
    c.def("__init__", &init, py::arg("sensor"), py::arg("name") = "",
          py::arg("stop_value") = py::none(), py::arg("target") = py::none(),
          py::arg("tolerance") = 0.1, py::arg("scale") = 1.0,
          py::arg("stop_steps") = py::none(), py::arg("boundary_left") = py::none(),
          py::arg("boundary_right") = py::none(), py::arg("boundary_is_relative") = false,
          py::arg("should_terminate_in_boundary") = false);
    c.def(
        "normalize",
        [](py::object self, py::object value) {
            // Created on the first call and kept for the life of the process; the reference is
            // deliberately never released, so later calls reuse the same object.
            static PyObject* const two = PyLong_FromLong(2);
            py::object right = self.attr("boundary_right"_n);
            // The None in third place tells PyNumber_Power that there is no modulus. With
            // boundary_right 0.5 the square is 0.25, so a value of 2 gives 8; the sign of the
            // boundary drops out. A boundary_right of None cannot be squared and raises TypeError
            // in Python, and a zero boundary makes the division of plain numbers fail with
            // ZeroDivisionError.
            py::object sq = goalcore::steal(PyNumber_Power(right.ptr(), two, Py_None));
            return goalcore::steal(PyNumber_TrueDivide(value.ptr(), sq.ptr()));
        },
        py::arg("value"), kit::doc("The value divided by the square of boundary_right."));
    // Worked from the formula in the text: a distance of 0.1 gives an error of 0.01, whose
    // logarithm is about -2, so the reward is about 0.75, or -0.25 inside the boundary with scale
    // 1.0. The added 1e-9 keeps the logarithm finite at error 0, where the reward is -0.125 before
    // any penalty.
    goalcore::add_reward(c, goalcore::Kind::avoid, "The step's reward for distance from the target.\n"
                        "\n"
                        "The reward is log10(error + 1e-9) / 8 + 1, where error is "
                        "`compute_error` (the squared distance between sensor value and target "
                        "value): each tenfold growth of the error adds 0.125. While the value "
                        "lies inside the boundary (`is_in_boundary`, which also sends its "
                        "telemetry event) `scale` is subtracted as a penalty (1.0 when `scale` is "
                        "None).\n"
                        "\n"
                        "Args:\n"
                        "    transformed_sensors (dict): the skill's sensor values by name.\n"
                        "    action: the action taken (not used).\n"
                        "    sim_reward: the simulator's reward (not used).\n"
                        "\n"
                        "Returns:\n"
                        "    float: the reward.\n"
                        "\n"
                        "Raises:\n"
                        "    TypeError: at the call, when `transformed_sensors` is not exactly a "
                        "dict.\n"
                        "    KeyError: when the watched or target sensor is missing from "
                        "`transformed_sensors`.");
    goalcore::add_answer(c, "compute_success_criteria", false, goalcore::kNeverSucceeds);
    c.def(
        "compute_termination",
        [](py::object self, py::object ts, py::object) -> kit::Async {
            // Runs in the plain lambda, ahead of the coroutine, so that a wrong sensor argument
            // fails at the call and not at a later await.
            contracts::sensors_dict(ts);
            return termination(self, ts);
        },
        py::arg("transformed_sensors"), py::arg("action"), kit::doc((std::string("Whether the episode "
                                                                        "ends: only inside the "
                                                                        "boundary, and only "
                                                                        "when the goal was "
                                                                        "built with "
                                                                        "`should_terminate_in_boundary`.\n"
                                                                        "\n"
                                                                        "Without that flag the "
                                                                        "answer is False and "
                                                                        "the boundary is not "
                                                                        "tested.\n"
                                                                        "\n"
                                                                        "Args:\n")
                                                                        + contracts::doctext::kSkillSensors
                                                                        + "    action: the action "
                                                                        "taken (not used).\n"
                                                                        "\n"
                                                                        "Returns:\n"
                                                                        "    bool: True when "
                                                                        "`should_terminate_in_boundary` "
                                                                        "is set and "
                                                                        "`is_in_boundary` "
                                                                        "holds.\n"
                                                                        "\n"
                                                                        "Raises:\n"
                                                                        + contracts::doctext::kSensorsCheck).c_str()));
    // True here agrees with compute_termination above, which can answer True once the flag is set;
    // MaintainGoal passes false because its answer is constant.
    goalcore::add_can_terminate(c, true, goalcore::kCanTerminate);
    contracts::add_text(c, "Avoid Goal: ");
    // The last argument of bounded_record is true here, unlike in ApproachGoal and MaintainGoal,
    // and the documented fields end with the termination flag where theirs end with the step
    // limit.
    c.def("to_json", [](py::object self) {
        return goalcore::bounded_record(self, "AvoidGoalSchema", "AvoidGoal", true);
    }, kit::doc((goalcore::record_writer_doc("AvoidGoal", (std::string(goalcore::kBoundedFields) + "`should_terminate_in_boundary`").c_str(), "")).c_str()));
    c.def_static(
        "from_json",
        [](py::object json_data) {
            // Each row holds the key in the record, the matching parameter name of __init__ and
            // the default for a missing key. Only the sensor differs between the first two:
            // sensor_name feeds sensor. A record without should_terminate_in_boundary yields a
            // goal that does terminate, because 1.0 is truthy in init, whereas calling the
            // constructor without it gives False. There is no row for stop_steps. The defaults are
            // spelled out again in the documentation below and must be kept in step.
            return goalcore::from_record(
                kModule, "AvoidGoal", json_data,
                {{"sensor_name", "sensor", py::str("sensor-unknown")},
                 {"name", "name", py::str("goal-unknown")},
                 {"scale", "scale", py::float_(1.0)},
                 {"stop_value", "stop_value", py::none()},
                 {"target", "target", py::none()},
                 {"tolerance", "tolerance", py::float_(0.1)},
                 {"boundary_left", "boundary_left", py::none()},
                 {"boundary_right", "boundary_right", py::none()},
                 {"boundary_is_relative", "boundary_is_relative", py::none()},
                 {"should_terminate_in_boundary", "should_terminate_in_boundary",
                  py::float_(1.0)}});
        },
        py::arg("json_data"), kit::doc(goalcore::record_reader_doc(
                   "AvoidGoal",
                   "\"sensor_name\" (default \"sensor-unknown\"), \"name\" (default "
                   "\"goal-unknown\"), \"scale\" (default 1.0), \"stop_value\", \"target\", "
                   "\"tolerance\" (default 0.1), \"boundary_left\", \"boundary_right\", "
                   "\"boundary_is_relative\" and \"should_terminate_in_boundary\" (default True)",
                   true)
                   .c_str()));
    contracts::add_state_hooks(c, false);
    c.finish();
}
