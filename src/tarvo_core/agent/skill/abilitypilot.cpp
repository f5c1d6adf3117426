// The controller contract: predefined control logic that computes the actions itself.
#include <kit/kit.hpp>

#include "contracthooks.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kModuleDoc =
    "@public\n"
    "The controller of a skill.\n"
    "\n"
    "A controller is predefined logic that already exists within the process (for instance\n"
    "PID, MPC or mathematical expressions). It is often the benchmark that a taught skill has\n"
    "to beat, and is commonly combined with taught skills for a more robust and adaptive\n"
    "solution.";

}  // namespace

KIT_MODULE(abilitypilot, m) {
    m.doc() = kModuleDoc;
    m.attr("DeserializerJson") =
        kit::import("tarvo_core.networking.textreader").attr("DeserializerJson");
    m.attr("SerializerJson") = kit::import("tarvo_core.networking.textwriter").attr("SerializerJson");
    m.attr("Scenario") = kit::import("tarvo_core.agent.scenario").attr("Scenario");

    kit::Class c(m, "SkillController", {kit::import("abc").attr("ABC")});
    c.doc(
        "@public\n"
        "The SkillController API specification\n"
        "\n"
        "Attributes:\n"
        "    action_space: the space of the actions that the controller can output\n"
        "    sensor_space: the kinds of sensors that the controller can process to make decisions\n"
        "    scenario: the scenario or environment in which the controller operates");
    using contracts::HookKind;
    const std::string sensors =
        "    transformed_sensors (Dict): the sensor values by sensor name, after "
        "`transform_sensors`.\n";
    // The arguments and answer of the two questions about a step.
    const std::string bool_step = "Args:\n" + sensors +
                                  "    action: the action taken.\n"
                                  "\n"
                                  "Returns:\n"
                                  "    bool\n"
                                  "\n";
    contracts::def_hooks(c, {
        {"__init__", HookKind::space_init,
         "@public\n\n"
         "Create the controller; any arguments are accepted and ignored, so a subclass may hand "
         "its own on.\n"
         "\n"
         "Sets `action_space`, `sensor_space` and `scenario` to None."},
        {"compute_action", HookKind::abstract_step,
         "The control logic: the action the agent takes, from the transformed sensors\n"
         "and possibly the current or most recent action. Abstract.\n"
         "\n"
         "Args:\n" + sensors +
         "    action: the current or most recent action.\n"
         "\n"
         "Returns:\n"
         "    The action to take.\n"
         "\n"},
        {"transform_sensors", HookKind::sensors_only,
         "@public\n\n"
         "Preprocess the raw sensors into the form that the control logic uses.\n"
         "\n"
         "Unlike a teacher's, it takes no action.\n"
         "\n"
         "Args:\n"
         "    sensors: the raw sensor values.\n"
         "\n"
         "Returns:\n"
         "    The transformed sensors; the base hands `sensors` back unchanged."},
        {"filtered_sensor_space", HookKind::abstract_self,
         "The subset of the sensors that matters to the control logic. Abstract.\n"
         "\n"
         "Returns:\n"
         "    List[str]: sensor names.\n"
         "\n"},
        {"compute_success_criteria", HookKind::abstract_step,
         "Whether the current state and action meet the controller's success criteria. "
         "Abstract.\n"
         "\n" + bool_step},
        {"compute_termination", HookKind::abstract_step,
         "Whether the current state and action justify ending the episode. Abstract.\n"
         "\n" + bool_step},
    });
    // None until set, also on objects whose constructor did not run the base one.
    c.def("get_sim_sensor_space",
          [](py::object self) { return kit::getattr_or(self, "sim_sensor_space", py::none()); },
          kit::doc("The simulator's sensor space, as last given to `set_sim_sensor_space`.\n"
                   "\n"
                   "Returns:\n"
                   "    The stored space, or None when none was set."));
    contracts::def_hooks(c, {
        {"set_sim_sensor_space", HookKind::store,
         "Store the simulator's sensor space; a later call replaces it.\n"
         "\n"
         "Args:\n"
         "    sim_sensor_space: the space (a gymnasium space), stored as given."},
    });
    c.def("get_action_space", [](py::object self) { return self.attr("action_space"_n); },
          kit::doc("The space of the actions the controller outputs.\n"
                   "\n"
                   "Returns:\n"
                   "    The `action_space` attribute: None until `set_action_space` stores one.\n"
                   "\n"
                   "Raises:\n"
                   "    AttributeError: on an object whose constructor did not set it."));
    contracts::def_hooks(c, {
        {"set_action_space", HookKind::store,
         "Store the space of the actions the controller outputs; a later call replaces it.\n"
         "\n"
         "Args:\n"
         "    action_space: the space (a gymnasium space), stored as given."},
    });
    c.def("is_controller", [](py::object) { return true; },
          kit::doc("True: a controller computes the action itself (the same question a skill "
                   "answers for its kind).\n"
                   "\n"
                   "Returns:\n"
                   "    bool: always True."));
    contracts::def_hooks(c, {
        {"add_scenario", HookKind::store,
         "Keep the scenario the controller operates in; a later call replaces it.\n"
         "\n"
         "Args:\n"
         "    scenario (Scenario): the scenario, kept as given (no copy, no check)."},
    });
    c.def("to_json", &contracts::class_record,
          kit::doc("The JSON class record of this controller's class (not of the instance).\n"
                   "\n"
                   "Returns:\n"
                   "    dict: the record with \"cls_name\", \"cls_module\", \"cls_src\" and "
                   "\"cls_deps\" that `SerializerJson.serialize_cls` writes; no attribute value "
                   "travels with it. `from_json` reads it back."));
    c.def_static(
        "from_json",
        [](py::object data) {
            kit::arg_dict(data, "data");
            py::object own = kit::import("tarvo_core.agent.skill.abilitypilot").attr("SkillController");
            py::dict ns;
            ns["SkillController"] = own;
            py::object reader =
                kit::lazy("tarvo_core.networking.textreader", "DeserializerJson").get();
            return reader.attr("deserialize_cls")(data, ns);
        },
        py::arg("data"),
        kit::doc("The controller class rebuilt from its JSON class record.\n"
                 "\n"
                 "The result is a class, which the caller instantiates itself; the record's "
                 "source may refer to `SkillController`.\n"
                 "\n"
                 "Args:\n"
                 "    data (dict): a record written by `to_json`.\n"
                 "\n"
                 "Returns:\n"
                 "    type: the rebuilt class.\n"
                 "\n"
                 "Raises:\n"
                 "    TypeError: when `data` is not exactly a dict.\n"
                 "    ValueError: when the record has no class name or class data, or its class "
                 "data cannot be read back.\n"
                 "\n"
                 "Example:\n"
                 "    cls = SkillController.from_json(MyController().to_json())\n"
                 "    controller = cls()"));
    contracts::finish_contract(c, nullptr);
}
