// The coordinated skill interface: a coach directs several child skills.
#include <kit/kit.hpp>

#include "coordinated.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

// Names the logger; unlike the two concrete classes, this interface has no kind record that would
// need the path as well.
constexpr const char* kModule = "tarvo_core.agent.skill.abilityorchestra.abilityorchestra";

// One place for the error of the placeholder methods, so they share one wording. The Python error
// has to be set before the throw, because python_error stands for the error that is already
// pending. The noreturn mark lets callers end with this call without a return value after it.
[[noreturn]] void child_class_missing() {
    PyErr_SetString(PyExc_NotImplementedError, "This method should be implemented by the child class");
    throw py::python_error();
}

// The co_return is not reached, yet it has to stay: its presence is what makes this function a
// coroutine. Without it the function would be an ordinary one, and the error would come at the
// call to init instead of when the result is awaited.
kit::Async raise_later() {
    child_class_missing();
    co_return py::none();
}

}  // namespace

// Three sorts of method are registered: a few that answer here, such as is_teacher and
// process_kwargs; plain placeholders that raise at once; and placeholders that first check their
// argument. A concrete class overrides the raising ones it needs.
KIT_MODULE(abilityorchestra, m) {
    m.doc() = "@public\n"
              "A coordinated skill is a team: its coach, the skill's implementation class, decides\n"
              "which of its skills to call and how the members work together.";
    m.attr("logger") = kit::logger(kModule);
    m.attr("Skill") = coordinated::skill_cls();

    // The definitions below are not marked abstract, so deriving from ABC does not by itself stop
    // an incomplete subclass from being created. A missing override shows when the method is
    // called, as a NotImplementedError.
    kit::Class c(m, "SkillCoordinated", {coordinated::skill_cls(), kit::import("abc").attr("ABC")});
    c.doc("@public\n\n"
          "A coordinated skill coordinates multiple skills. Children can be passed as a str (a\n"
          "name reference) or as a Skill object (when the coordinated skill is built in a tree\n"
          "form, from the skill objects added to the agent's skills list); the coordinated skill\n"
          "does not have and will never have access to that list.");
    // Neither the name nor the implementation class is stored, and no config or abilitysetup is
    // created. A subclass has to set these itself, and must have abilitysetup in place before
    // calling this with training keywords, since process_kwargs writes into it.
    c.def("__init__",
          [](py::object self, py::object name, py::object, py::kwargs kwargs) {
              // Checked first, so a name of the wrong type raises before a keyword has changed
              // anything.
              kit::arg_str(name, "name");
              // The method is looked up on self, so a subclass's process_kwargs is the one that
              // runs. The empty tuple and the dictionary pass each option as a keyword. The call
              // returns a new reference that must be dropped, or null with a Python error pending.
              PyObject* r = PyObject_Call(py::object(self.attr("process_kwargs"_n)).ptr(),
                                          py::tuple().ptr(), kwargs.ptr());
              if (!r) throw py::python_error();
              Py_DECREF(r);
          },
          py::arg("name"), py::arg("impl_cls"));
    // With train_batch_size=64, abilitysetup.learning.train_batch_size becomes 64. Other keywords
    // are ignored without an error, and when neither key is given abilitysetup is not read, so an
    // instance without one gets through.
    c.def("process_kwargs", [](py::object self, py::kwargs kwargs) {
        for (const char* key : {"train_batch_size", "training_cycles"})
            if (kwargs.contains(key))
                self.attr("abilitysetup"_n).attr("learning"_n).attr(key) = kwargs[key];
    });
    c.def("init", [](py::object) -> kit::Async { return raise_later(); },
          kit::doc("Initialise the coordinated skill, validating that its children are set (a "
                   "coroutine).\n"
                   "\n"
                   "Raises:\n"
                   "    NotImplementedError: \"This method should be implemented by the child "
                   "class\". when awaited here; a concrete coordinated skill defines it."));
    // Reads the config that a subclass has to provide; without one the attribute lookup fails.
    c.def("get_namme", [](py::object self) { return self.attr("config"_n).attr("name"_n); },
          kit::doc("The name of the coordinated skill (spelled so).\n"
                   "\n"
                   "Returns:\n"
                   "    str: `config.name`."));
    // Hands back the same object, so children added in the block land on the skill that was
    // entered. SkillSelector behaves differently and builds a new selector here.
    c.def("__enter__", [](py::object self) { return self; },
          kit::doc("Enter the context manager: build a coordinated skill in a with block and add\n"
                   "its children inside the block."));
    // Raises even when the block ended normally, so a subclass meant for with blocks has to
    // override this method and not just add_skill.
    c.def("__exit__", [](py::object, py::object, py::object, py::object) { child_class_missing(); },
          py::arg("exc_type"), py::arg("exc_val"), py::arg("exc_tb"),
          kit::doc("Leave the context manager and clean up the skill.\n"
                   "\n"
                   "Raises:\n"
                   "    NotImplementedError: \"This method should be implemented by the child "
                   "class\"."));
    c.def("add_skill", [](py::object, py::object) { child_class_missing(); }, py::arg("skill"),
          kit::doc("@public\n\n"
                   "Add a child, given as a str or as a Skill.\n"
                   "\n"
                   "Args:\n"
                   "    skill (Skill | str): the child.\n"
                   "\n"
                   "Raises:\n"
                   "    NotImplementedError: \"This method should be implemented by the child "
                   "class\"."));
    c.def("get_skills", [](py::object) { child_class_missing(); },
          kit::doc("@public\n\n"
                   "The children.\n"
                   "\n"
                   "Returns:\n"
                   "    List[Skill]\n"
                   "\n"
                   "Raises:\n"
                   "    NotImplementedError: \"This method should be implemented by the child "
                   "class\"."));
    c.def("get_skill_names", [](py::object) { child_class_missing(); },
          kit::doc("@public\n\n"
                   "The names of the children.\n"
                   "\n"
                   "Returns:\n"
                   "    List[str]\n"
                   "\n"
                   "Raises:\n"
                   "    NotImplementedError: \"This method should be implemented by the child "
                   "class\"."));
    // This and is_controller are constants that do not look at the implementation class; a
    // subclass run by a controller would have to override both.
    c.def("is_teacher", [](py::object) { return true; },
          kit::doc("@public\n\nTrue when the coordinated skill is implemented through a coach."));
    c.def("is_controller", [](py::object) { return false; },
          kit::doc("@public\n\nTrue when the coordinated skill is implemented through a controller."));
    c.def("set_sim_sensor_space", [](py::object, py::object) { child_class_missing(); },
          py::arg("sim_sensor_space"));
    c.def("set_action_space", [](py::object, py::object) { child_class_missing(); },
          py::arg("action_space"));
    // Together with has_custom_action_space this gives a usable answer and not an error, so a
    // subclass without custom spaces can leave both alone.
    c.def("has_custom_sensor_space", [](py::object) { return false; },
          kit::doc("@private\n\nFalse here; a concrete class may answer True."));
    c.def("has_custom_action_space", [](py::object) { return false; },
          kit::doc("@private\n\nFalse here; a concrete class may answer True."));
    c.def("get_action_space", [](py::object) { child_class_missing(); });
    c.def("set_checkpoint_uri",
          [](py::object, py::object directory) {
              // The type check comes before the placeholder error: a wrong type gives a TypeError
              // and a str gives the NotImplementedError. An override that does not call this
              // method needs its own check.
              kit::arg_str(directory, "checkpoint_directory");
              child_class_missing();
          },
          py::arg("checkpoint_directory"));
    c.def("get_checkpoint_uri", [](py::object) { child_class_missing(); });
    c.def("__str__", &coordinated::text_form);
    c.def("to_json", [](py::object) { child_class_missing(); },
          kit::doc("Convert the coordinated skill to its JSON form.\n"
                   "\n"
                   "Raises:\n"
                   "    NotImplementedError: \"This method should be implemented by the child "
                   "class\"."));
    c.def("get_env_init", [](py::object) { child_class_missing(); },
          kit::doc("The environment initialisation parameters of the coordinated skill.\n"
                   "\n"
                   "Returns:\n"
                   "    dict\n"
                   "\n"
                   "Raises:\n"
                   "    NotImplementedError: \"This method should be implemented by the child "
                   "class\"."));
    // Static, like the two loaders below, so it receives no class: an override has to name the
    // class it builds.
    c.def_static("from_json", [](py::object) { child_class_missing(); }, py::arg("data"),
                 kit::doc("Build a coordinated skill from its JSON form.\n"
                          "\n"
                          "Args:\n"
                          "    data (dict | str): the JSON form.\n"
                          "\n"
                          "Raises:\n"
                          "    NotImplementedError: \"This method should be implemented by the child "
                          "class\"."));
    c.def_static("load_from_dir",
                 [](py::object directory) {
                     kit::arg_str(directory, "directory");
                     child_class_missing();
                 },
                 py::arg("directory"));
    c.def_static("load_from_url",
                 [](py::object url) {
                     kit::arg_str(url, "url");
                     child_class_missing();
                 },
                 py::arg("url"),
                 kit::doc("Download a .tar.gz archive to a temporary directory, unpack it and "
                          "load\n"
                          "it with load_from_dir.\n"
                          "\n"
                          "Args:\n"
                          "    url (str): the archive's address.\n"
                          "\n"
                          "Raises:\n"
                          "    TypeError: when `url` is not exactly a str.\n"
                          "    NotImplementedError: \"This method should be implemented by the child "
                          "class\"."));
    contracts::add_state_hooks(c, false);
    c.finish();
}
