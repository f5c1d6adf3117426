// The maximize goal: drive one sensor value as high as it goes.
#include <kit/kit.hpp>

#include <limits>

#include "contracts.hpp"
#include "goalcore.hpp"

namespace py = pybind11;
using namespace kit::literals;

namespace {
constexpr const char* kModule = "tarvo_core.agent.skill.goals.raiseaim";
}  // namespace

PYBIND11_MODULE(raiseaim, m) {
    m.doc() = "The maximize goal.";
    py::object goal = kit::import(goalcore::kGoalModule).attr("Goal");
    goalcore::load_base(goal);
    m.attr("Goal") = goal;
    m.attr("EPS") = 1e-6;

    kit::Class c(m, "MaximizeGoal", {goal});
    c.doc("Rewards a higher sensor value; never succeeds nor terminates.");
    goalcore::add_drive_init(c, std::numeric_limits<double>::infinity());
    goalcore::add_reward(c, goalcore::Kind::maximize);
    goalcore::add_answer(c, "compute_success_criteria", false);
    goalcore::add_answer(c, "compute_termination", false);
    c.def("is_compute_done", &goalcore::done_by_termination, py::arg("transformed_sensors"),
          py::arg("action"));
    goalcore::add_can_terminate(c, false);
    contracts::add_text(c, "Maximize Goal: ");
    c.def("to_json", [](py::object self) {
        return goalcore::to_record(self, "MaximizeGoalSchema", "MaximizeGoal",
                                   {{"sensor_name", "sensor_name"},
                                    {"name", "name"},
                                    {"stop_value", "stop_value"},
                                    {"tolerance", "tolerance"},
                                    {"stop_steps", "stop_steps"},
                                    {"boundary_left", "boundary_left"},
                                    {"boundary_right", "boundary_right"},
                                    {"scale", "scale"}});
    });
    c.def_static(
        "from_json",
        [](py::object json_data) {
            return goalcore::drive_from_record(kModule, "MaximizeGoal", json_data);
        },
        py::arg("json_data"));
    contracts::add_state_hooks(c, false);
    c.finish();
}
