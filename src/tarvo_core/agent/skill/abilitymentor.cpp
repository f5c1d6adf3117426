// The coach contract: the implementation of a coordinated skill, which coordinates the actions
// of several agents.
#include <kit/kit.hpp>

#include "contracthooks.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

// Becomes the Python docstring of the module, so the text is visible to users and not only to
// maintainers.
constexpr const char* kModuleDoc =
    "@public\n"
    "The coach of a coordinated skill.\n"
    "\n"
    "In a football team each actor (a striker, a defender, a goalkeeper) acts independently\n"
    "with its own skill set. The coach coordinates their actions so that they work together as\n"
    "planned, puts the strategy in place, makes sure the actors follow it and gives them\n"
    "feedback on how they perform and what they can improve.";

}  // namespace

// Defines a class that is meant to be derived from. A concrete coach supplies the reward, the
// success test and the termination test; the other four hooks come with a default answer that it
// may keep or override.
KIT_MODULE(abilitymentor, m) {
    m.doc() = kModuleDoc;

    // abc.ABC brings the metaclass that lets Python refuse to instantiate a class while abstract
    // methods remain on it.
    kit::Class c(m, "SkillCoach", {kit::import("abc").attr("ABC")});
    c.doc("@public\nThe SkillCoach API specification");
    c.def("__init__", [](py::object) {}, kit::doc("@public\n\n"
                                              "Create the coach; it takes no arguments and sets "
                                              "no attributes."));
    using contracts::HookKind;
    // Kept as a std::string so that + can join it to the literals around it; two bare literals
    // cannot be added in C++. The same sensor text goes into the docstrings of five hooks, either
    // directly or by way of bool_step.
    const std::string sensors = contracts::doctext::kCoachSensors;
    // The arguments and answer of the two questions about a step.
    const std::string bool_step = "Args:\n" + sensors +
                                  "\n"
                                  "Returns:\n"
                                  "    bool\n"
                                  "\n";
    // Each row gives a hook's name, the kind that selects its base behaviour, and its docstring.
    // Three rows are abstract. Of the rest, compute_action_mask answers None, while
    // transform_action and transform_sensors hand back the action or the sensors they were given.
    // is_compute_done joins two other hooks: with success False and termination True it answers
    // True, and with success True it never awaits the termination hook. The first five texts carry
    // no @public tag and end in a blank line, whereas the last two open with the tag and end
    // without one; keep that shape when editing a row.
    contracts::def_hooks(c, {
        {"compute_reward", HookKind::abstract_reward,
         "A customised reward for the agents, from the transformed sensors, their actions and "
         "the simulator's reward, so that each skill or role of the group gets its own reward "
         "mechanism. Abstract.\n"
         "\n"
         "Args:\n" + sensors +
         "    sim_reward: the simulator's reward for the current state and action.\n"
         "\n"
         "Returns:\n"
         "    dict: the rewards, keyed by sub-skill or role.\n"
         "\n"},
        {"compute_action_mask", HookKind::none_step,
         "The mask of the actions permitted under the current sensors (for feasibility, safety "
         "or strategy); None means no mask.\n"
         "\n"
         "Args:\n" + sensors +
         "\n"
         "Returns:\n"
         "    The mask, or None (the base's answer).\n"
         "\n"},
        {"compute_success_criteria", HookKind::abstract_step,
         "Whether the current state and action meet the success criteria of the task or "
         "strategy. Abstract.\n"
         "\n" + bool_step},
        {"compute_termination", HookKind::abstract_step,
         "Whether the current state and action require the episode to end (goal reached, "
         "failure, other criteria). Abstract.\n"
         "\n" + bool_step},
        {"transform_action", HookKind::action_step,
         "Adjust the action chosen by the agents to the strategy (correcting errors, improving "
         "performance).\n"
         "\n"
         "Args:\n" + sensors +
         "\n"
         "Returns:\n"
         "    The adjusted actions; the base hands `action` back unchanged.\n"
         "\n"},
        {"is_compute_done", HookKind::done_any,
         "@public\n\n"
         "Whether the success criteria or the termination conditions have been met.\n"
         "\n"
         "Awaits `compute_success_criteria` and, only when that is false, "
         "`compute_termination` (both looked up on the object).\n"
         "\n"
         "Args:\n"
         "    transformed_sensors: the coordinated skill's sensor values by sensor name.\n"
         "    action (dict): the actions taken by the agents.\n"
         "\n"
         "Returns:\n"
         "    The success answer when it is true, else the termination answer."},
        {"transform_sensors", HookKind::sensors_step,
         "@public\n\n"
         "Turn the raw sensors from the environment into the form used for decisions\n"
         "and reward (preprocessing, feature extraction).\n"
         "\n"
         "Args:\n"
         "    sensors: the raw sensor values.\n"
         "    action (dict): the actions taken by the agents.\n"
         "\n"
         "Returns:\n"
         "    The transformed sensors; the base hands `sensors` back unchanged."},
    });
    // Called after def_hooks, when the constructor and all seven hooks are already on the class.
    contracts::finish_contract(c, "Teacher: ");
}
