// The skill group: an ordered pair of skills for a pipeline.
#include <kit/kit.hpp>

#include <string>

#include "contracts.hpp"
#include "skillparts.hpp"

namespace py = kit::py;
using namespace kit::literals;
using contracts::call_method;
using skillparts::raise_exception;

namespace {

// The text lives in one constant because check_pair raises it on behalf of both get_name and init,
// and the docstrings of those two methods quote it word for word. Change the wording in all of
// these places together.
constexpr const char* kNeedsTwo = "SkillGroup needs at least 2 skills";

// The class is looked up by module path at each use, so this file needs no C++ declaration of
// Skill.
py::object skill_cls() { return kit::lazy("tarvo_core.agent.skill.skill", "Skill").get(); }

// Both readers go through the Python attribute, so they see whatever the constructor, a setter or
// a plain assignment stored last, including None for an empty slot.
py::object first(py::handle self) { return self.attr("first_skill"_n); }
py::object second(py::handle self) { return self.attr("second_skill"_n); }

// Only None counts as an empty slot; the type of what is stored is not tested. The constructor and
// the setters accept None so that a group can be filled step by step, which is why the test runs
// at the time of use.
void check_pair(py::handle self) {
    if (first(self).is_none() || second(self).is_none()) raise_exception(kNeedsTwo);
}

// format(v, "") as text.
py::str formatted(py::handle v) {
    // An exact str is its own formatted text, so the call into Python is skipped. A subclass of
    // str does not take this shortcut, because it may define its own __format__. The pointer
    // belongs to v, hence borrow, which adds a reference.
    if (PyUnicode_CheckExact(v.ptr())) return py::borrow<py::str>(v);
    // A null format spec means the same as an empty one. The result is a new reference, which
    // steal takes over below without adding another; borrow there would leak the string.
    PyObject* f = PyObject_Format(v.ptr(), nullptr);
    // Null means that a Python exception is already set; python_error carries it on to the caller.
    if (!f) throw py::python_error();
    return py::steal<py::str>(f);
}

// Builds the name afresh on each call, so it follows a replaced skill or a changed skill name.
// With skills named reach and grasp the result is sg-[reach,grasp]. A group can stand in a slot as
// well, since it has a get_name of its own: a group of reach and grasp followed by lift gives
// sg-[sg-[reach,grasp],lift].
py::str group_name(py::object self) {
    check_pair(self);
    py::str a = formatted(call_method(first(self), "get_name"_n));
    py::str b = formatted(call_method(second(self), "get_name"_n));
    return py::str("sg-[") + a + py::str(",") + b + py::str("]");
}

// self is taken by value so that the coroutine owns a reference to the group while it is
// suspended; a bare handle could outlive the object.
kit::Async group_init(py::object self) {
    // Both slots are tested before either skill is touched, so a group that lacks its second skill
    // does not leave the first one initialised.
    check_pair(self);
    co_await kit::await([&] { return call_method(first(self), "init"_n); });
    // The second slot is read only after the first init has finished. A skill put there with
    // set_second_skill in the meantime is therefore the one that gets initialised.
    co_await kit::await([&] { return call_method(second(self), "init"_n); });
    co_return py::none();
}

// Makes a new list on each call, so a caller may change the list without changing the group; the
// skills in it are the group's own objects. No pair check is made, and an empty slot simply shows
// as None.
py::list pair(py::handle self) {
    py::list l;
    l.append(first(self));
    l.append(second(self));
    return l;
}

// Reads the list that to_json writes, by position: entry 0 becomes the first skill and entry 1 the
// second. Entries after these are ignored, so a list of three gives the same group as its first
// two. The document holds no id, so the new group gets one of its own from the constructor.
py::object group_from_json(py::object data) {
    // The list check has to come first: the length test and the borrow below both rely on it.
    // Without it a str or dict of two entries would pass the length test.
    kit::arg_list(data, "data");
    if (py::len(data) < 2) raise_exception("SkillGroup Json needs at least 2 skills");
    py::list items = py::borrow<py::list>(data);
    // Both entries are taken out before any reading starts, so the Python code run by the reader
    // cannot change which second entry is used.
    py::object a0 = items[0], a1 = items[1];
    py::object reader = skill_cls().attr("from_json");
    py::object a = reader(a0);
    py::object b = reader(a1);
    // The class is named outright because a static method is not told which class it was called
    // on. Calling from_json through a subclass still gives a plain SkillGroup.
    return kit::lazy("tarvo_core.agent.skill.abilitybundle", "SkillGroup").get()(a, b);
}

}  // namespace

KIT_MODULE(abilitybundle, m) {
    m.doc() = "@public\nSkill groups: two skills in a fixed order, the first feeding the second.";
    // The result is dropped; the module is imported only for the effect of loading it.
    kit::import("tarvo_core.proto.quorvanel.v1.main_pb2");
    m.attr("Skill") = skill_cls();

    kit::Class c(m, "SkillGroup");
    c.doc("@public\n\nA pair of skills run as a pipeline: the first skill's output feeds the second.");
    // A class built from C++ has no Python body to collect annotations from, so the dict is filled
    // by hand. It informs tools and readers only; assigning another type to one of these
    // attributes raises nothing.
    py::dict ann;
    ann["id"] = kit::builtin("str");
    ann["first_skill"] = skill_cls();
    ann["second_skill"] = skill_cls();
    c.attr("__annotations__", ann);
    c.def(
        "__init__",
        [](py::object self, py::object a, py::object b) {
            // Each construction draws a fresh random id, so two groups made of the same two skills
            // still differ in id.
            self.attr("id"_n) = py::str(kit::lazy("uuid", "uuid4")());
            self.attr("first_skill"_n) = a;
            self.attr("second_skill"_n) = b;
        },
        py::arg("first_skill") = py::none(), py::arg("second_skill") = py::none(),
        kit::doc("@public\n\n"
                 "Create a group from its first and second skill; nothing is checked.\n"
                 "\n"
                 "Args:\n"
                 "    first_skill (Skill, optional): the skill whose output feeds the second.\n"
                 "    second_skill (Skill, optional): the skill that takes the first's output.\n"
                 "\n"
                 "Example:\n"
                 "    >>> with SkillGroup() as group:\n"
                 "    ...     group.set_first_skill(reach)\n"
                 "    ...     group.set_second_skill(grasp)"));
    c.def("set_first_skill", [](py::object self, py::object s) { self.attr("first_skill"_n) = s; },
          py::arg("first_skill"), kit::doc("@public\n\nReplace the first skill."));
    c.def("set_second_skill",
          [](py::object self, py::object s) { self.attr("second_skill"_n) = s; },
          py::arg("second_skill"), kit::doc("@public\n\nReplace the second skill."));
    c.def("get_first_skill", &first, kit::doc("@public\n\nThe first skill."));
    c.def("get_second_skill", &second, kit::doc("@public\n\nThe second skill."));
    c.def("get_skills", &pair, kit::doc("@public\n\n"
                                    "The two skills, first then second.\n"
                                    "\n"
                                    "Returns:\n"
                                    "    list: a new two-element list; an empty slot appears as None."));
    // Bound to the same function as get_skills, so the two cannot drift apart.
    c.def("to_list", &pair, kit::doc("@public\n\n"
                                 "The two skills, first then second (the same as `get_skills`).\n"
                                 "\n"
                                 "Returns:\n"
                                 "    list: a new two-element list; an empty slot appears as None."));
    c.def("get_name", &group_name, kit::doc("@public\n\n"
                                        "The group's name, sg-[first,second], made of the two "
                                        "skills' names.\n"
                                        "\n"
                                        "Returns:\n"
                                        "    str\n"
                                        "\n"
                                        "Raises:\n"
                                        "    Exception: \"SkillGroup needs at least 2 skills\" when a "
                                        "slot is empty."));
    c.def("init", [](py::object self) -> kit::Async { return group_init(self); },
          kit::doc("@private\n\n"
                   "Initialise the first skill, then the second (a coroutine).\n"
                   "\n"
                   "The second starts only once the first has finished; a failure of either "
                   "reaches the caller.\n"
                   "\n"
                   "Raises:\n"
                   "    Exception: \"SkillGroup needs at least 2 skills\" when a slot is empty."));
    // Asks the first skill, then the second, and keeps that order in the list, because from_json
    // tells the two apart by position alone. The result is a plain list and not a dict, and the
    // group's id is not part of it.
    c.def("to_json", [](py::object self) {
        py::object a = call_method(first(self), "to_json"_n);
        py::object b = call_method(second(self), "to_json"_n);
        py::list l;
        l.append(a);
        l.append(b);
        return l;
    }, kit::doc("@private\n\n"
                "The group document: the two skill documents.\n"
                "\n"
                "Returns:\n"
                "    list: [first skill's `to_json()`, second skill's `to_json()`]."));
    c.def_static("from_json", &group_from_json, py::arg("data"),
                 kit::doc("@private\n\n"
                          "Build a group from a group document.\n"
                          "\n"
                          "Args:\n"
                          "    data (list): the document: the first two entries are skill "
                          "documents, read with `Skill.from_json`.\n"
                          "\n"
                          "Returns:\n"
                          "    SkillGroup: the new group.\n"
                          "\n"
                          "Raises:\n"
                          "    TypeError: when `data` is not a list.\n"
                          "    Exception: \"SkillGroup Json needs at least 2 skills\" when it has "
                          "fewer than two entries."));
    // str() and repr() both give the group's name, so they need both slots filled just as get_name
    // does.
    c.def("__str__", &group_name);
    c.def("__repr__", &group_name);
    // Hands back the group itself, so the name bound by the with statement is the same object and
    // stays usable after the block.
    c.def("__enter__", [](py::object self) { return self; });
    // Nothing is released here, and no true value is returned, so an exception raised inside the
    // with block carries on to the caller.
    c.def("__exit__", [](py::object, py::object, py::object, py::object) {},
          py::arg("exc_type"), py::arg("exc_val"), py::arg("exc_tb"));
    c.finish();
}
