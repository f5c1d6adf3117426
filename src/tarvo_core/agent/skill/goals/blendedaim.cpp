// The coordinated goal: several goals answer the teacher hooks together under one strategy
// (weighted sum, maximum, or the first member that succeeds).
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "contracts.hpp"
#include "goalcore.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kModule = "tarvo_core.agent.skill.goals.blendedaim";
constexpr const char* kNeverDone =
    "Trying to use a goal that can never success terminate in a THEN strategy: ";

constexpr kit::ModuleLogger logger{kModule};

// The strategy codes; a strategy is chosen by identity with these objects.
PyObject* kAnd = nullptr;
// Created at module load and kept for the life of the process. CPython shares one object per small
// integer, so a plain 1, 2 or 3 from a caller or a parsed record is the very same object as these
// constants. The values 2.0 and True equal a code but are different objects, so they fall under
// the unknown strategies.
PyObject* kOr = nullptr;
PyObject* kThen = nullptr;

// Borrowed pointers: the module attributes set by `kind` at load hold the references to both
// classes. `success` and `termination` pick their members with them.
PyObject* approach_cls = nullptr;
PyObject* avoid_cls = nullptr;
// An owned reference, released from its wrapper at load so that the tuple outlives the module
// function. `is_instance` accepts it in place of a single class.
PyObject* never_done_classes = nullptr;  // (MaximizeGoal, MaintainGoal, MinimizeGoal)

// The goal kinds' own reward hooks (Note [goal fast path]).
struct NativeReward {
    // The `compute_reward` entry found on the kind's class at load. It serves for pointer
    // comparison and is not called through this field.
    PyObject* fn;
    goalcore::Kind kind;
};
std::vector<NativeReward> native_rewards;

using goalcore::steal;


// Copies the member references into a tuple, so a list that changes while its members are being
// called or awaited neither shifts the loop nor drops a member in use. An object that cannot be
// iterated raises a TypeError.
py::tuple snapshot(py::handle seq) {
    return py::steal<py::tuple>(goalcore::steal(PySequence_Tuple(seq.ptr())).release());
}

// Accepts one class or a tuple of classes, and subclasses match too. A negative result means the
// check itself raised, and that Python error is passed on instead of being read as "no".
bool is_instance(py::handle obj, PyObject* cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls);
    if (r < 0) throw py::python_error();
    return r == 1;
}

// The goals object is stored as passed, not copied, so a caller that later changes the list
// changes the goal as well; `reward` allows for lists of different length for that reason. The
// attributes are written before the checks, so the weight error arrives on an object that is
// already partly filled.
void init(py::object self, py::object goals, py::object strategy, py::object weights) {
    self.attr("goals"_n) = goals;
    self.attr("goals_coordination_strategy"_n) = strategy;
    self.attr("weights"_n) = weights;
    py::ssize_t n = py::len(goals);
    // None and an empty sequence both stand for equal weights: three goals with weights [] store
    // [1, 1, 1]. The filled list is written back to the attribute because `reward` and `to_json`
    // read it from there.
    if (weights.is_none() || py::len(weights) == 0) {
        py::list ones;
        for (py::ssize_t i = 0; i < n; ++i) ones.append(py::int_(1));
        weights = ones;
        self.attr("weights"_n) = weights;
    }
    py::ssize_t w = py::len(weights);
    // The count is checked whatever the strategy, although only AND multiplies by the weights. Two
    // goals with weights [1.0] fail here even under OR.
    if (w != n)
        throw py::value_error("The number of weights (" + std::to_string(w) +
                              ") must match the number of goals (" + std::to_string(n) + ")");
    PyObject* s = strategy.ptr();
    // An unknown strategy is reported but accepted: the object stays usable, and `reward` then
    // answers 0 without asking a member.
    if (s != kAnd && s != kOr && s != kThen)
        logger().attr("warning"_n)("Unknown goal coordination strategy " +
                                   std::string(py::repr(strategy)) +
                                   ": the reward stays 0; use GoalCoordinationStrategy.AND (1), "
                                   "OR (2) or THEN (3)");
    // Under THEN the members after one that cannot succeed still get their turn in `reward`, but
    // that member itself can contribute nothing. There is one warning for each such member, and
    // construction goes on.
    if (s == kThen)
        for (py::handle member : snapshot(goals))
            if (is_instance(member, never_done_classes))
                logger().attr("warning"_n)(kNeverDone + std::string(py::str(member)));
}

/// The member's reward computed at once when it is a goal kind that keeps its hooks.
std::optional<py::object> reward_now(py::handle member, py::handle ts) {
    // The hook is looked up on the member's type, so a subclass that merely inherits
    // `compute_reward` still matches the table, while one that overrides it yields another object
    // and drops out.
    PyObject* f = kit::type_member(Py_TYPE(member.ptr()), "compute_reward"_n.ptr());
    for (const NativeReward& n : native_rewards)
        if (f == n.fn) return goalcore::reward_now(n.kind, member, ts);
    // No match, as for a nested coordinated goal or a custom teacher: the caller has to await the
    // member's own hook instead.
    return std::nullopt;
}

py::object name_of(py::handle member) { return contracts::call_method(member, "_get_name"_n); }

// The arguments are taken by value so that the coroutine frame owns them across suspensions;
// references to the caller's variables could dangle by then. Locals that must outlive a `co_await`
// are `kit::Held`, while those used up before the next one are plain `py::object`.
kit::Async reward(py::object self, py::object ts, py::object action, py::object sim_reward,
                  py::object return_individual) {
    kit::Held strategy = self.attr("goals_coordination_strategy"_n);
    // The starting 0 is also the answer for an empty member list, for a THEN with no success and
    // for an unknown strategy. Under OR it acts as a floor: member rewards of -3 and -1 give 0.
    kit::Held combined = py::int_(0);
    kit::Held per_goal = py::dict();
    // A borrowed pointer kept valid by `strategy`. The strategy is read once, so changing the
    // attribute while a member is awaited does not affect this call.
    PyObject* s = strategy.ptr();
    if (s == kAnd || s == kOr || s == kThen) {
        kit::Held goals = py::tuple(snapshot(self.attr("goals"_n)));
        kit::Held weights = py::tuple(s == kAnd ? snapshot(self.attr("weights"_n)) : py::tuple());
        // The lengths agree after construction but may drift apart if either list is changed
        // later. With three goals and two weights the third member is not asked, and `weights[i]`
        // stays in range.
        py::ssize_t n = s == kAnd ? std::min(py::len(goals), py::len(weights)) : py::len(goals);
        for (py::ssize_t i = 0; i < n; ++i) {
            kit::Held member = goals[i];
            // THEN asks for success first and runs `compute_reward` on one member at most.
            // Whatever a member does in that hook, such as the step counting of `Goal`, therefore
            // does not happen for the members passed over.
            if (s == kThen) {
                kit::Held ok = co_await kit::await(contracts::call_method(
                    member, "compute_success_criteria"_n, ts, action));
                if (!kit::truthy(ok)) continue;
                py::object r = co_await kit::await(
                    contracts::call_method(member, "compute_reward"_n, ts, action, sim_reward));
                // Leaves the coroutine directly, so neither the `combined` value nor the pair
                // built at the end comes into play.
                co_return r;
            }
            kit::Held r;
            // A goal kind with its own hook is answered without creating and awaiting a coroutine;
            // the other members go through the awaited call with the full arguments.
            if (auto now = reward_now(member, ts))
                r = std::move(*now);
            else
                r = co_await kit::await(
                    contracts::call_method(member, "compute_reward"_n, ts, action, sim_reward));
            py::object name = name_of(member);
            // The name is the key, so members that share one overwrite each other here while both
            // still count in `combined`. Two members named "a" with rewards 2 and 3 and weights 1
            // give a combined 5 but the dict {"a": 3}.
            per_goal[name] = r;
            py::object stored = per_goal[name];
            if (s == kAnd) {
                // Python arithmetic, so integers, floats and array scalars keep their own rules.
                // Rewards 2 and -4 with weights 1.0 and 0.5 run 0, then 2.0, then 0.0.
                py::object term = steal(PyNumber_Multiply(weights[i].ptr(), stored.ptr()));
                combined = steal(PyNumber_Add(combined.ptr(), term.ptr()));
            } else {
                // The substitution touches the local value alone: the dict of individual rewards
                // keeps the None.
                if (stored.is_none()) stored = py::int_(0);
                // The comparison is strict, so on a tie the earlier value stays. Rewards 0.5, None
                // and 2 move `combined` from 0 to 0.5, leave it there, then raise it to 2.
                if (kit::truthy(goalcore::compare(stored, combined, Py_GT))) combined = stored;
            }
        }
    }
    if (kit::truthy(return_individual)) co_return py::make_tuple(combined, per_goal);
    co_return combined;
}

// Members of other kinds are passed over, not counted as failures: an approach goal that succeeds
// beside a maximize goal gives True. A nested coordinated goal is no `ApproachGoal` either, so its
// own success is not consulted.
kit::Async success(py::object self, py::object ts, py::object action) {
    bool seen = false;
    kit::Held goals = snapshot(self.attr("goals"_n));
    for (py::handle member : kit::by_index(goals)) {
        if (!is_instance(member, approach_cls)) continue;
        // Remembers that an approach goal was found. Without it, a member list with none would
        // pass the loop untouched and count as a success.
        seen = true;
        py::object ok = co_await kit::await(
            contracts::call_method(member, "compute_success_criteria"_n, ts, action));
        if (!kit::truthy(ok)) co_return py::bool_(false);
    }
    co_return py::bool_(seen);
}

// The mirror of `success`: one yes is enough here, while one no is enough there. A step limit or
// stop value on a member of another kind has no effect through this hook, since that member is not
// asked.
kit::Async termination(py::object self, py::object ts, py::object action) {
    kit::Held goals = snapshot(self.attr("goals"_n));
    for (py::handle member : kit::by_index(goals)) {
        if (!is_instance(member, avoid_cls)) continue;
        py::object done = co_await kit::await(
            contracts::call_method(member, "compute_termination"_n, ts, action));
        if (kit::truthy(done)) co_return py::bool_(true);
    }
    co_return py::bool_(false);
}

kit::Async sensor_space(py::object self) {
    kit::Held names = py::list();
    kit::Held goals = snapshot(self.attr("goals"_n));
    for (py::handle member : kit::by_index(goals)) {
        py::object part =
            co_await kit::await(contracts::call_method(member, "filtered_sensor_space"_n));
        if (part.is_none()) continue;
        // A list, or a subclass of it, is spread out; a tuple is not. Answers ["a", "b"], None,
        // ("c", "d") and "e" give ["a", "b", ("c", "d"), "e"].
        if (PyList_Check(part.ptr())) {
            for (py::handle name : snapshot(part)) py::list(names).append(name);
        } else {
            py::list(names).append(part);
        }
    }
    co_return names;
}

// The members' `to_json` is called without awaiting, so a member has to supply it as a plain
// method. The records pass through the schema class, and `model_dump` turns the result back into
// plain data.
py::object to_json(py::object self) {
    py::list records;
    for (py::handle member : snapshot(self.attr("goals"_n)))
        records.append(contracts::call_method(member, "to_json"_n));
    py::object schema = kit::import("tarvo_core.config.runbook").attr("CoordinatedGoalSchema");
    return schema(py::arg("type") = "CoordinatedGoal", py::arg("goals") = records,
                  py::arg("goals_coordination_strategy") =
                      self.attr("goals_coordination_strategy"_n),
                  py::arg("weights") = self.attr("weights"_n))
        .attr("model_dump")();
}

// The type check comes first because the borrow below merely treats the object as a dict.
// Rebuilding goes through the normal constructor, so the weight count and the strategy warnings
// apply to a record just as to a direct call.
py::object from_json(py::object json_data) {
    kit::arg_dict(json_data, "json_data");
    // Resolved when a record is read, not while this module loads. The dispatcher picks the kind
    // for each member record, which is how nested coordinated goals come back.
    py::object dispatch = kit::lazy("tarvo_core.agent.skill.goals.utils", "from_json").get();
    py::dict data = py::borrow<py::dict>(json_data);
    py::object records = goalcore::field(data, "goals", py::list());
    // The small integer 2 is the same object as `kOr`, so the default passes the identity test. It
    // differs from the constructor, whose default is AND.
    py::object strategy = goalcore::field(data, "goals_coordination_strategy", py::int_(2));
    py::object weights = goalcore::field(data, "weights", py::none());
    py::list goals;
    for (py::handle record : records) goals.append(dispatch(record));
    return kit::import(kModule).attr("CoordinatedGoal")(
        py::arg("goals") = goals, py::arg("weights") = weights,
        py::arg("goals_coordination_strategy") = strategy);
}

}  // namespace

KIT_MODULE(blendedaim, m) {
    m.doc() = "The coordinated goal.";
    const char* base = "tarvo_core.agent.skill.goals.";
    // Imports a class and publishes it under the same name on this module; that attribute also
    // keeps alive the class whose raw pointer is stored further down.
    auto kind = [&](const char* module, const char* cls) {
        py::object c = kit::import((std::string(base) + module).c_str()).attr(cls);
        m.attr(cls) = c;
        return c;
    };
    py::object goal = kind("goal", "Goal");
    goalcore::load_base(goal);
    py::object maintain = kind("holdaim", "MaintainGoal");
    py::object maximize = kind("raiseaim", "MaximizeGoal");
    py::object minimize = kind("loweraim", "MinimizeGoal");
    py::object avoid = kind("shunaim", "AvoidGoal");
    py::object approach = kind("nearaim", "ApproachGoal");
    // `to_json` fetches the schema from its home module, so replacing this attribute does not
    // change the records it writes.
    m.attr("CoordinatedGoalSchema") =
        kit::import("tarvo_core.config.runbook").attr("CoordinatedGoalSchema");
    m.attr("Deserializer") = kit::import("tarvo_core.networking.deserializer").attr("Deserializer");
    m.attr("Serializer") = kit::import("tarvo_core.networking.serializer").attr("Serializer");
    m.attr("logger") = kit::logger(kModule);

    // These globals must be set before the first goal is built or asked, since `init`, `success`
    // and `termination` use them without a null check.
    approach_cls = approach.ptr();
    avoid_cls = avoid.ptr();
    never_done_classes = py::make_tuple(maximize, maintain, minimize).release().ptr();
    // Records the hook as it stands at load. If a class later gets another `compute_reward`, the
    // pointer no longer matches and `reward` awaits the new one.
    auto native = [](py::handle cls, goalcore::Kind k) {
        PyObject* f = kit::type_member(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                                       "compute_reward"_n.ptr());
        native_rewards.push_back({f, k});
    };
    native(approach, goalcore::Kind::approach);
    native(maintain, goalcore::Kind::maintain);
    native(avoid, goalcore::Kind::avoid);
    native(maximize, goalcore::Kind::maximize);
    native(minimize, goalcore::Kind::minimize);

    // The codes must exist before the class attributes and the constructor default below borrow
    // them. Each borrow takes its own reference, so the globals keep theirs.
    kAnd = PyLong_FromLong(1);
    kOr = PyLong_FromLong(2);
    kThen = PyLong_FromLong(3);
    kit::Class strategies(m, "GoalCoordinationStrategy");
    strategies.doc("The strategies of a coordinated goal: AND, OR and THEN.");
    strategies.attr("AND", py::borrow<py::object>(kAnd));
    strategies.attr("OR", py::borrow<py::object>(kOr));
    strategies.attr("THEN", py::borrow<py::object>(kThen));
    strategies.finish();

    kit::Class c(m, "CoordinatedGoal", {goal});
    c.doc("Goals combined under one strategy: AND (weighted sum), OR (maximum) or THEN (the "
          "reward of the first member that succeeds).\n"
          "\n"
          "Success is decided by the approach goals among the members and termination by the "
          "avoid goals, whatever the strategy. Members may be of any goal kind, coordinated "
          "goals included.\n"
          "\n"
          "Args:\n"
          "    goals (list[Goal]): the member goals.\n"
          "    goals_coordination_strategy (int): `GoalCoordinationStrategy.AND`, `OR` or `THEN`. "
          "Defaults to AND.\n"
          "    weights (list[float], optional): one weight per member for AND; defaults to 1 for "
          "each.\n"
          "\n"
          "Raises:\n"
          "    ValueError: when the number of weights differs from the number of goals.\n"
          "\n"
          "Under THEN, a member that can never succeed (a maximize, maintain or minimize goal) "
          "is reported with a warning.\n"
          "\n"
          "Example:\n"
          "    >>> goal = CoordinatedGoal([ApproachGoal(\"x\", target=1.0, boundary_left=0.9,\n"
          "    ...                                      boundary_right=1.1),\n"
          "    ...                         AvoidGoal(\"y\", target=0.0, boundary_left=-1.0,\n"
          "    ...                                   boundary_right=1.0)],\n"
          "    ...                        GoalCoordinationStrategy.AND, weights=[1.0, 0.5])");
    c.def("__init__", &init, py::arg("goals"),
          py::arg("goals_coordination_strategy") = py::borrow<py::object>(kAnd),
          py::arg("weights") = py::none());
    c.def(
        "compute_reward",
        [](py::object self, py::object ts, py::object action, py::object sim_reward,
           py::object return_individual) -> kit::Async {
            // This lambda is no coroutine: the check runs as soon as the hook is called, before
            // `reward` creates its coroutine. The hooks for success and termination follow the
            // same pattern.
            contracts::sensors_dict(ts);
            return reward(self, ts, action, sim_reward, return_individual);
        },
        py::arg("transformed_sensors"), py::arg("action"), py::arg("sim_reward"),
        py::arg("return_individual") = false,
        kit::doc((std::string("The members' rewards combined under the goal's strategy.\n"
                     "\n"
                     "- AND: the sum of weight times reward over the members and weights, taken "
                     "pairwise.\n"
                     "- OR: the largest member reward, and never less than 0 (a None reward "
                     "counts as 0).\n"
                     "- THEN: the reward of the first member whose success criterion holds, "
                     "returned as that member gives it (also with `return_individual`); 0 when "
                     "none succeeds.\n"
                     "- Any other strategy value: 0, no member asked.\n"
                     "\n"
                     "Members are asked in order with `transformed_sensors`, `action` and "
                     "`sim_reward`; a nested coordinated goal answers its plain combined "
                     "reward.\n"
                     "\n"
                     "Args:\n")
                     + contracts::doctext::kSkillSensors
                     + "    action: the action taken.\n"
                     "    sim_reward: the simulator's reward.\n"
                     "    return_individual (bool): also return each member's reward.\n"
                     "\n"
                     "Returns:\n"
                     "    The combined reward, or with `return_individual` the pair (combined "
                     "reward, dict of each member's `_get_name()` to its reward).\n"
                     "\n"
                     "Raises:\n"
                     + contracts::doctext::kSensorsCheck).c_str()));
    c.def(
        "compute_success_criteria",
        [](py::object self, py::object ts, py::object action) -> kit::Async {
            contracts::sensors_dict(ts);
            return success(self, ts, action);
        },
        py::arg("transformed_sensors"), py::arg("action"),
        kit::doc((std::string("Whether the goal is met: every approach goal among the members succeeds.\n"
                     "\n"
                     "Only `ApproachGoal` members are asked, in order, stopping at the first "
                     "that fails; the strategy plays no part.\n"
                     "\n"
                     "Args:\n")
                     + contracts::doctext::kSkillSensors
                     + "    action: the action taken.\n"
                     "\n"
                     "Returns:\n"
                     "    bool: True when there is at least one approach goal and all of them "
                     "succeed.\n"
                     "\n"
                     "Raises:\n"
                     + contracts::doctext::kSensorsCheck).c_str()));
    c.def(
        "compute_termination",
        [](py::object self, py::object ts, py::object action) -> kit::Async {
            contracts::sensors_dict(ts);
            return termination(self, ts, action);
        },
        py::arg("transformed_sensors"), py::arg("action"),
        kit::doc((std::string("Whether the episode ends: some avoid goal among the members asks to "
                     "terminate.\n"
                     "\n"
                     "Only `AvoidGoal` members are asked, in order, stopping at the first that "
                     "answers True; the strategy plays no part.\n"
                     "\n"
                     "Args:\n")
                     + contracts::doctext::kSkillSensors
                     + "    action: the action taken.\n"
                     "\n"
                     "Returns:\n"
                     "    bool: True when an avoid goal terminates.\n"
                     "\n"
                     "Raises:\n"
                     + contracts::doctext::kSensorsCheck).c_str()));
    // Every member kind is asked here, whereas `compute_termination` consults avoid goals alone.
    // The call is not awaited, so a member must answer with a plain value; a coroutine object
    // would count as true.
    c.def("can_terminate", [](py::object self) {
        for (py::handle member : snapshot(self.attr("goals"_n)))
            if (kit::truthy(contracts::call_method(member, "can_terminate"_n))) return true;
        return false;
    }, kit::doc("Whether some member can end an episode: True as soon as one member's "
                "`can_terminate` is true.\n"
                "\n"
                "Returns:\n"
                "    bool: False for an empty member list."));
    c.def("filtered_sensor_space", [](py::object self) -> kit::Async {
        return sensor_space(self);
    }, kit::doc("The sensor names the members need, gathered in member order.\n"
                "\n"
                "Each member's `filtered_sensor_space` is awaited: a None answer is skipped, a "
                "list is appended element by element, anything else is appended as one element. "
                "Names are neither de-duplicated nor sorted.\n"
                "\n"
                "Returns:\n"
                "    list: a new list."));
    contracts::add_text(c, "Coordinated Goal: ");
    c.def("to_json", &to_json, kit::doc("The goal's JSON record, with each member's own record "
                                        "nested.\n"
                                        "\n"
                                        "Returns:\n"
                                        "    dict: the record with \"type\" \"CoordinatedGoal\", "
                                        "\"goals\" (the members' `to_json()` records, in order), "
                                        "\"goals_coordination_strategy\" and \"weights\"."));
    c.def_static("from_json", &from_json, py::arg("json_data"),
                 kit::doc("A new `CoordinatedGoal` built from its JSON record.\n"
                          "\n"
                          "Every member record is rebuilt by the goal dispatcher of the goals "
                          "package, so members may be of any goal kind, coordinated goals "
                          "included. Reads \"goals\" (default none), "
                          "\"goals_coordination_strategy\" (default "
                          "`GoalCoordinationStrategy.OR`) and \"weights\" (default one per "
                          "member).\n"
                          "\n"
                          "Args:\n"
                          "    json_data (dict): the record, as `to_json` writes it.\n"
                          "\n"
                          "Returns:\n"
                          "    CoordinatedGoal: the rebuilt goal (of this class, also when called "
                          "through a subclass).\n"
                          "\n"
                          "Raises:\n"
                          "    TypeError: when `json_data` is not exactly a dict.\n"
                          "    ValueError: when the number of weights differs from the number of "
                          "goals."));
    contracts::add_state_hooks(c, false);
    c.finish();
}
