// Skill option records and description records, and the conversion between a skill and its
// description document.
#include <kit/kit.hpp>

#include <initializer_list>
#include <string>
#include <utility>

#include "annotations.hpp"
#include "skilldoc.hpp"
#include "skillparts.hpp"

namespace py = kit::py;
using namespace kit::literals;
using annotations::b;
using annotations::list_of;
using annotations::opt;
using annotations::union_of;
using skillparts::raise_exception;
using skillparts::snapshot;
using skillparts::spread;
using skillparts::text_of;

namespace {

// The import path of this very module. own() uses it to reach the records from plain functions
// that have no module handle, so it has to change together with the module's place in the package.
constexpr const char* kModule = "tarvo_core.config.abilitysetup";
constexpr const char* kRunbook = "tarvo_core.config.runbook";
constexpr const char* kKinds = "tarvo_core.config.abilitykind";
constexpr const char* kSkillModule = "tarvo_core.agent.skill.skill";

constexpr const char* kSelectorOptionsDoc =
    "@public\n\n"
    "Options of a selector skill.\n"
    "\n"
    "Attributes:\n"
    "    order_type: the order in which the child skills are selected (fixed or variable)\n"
    "    repeat_type: how often the selector repeats its selection (once or repeat)\n"
    "    children: the names of the child skills";

py::object runbook(const char* name) { return kit::import(kRunbook).attr(name); }
// Looks a record up by name at call time. The callers run after the module has been set up, when
// the records exist as module attributes; calling it earlier in the set-up than the record's
// finish() would fail.
py::object own(const char* name) { return kit::import(kModule).attr(name); }
// Takes the member's name, not its value: kind("TEACHER") works, kind("SkillTeacher") raises an
// attribute error.
py::object kind(const char* member) {
    return kit::import(kKinds).attr("SkillDirector").attr(member);
}

using skilldoc::copy_of;
using skilldoc::equals;
using skilldoc::is_mapping;
using skilldoc::no_implementation;

// ---- shared members ----------------------------------------------------------------------

enum class M {
    // One enumerator stands for one field with its annotation and default. index and index_or_none
    // both declare scenarios_current_idx and differ only in whether None is accepted, so a record
    // lists one of the two.
    remote_address, impl_cls, impl_cls_data, learning, resources, model, model_io, scenarios,
    index, index_or_none, use_image_nn, order_type, repeat_type, children, skills,
};

// Every value given for `scenarios` is read through ScenarioSchema.build; the default list is not.
void add_scenarios_reader(kit::Record& r) {
    r.validator("scenarios", "before", "build_scenarios", [](py::object, py::object value) {
        py::object schema =
            kit::lazy("tarvo_core.agent.scenario.scenario", "ScenarioSchema").get();
        // As a "before" validator this sees the raw value; what build returns is then still
        // checked against the field's annotation, an optional list of ScenarioSchema.
        return schema.attr("build")(value);
    }, py::arg("value"),
    kit::doc("Read each given scenario through ``ScenarioSchema.build``.\n\n"
             "The default empty list is kept as it is.\n\n"
             "Args:\n"
             "    value: The ``scenarios`` value as given.\n\n"
             "Returns:\n"
             "    The list of ``ScenarioSchema`` records."));
}

// Elements of a coordinated skill's list that name a skill or an amount are population records;
// other mappings are skill descriptions; records stay as they are.
void add_skills_reader(kit::Record& r) {
    r.validator("skills", "before", "read_skills", [](py::object, py::object value) {
        // A value that is no list is left for pydantic to accept or refuse against the annotation,
        // so the error message stays pydantic's own.
        if (!PyList_Check(value.ptr())) return value;
        py::object population = own("SkillPopulationSchema");
        py::object schema = own("SkillSchema");
        py::list out;
        for (py::handle el : snapshot(value)) {
            if (PyDict_Check(el.ptr())) {
                // Both record types have a name, so a name cannot tell them apart; skill and
                // amount exist on the population record alone. For example {"name": "a", "amount":
                // 2} becomes a population, while {"name": "a"} and the empty mapping become skill
                // descriptions.
                bool pop = PyDict_Contains(el.ptr(), "skill"_n.ptr()) == 1 ||
                           PyDict_Contains(el.ptr(), "amount"_n.ptr()) == 1;
                out.append((pop ? population : schema).attr("model_validate")(el));
            } else {
                out.append(el);
            }
        }
        // The result is a new list, so the list the caller passed in keeps its plain mappings.
        return py::object(std::move(out));
    }, py::arg("value"),
    kit::doc("Read the elements of the ``skills`` list as records.\n\n"
             "A mapping that names a ``skill`` or an ``amount`` becomes a\n"
             "``SkillPopulationSchema``, any other mapping a ``SkillSchema``; records and\n"
             "other values stay as they are.\n\n"
             "Args:\n"
             "    value: The ``skills`` value as given (anything but a list is returned\n"
             "        unchanged).\n\n"
             "Returns:\n"
             "    The list with its mappings read as records."));
}

// Declares the listed members on the record in the order given, which becomes the field order of
// the class and so of its written form. The caller still has to call finish(). The module is
// needed for M::skills alone, which reads two annotations from it.
void add_members(py::module_& m, kit::Record& r, std::initializer_list<M> members) {
    py::object str_or_cls = opt(union_of({b("str"), runbook("CLSSchema")}));
    for (M member : members) {
        switch (member) {
            case M::remote_address: r.field("remote_address", opt(b("str")), py::none()); break;
            case M::impl_cls: r.field("impl_cls", str_or_cls, py::none()); break;
            case M::impl_cls_data: {
                py::object c = runbook("SkillImplDataSchema");
                // The class itself is the default factory, so two records built without this value
                // get separate instances and a change to one does not show in the other. The
                // learning, resources, model and model_io members work the same way.
                r.field("impl_cls_data", c, kit::factory(c));
                break;
            }
            case M::learning: {
                py::object c = runbook("LearningConfig");
                r.field("learning", c, kit::factory(c));
                break;
            }
            case M::resources: {
                py::object c = runbook("ResourcesConfig");
                r.field("resources", c, kit::factory(c));
                break;
            }
            case M::model: {
                py::object c = runbook("ModelConfig");
                r.field("model", c, kit::factory(c));
                break;
            }
            case M::model_io: {
                py::object c = runbook("ModelIOConfig");
                r.field("model_io", c, kit::factory(c));
                break;
            }
            case M::scenarios: {
                py::object s = kit::import("tarvo_core.agent.scenario.scenario")
                                   .attr("ScenarioSchema");
                r.field("scenarios", opt(list_of(s)), kit::factory(b("list")));
                add_scenarios_reader(r);
                break;
            }
            case M::index: r.field("scenarios_current_idx", b("int"), py::int_(0)); break;
            case M::index_or_none:
                r.field("scenarios_current_idx", opt(b("int")), py::int_(0));
                break;
            case M::use_image_nn: r.field("use_image_nn", b("bool"), py::bool_(false)); break;
            case M::order_type: {
                py::object e = kit::import(kKinds).attr("SelectorOrderType");
                r.field("order_type", e, e.attr("FIXED"));
                break;
            }
            case M::repeat_type: {
                py::object e = kit::import(kKinds).attr("SelectorRepeatType");
                r.field("repeat_type", e, e.attr("ONCE"));
                break;
            }
            case M::children:
                r.field("children", list_of(b("str")), kit::factory(b("list")));
                break;
            case M::skills: {
                // The annotation is one list type or the other, not a list of mixed elements. Both
                // attributes must already be on the module here, so a record with M::skills can be
                // declared only after they are set.
                r.field("skills", union_of({m.attr("SKILLS_POPULATION"), m.attr("SKILLS_SET")}),
                        kit::factory(b("list")));
                add_skills_reader(r);
                break;
            }
        }
    }
}

// A constructor of named values only, handed on unchanged.
void named_only(kit::Record& r, py::module_& m, const char* qualname) {
    // The constructor takes self and keywords, so a positional option raises a TypeError instead
    // of landing in some field. It must be added before finish(), because pydantic looks for a
    // custom constructor while it builds the class.
    r.pre("__init__", kit::function(m.attr("__name__"), "__init__", qualname,
                                    [](py::object self, py::kwargs data) {
                                        // BaseModel's constructor does the validation and fills in
                                        // the defaults; without this call the record would have no
                                        // field values.
                                        kit::base_model().attr("__init__")(self, **data);
                                    },
                                    py::arg("self")));
}

// A description record whose name, kind and options come in this order.
kit::Record& description(kit::Record& r, py::object config) {
    // All three fields have defaults, so an empty description is valid. The record is returned
    // unfinished: the caller may add validators and methods and then calls finish().
    r.field("name", b("str"), py::str(""));
    r.field("type", opt(kit::import(kKinds).attr("SkillDirector")), py::none());
    r.field("config", opt(std::move(config)), py::none());
    return r;
}

// ---- conversion between a skill and its document -----------------------------------------

bool is_learning_kind(py::handle kind_value) {
    return equals(kind_value, kind("TEACHER")) || equals(kind_value, kind("TEACHER_GOAL"));
}

// Turns a live skill into a SkillSchema: it picks the option record by the skill's kind, fills it
// from the skill's options, and wraps it with name and kind. Kinds other than the two learning
// ones and CONTROLLER end in an exception.
py::object from_skill(py::object skill) {
    py::object options = skill.attr("abilitysetup");
    py::list scenarios = skilldoc::scenario_docs(options);
    py::object address = options.attr("remote_address");
    // A skill with a remote address is described by that address and impl_cls stays None; the
    // implementation entry is worked out just for a skill without one.
    py::object impl = address.is_none() ? skilldoc::impl_entry(skill) : py::none();

    py::object kind_value = skill.attr("config").attr("type");
    py::object record;
    if (is_learning_kind(kind_value)) {
        py::dict kw;
        kw["remote_address"] = address;
        kw["impl_cls"] = impl;
        kw["impl_cls_data"] = options.attr("impl_cls_data");
        kw["learning"] = options.attr("learning");
        kw["resources"] = options.attr("resources");
        kw["model"] = options.attr("model");
        kw["model_io"] = options.attr("model_io");
        kw["scenarios"] = scenarios;
        kw["scenarios_current_idx"] = options.attr("scenarios_current_idx");
        kw["use_image_nn"] = options.attr("use_image_nn");
        record = spread(own("SkillDRLOptions"), kw);
    } else if (equals(kind_value, kind("CONTROLLER"))) {
        // A controller hands over three values; the remaining fields of SkillControllerOptions
        // take their defaults.
        py::dict kw;
        kw["remote_address"] = address;
        kw["impl_cls"] = impl;
        kw["model_io"] = options.attr("model_io");
        record = spread(own("SkillControllerOptions"), kw);
    } else {
        // This call must not return, since record is still unset on this branch and would go into
        // the description below.
        raise_exception(no_implementation(skill));
    }

    // export is a coroutine function, so it is wrapped to run to its end here. Its result is
    // dropped: it is called for its effect, and the description is returned only once it has
    // finished. If it raises, no description comes back.
    if (kit::truthy(skill.attr("is_teacher")())) {
        py::object run = kit::lazy("tarvo_core.utils.coroutinetools", "async_to_sync")(
            skill.attr("export"));
        run();
    }
    py::dict kw;
    kw["name"] = skill.attr("get_name")();
    kw["type"] = kind_value;
    kw["config"] = record;
    return spread(own("SkillSchema"), kw);
}

// The first argument is the class and is not used. Although this is a method of SkillSchema, it
// returns a Skill, which is built around the schema made at the end.
py::object from_json(py::object, py::object data) {
    // The argument is checked first because the next line treats it as a dictionary.
    kit::arg_dict(data, "data");
    py::dict doc = py::borrow<py::dict>(data);
    py::object name = doc.contains("name") ? py::object(doc["name"]) : py::str("");
    // A missing type becomes an empty dictionary, which matches no kind, so such a document ends
    // in unsupported_type below.
    py::object type_value = doc.contains("type") ? py::object(doc["type"]) : py::dict();
    py::object config = doc.contains("config") ? py::object(doc["config"]) : py::dict();

    py::object impl = py::none();
    py::object options;
    if (equals(type_value, kind("TEACHER_GOAL"))) {
        // This kind names no class of its own: its implementation is the fixed class
        // SkillTeacherJson, and the config goes to validation as it came.
        impl = kit::lazy("tarvo_core.agent.skill.abilitytutortext", "SkillTeacherJson").get();
        options = own("SkillDRLOptions").attr("model_validate")(config);
    } else if (equals(type_value, kind("TEACHER")) || equals(type_value, kind("CONTROLLER"))) {
        // The caller's document stays as it is: the rebuilt spaces go into a copy.
        if (is_mapping(config)) config = copy_of(config);
        // Both helpers work on the plain mapping, so they have to run before model_validate turns
        // it into a record.
        impl = skilldoc::read_impl(config);
        skilldoc::rebuild_model_io(config);
        const char* record =
            equals(type_value, kind("TEACHER")) ? "SkillDRLOptions" : "SkillControllerOptions";
        options = own(record).attr("model_validate")(config);
    } else {
        // Must not return, because options would still be unset when the schema is built.
        skilldoc::unsupported_type(type_value);
    }
    py::dict kw;
    kw["name"] = name;
    kw["type"] = type_value;
    kw["config"] = options;
    // The config is already a record here, so SkillSchema's own "before" validator finds no
    // mapping to read and passes the values through.
    py::object schema = spread(own("SkillSchema"), kw);
    return kit::lazy(kSkillModule, "Skill")(name, impl, schema);
}

// A bare description mapping reads its options by its kind: the learning kinds as learning
// options, CONTROLLER as controller options.
py::object read_config_by_kind(py::object, py::object data) {
    // Each early return leaves the input to pydantic's ordinary validation, which also reports its
    // errors. That covers records passed as they are, descriptions without type or config, and a
    // config that has been read already.
    if (!PyDict_Check(data.ptr())) return data;
    py::dict d = py::borrow<py::dict>(data);
    if (!d.contains("config") || !d.contains("type")) return data;
    py::object config = d["config"];
    if (!PyDict_Check(config.ptr())) return data;
    py::object type_value = d["type"];
    // The choice is needed because the fields of both option records have defaults, so a small
    // mapping fits either one. With type "SkillController" and an empty config, the union alone
    // would settle on its first member, SkillDRLOptions. A kind that sets no record here is left
    // to the union.
    const char* record = nullptr;
    if (is_learning_kind(type_value))
        record = "SkillDRLOptions";
    else if (equals(type_value, kind("CONTROLLER")))
        record = "SkillControllerOptions";
    if (!record) return data;
    // The read options go into a copy, so the mapping being validated keeps its plain config.
    py::dict out = copy_of(d);
    out["config"] = own(record).attr("model_validate")(config);
    return py::object(std::move(out));
}

}  // namespace

// The order below follows the dependencies: finish() returns the class, and later records take
// earlier classes in their annotations. Option records come first, then SkillSchema, the
// population record, the two list annotations, and the coordinated options that read them.
KIT_MODULE(abilitysetup, m) {
    m.doc() = "Skill option records and description records.";
    py::object base_schema = kit::import("tarvo_core.schemas.rootlayout").attr("BaseSchema");

    kit::Record ctl(m, "SkillControllerOptions");
    ctl.doc("Options of a programmed skill.");
    add_members(m, ctl, {M::model_io, M::remote_address, M::impl_cls, M::impl_cls_data, M::scenarios,
                      M::index_or_none});
    py::object ctl_cls = ctl.finish();

    kit::Record drl(m, "SkillDRLOptions");
    drl.doc("Options of a learning skill.");
    add_members(m, drl, {M::remote_address, M::impl_cls, M::impl_cls_data, M::learning, M::resources,
                      M::model, M::model_io, M::scenarios, M::index, M::use_image_nn});
    py::object drl_cls = drl.finish();

    kit::Record sel(m, "SkillSelectorOptions");
    sel.doc(kSelectorOptionsDoc);
    named_only(sel, m, "SkillSelectorOptions.__init__");
    add_members(m, sel, {M::remote_address, M::impl_cls, M::impl_cls_data, M::order_type,
                      M::repeat_type, M::learning, M::resources, M::model, M::model_io,
                      M::scenarios, M::index_or_none, M::children});
    py::object sel_cls = sel.finish();

    kit::Record schema(m, "SkillSchema", {base_schema});
    schema.doc("Description of a plain skill: its name, kind and options.");
    description(schema, union_of({drl_cls, ctl_cls}));
    // It runs before field validation because the kind must be known while config is still a plain
    // mapping; afterwards the union would have made its choice.
    schema.model_validator(
        "before", "read_config_by_kind", &read_config_by_kind, py::arg("data"),
        kit::doc("Read the options of a description mapping by its kind.\n\n"
                 "A learning kind's ``config`` mapping is read as ``SkillDRLOptions``, the\n"
                 "CONTROLLER kind's as ``SkillControllerOptions``; any other input is\n"
                 "returned unchanged.\n\n"
                 "Args:\n"
                 "    data: The value being validated.\n\n"
                 "Returns:\n"
                 "    A copy of the mapping with its ``config`` read, or ``data`` itself."));
    schema.def_static("from_skill", &from_skill, py::arg("skill"),
                      kit::doc("The description of a live skill (a new record)."));
    schema.def_classmethod("from_json", &from_json, py::arg("data"),
                           kit::doc("A new skill built from its description document."));
    py::object schema_cls = schema.finish();

    kit::Record pop(m, "SkillPopulationSchema");
    pop.doc("One population of a coordinated population skill.");
    pop.field("name", b("str"), py::str(""));
    // Takes the finished SkillSchema class, so this record cannot move above it. A population
    // without a skill is valid and holds None.
    pop.field("skill", opt(schema_cls), py::none());
    pop.field("amount", b("int"), py::int_(1));
    py::object pop_cls = pop.finish();

    // These two must be set after both classes exist and before the coordinated options are
    // declared, since add_members reads them from the module when it meets M::skills.
    m.attr("SKILLS_POPULATION") = list_of(pop_cls);
    m.attr("SKILLS_SET") = list_of(schema_cls);

    kit::Record co(m, "SkillCoordinatedOptions");
    co.doc("Options of a coordinated skill.");
    named_only(co, m, "SkillCoordinatedOptions.__init__");
    add_members(m, co, {M::remote_address, M::impl_cls, M::impl_cls_data, M::learning, M::resources,
                     M::skills, M::scenarios, M::model, M::model_io, M::index_or_none});
    py::object co_cls = co.finish();

    kit::Record sel_schema(m, "SkillSelectorSchema");
    sel_schema.doc("Description of a selector skill.");
    // This description has no validator that reads config by kind, so a config mapping is matched
    // against the union directly, selector options first.
    description(sel_schema, union_of({sel_cls, ctl_cls}));
    sel_schema.finish();

    kit::Record co_schema(m, "SkillCoordinatedSchema");
    co_schema.doc("Description of a coordinated skill.");
    description(co_schema, co_cls);
    co_schema.finish();
}
