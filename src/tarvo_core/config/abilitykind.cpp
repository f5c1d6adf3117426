// Skill kinds and selector options.
#include <kit/kit.hpp>

namespace py = kit::py;

namespace {

constexpr const char* kOrderTypeDoc =
    "The order in which a selector picks its child skills.\n\n"
    "A fixed order (\"fixed\") or one the selector varies (\"variable\").";
constexpr const char* kRepeatTypeDoc =
    "How often a selector makes its selection: again and again (\"repeat\") or once (\"once\").";
constexpr const char* kDirectorDoc =
    "The kind of a skill, named after the class that implements it.\n\n"
    "A teacher (TEACHER, or TEACHER_GOAL when goals describe it), a controller, a\n"
    "selector (SELECTOR, SELECTOR_GOAL, SELECTOR_CONTROLLER) or a coordinated skill\n"
    "(COORDINATED_SET, COORDINATED_POPULATION). Members are texts equal to their values.";

}  // namespace

KIT_MODULE(abilitykind, m) {
    m.doc() = "Skill kinds and selector options.";
    // Each pair is a member name and its value, so SelectorOrderType.FIXED holds the text "fixed".
    // make_enum hands the new enum back, and its docstring is set on it afterwards.
    kit::make_enum(m, "SelectorOrderType", {{"FIXED", "fixed"}, {"VARIABLE", "variable"}})
        .attr("__doc__") = py::str(kOrderTypeDoc);
    kit::make_enum(m, "SelectorRepeatType", {{"REPEAT", "repeat"}, {"ONCE", "once"}})
        .attr("__doc__") = py::str(kRepeatTypeDoc);
    // The values are part of the description format: the conversion code in abilitysetup compares
    // a document's type, such as "SkillTeacher", with these members. Changing a value therefore
    // changes which documents are recognised, while reordering the pairs does not.
    py::object director = kit::make_enum(m, "SkillDirector",
             {{"TEACHER", "SkillTeacher"},
              {"TEACHER_GOAL", "SkillTeacherGoal"},
              {"CONTROLLER", "SkillController"},
              {"SELECTOR", "SkillSelector"},
              {"SELECTOR_GOAL", "SkillSelectorGoal"},
              {"SELECTOR_CONTROLLER", "SkillSelectorController"},
              {"COORDINATED_SET", "SkillCoordinatedSet"},
              {"COORDINATED_POPULATION", "SkillCoordinatedPopulation"}});
    director.attr("__doc__") = py::str(kDirectorDoc);

    kit::Class cfg(m, "SkillSelectorConfig");
    cfg.doc("A selector's order and repeat options, stored as given.");
    // Both arguments are required and go onto the object without conversion: given the text
    // "fixed", order_type holds that text and not the member SelectorOrderType.FIXED.
    cfg.def(
        "__init__",
        [](py::object self, py::object order_type, py::object repeat_type) {
            self.attr("repeat_type") = repeat_type;
            self.attr("order_type") = order_type;
        },
        py::arg("order_type"), py::arg("repeat_type"));
    cfg.finish();
}
