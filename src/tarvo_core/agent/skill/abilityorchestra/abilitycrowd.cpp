// The coordinated population: skill populations acting together under a coach; its members
// are the populations' numbered agents.
#include <kit/kit.hpp>

#include "coordinated.hpp"

namespace py = kit::py;
using namespace kit::literals;
using contracts::call_method;
using coordinated::members;
using coordinated::options_of;
using skillparts::snapshot;

namespace {

// The logger and the kind record both take the module path from here, so the two cannot drift
// apart.
constexpr const char* kModule = "tarvo_core.agent.skill.abilityorchestra.abilitycrowd";
// Tells the shared helpers which coordinated kind they serve: add_common and hand_out both receive
// this record. The fields are positional, so a field added to or moved within Kind needs the same
// change here and in kSet, which passes false in the last place.
const coordinated::Kind kPopulation{kModule,
                                    "SkillCoordinatedPopulation",
                                    "COORDINATED_POPULATION",
                                    "populations",
                                    "add_population",
                                    "CoordinatedSkillPopulation",
                                    true};

// Flattens two levels into one list, populations outside and their own names inside. Populations
// answering ["ant-1", "ant-2"] and ["bee-1"] give ["ant-1", "ant-2", "bee-1"]. Names are not made
// unique, so a population added twice has its names listed twice, and no populations give an empty
// list.
py::list skill_names(py::object self) {
    py::list names;
    // Both loops walk snapshots, not the live lists. The calls inside run Python code that might
    // change the members, and the inner snapshot also keeps the returned names alive, since the
    // list call_method returns is a temporary that is gone before the loop body starts.
    for (py::handle p : snapshot(members(self)))
        for (py::handle n : snapshot(call_method(p, "get_skill_names"_n))) names.append(n);
    return names;
}

// Keys the counts by population name. Two populations named "ant" with amounts 3 and 5 give
// {"ant": 5}, not 8, although get_skill_names still lists the names of both. An exception from
// either call drops the half-filled dictionary and changes nothing in the skill.
py::dict env_init(py::object self) {
    py::dict counts;
    for (py::handle p : snapshot(members(self))) {
        // Fetched into a local first, so get_amount runs before get_name, and a failure in it
        // leaves before the name is asked for.
        py::object amount = call_method(p, "get_amount"_n);
        counts[call_method(p, "get_name"_n)] = amount;
    }
    return counts;
}

// Binds the population kind to the shared helper, so the two space setters below differ only in
// the name they pass. The setter argument is the name of a method to call on each population, not
// a callable.
void hand_out(py::object self, py::object space, const py::handle& setter) {
    coordinated::hand_out(kPopulation, self, space, setter);
}

}  // namespace

// The methods registered here keep no state of their own. add_population appends to the options
// record, and the queries read the members afresh on each call, so a population added later shows
// in the next answer without any refresh.
KIT_MODULE(abilitycrowd, m) {
    m.doc() = "@public\nCoordinated populations: skill populations that act together under a coach.";
    m.attr("logger") = kit::logger(kModule);
    m.attr("Skill") = coordinated::skill_cls();

    // The base is the general skill class, not SkillCoordinated, so the raising placeholders of
    // that interface are not inherited.
    kit::Class c(m, "SkillCoordinatedPopulation", {coordinated::skill_cls()});
    c.doc("@public\n\nSkill populations that act together under a coach class.");
    // SkillCoordinatedSet calls the same helper with its own kind record, so a change to
    // add_common reaches both classes.
    coordinated::add_common(c, kPopulation);
    c.def("add_population",
          [](py::object self, py::object population) {
              // The object itself is kept, not its name, because get_amount, get_skill_names and
              // the space setters are called on it later. A value of the wrong type therefore
              // shows up at one of those calls, not here.
              options_of(self).attr("skills"_n).attr("append")(population);
          },
          py::arg("population"), kit::doc("@public\n\n"
                                          "Add a population; neither its type nor duplicates "
                                          "are checked.\n"
                                          "\n"
                                          "Args:\n"
                                          "    population (SkillPopulation): appended to the members."));
    c.def("add_skill",
          [](py::object, py::object) {
              // The argument is not looked at and the options stay untouched, so a caller who
              // catches the exception can go on with add_population.
              skillparts::raise_exception(
                  "Cannot add a skill to a coordinated skill population. Add a SkillPopulation "
                  "instead");
          },
          py::arg("skill"), kit::doc("@public\n\n"
                                     "Refused: populations are added with add_population.\n"
                                     "\n"
                                     "Args:\n"
                                     "    skill: any value.\n"
                                     "\n"
                                     "Raises:\n"
                                     "    Exception: \"Cannot add a skill to a coordinated skill "
                                     "population. Add a SkillPopulation instead\", always."));
    c.def("get_skill_names", &skill_names,
          kit::doc("@public\n\n"
                   "The member names of all populations, in order.\n"
                   "\n"
                   "Returns:\n"
                   "    list[str]: each population's `get_skill_names()`, concatenated."));
    c.def("get_env_init", &env_init,
          kit::doc("How many agents each population brings, for the environment's "
                   "initialisation.\n"
                   "\n"
                   "Returns:\n"
                   "    dict: a new dictionary of each population's `get_name()` to its "
                   "`get_amount()`, in population order (a later population of the same name "
                   "replaces the earlier entry)."));
    c.def("set_checkpoint_uri",
          [](py::object self, py::object d) {
              // The string repeats the Python parameter name declared below, so rename both
              // together. As an example, a population group named "team" given "/ckpt" settles on
              // "/ckpt/team", and its populations are handed "/ckpt/team" too, not "/ckpt".
              coordinated::set_checkpoint_uri(self, d, "checkpoint_uri");
          },
          py::arg("checkpoint_uri"),
          kit::doc("Place the checkpoint under a directory and hand the place to every "
                   "population.\n"
                   "\n"
                   "The own location becomes \"<checkpoint_uri>/<name>\"; each population's "
                   "`set_checkpoint_uri` is then called with that location, in order.\n"
                   "\n"
                   "Args:\n"
                   "    checkpoint_uri (str): the directory under which the coordinated population "
                   "keeps its checkpoint.\n"
                   "\n"
                   "Raises:\n"
                   "    TypeError: when `checkpoint_uri` is not exactly a str."));
    c.def("is_teacher", [](py::object) { return true; }, kit::doc("@public\n\n"
                                                              "True: a coordinated population "
                                                              "is implemented through a coach.\n"
                                                              "\n"
                                                              "Returns:\n"
                                                              "    bool"));
    c.def("is_controller", [](py::object) { return false; }, kit::doc("@public\n\n"
                                                                  "False: a coordinated "
                                                                  "population is never a "
                                                                  "programmed skill.\n"
                                                                  "\n"
                                                                  "Returns:\n"
                                                                  "    bool"));
    c.def("set_sim_sensor_space",
          [](py::object self, py::object space) {
              // The agents of a population share one space: for a population named "ant" the entry
              // "ant-1" is passed on, and an entry such as "ant-2" is not.
              hand_out(self, space, "set_sim_sensor_space"_n);
          },
          py::arg("sim_sensor_space"),
          kit::doc("Give each population its part of the simulator's composed sensor space.\n"
                   "\n"
                   "Each population's `set_sim_sensor_space` receives the entry of its first "
                   "member (\"<population name>-1\"); nothing is stored here.\n"
                   "\n"
                   "Args:\n"
                   "    sim_sensor_space: a Dict space keyed by member names.\n"
                   "\n"
                   "Raises:\n"
                   "    KeyError: when the space has no entry for a population's first member."));
    // The space goes out as it came in. SkillCoordinatedSet differs here, as it converts the space
    // first and stores the result on itself.
    c.def("set_action_space",
          [](py::object self, py::object space) { hand_out(self, space, "set_action_space"_n); },
          py::arg("action_space"),
          kit::doc("Give each population its part of the composed action space.\n"
                   "\n"
                   "Each population's `set_action_space` receives the entry of its first member "
                   "(\"<population name>-1\"); nothing is stored here.\n"
                   "\n"
                   "Args:\n"
                   "    action_space: a Dict space keyed by member names.\n"
                   "\n"
                   "Raises:\n"
                   "    KeyError: when the space has no entry for a population's first member."));
    c.finish();
}
