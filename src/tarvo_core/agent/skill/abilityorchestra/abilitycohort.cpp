// The skill population: one skill run by a number of identical members.
#include <kit/kit.hpp>

#include <string>

#include "contracts.hpp"
#include "skillparts.hpp"

namespace py = kit::py;
using namespace kit::literals;
using contracts::call_method;
using skillparts::raise_exception;
using skillparts::text_of;

namespace {

// The event name sent once for each population that is constructed, whether directly or through
// from_json.
constexpr const char* kCreated = "abilityorchestra_created";

py::object skill_cls() { return kit::lazy("tarvo_core.agent.skill.skill", "Skill").get(); }
// Reads the attribute anew on each call, so the forwarding methods below follow a skill that init
// or an assignment has replaced.
py::object held(py::handle self) { return self.attr("skill"_n); }

// Nothing is caught here, so an error raised while tracking reaches the caller, which is the
// constructor.
void track(const char* event, py::handle data) {
    kit::lazy("tarvo_core.singletons.telemetry", "telemetry").get().attr("track")(event, data);
}

// Both arguments are checked before the first attribute is set, so a rejected call leaves no
// half-filled population behind. The amount is checked first: when both are wrong, its error is
// the one raised. A zero or negative amount is not refused and simply yields no member names.
void population_init(py::object self, py::object name, py::object impl_cls, py::object amount) {
    py::object n = kit::arg_int(amount, "amount");
    kit::arg_str(name, "name");
    self.attr("id"_n) = py::str("skill-") + py::str(kit::lazy("uuid", "uuid4")());
    int is_skill = PyObject_IsInstance(impl_cls.ptr(), skill_cls().ptr());
    // PyObject_IsInstance gives -1 on error, which would count as true in the choice below, so the
    // error has to be raised first.
    if (is_skill < 0) throw py::python_error();
    // A Skill, or an instance of a subclass, is kept as the same object with its own name, which
    // may differ from the population's. Anything else is taken as an implementation:
    // SkillPopulation("scout", MyTeacher) holds Skill("scout", MyTeacher).
    self.attr("skill"_n) = is_skill ? impl_cls : skill_cls()(name, impl_cls);
    self.attr("amount"_n) = n;
    self.attr("name"_n) = name;
    // Built only after the attributes are set, because get_name and get_amount read them. They are
    // called as Python methods on the object, so the event carries the values that callers of
    // those methods would see.
    py::dict data;
    data["id"] = py::str(self.attr("id"_n));
    data["name"] = call_method(self, "get_name"_n);
    data["amount"] = call_method(self, "get_amount"_n);
    track(kCreated, data);
}

// Makes sure that a skill is held, turns a description record into a real skill if needed, then
// awaits that skill's init once for the whole population, whatever the amount. An error from the
// skill's init reaches the caller.
kit::Async init(py::object self) {
    kit::Held skill = held(self);
    if (skill.is_none()) raise_exception("A population requires a skill impl");
    kit::Held schema = kit::lazy("tarvo_core.config.abilitysetup", "SkillSchema").get();
    int r = PyObject_IsInstance(skill.ptr(), schema.ptr());
    if (r < 0) throw py::python_error();
    // A SkillSchema record only describes a skill and has to be turned into one before init can be
    // awaited on it. model_dump gives the dictionary form that Skill.from_json reads.
    if (r) {
        skill = skill_cls().attr("from_json")(skill.attr("model_dump")());
        // Stored before init is awaited, so get_skill and the forwarding methods already reach the
        // built skill while init is running, and still do if it fails.
        self.attr("skill"_n) = skill;
    }
    co_await kit::await(call_method(skill, "init"_n));
    co_return py::none();
}

py::list member_names(py::object self) {
    py::object amount = self.attr("amount"_n);
    // The constructor stores an integer, but amount is a plain attribute that can be reassigned
    // later, so it is tested again here. The test is strict: 3.0 is refused with the message
    // Python itself gives for a float used as an integer. True passes, since bool is a subclass of
    // int, and counts as 1.
    if (!PyLong_Check(amount.ptr())) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be interpreted as an integer",
                     Py_TYPE(amount.ptr())->tp_name);
        throw py::python_error();
    }
    long long count = py::cast<long long>(amount);
    py::list names;
    // Numbering starts at 1 and includes the amount: scout with 3 gives scout-1, scout-2 and
    // scout-3. For 0 or a negative amount the body never runs and the list stays empty. The
    // numbers are not padded, so in a text sort scout-10 comes before scout-2.
    for (long long k = 1; k <= count; ++k) {
        std::string name = text_of(self.attr("name"_n));
        names.append(py::str(name + "-" + std::to_string(k)));
    }
    return names;
}

// The name goes through get_name and its type check, while the amount is passed on as stored. The
// skill's own description is nested inside the record. The id is left out, so a population read
// back from this description gets a new one.
py::object to_json(py::object self) {
    py::object name = call_method(self, "get_name"_n);
    py::object skill = call_method(held(self), "to_json"_n);
    py::object amount = self.attr("amount"_n);
    return kit::lazy("tarvo_core.config.abilitysetup", "SkillPopulationSchema")
        .get()(py::arg("name") = name, py::arg("skill") = skill, py::arg("amount") = amount);
}

// Only get is asked of data, so any object with a dict-like get will do. A default applies when
// the key is absent; a key that is present with None passes None on. For {"name": "scout",
// "amount": 3} the skill is read from an empty description.
py::object from_json(py::object data) {
    py::object get = data.attr("get");
    py::object name = get("name", py::str(""));
    py::object skill_data = get("skill", py::dict());
    py::object amount = get("amount", py::int_(1));
    // The skill is built first and handed over as impl_cls, where the constructor keeps a Skill as
    // it is. The population's name is thus not imposed on the skill read from the description.
    py::object skill = skill_cls().attr("from_json")(skill_data);
    // This is an ordinary construction, so it checks the name and amount, draws a new id and sends
    // the created event.
    return kit::lazy("tarvo_core.agent.skill.abilityorchestra.abilitycohort", "SkillPopulation")
        .get()(py::arg("name") = name, py::arg("impl_cls") = skill, py::arg("amount") = amount);
}

py::object load_from_dir(py::object directory) {
    // Checked before the path is joined, so a pathlib.Path is refused here with a TypeError;
    // convert it with str() first.
    kit::arg_str(directory, "directory");
    // The separator is part of the added text: a directory of runs/a gives
    // runs/a/coordinated_population.json. The file name is fixed, so a directory holds at most one
    // population.
    return from_json(skillparts::load_json_file(directory + py::str("/coordinated_population.json")));
}

}  // namespace

KIT_MODULE(abilitycohort, m) {
    m.doc() = "@public\nSkill populations: one skill acted by several identical members.";
    m.attr("Skill") = skill_cls();

    kit::Class c(m, "SkillPopulation");
    c.doc("@public\n\nA skill acted by `amount` identical members, named <name>-1 .. <name>-amount.");
    // amount defaults to 1, the same default that from_json uses for a missing key; keep the two
    // equal.
    c.def("__init__", &population_init, py::arg("name"), py::arg("impl_cls"),
          py::arg("amount") = 1,
          kit::doc("Build a population of `amount` members that all act one skill.\n"
                   "\n"
                   "Args:\n"
                   "    name (str): the population's name, the prefix of every member name.\n"
                   "    impl_cls: a `Skill`, held as it is, or an implementation class (a teacher, "
                   "controller or coach class) from which a new skill named `name` is built.\n"
                   "    amount (int): the number of members; other numbers are truncated to an "
                   "integer.\n"
                   "\n"
                   "Raises:\n"
                   "    TypeError: when `amount` is not a number or `name` not exactly a str.\n"
                   "\n"
                   "Example:\n"
                   "    >>> scouts = SkillPopulation(\"scout\", MyTeacher, amount=3)\n"
                   "    >>> scouts.get_skill_names()\n"
                   "    ['scout-1', 'scout-2', 'scout-3']"));
    c.def("init", [](py::object self) -> kit::Async { return init(self); },
          kit::doc("Initialise the held skill (a coroutine).\n"
                   "\n"
                   "A held skill description (a skill record) is first turned into a skill; "
                   "then the skill's `init` is awaited. Each call repeats both steps.\n"
                   "\n"
                   "Raises:\n"
                   "    Exception: \"A population requires a skill impl\" when no skill is held."));
    // The name attribute can be reassigned, so its type is checked on reading. None passes through
    // unchanged.
    c.def("get_name", [](py::object self) {
        return kit::result_exact(self.attr("name"_n), &PyUnicode_Type);
    }, kit::doc("The population's own name (never the held skill's).\n"
                "\n"
                "Returns:\n"
                "    str: the `name` attribute.\n"
                "\n"
                "Raises:\n"
                "    TypeError: when the stored name is neither text nor None."));
    c.def("get_amount", [](py::object self) { return kit::result_int(self.attr("amount"_n)); },
          kit::doc("@public\n\n"
                   "The number of members.\n"
                   "\n"
                   "Returns:\n"
                   "    int: the `amount` attribute.\n"
                   "\n"
                   "Raises:\n"
                   "    TypeError: when the stored amount is not an integer."));
    // Since this is the held object itself, a change made to it shows in every member and in the
    // forwarding methods.
    c.def("get_skill", &held, kit::doc("@public\n\n"
                                   "The held skill, the one all members act (not a copy).\n"
                                   "\n"
                                   "Returns:\n"
                                   "    Skill"));
    c.def("get_skill_names", &member_names, kit::doc("@public\n\n"
                                                 "The member names: <name>-1 to "
                                                 "<name>-<amount>.\n"
                                                 "\n"
                                                 "Returns:\n"
                                                 "    list[str]: a new list, empty when `amount` is 0 "
                                                 "or negative."));
    // This and the following getters store nothing on the population; they ask the held skill each
    // time. A skill must therefore be held when they are called.
    c.def("get_impl_cls", [](py::object self) { return call_method(held(self), "get_impl_cls"_n); },
          kit::doc("The held skill's implementation class.\n"
                   "\n"
                   "Returns:\n"
                   "    Whatever the held skill's `get_impl_cls` returns."));
    c.def("get_action_space",
          [](py::object self) { return call_method(held(self), "get_action_space"_n); },
          kit::doc("@public\n\n"
                   "The held skill's action space, shared by every member.\n"
                   "\n"
                   "Returns:\n"
                   "    The space, or None when none was set."));
    c.def("get_sim_sensor_space",
          [](py::object self) { return call_method(held(self), "get_sim_sensor_space"_n); },
          kit::doc("@public\n\n"
                   "The held skill's simulator sensor space, shared by every member.\n"
                   "\n"
                   "Returns:\n"
                   "    The space, or None when none was set."));
    // The space is set once, on the one skill all members share, so it cannot differ from member
    // to member. What the skill's setter returns is dropped, and the caller gets None.
    c.def("set_action_space",
          [](py::object self, py::object space) {
              call_method(held(self), "set_action_space"_n, space);
          },
          py::arg("action_space"),
          kit::doc("Hand the action space, unchanged, to the held skill's `set_action_space`.\n"
                   "\n"
                   "Args:\n"
                   "    action_space: the space every member acts in."));
    c.def("set_sim_sensor_space",
          [](py::object self, py::object space) {
              call_method(held(self), "set_sim_sensor_space"_n, space);
          },
          py::arg("sim_sensor_space"),
          kit::doc("Hand the simulator's sensor space, unchanged, to the held skill's "
                   "`set_sim_sensor_space`.\n"
                   "\n"
                   "Args:\n"
                   "    sim_sensor_space: the space every member senses."));
    c.def("set_checkpoint_uri",
          [](py::object self, py::object uri) {
              // Checked before the skill is called, so a value of the wrong type never reaches it
              // and the previous checkpoint place stays.
              kit::arg_str(uri, "checkpoint_uri");
              call_method(held(self), "set_checkpoint_uri"_n, uri);
          },
          py::arg("checkpoint_uri"), kit::doc("@public\n\n"
                                              "Set the held skill's checkpoint place.\n"
                                              "\n"
                                              "Args:\n"
                                              "    checkpoint_uri (str): handed, unchanged, to the "
                                              "held skill's `set_checkpoint_uri`.\n"
                                              "\n"
                                              "Raises:\n"
                                              "    TypeError: when `checkpoint_uri` is not exactly a "
                                              "str."));
    c.def("get_checkpoint_uri",
          [](py::object self) {
              // The skill's answer is checked on its way out: a str or None passes, and another
              // type raises a TypeError here instead of travelling on to the caller.
              return kit::result_exact(call_method(held(self), "get_checkpoint_uri"_n),
                                       &PyUnicode_Type);
          },
          kit::doc("@public\n\n"
                   "The held skill's checkpoint place.\n"
                   "\n"
                   "Returns:\n"
                   "    str or None"));
    // A constant that does not consult the held skill. A population that holds a programmed skill
    // still answers True here and False to is_controller, so code that needs the skill's own
    // answer has to ask get_skill().
    c.def("is_teacher", [](py::object) { return true; }, kit::doc("@public\n\n"
                                                              "True: a population is trained as "
                                                              "a teacher-like skill, whatever "
                                                              "skill it holds.\n"
                                                              "\n"
                                                              "Returns:\n"
                                                              "    bool"));
    c.def("is_controller", [](py::object) { return false; }, kit::doc("@public\n\n"
                                                                  "False: a population is never "
                                                                  "a programmed skill.\n"
                                                                  "\n"
                                                                  "Returns:\n"
                                                                  "    bool"));
    // Also a constant, as is the action counterpart below: the answer stays False even when the
    // held skill has a custom space of its own.
    c.def("has_custom_sensor_space", [](py::object) { return false; },
          kit::doc("@private\n\n"
                   "False: a population declares no custom sensor space."));
    c.def("has_custom_action_space", [](py::object) { return false; },
          kit::doc("@private\n\n"
                   "False: a population declares no custom action space."));
    // For the population scout this gives "Coordinated Skill scout". The outer str() turns a name
    // of None into text, so that the joining does not fail on it.
    c.def("__str__", [](py::object self) {
        return py::str("Coordinated Skill ") + py::str(call_method(self, "get_name"_n));
    });
    c.def("to_json", &to_json, kit::doc("The population's description record.\n"
                                        "\n"
                                        "Returns:\n"
                                        "    SkillPopulationSchema: the record (not a dictionary) of "
                                        "the population's name, the held skill's own description "
                                        "and the amount; its `model_dump()` is the JSON form."));
    // Static, so it always builds a SkillPopulation, even when called through a subclass.
    c.def_static("from_json", &from_json, py::arg("data"),
                 kit::doc("A population built from its description.\n"
                          "\n"
                          "Reads \"name\" (default \"\"), \"skill\" (the held skill's "
                          "description, read by `Skill.from_json`; default an empty "
                          "description) and \"amount\" (default 1).\n"
                          "\n"
                          "Args:\n"
                          "    data (dict): the description, the dictionary form of what `to_json` "
                          "writes.\n"
                          "\n"
                          "Returns:\n"
                          "    SkillPopulation: the new population.\n"
                          "\n"
                          "Raises:\n"
                          "    AttributeError: when `data` has no `get` method.\n"
                          "    TypeError: as the constructor raises."));
    // Calls the C++ from_json directly, so a subclass that overrides from_json in Python does not
    // change what is built here.
    c.def_static("load_from_dir", &load_from_dir, py::arg("directory"),
                 kit::doc("A population read from \"coordinated_population.json\" in a "
                          "directory.\n"
                          "\n"
                          "Args:\n"
                          "    directory (str): the directory that holds the description.\n"
                          "\n"
                          "Returns:\n"
                          "    SkillPopulation: what `from_json` builds from the file.\n"
                          "\n"
                          "Raises:\n"
                          "    TypeError: when `directory` is not exactly a str.\n"
                          "    OSError: when the file cannot be read."));
    c.def("__enter__", [](py::object self) { return self; });
    // Returns no true value, so an exception from the with block is not swallowed. The held skill
    // is left as it is.
    c.def("__exit__", [](py::object, py::object, py::object, py::object) {},
          py::arg("exc_type"), py::arg("exc_val"), py::arg("exc_tb"));
    contracts::add_state_hooks(c, false);
    c.finish();
}
