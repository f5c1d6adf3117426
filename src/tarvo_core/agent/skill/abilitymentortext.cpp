// A ready-made coach that computes nothing; its class travels as a JSON class record.
#include <kit/kit.hpp>

#include "contracts.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kModule = "tarvo_core.agent.skill.abilitymentortext";

}  // namespace

KIT_MODULE(abilitymentortext, m) {
    m.attr("SkillCoach") = kit::import("tarvo_core.agent.skill.abilitymentor").attr("SkillCoach");
    m.attr("SerializerJson") = kit::import("tarvo_core.networking.textwriter").attr("SerializerJson");

    kit::Class c(m, "SkillCoachJson", {m.attr("SkillCoach")});
    c.doc("A ready-made coach that computes nothing.\n"
          "\n"
          "The reward, action-mask, success, termination and action hooks complete at once and "
          "yield None; `transform_sensors` and `is_compute_done` are the coach contract's. An "
          "object of this class can stand wherever a coach is taken. Its class travels as a JSON "
          "class record (`to_json`); `from_json` gives a fresh object. The constructor takes no "
          "arguments.");
    c.def("__init__", [](py::object) {});
    c.def(
        "compute_reward",
        kit::now([](py::handle, py::handle, py::handle, py::handle) { return py::none(); },
                 [](py::handle, py::handle ts, py::handle, py::handle) {
                     contracts::sensors_dict(ts);
                 }),
        py::arg("transformed_sensors"), py::arg("action"), py::arg("sim_reward"),
        kit::doc("No reward: yields None.\n"
                 "\n"
                 "Completes at once without reading its arguments.\n"
                 "\n"
                 "Args:\n"
                 "    transformed_sensors (dict): the sensor values by name (checked, not read).\n"
                 "    action: the action taken.\n"
                 "    sim_reward: the simulator's reward.\n"
                 "\n"
                 "Returns:\n"
                 "    None\n"
                 "\n"
                 "Raises:\n"
                 "    TypeError: at the call, when `transformed_sensors` is not exactly a dict."));
    struct Hook {
        const char* name;
        const char* doc;
    };
    static constexpr Hook kHooks[] = {
        {"compute_action_mask",
         "No action mask: yields None.\n"
         "\n"
         "Completes at once without reading its arguments.\n"
         "\n"
         "Args:\n"
         "    transformed_sensors (dict): the sensor values by name (checked, not read).\n"
         "    action: the action taken.\n"
         "\n"
         "Returns:\n"
         "    None\n"
         "\n"
         "Raises:\n"
         "    TypeError: at the call, when `transformed_sensors` is not exactly a dict."},
        {"compute_success_criteria",
         "No success criterion: yields None.\n"
         "\n"
         "Completes at once without reading its arguments.\n"
         "\n"
         "Args:\n"
         "    transformed_sensors (dict): the sensor values by name (checked, not read).\n"
         "    action: the action taken.\n"
         "\n"
         "Returns:\n"
         "    None\n"
         "\n"
         "Raises:\n"
         "    TypeError: at the call, when `transformed_sensors` is not exactly a dict."},
        {"compute_termination",
         "No termination condition: yields None.\n"
         "\n"
         "Completes at once without reading its arguments.\n"
         "\n"
         "Args:\n"
         "    transformed_sensors (dict): the sensor values by name (checked, not read).\n"
         "    action: the action taken.\n"
         "\n"
         "Returns:\n"
         "    None\n"
         "\n"
         "Raises:\n"
         "    TypeError: at the call, when `transformed_sensors` is not exactly a dict."},
        {"transform_action",
         "No adjusted action: yields None (the contract's default yields `action`).\n"
         "\n"
         "Completes at once without reading its arguments.\n"
         "\n"
         "Args:\n"
         "    transformed_sensors (dict): the sensor values by name (checked, not read).\n"
         "    action: the action taken.\n"
         "\n"
         "Returns:\n"
         "    None\n"
         "\n"
         "Raises:\n"
         "    TypeError: at the call, when `transformed_sensors` is not exactly a dict."},
    };
    for (const Hook& op : kHooks)
        c.def(op.name, contracts::checked_none_hook(), py::arg("transformed_sensors"),
              py::arg("action"), kit::doc(op.doc));
    c.def("to_json", &contracts::class_record, kit::doc("The JSON class record of this object's class (not of the instance).\n"
                "\n"
                "Returns:\n"
                "    dict: the record with \"cls_name\", \"cls_module\", \"cls_src\" and \"cls_deps\" "
                "that `SerializerJson.serialize_cls` writes; no attribute value travels with it."));
    c.def_static(
        "from_json",
        [](py::object data) {
            kit::arg_dict(data, "data");
            return kit::import(kModule).attr("SkillCoachJson")();
        },
        py::arg("data"), kit::doc("A new `SkillCoachJson`, whatever record it is handed: the record is not read.\n"
                 "\n"
                 "The class is looked up in its own module, so calling this through a subclass "
                 "still gives a `SkillCoachJson`.\n"
                 "\n"
                 "Args:\n"
                 "    data (dict): a JSON class record (ignored).\n"
                 "\n"
                 "Returns:\n"
                 "    SkillCoachJson: a new object.\n"
                 "\n"
                 "Raises:\n"
                 "    TypeError: when `data` is not exactly a dict."));
    c.finish();
}
