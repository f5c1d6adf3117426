// A ready-made teacher whose behaviour is a list of goal records: the reward is the goals' sum,
// success needs every goal, termination any goal.
#include <kit/kit.hpp>

#include "contracts.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

// from_json imports this path to find the class, so it has to match the place where the module is
// really installed.
constexpr const char* kModule = "tarvo_core.agent.skill.abilitytutortext";

// Defaults shown in the signature. An omitted argument gets a new object of its own, so that
// changing one teacher's guidance or constraints never shows in another's.
PyObject* default_guidance = nullptr;
// Needs no replacement through own(): init only reads the records from this list and stores a
// newly built one, so the shared default is never kept by a teacher.
PyObject* default_goals = nullptr;
// Each of the three pointers keeps the reference it gets in the module body. The objects therefore
// stay alive, and the identity test in own() cannot match a new object at a reused address.
PyObject* default_constraints = nullptr;

// Tells an omitted argument from a given one by identity, not by equality. Two calls without
// guidance get two separate dicts, while a caller who passes an empty dict of their own has that
// very object stored. None is also kept as given.
py::object own(py::object given, PyObject* shared, py::object fresh) {
    return given.ptr() == shared ? fresh : given;
}

/// The goals, taken before any of them is awaited.
py::tuple goals_of(py::handle self) {
    // Read from the object on each call, so a goals attribute that was replaced or extended takes
    // effect the next time a hook runs.
    py::object goals = self.attr("goals"_n);
    // The tuple is a snapshot: other code may change the list while a goal is awaited, and the
    // loop still visits the goals it began with. An exact list is copied directly; a list subclass
    // or another iterable goes through its own iterator. A value that cannot be iterated, such as
    // None, raises TypeError.
    PyObject* t = PyList_CheckExact(goals.ptr()) ? PyList_AsTuple(goals.ptr())
                                                 : PySequence_Tuple(goals.ptr());
    // A null result means that a Python exception is already set, and this throw carries it on.
    if (!t) throw py::python_error();
    // Both calls return a new reference, so it is taken over without another increment.
    return py::steal<py::tuple>(t);
}

// Checks the arguments, runs the base initialiser, then stores the attributes and builds the
// goals. Extra positional arguments are swallowed by the unnamed py::args.
void init(py::object self, py::object guidance, py::object goals, py::object constraints,
          py::args, py::kwargs kwargs) {
    // The three checks come before any attribute is set, so a wrong type leaves the object
    // untouched. None passes them, which is why the goals are tested for None further down.
    kit::arg_dict(guidance, "guidance", true);
    kit::arg_list(goals, "goals", true);
    kit::arg_list(constraints, "constraints", true);
    // Calls the base initialiser directly with self alone. It runs before the assignments below,
    // so what it sets cannot overwrite them.
    kit::import("tarvo_core.agent.skill.abilitytutor").attr("SkillTeacher").attr("__init__")(self);
    self.attr("guidance"_n) = own(guidance, default_guidance, py::dict());
    self.attr("constraints"_n) = own(constraints, default_constraints, py::list());
    py::str fss("filtered_sensor_space");
    // The value is stored without a check here; its type is tested when filtered_sensor_space is
    // called. Without the keyword each teacher gets a new empty list.
    self.attr("_filtered_sensor_space"_n) =
        kwargs.contains(fss) ? py::object(kwargs[fss]) : py::object(py::list());
    py::list built;
    // The attribute and `built` refer to the same list, so the appends below show in self.goals.
    // Storing it first also gives a teacher without records an empty list instead of no attribute.
    self.attr("goals"_n) = built;
    if (goals.is_none() || py::len(goals) == 0) return;
    // Reached only with at least one record, so a teacher without goals does not need the
    // dispatcher.
    py::object dispatch = kit::lazy("tarvo_core.agent.skill.goals.utils", "from_json").get();
    // Turns the records into goals in their given order, which is the order the hooks later ask
    // them in. An exception from a record ends the constructor.
    for (py::handle record : py::list(goals)) built.append(dispatch(record));
}

// Takes its arguments by value because the coroutine outlives the call that starts it; references
// could dangle after the first suspension. Goals are awaited one after another, not at the same
// time.
kit::Async reward(py::object self, py::object ts, py::object action, py::object sim_reward) {
    // A Python int, so no goals give the integer 0. Goal rewards of 0.5 and -0.25 take the total
    // from 0 to 0.5 and then to 0.25.
    kit::Held total = py::int_(0);
    kit::Held goals = goals_of(self);
    for (py::handle goal : kit::by_index(goals)) {
        py::object r = co_await kit::await(
            contracts::call_method(goal, "compute_reward"_n, ts, action, sim_reward));
        // Uses Python's own addition, so the type of the total follows the rewards: int plus float
        // gives float. A reward that cannot be added, such as None, raises TypeError and ends the
        // sum.
        PyObject* sum = PyNumber_Add(total.ptr(), r.ptr());
        if (!sum) throw py::python_error();
        total = py::steal<py::object>(sum);
    }
    co_return total;
}

// Logical "and" over the goals. The result is a real bool even when a goal answers with some other
// truthy or falsy value.
kit::Async success(py::object self, py::object ts, py::object action) {
    kit::Held goals = goals_of(self);
    for (py::handle goal : kit::by_index(goals)) {
        py::object r = co_await kit::await(
            contracts::call_method(goal, "compute_success_criteria"_n, ts, action));
        // The first falsy answer settles the result. With answers True, 0, True the third goal is
        // never asked.
        if (!kit::truthy(r)) co_return py::bool_(false);
    }
    co_return py::bool_(true);
}

// Logical "or" over the goals, the mirror image of success(). Without goals success is True and
// termination is False, so such a teacher, with no overrides, is never done.
kit::Async termination(py::object self, py::object ts, py::object action) {
    kit::Held goals = goals_of(self);
    for (py::handle goal : kit::by_index(goals)) {
        py::object r =
            co_await kit::await(contracts::call_method(goal, "compute_termination"_n, ts, action));
        if (kit::truthy(r)) co_return py::bool_(true);
    }
    co_return py::bool_(false);
}

// The class's own success and termination functions, to know when an instance still uses them.
PyObject* own_success = nullptr;
// Both pointers are filled at the end of the module body, once the class exists, and is_done
// compares against them.
PyObject* own_termination = nullptr;

/// True when `method` is `own` bound to `self`: neither the instance nor a subclass replaced it.
bool bound_own(py::handle method, py::handle self, PyObject* own) {
    // The type check has to come first, because the two macros read the object's fields without
    // checking. A plain function set on the instance fails it, a subclass override fails the
    // function test, and a method taken from another teacher fails the self test.
    return PyMethod_Check(method.ptr()) && PyMethod_GET_FUNCTION(method.ptr()) == own &&
           PyMethod_GET_SELF(method.ptr()) == self.ptr();
}

// Calls an already bound method with two positional arguments, so self is not in the array. The
// result is what the call returns, normally an awaitable, and is_done awaits it.
py::object call(py::handle fn, py::handle ts, py::handle action) {
    PyObject* argv[] = {ts.ptr(), action.ptr()};
    PyObject* r = PyObject_Vectorcall(fn.ptr(), argv, 2, nullptr);
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

/// Success, then termination, each looked up on `self`; the class's own ones run here directly.
kit::Async is_done(py::object self, py::object ts, py::object action) {
    // Looked up on the object, so an override in a subclass or on the instance is respected.
    kit::Held method = self.attr("compute_success_criteria"_n);
    kit::Held passed;
    if (bound_own(method, self, own_success)) {
        // This path bypasses the registered method, whose wrapper would check the sensors, so the
        // same check is made here. An override is called as it is and does its own checking.
        contracts::sensors_dict(ts);
        // Starts as True so that an empty goal list counts as success, as in success().
        passed = py::bool_(true);
        kit::Held goals = goals_of(self);
        for (py::handle goal : kit::by_index(goals)) {
            py::object r = co_await kit::await(
                contracts::call_method(goal, "compute_success_criteria"_n, ts, action));
            if (!kit::truthy(r)) {
                passed = py::bool_(false);
                break;
            }
        }
    } else {
        // An override runs through an ordinary Python call, and its answer is kept unconverted.
        passed = co_await kit::await(call(method, ts, action));
    }
    // Hands back the success answer itself: an override that answers 0 makes the result 0, not
    // False. Termination is not even looked up in that case.
    if (!kit::truthy(passed)) co_return passed;
    // Looked up only after the success step has been awaited, so a method replaced during that
    // wait is the one used.
    method = self.attr("compute_termination"_n);
    if (!bound_own(method, self, own_termination)) {
        py::object terminated = co_await kit::await(call(method, ts, action));
        co_return terminated;
    }
    // Needed even though the success branch has a check, because an overridden success method
    // skips that one.
    contracts::sensors_dict(ts);
    // Takes a new snapshot instead of reusing the one from the success step, so goals changed
    // during those awaits count here.
    kit::Held goals = goals_of(self);
    for (py::handle goal : kit::by_index(goals)) {
        py::object r =
            co_await kit::await(contracts::call_method(goal, "compute_termination"_n, ts, action));
        // One goal is enough. If two goals both succeed and then answer False and True for
        // termination, the result is True; had either failed on success, this loop would not have
        // run.
        if (kit::truthy(r)) co_return py::bool_(true);
    }
    co_return py::bool_(false);
}

// Yields the stored list itself, so a caller who changes it changes the teacher's sensor names.
// The type check happens here, not in the constructor.
kit::Async sensor_names(py::object self) {
    co_return kit::result_exact(self.attr("_filtered_sensor_space"_n), &PyList_Type);
}

py::object from_json(py::object data) {
    // Has to precede the borrow below, which takes the object as a dict without converting it.
    kit::arg_dict(data, "data");
    py::dict d = py::borrow<py::dict>(data);
    // Falls back only when the key is absent. For {"goals": null} goals becomes None while
    // guidance becomes a new empty dict. The fallbacks are created on each call, so no two
    // teachers share one.
    auto read = [&](const char* key, py::object fallback) {
        py::str k(key);
        return d.contains(k) ? py::object(d[k]) : fallback;
    };
    // Finds the class by name at call time. As a static method it receives no class, so calling it
    // through a subclass still builds a SkillTeacherJson.
    return kit::import(kModule).attr("SkillTeacherJson")(
        py::arg("guidance") = read("guidance", py::dict()),
        py::arg("goals") = read("goals", py::list()),
        py::arg("constraints") = read("constraints", py::list()),
        py::arg("filtered_sensor_space") = read("filtered_sensor_space", py::list()));
}

// Runs without awaiting: each goal writes its own record, in order, and the schema object then
// takes these with the guidance and constraints.
py::object to_json(py::object self) {
    py::list records;
    for (py::handle goal : goals_of(self)) records.append(goal.attr("to_json")());
    py::object record = kit::lazy("tarvo_core.config.runbook", "SkillImplDataSchema")(
        py::arg("guidance") = self.attr("guidance"_n), py::arg("goals") = records,
        py::arg("constraints") = self.attr("constraints"_n));
    // Returns the schema's dump, not the teacher's own attributes, so the values have passed
    // through the schema's validation first.
    return record.attr("model_dump")();
}

}  // namespace

KIT_MODULE(abilitytutortext, m) {
    py::object teacher = kit::import("tarvo_core.agent.skill.abilitytutor").attr("SkillTeacher");
    m.attr("SkillTeacher") = teacher;
    // Exposed for importers only. to_json looks the schema up in the runbook module, so replacing
    // this attribute does not affect it.
    m.attr("SkillImplDataSchema") =
        kit::import("tarvo_core.config.runbook").attr("SkillImplDataSchema");
    // release() gives up the wrapper's ownership without dropping the reference, which leaves the
    // raw pointer as its holder. This has to happen before __init__ is defined, since its defaults
    // are borrowed from these pointers.
    default_guidance = py::dict().release().ptr();
    default_goals = py::list().release().ptr();
    default_constraints = py::list().release().ptr();

    // Defines all four abstract coroutines of the base, so it can be instantiated. add_scenario is
    // not redefined and comes from SkillTeacher.
    kit::Class c(m, "SkillTeacherJson", {teacher});
    // The defaults must be the very objects the pointers hold, because own() recognises an omitted
    // argument by identity. A new empty dict in the signature would be stored and shared by all
    // teachers that omit guidance.
    c.def("__init__", &init,
          py::arg("guidance") = py::borrow<py::object>(default_guidance),
          py::arg("goals") = py::borrow<py::object>(default_goals),
          py::arg("constraints") = py::borrow<py::object>(default_constraints),
          kit::doc("Build a teacher from goal records, guidance and constraints.\n"
                   "\n"
                   "Args:\n"
                   "    guidance (dict, optional): free-form guidance, stored and written back, "
                   "never interpreted.\n"
                   "    goals (list[dict], optional): goal records (the form a goal's `to_json` "
                   "writes, \"type\" naming the goal kind); each becomes a goal object, in "
                   "order.\n"
                   "    constraints (list[dict], optional): free-form constraints, stored and "
                   "written back.\n"
                   "    *args: accepted and ignored.\n"
                   "    **kwargs: only `filtered_sensor_space` (a list of sensor names) is read; "
                   "other keywords are ignored.\n"
                   "\n"
                   "Raises:\n"
                   "    TypeError: when `guidance` is not a dict, or `goals` or `constraints` not a "
                   "list (None passes), or a goal record not a dict.\n"
                   "    ValueError: when a goal record has no \"type\" or names no known goal kind.\n"
                   "\n"
                   "Example:\n"
                   "    >>> teacher = SkillTeacherJson(goals=[{\"type\": \"ApproachGoal\", "
                   "\"sensor_name\": \"distance\",\n"
                   "    ...                                    \"target\": 0.0, \"boundary_left\": "
                   "-0.1,\n"
                   "    ...                                    \"boundary_right\": 0.1}])"));
    c.def(
        "compute_reward",
        [](py::object self, py::object ts, py::object action, py::object sim_reward) -> kit::Async {
            // Checked in the plain lambda, before the coroutine is created, so no goal is asked
            // when the sensors are not acceptable.
            contracts::sensors_dict(ts);
            return reward(self, ts, action, sim_reward);
        },
        py::arg("transformed_sensors"), py::arg("action"), py::arg("sim_reward"),
        kit::doc((std::string("The sum of the goals' rewards, starting from 0.\n"
                     "\n"
                     "Args:\n"
                     "    transformed_sensors (dict): the skill's sensor values by name, handed to "
                     "every goal.\n"
                     "    action: the action taken, handed to every goal.\n"
                     "    sim_reward: the simulator's reward, handed to every goal.\n"
                     "\n"
                     "Returns:\n"
                     "    The sum (the integer 0 when there are no goals).\n"
                     "\n"
                     "Raises:\n")
                     + contracts::doctext::kSensorsCheck).c_str()));
    // Goals have no say in the mask; the hook is a ready-made one from the contracts helpers, not
    // a loop like its neighbours.
    c.def(
        "compute_action_mask",
        contracts::checked_none_hook(),
        py::arg("transformed_sensors"), py::arg("action"),
        kit::doc((std::string("No action mask: yields None.\n"
                     "\n"
                     "Args:\n"
                     "    transformed_sensors (dict): the sensor values by name (checked, not "
                     "read).\n"
                     "    action: the action taken (not used).\n"
                     "\n"
                     "Returns:\n"
                     "    None\n"
                     "\n"
                     "Raises:\n")
                     + contracts::doctext::kSensorsCheck).c_str()));
    c.def(
        "compute_success_criteria",
        [](py::object self, py::object ts, py::object action) -> kit::Async {
            contracts::sensors_dict(ts);
            return success(self, ts, action);
        },
        py::arg("transformed_sensors"), py::arg("action"),
        kit::doc((std::string("Whether every goal's success criterion holds.\n"
                     "\n"
                     "Goals are asked in order, stopping at the first that fails.\n"
                     "\n"
                     "Args:\n"
                     "    transformed_sensors (dict): the skill's sensor values by name, handed to "
                     "every goal.\n"
                     "    action: the action taken, handed to every goal.\n"
                     "\n"
                     "Returns:\n"
                     "    bool: True when all goals succeed (also when there are none).\n"
                     "\n"
                     "Raises:\n")
                     + contracts::doctext::kSensorsCheck).c_str()));
    c.def(
        "compute_termination",
        [](py::object self, py::object ts, py::object action) -> kit::Async {
            contracts::sensors_dict(ts);
            return termination(self, ts, action);
        },
        py::arg("transformed_sensors"), py::arg("action"),
        kit::doc((std::string("Whether some goal asks to end the episode.\n"
                     "\n"
                     "Goals are asked in order, stopping at the first that answers True.\n"
                     "\n"
                     "Args:\n"
                     "    transformed_sensors (dict): the skill's sensor values by name, handed to "
                     "every goal.\n"
                     "    action: the action taken, handed to every goal.\n"
                     "\n"
                     "Returns:\n"
                     "    bool: True when a goal terminates; False when none does or there are "
                     "none.\n"
                     "\n"
                     "Raises:\n")
                     + contracts::doctext::kSensorsCheck).c_str()));
    c.def(
        "is_compute_done",
        [](py::object self, py::object ts, py::object action) -> kit::Async {
            // No sensor check at this point, unlike the neighbouring hooks: is_done makes it only
            // on the paths where it runs the class's own logic.
            return is_done(self, ts, action);
        },
        py::arg("transformed_sensors"), py::arg("action"),
        kit::doc("@public\n\n"
                 "Whether the success criteria and the termination conditions both hold."));
    c.def("filtered_sensor_space", [](py::object self) -> kit::Async { return sensor_names(self); },
          kit::doc("The sensor names given as the `filtered_sensor_space` keyword of the "
                   "constructor.\n"
                   "\n"
                   "Returns:\n"
                   "    list[str] or None: the stored list itself (not a copy); an empty list when "
                   "the keyword was not given.\n"
                   "\n"
                   "Raises:\n"
                   "    TypeError: when the stored value is neither a list nor None."));
    // Takes the raw sensors, before any transformation, and so does without the dict check that
    // the transformed_sensors hooks make.
    c.def(
        "transform_sensors",
        contracts::sensors_hook(),
        py::arg("sensors"), py::arg("action"),
        kit::doc("The sensors, handed back unchanged.\n"
                 "\n"
                 "Args:\n"
                 "    sensors: the raw sensor values.\n"
                 "    action: the current action (not used).\n"
                 "\n"
                 "Returns:\n"
                 "    `sensors` itself."));
    c.def(
        "transform_action",
        contracts::checked_action_hook(),
        py::arg("transformed_sensors"), py::arg("action"),
        kit::doc((std::string("The action, handed back unchanged.\n"
                     "\n"
                     "Args:\n"
                     "    transformed_sensors (dict): the sensor values by name (checked, not "
                     "read).\n"
                     "    action: the action proposed by the learner.\n"
                     "\n"
                     "Returns:\n"
                     "    `action` itself.\n"
                     "\n"
                     "Raises:\n")
                     + contracts::doctext::kSensorsCheck).c_str()));
    c.def_static("from_json", &from_json, py::arg("data"),
                 kit::doc("A new teacher built from its JSON description.\n"
                          "\n"
                          "Reads \"guidance\", \"goals\", \"constraints\" and "
                          "\"filtered_sensor_space\", each optional (an empty dict or list when "
                          "absent; a present null passes None); other keys are ignored.\n"
                          "\n"
                          "Args:\n"
                          "    data (dict): the description.\n"
                          "\n"
                          "Returns:\n"
                          "    SkillTeacherJson: the new teacher.\n"
                          "\n"
                          "Raises:\n"
                          "    TypeError: when `data` is not exactly a dict, or as the constructor "
                          "raises."));
    c.def("to_json", &to_json, kit::doc("The teacher's record: its guidance, its goals' records "
                                        "and its constraints.\n"
                                        "\n"
                                        "Returns:\n"
                                        "    dict: the record with the keys \"guidance\", \"goals\" "
                                        "(each goal's own `to_json()` record, in order) and "
                                        "\"constraints\", as the skill implementation data record "
                                        "validates and dumps it."));
    // The class has to be finished before its dictionary is read below.
    py::object cls = c.finish();
    py::object members = cls.attr("__dict__");
    // Keeps a reference to the function as the class defined it. If the class attribute is
    // replaced later, bound_own no longer matches and is_done calls the replacement instead of its
    // built-in loop.
    own_success = py::object(members["compute_success_criteria"]).release().ptr();
    own_termination = py::object(members["compute_termination"]).release().ptr();
}
