// SkillProcessorContext: the run context handed to a skill or controller stream worker and
// shared, as one object, with every component the worker creates.
#include <kit/kit.hpp>

namespace py = kit::py;

namespace {

py::object b(const char* name) { return kit::builtin(name); }
py::object opt(py::object t) { return kit::typing("Optional", std::move(t)); }

// A nested `Config` class; pydantic reads it like model_config (it warns that the form is old).
py::object config_class(py::object module_name) {
    py::dict ns;
    ns["arbitrary_types_allowed"] = true;
    ns["__doc__"] = "Model settings: fields typed with plain classes (the agent and the skill "
                    "kinds) are validated by an instance check.";
    ns["__module__"] = module_name;
    ns["__qualname__"] = "SkillProcessorContext.Config";
    return b("type")("Config", py::tuple(), ns);
}

}  // namespace

KIT_MODULE(abilityrunframe, m) {
    m.doc() = "The context record of the skill and controller stream workers.";
    py::object agent = kit::import("tarvo_core.agent.agent").attr("Agent");
    py::object kinds = kit::import("tarvo_core.agent.skill");
    py::object skill = kinds.attr("Skill");
    py::object selector = kinds.attr("SkillSelector");
    py::object controller = kinds.attr("SkillController");
    py::object coord_set = kinds.attr("SkillCoordinatedSet");
    py::object coord_pop = kinds.attr("SkillCoordinatedPopulation");
    m.attr("Agent") = agent;
    m.attr("Skill") = skill;
    m.attr("SkillSelector") = selector;
    m.attr("SkillController") = controller;
    m.attr("SkillCoordinatedSet") = coord_set;
    m.attr("SkillCoordinatedPopulation") = coord_pop;

    kit::Record r(m, "SkillProcessorContext");
    r.pre("Config", config_class(m.attr("__name__")));
    r.field("agent", opt(agent), py::none());
    r.field("skill",
            opt(kit::typing("Union", py::make_tuple(skill, selector, controller, coord_set, coord_pop))),
            py::none());
    r.field("wirefleet", opt(kit::typing("Any")), py::none());
    r.field("is_training", b("bool"), py::bool_(true));
    r.field("is_validating", b("bool"), py::bool_(false));
    r.field("for_abilitybundle", b("bool"), py::bool_(false));
    r.field("is_coordinated_population", b("bool"), py::bool_(false));
    r.field("name", opt(b("str")), py::none());
    r.field("perceptors_handled_externally", b("bool"), py::bool_(false));
    r.field("connection_urls", kit::typing("Dict", py::make_tuple(b("str"), kit::typing("Any"))),
            kit::factory(b("dict")));
    r.field("scale_via_cluster", b("bool"), py::bool_(false));
    // The old-style config warns once at class creation; the record is built here, not by users.
    py::object warnings = kit::import("warnings");
    py::object guard = warnings.attr("catch_warnings")();
    guard.attr("__enter__")();
    try {
        warnings.attr("simplefilter")("ignore");
        r.finish();
    } catch (...) {
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    guard.attr("__exit__")(py::none(), py::none(), py::none());
}
