// The teacher contract: user teachers shape reward, success, termination, action masks,
// sensors and actions for a policy that is learned elsewhere.
#include <kit/kit.hpp>

#include "contracthooks.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

// Names the logger created in the module body. The name KIT_MODULE takes is the bare last part, so
// a move of the module means changing both.
constexpr const char* kModule = "tarvo_core.agent.skill.abilitytutor";

// Python shows this text at run time as the module's docstring, so an edit here changes what users
// of the module read.
constexpr const char* kModuleDoc =
    "@public\n"
    "The teacher of a skill.\n"
    "\n"
    "In a classroom the teacher has deep knowledge of a subject and passes it on to the\n"
    "students. In an industrial setting the teacher is the employee who knows which materials\n"
    "to mix, and in which quantities, to make gelatine. The teacher implementation defines the\n"
    "operations that let the autonomous system learn.";

// Adjacent literals are joined with nothing between them, so each line of the docstring needs its
// own \n. The four coroutines named as abstract have to stay in step with the rows of the hook
// table that carry an abstract_ kind: compute_reward, compute_success_criteria, transform_action
// and filtered_sensor_space.
constexpr const char* kClassDoc =
    "@public\n\n"
    "The interface a skill teacher implements\n"
    "\n"
    "Attributes:\n"
    "    action_space: the space of actions that can be taught or performed\n"
    "    sensor_space: the kinds of sensors the teacher can interpret and act upon\n"
    "    scenario: the learning scenario or environment in which the teaching takes place\n"
    "\n"
    "Subclasses override the four abstract coroutines (`compute_reward`, "
    "`compute_success_criteria`, `transform_action`, `filtered_sensor_space`); the other hooks "
    "have working defaults.\n"
    "\n"
    "Example:\n"
    "    >>> class ReachTeacher(SkillTeacher):\n"
    "    ...     async def compute_reward(self, transformed_sensors, action, sim_reward):\n"
    "    ...         return -abs(transformed_sensors[\"distance\"])\n"
    "    ...     async def compute_success_criteria(self, transformed_sensors, action):\n"
    "    ...         return abs(transformed_sensors[\"distance\"]) < 0.01\n"
    "    ...     async def transform_action(self, transformed_sensors, action):\n"
    "    ...         return action\n"
    "    ...     async def filtered_sensor_space(self):\n"
    "    ...         return [\"distance\"]";

}  // namespace

// Runs on import: module attributes first, then the class, then its hooks from one table, then the
// finishing step. The hooks have no bodies here; the kind named in each row selects the behaviour,
// and the row's text only documents it.
KIT_MODULE(abilitytutor, m) {
    m.doc() = kModuleDoc;
    // Imports the scenario module while this one is still loading. An import error there also
    // stops this module from loading, and at this point SkillTeacher does not exist yet.
    m.attr("Scenario") = kit::import("tarvo_core.agent.scenario.scenario").attr("Scenario");
    m.attr("logger_util") = kit::import("tarvo_core.utils.logger");
    m.attr("logger") = kit::logger(kModule);

    // ABC brings in the metaclass ABCMeta, which refuses to create an instance while a class still
    // has abstract methods. A subclass therefore has to supply the abstract hooks before it can be
    // used.
    kit::Class c(m, "SkillTeacher", {kit::import("abc").attr("ABC")});
    c.doc(kClassDoc);
    using contracts::HookKind;
    // Held as a std::string so that the rows below can join it to literals with +, which two plain
    // character pointers do not allow. The shared argument text then reads the same in each hook
    // that takes transformed sensors this way.
    const std::string sensors = contracts::doctext::kContractSensors;
    // Each row gives name, kind and docstring, so a changed kind needs its text changed too.
    // compute_success_criteria and transform_action share a kind because both take sensors and an
    // action; compute_reward also takes sim_reward and has its own. By the documented defaults, a
    // subclass that overrides just the abstract hooks is never done: success True leads to
    // compute_termination, which answers False, and that is the result.
    contracts::def_hooks(c, {
        {"__init__", HookKind::space_init,
         "@public\n\n"
         "Create the teacher; any arguments are accepted and ignored, so a subclass may hand its "
         "own on.\n"
         "\n"
         "Sets `action_space`, `sensor_space` and `scenario` to None."},
        {"compute_reward", HookKind::abstract_reward,
         "Compute the reward for an action from the transformed sensors and the simulator's "
         "reward, tailored to the learning objective. Abstract.\n"
         "\n"
         "A coroutine, as every override must be.\n"
         "\n"
         "Args:\n" + sensors +
         "    action: the action the learner took.\n"
         "    sim_reward: the simulator's reward for that action.\n"
         "\n"
         "Returns:\n"
         "    float: the reward.\n"
         "\n"},
        {"compute_action_mask", HookKind::none_step,
         "The mask of the actions that are valid or recommended under the current sensors; None "
         "means no mask.\n"
         "\n"
         "Args:\n" + sensors +
         "    action: the current action.\n"
         "\n"
         "Returns:\n"
         "    List[bool] or None: the base answers None.\n"
         "\n"},
        {"compute_success_criteria", HookKind::abstract_step,
         "Whether the current state and action meet the teacher's success criteria. Abstract.\n"
         "\n"
         "Args:\n" + sensors +
         "    action: the action the learner took.\n"
         "\n"
         "Returns:\n"
         "    bool: True when the criteria are met.\n"
         "\n"},
        {"compute_termination", HookKind::false_step,
         "Whether the current state and action justify ending the episode (objectives reached, "
         "no progress, other criteria).\n"
         "\n"
         "Args:\n" + sensors +
         "    action: the action the learner took.\n"
         "\n"
         "Returns:\n"
         "    bool: the base answers False: the teacher never asks for termination by itself.\n"
         "\n"},
        {"transform_sensors", HookKind::sensors_step,
         "@public\n\n"
         "Preprocess the raw sensors from the environment before they are used for decisions or "
         "evaluation.\n"
         "\n"
         "Args:\n"
         "    sensors: the raw sensor values.\n"
         "    action: the current action, which may influence the transformation.\n"
         "\n"
         "Returns:\n"
         "    The transformed sensors; the base hands `sensors` back unchanged."},
        {"transform_action", HookKind::abstract_step,
         "Adjust the action proposed by the learner, given the transformed sensors, to the "
         "teaching objectives. Abstract.\n"
         "\n"
         "Args:\n" + sensors +
         "    action: the action the learner proposes.\n"
         "\n"
         "Returns:\n"
         "    The action to take.\n"
         "\n"},
        {"filtered_sensor_space", HookKind::abstract_self,
         "The names of the sensors that are relevant to the teaching. Abstract.\n"
         "\n"
         "Returns:\n"
         "    List[str]: sensor names.\n"
         "\n"},
        {"is_compute_done", HookKind::done_all,
         "@public\n\n"
         "Whether the success criteria and the termination conditions both hold.\n"
         "\n"
         "Awaits `compute_success_criteria` and, only when that is true, `compute_termination` "
         "(both looked up on the object, so overrides count).\n"
         "\n"
         "Args:\n"
         "    transformed_sensors: the sensor values by sensor name.\n"
         "    action: the action the learner took.\n"
         "\n"
         "Returns:\n"
         "    The termination answer when success holds, else the success answer."},
        {"add_scenario", HookKind::store,
         "@public\n\n"
         "Associate the teacher with the scenario it teaches in; a later call replaces it.\n"
         "\n"
         "Args:\n"
         "    scenario (Scenario): the scenario, kept as given."},
    });
    // Comes after the table, when the class already holds its hooks. A hook added below this line
    // would not be on the class when this step runs.
    contracts::finish_contract(c, "Teacher: ");
}
