// Skill kinds and selector options.
#include <kit/kit.hpp>

namespace py = kit::py;


KIT_MODULE(abilitykind, m) {
    m.doc() = "Skill kinds and selector options.";
    kit::make_enum(m, "SelectorOrderType", {{"FIXED", "fixed"}, {"VARIABLE", "variable"}});
    kit::make_enum(m, "SelectorRepeatType", {{"REPEAT", "repeat"}, {"ONCE", "once"}});
    kit::make_enum(m, "SkillDirector",
             {{"TEACHER", "SkillTeacher"},
              {"TEACHER_GOAL", "SkillTeacherGoal"},
              {"CONTROLLER", "SkillController"},
              {"SELECTOR", "SkillSelector"},
              {"SELECTOR_GOAL", "SkillSelectorGoal"},
              {"SELECTOR_CONTROLLER", "SkillSelectorController"},
              {"COORDINATED_SET", "SkillCoordinatedSet"},
              {"COORDINATED_POPULATION", "SkillCoordinatedPopulation"}});

    kit::Class cfg(m, "SkillSelectorConfig");
    cfg.doc("A selector's order and repeat options, stored as given.");
    cfg.def(
        "__init__",
        [](py::object self, py::object order_type, py::object repeat_type) {
            self.attr("repeat_type") = repeat_type;
            self.attr("order_type") = order_type;
        },
        py::arg("order_type"), py::arg("repeat_type"));
    cfg.finish();
}
