// The coordinated skills (a set of child skills, a population of skill populations): what the
// two share of construction, initialisation, checkpoint places, composed spaces and their
// description document. Each kind is told by a `Kind`.
#pragma once
#include <kit/kit.hpp>
#include <kit/once.hpp>

#include <algorithm>
#include <string>

#include "contracts.hpp"
#include "skilldoc.hpp"
#include "skillparts.hpp"

namespace coordinated {
namespace py = kit::py;
using namespace kit::literals;
using contracts::call_method;

// Names one of the two kinds, as plain C strings plus a switch. The functions below take it by
// reference, and the lambdas in `add_common` and the coroutine frame of `init` go on holding that
// reference, so a `Kind` must outlive the bound class and is best thought of as a constant.
struct Kind {
    const char* module;       // module of the class
    const char* cls;          // class name
    const char* director;     // SkillDirector member
    const char* members_key;  // keyword option that adds members
    const char* adder;        // operation that adds one member
    const char* label;        // class name in the reader's error
    // Selects the population paths: which record and reader members use, the type check in
    // `construct`, the keys of composed spaces and the way scenarios are written.
    bool population;
};

// Resolved at run time by module path. `init` calls its `init` as the base step, and
// `member_reader` takes its `from_json` for the children of a skill set.
inline py::object skill_cls() { return kit::lazy("tarvo_core.agent.skill.skill", "Skill").get(); }
/// The space package, imported once; its members are looked up at each use.
inline py::handle spaces_pkg() { return kit::module<"tarvo_core.spaces">(); }
// A null result means Python has already set an error, which `python_error` picks up. Otherwise
// the call returned a new reference and `steal` takes it over without counting it twice.
inline py::object call_one(py::handle fn, py::handle arg) {
    PyObject* r = PyObject_CallOneArg(fn.ptr(), arg.ptr());
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}
// Looks the name up in the configuration module at each call, so a schema class is needed only
// when the code that uses it runs.
inline py::object setup(const char* name) {
    return kit::import("tarvo_core.config.abilitysetup").attr(name);
}
// Once `construct` is done this is the same object as `config.config`, so a write made through it,
// such as a batch size or a checkpoint location, also shows in the configuration record.
inline py::object options_of(py::handle self) { return self.attr("abilitysetup"_n); }
// Goes through the Python method rather than reading the options, so an override of `get_skills`
// in a subclass is respected by the functions that walk the members.
inline py::object members(py::handle self) { return call_method(self, "get_skills"_n); }
// Needs `config` in place on the object, which is why `construct` stores it and writes the name
// before asking for it.
inline py::object name_of(py::handle self) { return call_method(self, "get_name"_n); }

// The C call has three answers: 1, 0, and -1 with a Python error set. The last must be thrown
// here, or it would pass for a plain "no" and leave the error pending. Subclass instances count as
// a match.
inline bool is_instance(py::handle v, py::handle cls) {
    int r = PyObject_IsInstance(v.ptr(), cls.ptr());
    if (r < 0) throw py::python_error();
    return r == 1;
}

// ---- construction --------------------------------------------------------------------------

inline void construct(const Kind& k, py::object self, py::object name, py::object impl_cls,
                      py::object config, py::kwargs kwargs) {
    // Checked before the object is touched, so a wrong `name` sets no attribute.
    kit::arg_str(name, "name");
    // Validation builds a record from the dictionary, and the writes below go to that record. The
    // default dictionary bound in `__init__` is shared between calls, so it must not be written
    // itself. A config that is already a record is used as it is, so the caller's object receives
    // the name and any defaults filled in here.
    if (is_instance(config, reinterpret_cast<PyObject*>(&PyDict_Type)))
        config = setup("SkillCoordinatedSchema").attr("model_validate")(config);
    // May still be None at this point; the attribute set from it is replaced once the defaults are
    // in.
    py::object options = config.attr("config"_n);
    self.attr("config"_n) = config;
    self.attr("abilitysetup"_n) = options;
    // The `name` argument wins over whatever name the configuration carried.
    config.attr("name"_n) = name;
    self.attr("id"_n) = py::str("skill-coordinated-") + py::str(kit::lazy("uuid", "uuid4")());
    self.attr("impl_cls"_n) = impl_cls;
    // A configuration without a type takes the type of this kind, and gets empty options only if
    // it has none. One that names its type skips this whole block and keeps its options untouched.
    if (config.attr("type"_n).is_none()) {
        config.attr("type"_n) = skilldoc::director(k.director);
        // A description without a kind keeps the options it carries.
        if (config.attr("config"_n).is_none())
            config.attr("config"_n) = setup("SkillCoordinatedOptions")();
    }
    // Read again because the block above may just have created the options. Without this,
    // `abilitysetup` would stay None for a configuration that came without any, and `options_of`
    // would hand out None.
    self.attr("abilitysetup"_n) = config.attr("config"_n);
    // Comes after the default is filled in, so a missing type passes. Only a population is checked
    // here; `from_json` makes the comparison for both kinds before it gets this far.
    if (k.population &&
        !skilldoc::equals(config.attr("type"_n), skilldoc::director(k.director)))
        skillparts::raise_exception(
            "Type of the coordinated skill must be SkillCoordinatedPopulation");
    // The event carries the id, the name and where the coach class comes from, not the options.
    // The class name and module fall back to None because `impl_cls` need not be a class: under a
    // remote address `from_json` passes the raw record, or None.
    py::dict data;
    data["id"] = py::str(self.attr("id"_n));
    data["skill_name"] = name_of(self);
    py::dict cls;
    cls["cls_name"] = kit::getattr_or(impl_cls, "__name__", py::none());
    cls["cls_module"] = kit::getattr_or(impl_cls, "__module__", py::none());
    data["impl_cls"] = cls;
    kit::lazy("tarvo_core.singletons.telemetry", "telemetry").get().attr("track")(
        "abilityorchestra_created", data);
    // Runs last, since the keyword options write into `abilitysetup` and call the method that adds
    // members. The lookup on the object lets a subclass replace `process_kwargs`. The C call
    // insists on a tuple of positional arguments, hence the empty one.
    PyObject* r = PyObject_Call(py::object(self.attr("process_kwargs"_n)).ptr(),
                                py::tuple().ptr(), kwargs.ptr());
    if (!r) throw py::python_error();
    // The result is not used, but the call returned an owned reference that has to be released.
    Py_DECREF(r);
}

// Members are added one by one through the object's own method, so if one is refused, those before
// it stay added and the batch size and cycle settings are not reached.
inline void process_kwargs(const Kind& k, py::object self, py::kwargs kwargs) {
    if (kwargs.contains(k.members_key))
        for (py::handle m : py::iter(kwargs[k.members_key]))
            call_method(self, py::str(k.adder), py::borrow<py::object>(m));
    // Tests whether the key is present, not its value: an explicit None overwrites the setting,
    // while an absent key leaves it alone.
    for (const char* key : {"train_batch_size", "training_cycles"})
        if (kwargs.contains(key)) options_of(self).attr("learning"_n).attr(key) = kwargs[key];
}

// The member record and the reader that turns its dictionary form into a member.
inline std::pair<py::object, py::object> member_reader(const Kind& k) {
    // The first of the pair recognises a member that is still a description, the second builds the
    // object from its dictionary form. They must match: `init` feeds the dump of the one to the
    // other, and `member_docs` uses the first to tell descriptions from objects.
    if (k.population)
        return {setup("SkillPopulationSchema"),
                kit::import("tarvo_core.agent.skill").attr("SkillPopulation").attr("from_json")};
    return {setup("SkillSchema"), skill_cls().attr("from_json")};
}

// `self` is copied into the coroutine frame, but `k` stays a reference across each suspension.
inline kit::Async init(const Kind& k, py::object self) {
    kit::Held record, reader;
    std::tie(record, reader) = member_reader(k);
    kit::Held list = options_of(self).attr("skills"_n);
    // Tested ahead of the base initialisation so that an empty skill fails before anything is
    // changed.
    if (py::len(list) == 0)
        skillparts::raise_exception("A coordinated skill requires atleast 1 child to be added");
    // Calls the base class's function with `self` as an argument. Going through `self.init` would
    // find this coroutine again and recurse without end.
    co_await kit::await([&] { return skill_cls().attr("init"_n)(self); });
    // Replaces entries in place, in the list the options hold, so `get_skills` returns objects
    // from here on. The length does not change: with [record, object], index 0 becomes the
    // reader's result and index 1 is left alone. A second `init` finds no records among entries
    // already converted and does not rebuild them.
    py::ssize_t n = py::len(list);
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object entry = list[py::int_(i)];
        if (is_instance(entry, record)) list[py::int_(i)] = reader(entry.attr("model_dump")());
    }
    // Starts only after the loop above has converted all entries, because a description has no
    // member `init` to await.
    kit::Held all = skillparts::snapshot(members(self));
    // Members are awaited one after another, each finishing before the next begins. If one raises,
    // the later ones are not initialised, but the converted entries stay in the list.
    for (py::handle m : kit::by_index(all)) co_await kit::await(call_method(m, "init"_n));
    co_return py::none();
}

// Hands out the options' own list, not a copy, so a caller that appends to it or reorders it
// changes the skill.
inline py::object get_skills(py::object self) {
    return kit::result_exact(options_of(self).attr("skills"_n), &PyList_Type);
}

inline py::object get_checkpoint_uri(py::object self) {
    return kit::result_exact(options_of(self).attr("model"_n).attr("checkpoint_uri"_n),
                             &PyUnicode_Type);
}

// Stores the location under the skill's own name and passes the result to the members as their
// directory, so nested skills build nested paths. With directory "/ckpt" and name "team" this
// stores "/ckpt/team"; a coordinated member named "arm" then stores "/ckpt/team/arm". `arg` is the
// parameter name given to the type check.
inline void set_checkpoint_uri(py::object self, py::object directory, const char* arg) {
    kit::arg_str(directory, arg);
    py::object model = options_of(self).attr("model"_n);
    // Must be written before the loop, which reads the location back from the model for each
    // member.
    model.attr("checkpoint_uri"_n) = directory + py::str("/") + py::str(name_of(self));
    for (py::handle m : skillparts::snapshot(members(self)))
        call_method(m, "set_checkpoint_uri"_n, py::object(model.attr("checkpoint_uri"_n)));
}

inline py::str text_form(py::object self) {
    return py::str("Coordinated Skill " + skillparts::text_of(name_of(self)));
}

// ---- composed spaces -----------------------------------------------------------------------

inline py::object dict_space(py::dict mapping) {
    return call_one(spaces_pkg().attr("Dict"_n), mapping);
}

/// The members' spaces by member name; None when `skip_none` and a member has none. A
/// population repeats its one space under each of its member names.
inline py::object composed(const Kind& k, py::object self, const py::handle& getter,
                           bool none_is_none) {
    // Keys come from names, so when two members share a name the later one replaces the earlier
    // entry. Without members the mapping is empty and is still passed on, rather than giving None.
    py::dict mapping;
    for (py::handle m : skillparts::snapshot(members(self))) {
        if (k.population) {
            py::object space;
            // Asked once per population here, before its names are read, so a missing space ends
            // the whole composition at once.
            if (none_is_none) {
                space = call_method(m, getter);
                if (space.is_none()) return py::none();
            }
            // With `none_is_none` the one space object fetched above is shared by all names: for
            // names "bot-1" and "bot-2" both keys hold the same object. Otherwise the getter is
            // called anew for each name.
            for (py::handle name : skillparts::snapshot(call_method(m, "get_skill_names"_n)))
                mapping[name] = none_is_none ? space : call_method(m, getter);
        } else {
            py::object space = call_method(m, getter);
            // When `none_is_none` is false a None space is kept as the entry, so the member's name
            // still appears in the mapping.
            if (none_is_none && space.is_none()) return py::none();
            mapping[name_of(m)] = space;
        }
    }
    return dict_space(mapping);
}

/// Gives each member its entry of a composed space: a child the entry of its name, a
/// population the entry of its first member.
inline void hand_out(const Kind& k, py::object self, py::handle space, const py::handle& setter) {
    // The reverse of `composed`, and it relies on the same keys. If a key is missing the lookup
    // raises, and the members before it have already received their part.
    for (py::handle m : skillparts::snapshot(members(self))) {
        py::object key = name_of(m);
        // A population has no entry under its own name. One named "bot" looks up "bot-1", which is
        // enough because `composed` fills its names from the same getter.
        if (k.population) key = py::str(key) + py::str("-1");
        py::object part = space[key];
        call_method(m, setter, part);
    }
}

// ---- description ---------------------------------------------------------------------------

inline py::list member_docs(const Kind& k, py::handle list) {
    // Before `init` the list can hold descriptions, afterwards objects, and a mix is possible too.
    // Descriptions pass through unchanged and objects are asked for theirs, so `to_json` works at
    // either stage. The order of the members is kept.
    py::object record = member_reader(k).first;
    py::list docs;
    for (py::handle m : skillparts::snapshot(list))
        docs.append(is_instance(m, record) ? py::borrow<py::object>(m)
                                           : call_method(m, "to_json"_n));
    return docs;
}

// A skill set leaves the conversion to the shared helper. For a population, scenario objects
// become schema records, while entries of another type are passed on as they are.
inline py::list scenario_entries(const Kind& k, py::handle options) {
    if (!k.population) return skilldoc::scenario_docs(options);
    py::object scenario_cls = kit::lazy("tarvo_core.agent.scenario.scenario", "Scenario").get();
    py::object schema_cls = kit::lazy("tarvo_core.agent.scenario.scenario", "ScenarioSchema").get();
    py::list out;
    for (py::handle s : skillparts::snapshot(options.attr("scenarios")))
        out.append(is_instance(s, scenario_cls) ? schema_cls.attr("from_scenario")(s)
                                                : py::borrow<py::object>(s));
    return out;
}

inline py::object to_json(const Kind& k, py::object self) {
    py::object options = options_of(self);
    py::list scenarios = scenario_entries(k, options);
    py::object written;
    // The address decides how the coach is written: with one, the `impl_cls` option is copied like
    // the other fields; without one, it is replaced by the entry made for the class.
    if (!options.attr("remote_address"_n).is_none()) {
        // Behind an address the options go as they stand, members as their descriptions.
        py::dict kw;
        // Walks the fields the options class declares, so a field added to that class is carried
        // along here without a change.
        for (py::handle field : skillparts::snapshot(py::type_of(options).attr("model_fields")))
            kw[field] = options.attr(field);
        // Has to follow the loop, which has just copied the raw member list under the same key.
        kw["skills"] = member_docs(k, options.attr("skills"_n));
        written = skillparts::spread(setup("SkillCoordinatedOptions"), kw);
    } else {
        // Fields are listed by hand in this branch because the coach, scenarios and members need
        // converted values. A field added to the options class must be added here too, or it is
        // left out of the description.
        py::dict kw;
        kw["impl_cls"] = skilldoc::impl_entry(self);
        kw["remote_address"] = py::none();
        for (const char* field : {"learning", "resources"}) kw[field] = options.attr(field);
        kw["scenarios"] = scenarios;
        for (const char* field : {"scenarios_current_idx", "impl_cls_data", "model", "model_io"})
            kw[field] = options.attr(field);
        kw["skills"] = member_docs(k, options.attr("skills"_n));
        written = skillparts::spread(setup("SkillCoordinatedOptions"), kw);
    }
    // Name and type come from the configuration record, which `construct` has filled in, and the
    // options come from the branch above. The closing `model_dump` turns the nested records into
    // plain dictionaries.
    py::dict doc;
    doc["name"] = self.attr("config"_n).attr("name"_n);
    doc["type"] = self.attr("config"_n).attr("type"_n);
    doc["config"] = written;
    return skillparts::spread(setup("SkillCoordinatedSchema"), doc).attr("model_dump")();
}

// Works on the dictionary form, so both `data` and its "config" entry need a `get` method.
inline py::object from_json(const Kind& k, py::object data) {
    py::object get = data.attr("get");
    py::object name = get("name", py::str(""));
    py::object kind = get("type", py::str(""));
    // Compared before any class is rebuilt or any option validated, so a description of the other
    // kind fails with this message and not with a validation error.
    if (!skilldoc::equals(kind, skilldoc::director(k.director)))
        skillparts::raise_exception(std::string("Trying to construct a ") + k.label +
                                    " with unsupported type: '" + skillparts::text_of(kind) +
                                    "'");
    py::object config = get("config", py::dict());
    // Both are read from the raw dictionary, ahead of validation; an absent key gives None.
    py::object record = config.attr("get")("impl_cls");
    py::object address = config.attr("get")("remote_address");
    py::object validate = setup("SkillCoordinatedOptions").attr("model_validate");
    py::object options;
    py::object coach = record;
    // Under an address no class is rebuilt. The raw record goes to the constructor as it is, while
    // the options lose their class entry and get fresh class data.
    if (!address.is_none()) {
        options = validate(config);
        options.attr("remote_address"_n) = address;
        options.attr("impl_cls"_n) = py::none();
        options.attr("impl_cls_data"_n) =
            kit::import("tarvo_core.config.runbook").attr("SkillImplDataSchema")();
    } else {
        // Done ahead of validation, so a class record that cannot be read is reported before
        // faulty options are.
        coach = kit::lazy("tarvo_core.networking.textreader", "DeserializerJson")
                    .get()
                    .attr("deserialize_cls")(record);
        options = validate(config);
    }
    py::dict kw;
    kw["name"] = name;
    kw["type"] = kind;
    kw["config"] = options;
    py::object schema = skillparts::spread(setup("SkillCoordinatedSchema"), kw);
    // The class is looked up by module and name, so calling this through a subclass still gives
    // the class named in `k`. The configuration is already a record with its type set, so
    // `construct` keeps these options and fills in no defaults.
    return kit::import(k.module).attr(k.cls)(name, coach, schema);
}

// Both kinds use the same file name, so it is the type check in `from_json` that tells them apart.
inline py::object load_from_dir(const Kind& k, py::object directory) {
    kit::arg_str(directory, "directory");
    return from_json(
        k, skillparts::load_json_file(directory + py::str("/coordinated_skill.json")));
}

/// The members of both kinds of coordinated skill, bound on `c`.
inline void add_common(kit::Class& c, const Kind& k) {
    // The two kinds share their texts; only the nouns differ.
    const std::string what = k.population ? "population" : "skill set";
    const std::string member = k.population ? "population" : "child";
    const std::string members = k.population ? "populations" : "children";
    const std::string unsupported = std::string("    Exception: \"Trying to construct a ") +
                                    k.label +
                                    " with unsupported type: '...'\" when the description's "
                                    "\"type\" is not this kind.";
    const std::string kwargs_doc =
        std::string("Apply keyword options: the constructor hands every keyword beyond `name`, "
                    "`impl_cls` and `config` to this method.\n\n"
                    "Recognised keys, others are ignored:\n    ") +
        k.members_key + ": an iterable whose elements are passed to `" + k.adder +
        "`, in order.\n"
        "    train_batch_size: written, unchecked, into the options' learning settings.\n"
        "    training_cycles: written, unchecked, into the options' learning settings.\n\n"
        "The keyword processing of a plain skill is not called.";
    const std::string init_doc =
        "Initialise the coordinated " + what + " and its members (a coroutine).\n\n"
        "Runs the skill initialisation of the coordinated " + what + " itself, then turns member "
        "descriptions kept as records into objects and awaits each member's `init`, in order.\n\n"
        "Raises:\n"
        "    Exception: \"A coordinated skill requires atleast 1 child to be added\" when there "
        "are no members; nothing has changed then.";
    const std::string url_doc =
        "Does nothing and returns None: a coordinated " + what + " is not loaded from a URL.\n\n"
        "Args:\n"
        "    url (str): ignored once checked.\n\n"
        "Raises:\n"
        "    TypeError: when `url` is not exactly a str.";
    // Describes how `composed` chooses its keys, and goes into both space texts below. It has to
    // change together with that function.
    const std::string repeated = k.population ? " repeated under each of its member names"
                                              : " under the " + member + "'s name";
    const std::string sensor_doc =
        "The simulator sensor spaces of the " + members + ", as one composed space.\n\n"
        "Returns:\n"
        "    Dict: a space with each " + member + "'s `get_sim_sensor_space()`" + repeated +
        ", or None as soon as one " + member + " has none.";
    const std::string action_doc =
        "The action spaces of the " + members + ", as one composed space.\n\n"
        "Returns:\n"
        "    Dict: a space with each " + member + "'s `get_action_space()`" + repeated +
        (k.population ? "." : " (a child without one contributes None).");
    const std::string to_json_doc =
        "The description of the coordinated " + what + ": its name, kind and options, with each " +
        member + "'s own description nested.\n\n"
        "Behind a remote address the options are written as they stand; otherwise the coach class "
        "travels as a JSON class record.\n\n"
        "Returns:\n"
        "    dict: the description's dictionary form (\"name\", \"type\", \"config\").";
    const std::string from_json_doc =
        "A coordinated " + what + " built from its description, the form `to_json` writes.\n\n"
        "The coach class is rebuilt from its JSON class record, unless the description names a "
        "remote address. Members stay descriptions until `init` turns them into objects.\n\n"
        "Args:\n"
        "    data (dict): the description.\n\n"
        "Returns:\n"
        "    " + std::string(k.cls) + ": the new object.\n\n"
        "Raises:\n" + unsupported + "\n"
        "    pydantic.ValidationError: when the options do not validate.";
    const std::string dir_doc =
        "A coordinated " + what + " read from \"coordinated_skill.json\" in a directory.\n\n"
        "Args:\n"
        "    directory (str): the directory that holds the description.\n\n"
        "Returns:\n"
        "    " + std::string(k.cls) + ": the object that `from_json` builds from the file.\n\n"
        "Raises:\n"
        "    TypeError: when `directory` is not exactly a str.\n"
        "    OSError: when the file cannot be read.\n"
        "    Exception: \"Trying to construct a " + k.label +
        " with unsupported type: '...'\" when the description is of another kind.";
    // This lambda and the ones below capture `k` by reference and use it at each later call, long
    // after `add_common` has returned.
    c.def("__init__",
          [&k](py::object self, py::object name, py::object impl_cls, py::object config,
               py::kwargs kwargs) { construct(k, self, name, impl_cls, config, kwargs); },
          py::arg("name"), py::arg("impl_cls"), py::arg("config") = py::dict());
    // Must be bound under this name, since `construct` looks it up on the object.
    c.def("process_kwargs",
          [&k](py::object self, py::kwargs kwargs) { process_kwargs(k, self, kwargs); },
          kit::doc(kwargs_doc.c_str()));
    c.def("init", [&k](py::object self) -> kit::Async { return init(k, self); },
          kit::doc(init_doc.c_str()));
    c.def("get_skills", &get_skills, kit::doc("@public\n\nThe members list itself."));
    c.def("get_namme", [](py::object self) { return self.attr("config"_n).attr("name"_n); },
          kit::doc("The name of the coordinated skill (spelled so; the inherited `get_name` "
                   "returns the same value).\n"
                   "\n"
                   "Returns:\n"
                   "    str: `config.name`."));
    c.def("get_checkpoint_uri", &get_checkpoint_uri, kit::doc("The checkpoint location of the "
                                                               "coordinated skill, as "
                                                               "`set_checkpoint_uri` composed "
                                                               "it.\n"
                                                               "\n"
                                                               "Returns:\n"
                                                               "    str or None: the options' "
                                                               "`model.checkpoint_uri`.\n"
                                                               "\n"
                                                               "Raises:\n"
                                                               "    TypeError: when the stored "
                                                               "location is neither text nor "
                                                               "None."));
    c.def("has_custom_sensor_space", [](py::object) { return false; },
          kit::doc("@private\n"
                   "\n"
                   "False: a coordinated skill composes its sensor space from its members' and "
                   "declares no custom one."));
    c.def("has_custom_action_space", [](py::object) { return false; },
          kit::doc("@private\n"
                   "\n"
                   "False: a coordinated skill composes its action space from its members' and "
                   "declares no custom one."));
    c.def("__str__", &text_form);
    c.def_static("load_from_url",
                 [](py::object url) {
                     kit::arg_str(url, "url");
                     return py::none();
                 },
                 py::arg("url"), kit::doc(url_doc.c_str()));
    // Passes true, so one member without a sensor space makes the whole result None; the action
    // space below passes false and composes regardless.
    c.def("get_sim_sensor_space",
          [&k](py::object self) { return composed(k, self, "get_sim_sensor_space"_n, true); },
          kit::doc(sensor_doc.c_str()));
    c.def("get_action_space",
          [&k](py::object self) { return composed(k, self, "get_action_space"_n, false); },
          kit::doc(action_doc.c_str()));
    c.def("to_json", [&k](py::object self) { return to_json(k, self); },
          kit::doc(to_json_doc.c_str()));
    c.def_static("from_json", [&k](py::object data) { return from_json(k, data); },
                 py::arg("data"),
                 kit::doc(from_json_doc.c_str()));
    c.def_static("load_from_dir", [&k](py::object d) { return load_from_dir(k, d); },
                 py::arg("directory"),
                 kit::doc(dir_doc.c_str()));
}

}  // namespace coordinated
