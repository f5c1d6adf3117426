// A ready-made coach that computes nothing; its class travels as a JSON class record.
#include <kit/kit.hpp>

#include "contracts.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

// This module's own import path, which from_json uses to find the class again at call time. It has
// to change along with the module name.
constexpr const char* kModule = "tarvo_core.agent.skill.abilitymentortext";

}  // namespace

KIT_MODULE(abilitymentortext, m) {
    // Must come before the class is built, since the base class is read back from this attribute.
    // It also lets callers import SkillCoach from here.
    m.attr("SkillCoach") = kit::import("tarvo_core.agent.skill.abilitymentor").attr("SkillCoach");
    m.attr("SerializerJson") = kit::import("tarvo_core.networking.textwriter").attr("SerializerJson");

    // Gives a body to the three hooks that the contract leaves abstract, so the class can be
    // instantiated. The inherited is_compute_done then answers None: the success hook yields None,
    // which counts as false, so the termination hook is awaited and its None is the result. This
    // coach therefore never reports an episode as done.
    kit::Class c(m, "SkillCoachJson", {m.attr("SkillCoach")});
    c.doc("A ready-made coach that computes nothing.\n"
          "\n"
          "The reward, action-mask, success, termination and action hooks complete at once and "
          "yield None; `transform_sensors` and `is_compute_done` are the coach contract's. An "
          "object of this class can stand wherever a coach is taken. Its class travels as a JSON "
          "class record (`to_json`); `from_json` gives a fresh object. The constructor takes no "
          "arguments.");
    c.def("__init__", [](py::object) {});
    // Defined apart from the table below because it takes a third argument, sim_reward, besides
    // the sensors and the action.
    c.def(
        "compute_reward",
        kit::now([](py::handle, py::handle, py::handle, py::handle) { return py::none(); },
                 [](py::handle, py::handle ts, py::handle, py::handle) {
                     // The result is dropped, so what the sensors hold has no influence on the
                     // answer, which stays None.
                     contracts::sensors_dict(ts);
                 }),
        py::arg("transformed_sensors"), py::arg("action"), py::arg("sim_reward"),
        kit::doc(contracts::none_hook_doc("No reward: yields None.", true).c_str()));
    struct Hook {
        const char* name;
        const char* summary;
    };
    // The hooks that share the two-argument signature. transform_action is listed because the
    // contract's default would hand the action back, whereas this coach yields None.
    static constexpr Hook kHooks[] = {
        {"compute_action_mask", "No action mask: yields None."},
        {"compute_success_criteria", "No success criterion: yields None."},
        {"compute_termination", "No termination condition: yields None."},
        {"transform_action",
         "No adjusted action: yields None (the contract's default yields `action`)."},
    };
    for (const Hook& op : kHooks)
        c.def(op.name, contracts::checked_none_hook(), py::arg("transformed_sensors"),
              py::arg("action"), kit::doc(contracts::none_hook_doc(op.summary).c_str()));
    c.def("to_json", &contracts::class_record, kit::doc(contracts::kClassRecordDoc));
    c.def_static(
        "from_json",
        [](py::object data) {
            // Only the type of data is checked; its contents are not read. An empty dict and a
            // full class record both give the same kind of fresh object.
            kit::arg_dict(data, "data");
            return kit::import(kModule).attr("SkillCoachJson")();
        },
        py::arg("data"), kit::doc(contracts::fresh_object_doc("SkillCoachJson").c_str()));
    c.finish();
}
