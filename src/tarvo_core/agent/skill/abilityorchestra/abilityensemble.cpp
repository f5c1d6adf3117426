// The coordinated skill set: child skills acting together under a coach, with composed spaces
// and the coordinated skill description.
#include <kit/kit.hpp>

#include <algorithm>

#include "coordinated.hpp"

namespace py = kit::py;
using namespace kit::literals;
using contracts::call_method;
using coordinated::members;
using coordinated::name_of;
using coordinated::options_of;
using skillparts::snapshot;

namespace {

constexpr const char* kModule = "tarvo_core.agent.skill.abilityorchestra.abilityensemble";
// The positional counterpart of kPopulation for plain child skills. With this kind hand_out looks
// up a child's entry under the child's own name, without the "-1" that populations add.
const coordinated::Kind kSet{kModule,      "SkillCoordinatedSet", "COORDINATED_SET", "skills",
                             "add_skill", "CoordinatedSkillSet", false};

// One name per child, taken through name_of because a child may be held as an object or as a plain
// string. Two children named "reach" are listed twice.
py::list skill_names(py::object self) {
    py::list names;
    for (py::handle child : snapshot(members(self))) names.append(name_of(child));
    return names;
}

// With three own children and two in the other set, n is 2: the first two pairs are updated and
// the third child is left alone. Names are not compared, so both sets need the same child order.
// If one update raises, the children before it stay updated.
void update(py::object self, py::object other) {
    // Both lists are copied before the first update, so n remains a valid bound for the indexing
    // below even if an update changes a children list.
    py::list mine = snapshot(members(self));
    py::list theirs = snapshot(members(other));
    py::ssize_t n = std::min(py::len(mine), py::len(theirs));
    // A child still held as a plain name has no update of its own, so the children need to be
    // resolved to skill objects before this runs.
    for (py::ssize_t i = 0; i < n; ++i) call_method(mine[i], "update"_n, theirs[i]);
}

}  // namespace

// Children enter through add_skill into the options record, and the space and checkpoint setters
// pass their values down to whatever children are there at that moment. A child added after such a
// call has not received the value, so add children first.
KIT_MODULE(abilityensemble, m) {
    m.doc() = "@public\nCoordinated skill sets: child skills that act together under a coach.";
    m.attr("logger") = kit::logger(kModule);
    m.attr("Skill") = coordinated::skill_cls();

    kit::Class c(m, "SkillCoordinatedSet", {coordinated::skill_cls()});
    c.doc("@public\n\nA group of child skills that act together under a coach class.");
    coordinated::add_common(c, kSet);
    c.def("add_skill",
          [](py::object self, py::object skill) {
              // The value is stored as given, object or name, and the children list can therefore
              // hold a mix of both.
              options_of(self).attr("skills"_n).attr("append")(skill);
          },
          py::arg("skill"), kit::doc("@public\n\n"
                                     "Add a child: a skill object or a skill name (which the "
                                     "agent resolves before use).\n"
                                     "\n"
                                     "Neither the type nor duplicates are checked.\n"
                                     "\n"
                                     "Args:\n"
                                     "    skill (Skill | str): the child."));
    c.def("get_skill_names", &skill_names, kit::doc("@public\n\n"
                                                "The children's names, in order.\n"
                                                "\n"
                                                "Returns:\n"
                                                "    list[str]: each child's `get_name()`."));
    c.def("update", &update, py::arg("other_skill"),
          kit::doc("@private\n\n"
                   "Update each child from the other set's child at its position.\n"
                   "\n"
                   "Children are paired by position up to the shorter list; each own child's "
                   "`update` takes its partner.\n"
                   "\n"
                   "Args:\n"
                   "    other_skill (SkillCoordinatedSet): the set to copy from."));
    c.def("set_checkpoint_uri",
          [](py::object self, py::object d) {
              // The string repeats this method's own parameter name, which differs from the one
              // the population class uses. A set named "arm" given "/ckpt" hands "/ckpt/arm" to
              // its children.
              coordinated::set_checkpoint_uri(self, d, "checkpoint_directory");
          },
          py::arg("checkpoint_directory"),
          kit::doc("Place the set's checkpoint under a directory and hand the place to every "
                   "child.\n"
                   "\n"
                   "The set's own location becomes \"<checkpoint_directory>/<set name>\"; each "
                   "child's `set_checkpoint_uri` is then called with that location, in child "
                   "order.\n"
                   "\n"
                   "Args:\n"
                   "    checkpoint_directory (str): the directory under which the set keeps its "
                   "checkpoint.\n"
                   "\n"
                   "Raises:\n"
                   "    TypeError: when `checkpoint_directory` is not exactly a str."));
    c.def("set_sim_sensor_space",
          [](py::object self, py::object space) {
              // Stored before it is handed out, so a KeyError for a missing child entry leaves the
              // new space already on the set.
              self.attr("sim_sensor_space"_n) = space;
              coordinated::hand_out(kSet, self, space, "set_sim_sensor_space"_n);
          },
          py::arg("sim_sensor_space"),
          kit::doc("Store the simulator's composed sensor space and give each child its part.\n"
                   "\n"
                   "Args:\n"
                   "    sim_sensor_space: a Dict space with one entry per child name; each child's "
                   "`set_sim_sensor_space` receives the entry of its name.\n"
                   "\n"
                   "Raises:\n"
                   "    KeyError: when the space has no entry for a child's name."));
    c.def("set_action_space",
          [](py::object self, py::object space) {
              // Converting once at the top means the children receive entries of the converted
              // space and need no conversion of their own. If the conversion raises, nothing has
              // been stored or handed out.
              py::object converted = coordinated::call_one(
                  coordinated::spaces_pkg().attr("convert_to_tarvo_space"_n), space);
              self.attr("action_space"_n) = converted;
              // Passes the converted space, not the argument, so that the set and its children
              // agree on the same space objects.
              coordinated::hand_out(kSet, self, converted, "set_action_space"_n);
          },
          py::arg("action_space"),
          kit::doc("Store the composed action space, converted to the package's spaces, and "
                   "give each child its part.\n"
                   "\n"
                   "Args:\n"
                   "    action_space: a Dict space (or one the package's spaces convert) with one "
                   "entry per child name; each child's `set_action_space` receives the entry of "
                   "its name.\n"
                   "\n"
                   "Raises:\n"
                   "    KeyError: when the space has no entry for a child's name."));
    c.finish();
}
