// The skill selector: a skill whose action is the choice of one of its child skills, with its
// description document.
#include <kit/kit.hpp>

#include <string>

#include "contracts.hpp"
#include "skilldoc.hpp"
#include "skillparts.hpp"

namespace py = kit::py;
using namespace kit::literals;
using contracts::call_method;
using skilldoc::director;
using skilldoc::equals;
using skillparts::raise_exception;
using skillparts::spread;
using skillparts::text_of;

namespace {

// Also the path by which selector_cls finds the finished class again, so it must match the name
// the module is imported under.
constexpr const char* kModule = "tarvo_core.agent.skill.abilitypicker";
constexpr const char* kSetup = "tarvo_core.config.abilitysetup";
constexpr const char* kKinds = "tarvo_core.config.abilitykind";

// Resolved when called and not in a static variable, so loading the library does not by itself
// import the skill module.
py::object skill_cls() { return kit::lazy("tarvo_core.agent.skill.skill", "Skill").get(); }
// The static constructors and __enter__ get no class from their caller and take it from here.
// Called through a subclass, they therefore still build a plain SkillSelector.
py::object selector_cls() { return kit::lazy(kModule, "SkillSelector").get(); }
py::object setup(const char* name) { return kit::import(kSetup).attr(name); }
// Members are looked up by their spelled name, so a misspelled or renamed member shows as an
// attribute error when the line runs, not at build time.
py::object kind_enum(const char* enum_name, const char* member) {
    return kit::import(kKinds).attr(enum_name).attr(member);
}

// Kept for the life of the process: the enumeration members the queries compare with and the
// space class of the action space.
struct Kept {
    // Owned references held as raw pointers. Having no destructors, they are not released after
    // the interpreter has shut down, when dropping a reference would no longer be allowed.
    PyObject *fixed, *repeat, *discrete;
};
// The pointers are null until keep() has run, and is_fixed_order, is_repeat and get_action_space
// use them without a check.
Kept kept{};

// Each release() hands the reference over to the raw pointer without lowering its count, which is
// what keeps the objects alive. The three lookups finish before the assignment, so if one throws,
// kept stays as it was and is not left half filled.
void keep() {
    kept = {kind_enum("SelectorOrderType", "FIXED").release().ptr(),
            kind_enum("SelectorRepeatType", "REPEAT").release().ptr(),
            py::object(kit::import("tarvo_core.spaces").attr("Discrete")).release().ptr()};
}

bool is_skill(py::handle v) {
    // The check can run Python code and fail, which the result -1 reports. Treating that as a
    // plain "no" would leave an error pending that surfaces at some unrelated later call.
    int r = PyObject_IsInstance(v.ptr(), skill_cls().ptr());
    if (r < 0) throw py::python_error();
    return r == 1;
}

// Read from the description each time, so a change to config.type takes effect at the next query.
py::object kind_of(py::handle self) { return self.attr("config"_n).attr("type"_n); }

// The options record; a description that named a kind without options has none.
py::object options_of(py::handle self) {
    // Returns the live record, and the setters below rely on this by writing straight through it.
    // Checking for None here gives the caller a message that names the selector and not a bare
    // attribute error on None.
    py::object options = self.attr("abilitysetup"_n);
    if (options.is_none())
        raise_exception("The selector '" + text_of(self.attr("config"_n).attr("name"_n)) +
                        "' has no options record");
    return options;
}

// The class an event names: its name and module only, never its source.
py::dict class_names(py::handle impl_cls) {
    // An object that lacks one of the attributes gets None for it, so an unusual implementation
    // cannot make the event fail on a missing name.
    py::dict d;
    d["cls_name"] = kit::getattr_or(impl_cls, "__name__", py::none());
    d["cls_module"] = kit::getattr_or(impl_cls, "__module__", py::none());
    return d;
}

// The order matters: the description is settled first, then the kind, the name and the run state,
// and the keywords come last because process_kwargs reads the kind and writes into the options. A
// description that already carries a kind is taken at its word, and impl_cls is then not
// instantiated.
void selector_init(py::object self, py::object name, py::object impl_cls, py::object config,
                   py::kwargs kwargs) {
    kit::arg_str(name, "name");
    // A dictionary is validated into a new record, so neither the caller's dictionary nor the
    // shared default argument is written to. A record passed in is used directly, and the name and
    // kind set below show up in the caller's object.
    if (PyDict_Check(config.ptr())) config = setup("SkillSelectorSchema").attr("model_validate")(config);
    self.attr("config"_n) = config;
    self.attr("abilitysetup"_n) = config.attr("config"_n);
    // Empty options are filled in only on this path. A description with a kind but no options
    // keeps None, and the first method that goes through options_of raises.
    if (config.attr("type"_n).is_none()) {
        config.attr("type"_n) = call_method(self, "get_type_from_impl_cls"_n, impl_cls);
        if (config.attr("config"_n).is_none()) config.attr("config"_n) = setup("SkillSelectorOptions")();
        // Read again because the assignment above the condition may have stored None. abilitysetup
        // and config.config have to be the same record, or options set through one would be
        // missing from the other.
        self.attr("abilitysetup"_n) = config.attr("config"_n);
    }
    self.attr("impl_cls"_n) = impl_cls;
    // The name argument wins over a name in the description. It must be set before get_name is
    // called for the event below.
    config.attr("name"_n) = name;
    // A fresh id for each construction, so a selector rebuilt by from_json or __enter__ does not
    // share the id of the one it came from.
    self.attr("id"_n) = py::str("skill-selector-") + py::str(kit::lazy("uuid", "uuid4")());
    self.attr("current_skill_selection_index"_n) = py::int_(0);
    self.attr("current_selection"_n) = py::int_(0);
    self.attr("done_training"_n) = py::bool_(false);
    // The event is tracked before the keywords are applied, so it is recorded even if one of them
    // is then rejected.
    py::dict data;
    data["id"] = py::str(self.attr("id"_n));
    data["skill_name"] = call_method(self, "get_name"_n);
    data["impl_cls"] = class_names(impl_cls);
    kit::lazy("tarvo_core.singletons.telemetry", "telemetry").get().attr("track")(
        "selector_kill_created", data);
    // Goes through self so that a subclass's process_kwargs is used. The call returns a reference
    // to drop, or null with a Python error pending.
    PyObject* r = PyObject_Call(py::object(self.attr("process_kwargs"_n)).ptr(),
                                py::tuple().ptr(), kwargs.ptr());
    if (!r) throw py::python_error();
    Py_DECREF(r);
}

py::object type_from_impl_cls(py::object, py::object impl_cls) {
    // Runs the user's constructor, so the class must accept no arguments, and side effects of that
    // constructor happen here. The instance serves the two checks below and is then dropped.
    py::object instance = impl_cls();
    py::object teacher = kit::lazy("tarvo_core.agent.skill.abilitytutor", "SkillTeacher").get();
    // Teachers are tested first, so a class that is both a teacher and a controller counts as
    // SELECTOR. SELECTOR_GOAL is not found this way; it has to come from a description.
    if (py::isinstance(instance, teacher)) return director("SELECTOR");
    py::object controller =
        kit::lazy("tarvo_core.agent.skill.abilitypilot", "SkillController").get();
    if (py::isinstance(instance, controller)) return director("SELECTOR_CONTROLLER");
    raise_exception("Unknown implementation class");
}

void process_kwargs(py::object self, py::kwargs kwargs) {
    // Every kind other than SELECTOR_CONTROLLER counts as learned, SELECTOR_GOAL included. For a
    // controller, training keywords are skipped without an error.
    bool learns = !equals(kind_of(self), director("SELECTOR_CONTROLLER"));
    if (learns) {
        // Pairs each keyword with the part of the options it belongs to: fc_layers=[64, 64] is
        // written to abilitysetup.model.fc_layers. A further plain option needs just one more row.
        static constexpr std::pair<const char*, const char*> kOptions[] = {
            {"train_batch_size", "learning"},
            {"training_cycles", "learning"},
            {"fc_layers", "model"},
        };
        for (const auto& [key, record] : kOptions)
            if (kwargs.contains(key)) options_of(self).attr(record).attr(key) = kwargs[key];
        // The flag and the space are set as a pair. The presence of the keyword decides, not its
        // value, so passing None still turns the flag on.
        if (kwargs.contains("custom_action_space")) {
            py::object io = options_of(self).attr("model_io"_n);
            io.attr("custom_action_space"_n) = py::bool_(true);
            io.attr("action_space"_n) = kwargs["custom_action_space"];
        }
    }
    // Goes through the method, so the list check and the copying in set_children apply to keyword
    // children as well.
    if (kwargs.contains("children"))
        call_method(self, "set_children"_n, py::object(kwargs["children"]));
    if (kwargs.contains("needs_warmup"))
        call_method(self, "set_needs_warmup"_n, py::object(kwargs["needs_warmup"]));
    // A missing keyword leaves the order as it was, while a false one changes it: fixed_order=0
    // selects VARIABLE.
    if (kwargs.contains("fixed_order"))
        options_of(self).attr("order_type"_n) = kind_enum(
            "SelectorOrderType", kit::truthy(kwargs["fixed_order"]) ? "FIXED" : "VARIABLE");
    // Follows the same rule, with repeat=False selecting ONCE.
    if (kwargs.contains("repeat"))
        options_of(self).attr("repeat_type"_n) = kind_enum(
            "SelectorRepeatType", kit::truthy(kwargs["repeat"]) ? "REPEAT" : "ONCE");
}

kit::Async init(py::object self) {
    // Children can be added after construction, so emptiness is checked here and not in the
    // constructor.
    if (py::len(options_of(self).attr("children"_n)) == 0)
        raise_exception("A selector skill requires atleast 1 child to be added");
    // Calls the base class's init with self passed explicitly. Calling init on self would find the
    // selector's own method again and recurse.
    co_await kit::await([&] { return skill_cls().attr("init"_n)(self); });
    co_return py::none();
}

void add_child(py::object self, py::object skill) {
    // Skill objects are reduced to their names, and other values are appended unchecked.
    // set_children differs by keeping objects as they are, so the list can hold both forms.
    py::object entry = is_skill(skill) ? call_method(skill, "get_name"_n) : skill;
    options_of(self).attr("children"_n).attr("append")(entry);
}

void set_children(py::object self, py::object children) {
    // Checked before the options are touched, so a rejected value leaves the present children in
    // place.
    kit::arg_list(children, "children");
    py::object options = options_of(self);
    // The copy separates the selector from the caller's list: later changes to that list are not
    // seen, and add_child does not write into it.
    options.attr("children"_n) = skillparts::snapshot(children);
}

// Counts the children on each call, so the space follows add_child and set_children without being
// stored. Three children give Discrete(3), and a space obtained earlier does not grow with the
// list.
py::object action_space(py::object self) {
    py::ssize_t n = py::len(options_of(self).attr("children"_n));
    return py::handle(kept.discrete)(py::int_(n));
}

py::str selector_str(py::object self) {
    return py::str("SkillSelectorOrder (order: " + text_of(options_of(self).attr("order_type"_n)) +
                   "): (" + text_of(call_method(self, "get_name"_n)) + ")");
}

// ---- description document ------------------------------------------------------------------

py::object to_json(py::object self) {
    // Fetched first, so a selector without options raises before any part of the document is
    // built.
    py::object options = options_of(self);
    // The scenarios are converted on their own and are therefore left out of the field loop below,
    // which copies values unchanged.
    py::list scenarios = skilldoc::scenario_docs(options);
    py::object kind = kind_of(self);
    // Checked before the implementation is written out, so a skill of another kind fails with a
    // message about its kind.
    if (!equals(kind, director("SELECTOR")) && !equals(kind, director("SELECTOR_GOAL")) &&
        !equals(kind, director("SELECTOR_CONTROLLER")))
        raise_exception(skilldoc::no_implementation(self));
    py::object address = options.attr("remote_address"_n);
    py::dict kw;
    // At most one of the two carries the implementation. With a remote address set, impl_cls is
    // None and the local class is not turned into a record.
    kw["impl_cls"] = address.is_none() ? skilldoc::impl_entry(self) : py::none();
    kw["remote_address"] = address;
    // An option travels only if it is named in this function. When adding a field to the options
    // that has to survive to_json and from_json, add it here too, or the written document will not
    // carry the selector's value.
    for (const char* field : {"learning", "resources", "model", "model_io",
                              "scenarios_current_idx", "impl_cls_data", "order_type",
                              "repeat_type"})
        kw[field] = options.attr(field);
    kw["scenarios"] = scenarios;
    // Entries are copied without conversion. Call make_children_by_reference first when the list
    // holds skill objects and the document should carry names.
    kw["children"] = skillparts::snapshot(options.attr("children"_n));
    // A second options record is built from the collected values, so the selector's own options
    // are not altered by writing the document.
    py::object record = spread(setup("SkillSelectorOptions"), kw);
    py::dict doc;
    doc["name"] = self.attr("config"_n).attr("name"_n);
    doc["type"] = kind;
    doc["config"] = record;
    return spread(setup("SkillSelectorSchema"), doc).attr("model_dump")();
}

// Uses the document's get method, so it has to be a mapping and not JSON text. Missing entries
// fall back to an empty name, kind and options, but the empty kind matches no selector kind and
// ends in unsupported_type.
py::object from_json(py::object data) {
    py::object get = data.attr("get");
    py::object name = get("name", py::str(""));
    py::object kind = get("type", py::dict());
    py::object config = get("config", py::dict());
    py::object impl = py::none();
    // A goal selector has a fixed implementation, so no class record is read and the options go to
    // validation as they are.
    if (equals(kind, director("SELECTOR_GOAL"))) {
        impl = kit::lazy("tarvo_core.agent.skill.abilitytutortext", "SkillTeacherJson").get();
    } else if (equals(kind, director("SELECTOR")) ||
               equals(kind, director("SELECTOR_CONTROLLER"))) {
        // The caller's document stays as it is: the rebuilt spaces go into a copy.
        if (skilldoc::is_mapping(config)) config = skilldoc::copy_of(config);
        impl = skilldoc::read_impl(config);
        // Has to happen before the options are validated below, so that the record is built from
        // the rebuilt spaces.
        skilldoc::rebuild_model_io(config);
    } else {
        skilldoc::unsupported_type(kind);
    }
    py::object options = setup("SkillSelectorOptions").attr("model_validate")(config);
    py::dict kw;
    kw["name"] = name;
    kw["type"] = kind;
    kw["config"] = options;
    py::object schema = spread(setup("SkillSelectorSchema"), kw);
    // The schema already carries the kind, so the constructor does not instantiate the
    // implementation class to find it.
    return selector_cls()(name, impl, schema);
}

py::object load_from_dir(py::object directory) {
    // Guarantees that the + below joins two strings. Given "/models/pick", the file read is
    // "/models/pick/skill.json".
    kit::arg_str(directory, "directory");
    return from_json(skillparts::load_json_file(directory + py::str("/skill.json")));
}

void children_by_reference(py::object self) {
    py::object options = options_of(self);
    py::list names;
    for (py::handle child : skillparts::snapshot(options.attr("children"_n)))
        names.append(is_skill(child) ? call_method(child, "get_name"_n)
                                     : py::borrow<py::object>(child));
    // Assigns a new list, so a list fetched earlier through get_children keeps its skill objects.
    // Entries that are already names pass through unchanged, which makes a second call harmless.
    options.attr("children"_n) = names;
}

}  // namespace

KIT_MODULE(abilitypicker, m) {
    m.doc() = "@public\nSkill selectors: skills whose action is the choice of a child skill.";
    m.attr("Skill") = skill_cls();
    // Runs before the class exists, so no selector can meet a null pointer in kept. It also means
    // that importing this module imports the kinds and the spaces, and fails if either fails.
    keep();

    kit::Class c(m, "SkillSelector", {skill_cls()});
    c.doc("@public\n\n"
          "A skill that chooses which of its child skills acts: learned when implemented by a\n"
          "teacher, programmed when implemented by a controller.");
    c.def("__init__", &selector_init, py::arg("name"), py::arg("impl_cls"),
          py::arg("config") = py::dict(),
          kit::doc("@public\n\n"
                   "Create a selector from its name, implementation and description.\n"
                   "\n"
                   "Args:\n"
                   "    name (str): the selector's name.\n"
                   "    impl_cls (type): a `SkillTeacher` subclass (the choice is learned) or a "
                   "`SkillController` subclass (user code computes it).\n"
                   "    config (dict | SkillSelectorSchema): the description; a record is used as "
                   "given and written into. Defaults to an empty description.\n"
                   "    **kwargs: options for `process_kwargs`, among them `children`, "
                   "`needs_warmup`, `fixed_order` and `repeat`.\n"
                   "\n"
                   "Example:\n"
                   "    >>> selector = SkillSelector(\"pick\", PickTeacher, children=[\"reach\", "
                   "\"grasp\"])"));
    c.def("process_kwargs", &process_kwargs,
          kit::doc("@private\n\n"
                   "Apply the keyword options to the options record.\n"
                   "\n"
                   "`children` (`set_children`), `needs_warmup` (`set_needs_warmup`), "
                   "`fixed_order` (fixed or variable order) and `repeat` (repeat or once) act on "
                   "every selector; a learned selector also takes `train_batch_size`, "
                   "`training_cycles`, `fc_layers` and `custom_action_space`. Other keywords are "
                   "ignored."));
    c.def("get_type_from_impl_cls", &type_from_impl_cls, py::arg("impl_cls"),
          kit::doc("@private\n\n"
                   "The selector kind of an implementation class: SELECTOR for a teacher, "
                   "SELECTOR_CONTROLLER for a controller.\n"
                   "\n"
                   "The class is instantiated with no arguments to find out.\n"
                   "\n"
                   "Args:\n"
                   "    impl_cls (type): the implementation class.\n"
                   "\n"
                   "Returns:\n"
                   "    SkillDirector\n"
                   "\n"
                   "Raises:\n"
                   "    Exception: \"Unknown implementation class\" for any other class."));
    c.def("init", [](py::object self) -> kit::Async { return init(self); },
          kit::doc("@public\n\n"
                   "Initialise the selector; it needs at least one child.\n"
                   "\n"
                   "A coroutine: checks the children, then runs the skill initialisation.\n"
                   "\n"
                   "Raises:\n"
                   "    Exception: \"A selector skill requires atleast 1 child to be added\" when "
                   "there are no children."));
    c.def("add_child", &add_child, py::arg("skill"),
          kit::doc("@public\n\n"
                   "Append a child: a skill (stored by name) or a name.\n"
                   "\n"
                   "Args:\n"
                   "    skill (Skill | str): the child; a skill object is kept as its name."));
    c.def("get_children", [](py::object self) { return options_of(self).attr("children"_n); },
          kit::doc("@public\n\nThe children list itself."));
    c.def("set_children", &set_children, py::arg("children"),
          kit::doc("@public\n\n"
                   "Replace the children by a copy of the given list.\n"
                   "\n"
                   "Args:\n"
                   "    children (list): skills or skill names, kept as given.\n"
                   "\n"
                   "Raises:\n"
                   "    TypeError: when `children` is not a list."));
    c.def("is_fixed_order",
          [](py::object self) {
              return equals(kept.fixed, options_of(self).attr("order_type"_n));
          },
          kit::doc("@public\n\nWhether the children are selected in a fixed order."));
    c.def("is_repeat",
          [](py::object self) {
              return equals(kept.repeat, options_of(self).attr("repeat_type"_n));
          },
          kit::doc("@public\n\nWhether the selection repeats."));
    c.def("get_config", [](py::object self) { return self.attr("config"_n); },
          kit::doc("@public\n\nThe description record."));
    c.def("get_name", [](py::object self) { return self.attr("config"_n).attr("name"_n); },
          kit::doc("@public\n\nThe selector's name."));
    // One function serves both method names, so the two answers cannot differ.
    auto warmup = [](py::object self) {
        return options_of(self).attr("learning"_n).attr("needs_warmup"_n);
    };
    c.def("needs_warmup", warmup, kit::doc("@public\n\nWhether training starts with a warm-up."));
    c.def("get_needs_warmup", warmup,
          kit::doc("@public\n\nWhether training starts with a warm-up."));
    c.def("set_needs_warmup",
          [](py::object self, py::object value) {
              // Stores a real bool whatever was passed, so 1 becomes True and an empty list
              // becomes False.
              options_of(self).attr("learning"_n).attr("needs_warmup"_n) =
                  py::bool_(kit::truthy(value));
          },
          py::arg("value"), kit::doc("@public\n\nSet whether training starts with a warm-up."));
    c.def("get_action_space", &action_space,
          kit::doc("@public\n\n"
                   "One discrete choice per child.\n"
                   "\n"
                   "Returns:\n"
                   "    Discrete: a space of as many choices as there are children."));
    // Decided by the kind in the description, not by looking at the implementation class, so
    // SELECTOR and SELECTOR_GOAL both answer False.
    c.def("is_controller",
          [](py::object self) { return equals(kind_of(self), director("SELECTOR_CONTROLLER")); },
          kit::doc("@public\n\nWhether user code computes the choice."));
    c.def("__str__", &selector_str);
    // The with block receives a new selector, not the one before it. Both share one description
    // record, so children added inside the block also appear on the outer selector, while the id
    // and the run state are separate. No keywords are applied again, as their effects are already
    // in the record.
    c.def("__enter__", [](py::object self) {
        py::object config = self.attr("config"_n);
        return selector_cls()(py::object(config.attr("name"_n)),
                              py::object(self.attr("impl_cls"_n)), config);
    });
    // Returns None, so an exception raised inside the block carries on to the caller.
    c.def("__exit__", [](py::object, py::object, py::object, py::object) {},
          py::arg("exc_type"), py::arg("exc_val"), py::arg("exc_tb"));
    c.def("to_json", &to_json, kit::doc("@public\n\n"
                                    "The selector's description document.\n"
                                    "\n"
                                    "Returns:\n"
                                    "    dict: \"name\", \"type\" and \"config\" (the options with "
                                    "the children, the order and repeat settings and the "
                                    "curriculum); the implementation travels as a JSON class "
                                    "record, or as the remote address.\n"
                                    "\n"
                                    "Raises:\n"
                                    "    Exception: when the selector's kind is not a selector kind."));
    c.def_static("from_json", &from_json, py::arg("data"),
                 kit::doc("@public\n\n"
                          "A new selector built from its description document (the form "
                          "`to_json` writes).\n"
                          "\n"
                          "A goal-described selector is implemented by `SkillTeacherJson`; "
                          "otherwise the implementation class is rebuilt from its JSON class "
                          "record. The caller's document is not changed.\n"
                          "\n"
                          "Args:\n"
                          "    data (dict): the description document.\n"
                          "\n"
                          "Returns:\n"
                          "    SkillSelector: the new selector (not initialised).\n"
                          "\n"
                          "Raises:\n"
                          "    Exception: when the document's kind is not a selector kind.\n"
                          "    pydantic.ValidationError: when the options do not validate."));
    c.def_static("load_from_dir", &load_from_dir, py::arg("directory"),
                 kit::doc("@public\n\n"
                          "A new selector read from the directory's skill.json.\n"
                          "\n"
                          "Args:\n"
                          "    directory (str): the directory that holds the description document.\n"
                          "\n"
                          "Returns:\n"
                          "    SkillSelector: what `from_json` builds from the file.\n"
                          "\n"
                          "Raises:\n"
                          "    TypeError: when `directory` is not exactly a str.\n"
                          "    OSError: when the file cannot be read."));
    c.def("make_children_by_reference", &children_by_reference,
          kit::doc("@public\n\nReplace the child skills in the children list by their names."));
    c.finish();
}
