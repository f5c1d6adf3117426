// Scenarios: the start state of a simulator as named variables, their JSON record and their
// protobuf value form.
#include <kit/kit.hpp>

#include <string>
#include <utility>
#include <vector>

#include "scenariovars.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

// Holds a simulator's start state as a dict of variable objects, with the flow ids kept beside it
// in their own attribute. Saving runs from to_proto through to_json and the schema's
// from_scenario, which asks the variables for their JSON form, and ends in the Serializer. Loading
// runs back through the Deserializer and from_json into the schema, which fills an empty Scenario.
// The id, name and description are not part of that record, so a loaded scenario gets a new id and
// empty texts. Sampling draws one value per variable and leaves flow ids out.
constexpr const char* kModule = "tarvo_core.agent.scenario.scenario";
constexpr const char* kFlowIdKey = "flow_ids";
constexpr const char* kNotADict = "Scenario must be initialized with a dictionary";
constexpr const char* kBackwards =
    "Space declaration is backwards! Please order values from least to greatest";

constexpr const char* kScenarioDoc =
    "@public\n"
    "A scenario is a sensor state representation that describe the initial state of a simulator\n"
    "It defines how the simulator should start up so we can start training from it\n"
    "We define scenarios with 3 different values that can be sampled from:\n"
    "- Box: A continuous range of values (represented by a list)\n"
    "- Discrete: A set of numbered values that can only take certain values\n"
    "- Constant: A constant value\n"
    "\n"
    "Attributes:\n"
    "    id (str): The unique identifier of the scenario\n"
    "    name (str): The name of the scenario\n"
    "    description (str): The description of the scenario\n"
    "    state (dict): The state of the scenario";

// Looks the class up in the module when the call runs, so Scenario's functions can use
// ScenarioSchema although it is registered after them, and a replaced class is picked up.
py::object module_attr(const char* name) { return kit::import(kModule).attr(name); }
py::object variable_cls() { return scenariovars::Types::get().variable; }

// Tests from cheap to costly: identity, then length and content for exact str, then a general
// comparison that may run a key's own __eq__ and raise. For example, "flow_id" has 7 characters
// against 8 and is rejected on length alone.
bool is_flow_key(py::handle key) {
    py::handle flow = "flow_ids"_n;
    if (key.ptr() == flow.ptr()) return true;
    if (PyUnicode_CheckExact(key.ptr()))
        return PyUnicode_GET_LENGTH(key.ptr()) == PyUnicode_GET_LENGTH(flow.ptr()) &&
               PyUnicode_Compare(key.ptr(), flow.ptr()) == 0;
    PyObject* r = PyObject_RichCompare(key.ptr(), flow.ptr(), Py_EQ);
    if (!r) throw py::python_error();
    return kit::truthy(py::steal<py::object>(r));
}

/// The entries of a mapping, taken before any of them is used (callbacks may change it).
std::vector<std::pair<py::object, py::object>> entries(py::handle mapping) {
    std::vector<std::pair<py::object, py::object>> out;
    // Just an exact dict is walked directly; a subclass goes through its items method below, so an
    // override of it is respected.
    if (PyDict_CheckExact(mapping.ptr())) {
        out.reserve(PyDict_GET_SIZE(mapping.ptr()));
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        // PyDict_Next gives borrowed references. Borrowing them into objects takes a reference of
        // our own, so the pairs stay alive even if a later callback removes them from the dict.
        while (PyDict_Next(mapping.ptr(), &pos, &k, &v))
            out.emplace_back(py::borrow<py::object>(k),
                             py::borrow<py::object>(v));
        return out;
    }
    for (py::handle item : py::list(mapping.attr("items")())) {
        py::tuple kv = py::borrow<py::tuple>(item);
        out.emplace_back(kv[0], kv[1]);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Scenario

void scenario_init(py::object self, py::object initial_state, py::object name,
                   py::object description) {
    // Dict subclasses pass as well. The error is a plain Exception, so callers cannot catch it as
    // a TypeError.
    if (!PyDict_Check(initial_state.ptr())) {
        PyErr_SetString(PyExc_Exception, kNotADict);
        throw py::python_error();
    }
    self.attr("id"_n) = py::str(kit::lazy("uuid", "uuid4")());
    self.attr("name"_n) = name;
    self.attr("description"_n) = description;
    // The state dict must exist before _map_variables runs, because that method writes into it.
    self.attr("state"_n) = py::dict();
    // The pop takes the flow ids out of the caller's own dict, so they do not become a variable in
    // the next step. A missing key gives a new empty list.
    self.attr("flow_ids"_n) = initial_state.attr("pop"_n)(kFlowIdKey, py::list());
    // Called through the attribute, so a subclass's override is the one that runs.
    self.attr("_map_variables"_n)(initial_state);
}

void map_variables(py::object self, py::object initial_state) {
    kit::arg_dict(initial_state, "initial_state");
    py::object sensor = kit::lazy("tarvo_core.agent.sensors.sensor", "Sensor").get();
    py::object var = variable_cls();
    py::object state = self.attr("state"_n);
    for (auto& [key, value] : entries(initial_state)) {
        // A Sensor key is stored under its name. If a sensor named "speed" and the text "speed"
        // both occur, they share one entry and the later one wins.
        py::object k = py::isinstance(key, sensor) ? py::object(key.attr("name"_n)) : key;
        // Writes into the existing state without clearing it: a second call adds variables and
        // replaces those with equal keys.
        state[k] = var(value);
    }
}

py::object sample(py::object self) {
    py::dict sampled;
    for (auto& [key, variable] : entries(self.attr("state"_n))) {
        // The constructor has already taken this key out, but state is an ordinary attribute and
        // may have gained it since.
        if (is_flow_key(key)) continue;
        if (PyDict_SetItem(sampled.ptr(), key.ptr(), scenariovars::sample_any(variable).ptr()) < 0)
            throw py::python_error();
    }
    return std::move(sampled);
}

// Turns a raw value into a space: a list becomes a Box over its range, a number a Box with equal
// bounds, a text stays as it is, and other types give None. Booleans count as numbers, since bool
// derives from int.
py::object process_value(py::object value) {
    py::object box = kit::lazy("tarvo_core.spaces", "Box").get();
    py::tuple shape = py::make_tuple(1);
    if (PyList_Check(value.ptr())) {
        // An empty list fails here with Python's IndexError, before any bound is used.
        PyObject* first = PySequence_GetItem(value.ptr(), 0);
        if (!first) throw py::python_error();
        py::object low = py::steal<py::object>(first);
        py::object high = low;
        // Without a second bound the range is a single point: [3] gives low 3 and high 3, while
        // [3, 7] gives 3 and 7.
        if (py::len(value) == 2) high = value[py::int_(1)];
        PyObject* gt = PyObject_RichCompare(low.ptr(), high.ptr(), Py_GT);
        if (!gt) throw py::python_error();
        // The test is strict, so equal bounds pass: [2, 2] is accepted and [5, 2] raises.
        if (kit::truthy(py::steal<py::object>(gt))) {
            PyErr_SetString(PyExc_Exception, kBackwards);
            throw py::python_error();
        }
        return box(low, high, shape);
    }
    if (PyUnicode_Check(value.ptr())) return value;
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return box(value, value, shape);
    return py::none();
}

py::object to_json(py::object self) {
    py::object record = module_attr("ScenarioSchema").attr("from_scenario")(self);
    // Leaving out None values drops an unset flow_ids field, so a scenario without flow ids has no
    // such key in its JSON.
    return record.attr("model_dump")(py::arg("mode") = "json", py::arg("exclude_none") = true);
}

py::object scenario_from_json(py::object data) {
    kit::arg_dict(data, "data");
    return module_attr("ScenarioSchema").attr("from_json")(data);
}

void convert_to_constant(py::object self) {
    // Changes the variables in place and ignores what their method returns; the state dict keeps
    // the same objects.
    for (auto& kv : entries(self.attr("state"_n))) kv.second.attr("convert_to_constant"_n)();
}

/// Equal when `other` is a scenario with the same variable names and the same variables.
py::object scenario_eq(py::object self, py::object other) {
    if (!py::isinstance(other, module_attr("Scenario")))
        return py::borrow<py::object>(Py_NotImplemented);
    py::object mine = self.attr("state"_n), theirs = other.attr("state"_n);
    // With equal sizes, finding all of this side's keys on the other side proves that the key sets
    // match, so no reverse check is needed. The id, name, description and flow ids play no part.
    if (py::len(mine) != py::len(theirs)) return py::bool_(false);
    py::object keys = theirs.attr("keys")();
    for (auto& [key, variable] : entries(mine)) {
        if (!py::contains(keys, key)) return py::bool_(false);
        py::object other_var = theirs[key];
        PyObject* ne = PyObject_RichCompare(variable.ptr(), other_var.ptr(), Py_NE);
        if (!ne) throw py::python_error();
        if (kit::truthy(py::steal<py::object>(ne))) return py::bool_(false);
    }
    return py::bool_(true);
}

py::object to_proto(py::object self) {
    py::object json_obj = self.attr("to_json"_n)();
    py::object flow_ids = self.attr("flow_ids"_n);
    // Flow ids are sent as a tuple, replacing any list that to_json put there. None or an empty
    // value adds nothing, and from_proto fills in an empty list.
    if (!flow_ids.is_none() && py::len(flow_ids) > 0)
        json_obj[py::str(kFlowIdKey)] = py::tuple(flow_ids);
    return kit::lazy("tarvo_core.networking.serializer", "Serializer").get().attr("serialize")(
        json_obj);
}

py::object from_proto(py::object proto_str) {
    kit::arg_bytes(proto_str, "proto_str");
    py::object message = kit::lazy("tarvo_core.proto.quorvanel.v1.main_pb2", "DataType")();
    message.attr("ParseFromString")(proto_str);
    py::object json_obj =
        kit::lazy("tarvo_core.networking.deserializer", "Deserializer").get().attr("deserialize")(
            message);
    py::str key(kFlowIdKey);
    // Undoes the tuple form before from_json sees it: ("a", "b") becomes ["a", "b"], and a missing
    // key becomes an empty list.
    if (py::contains(json_obj, key))
        json_obj[key] = py::list(json_obj.attr("get")(key, py::list()));
    else
        json_obj[key] = py::list();
    return module_attr("Scenario").attr("from_json")(json_obj);
}

// ---------------------------------------------------------------------------------------------
// ScenarioSchema

/// cls(**kwargs) for a dict of keyword arguments (keys must be texts, as for any call).
py::object spread(py::handle cls, py::handle kwargs) {
    // PyObject_Call needs a real dict for the keywords, so callers must convert other mappings
    // first, as build does.
    PyObject* r = PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr());
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

py::object build(py::object, py::object scenarios) {
    py::object schema = module_attr("ScenarioSchema");
    py::list items;
    // Just a list counts as several scenarios; anything else, a tuple included, is treated as one
    // item. The result is a list in both cases.
    if (PyList_Check(scenarios.ptr()))
        items = py::list(scenarios);
    else
        items.append(scenarios);
    py::list out;
    for (py::handle item : items) {
        // Finished schema objects are passed on as the same object, not rebuilt.
        if (py::isinstance(item, schema)) {
            out.append(item);
        } else if (item.is_none()) {
            throw py::type_error(
                "ScenarioSchema() argument after ** must be a mapping, not NoneType");
        } else {
            py::object kwargs = py::borrow<py::object>(item);
            if (!PyDict_Check(item.ptr())) kwargs = kit::builtin("dict")(item);
            out.append(spread(schema, kwargs));
        }
    }
    return std::move(out);
}

py::object from_scenario(py::object, py::object scenario) {
    py::object var = variable_cls();
    py::dict json_state;
    // State entries that are not scenario variables are silently left out of the record.
    for (auto& [key, value] : entries(scenario.attr("state"_n)))
        if (py::isinstance(value, var)) json_state[key] = value.attr("to_json"_n)();
    py::object schema = module_attr("ScenarioSchema");
    py::object flow_ids = scenario.attr("flow_ids"_n);
    // With no flow ids the keyword is not passed, so the field keeps its None default and to_json
    // can drop it.
    if (py::len(flow_ids) == 0) return spread(schema, json_state);
    py::str key(kFlowIdKey);
    // A variable that is itself named flow_ids would be overwritten by the next assignment; this
    // stops with the error Python gives for a repeated keyword.
    if (json_state.contains(key))
        throw py::type_error(
            "ScenarioSchema() got multiple values for keyword argument 'flow_ids'");
    json_state[key] = flow_ids;
    return spread(schema, json_state);
}

py::object schema_from_json(py::object, py::object data) {
    kit::arg_dict(data, "data");
    // Starting from an empty dict gives a fresh id and empty state. The flow ids are then read
    // from data, not popped, so the caller's dict stays unchanged.
    py::object scenario = module_attr("Scenario")(py::dict());
    py::object var = variable_cls();
    py::object state = scenario.attr("state"_n);
    for (auto& [key, value] : entries(data)) {
        if (is_flow_key(key)) {
            // A decoded protobuf value carries the flow ids as a tuple: kept as a list.
            py::object ids = value;
            if (value.is_none())
                ids = py::list();
            else if (PyTuple_Check(value.ptr()))
                ids = py::list(value);
            scenario.attr("flow_ids"_n) = ids;
        } else {
            // Any other key becomes a variable, even "id" or "name"; those do not set the
            // scenario's attributes.
            state[key] = var(value);
        }
    }
    return scenario;
}

py::dict annotations() {
    py::dict d;
    d["id"] = kit::builtin("str");
    d["name"] = kit::builtin("str");
    d["description"] = kit::builtin("str");
    d["state"] = kit::builtin("dict");
    return d;
}

}  // namespace

KIT_MODULE(scenario, m) {
    m.doc() = "@public";
    m.attr("FLOW_ID_KEY") = kFlowIdKey;

    kit::Class s(m, "Scenario");
    s.doc(kScenarioDoc);
    s.attr("__annotations__", annotations());
    s.def("__init__", &scenario_init, py::arg("initial_state"), py::arg("name") = py::str(""),
          py::arg("description") = py::str(""),
          kit::doc("Initialize a Scenario\n"
                   "\n"
                   "Args:\n"
                   "    initial_state (dict): The initial state of the scenario\n"
                   "    name (str): The name of the scenario\n"
                   "    description (str): The description of the scenario"));
    s.def(
        "get_flow_ids",
        [](py::object self) { return kit::result_exact(self.attr("flow_ids"_n), &PyList_Type); },
        kit::doc("Get the flow IDs of the scenario\n"
                 "\n"
                 "Returns:\n"
                 "    List[str]: The flow IDs of the scenario"));
    s.def("sample", &sample);
    s.def("_map_variables", &map_variables, py::arg("initial_state"),
          kit::doc("Map the variables the dictionary to a ScenarioVariable"));
    s.def_static("process_value", &process_value, py::arg("value"));
    // Returns the sampled dict, not key and value pairs, and makes a new draw on each call.
    s.def("items", [](py::object self) { return self.attr("sample"_n)(); });
    s.def("to_json", &to_json, kit::doc("Convert the scenario to a JSON dict"));
    s.def_static("from_json", &scenario_from_json, py::arg("data"),
                 kit::doc("Create a Scenario from JSON data.\n"
                          "Delegates to ScenarioSchema for centralized deserialization logic."));
    s.def("convert_to_constant", &convert_to_constant,
          kit::doc("Convert every scenario to a constant scenario"));
    s.def("__eq__", &scenario_eq, py::arg("other"));
    // Equality depends on mutable state, so hashing is turned off: a scenario cannot be a dict key
    // or a set member.
    s.attr("__hash__", py::none());
    s.def("__str__", [](py::object self) {
        return py::str("Scenario: ") + py::str(self.attr("state"_n));
    });
    s.def("__repr__", [](py::object self) {
        return py::str("Scenario: ") + py::str(self.attr("to_json"_n)());
    });
    s.def("to_proto", &to_proto,
          kit::doc("We serialize through JSON first, then serialize the JSON\n"
                   "this works as the serializer supports a Dictionary"));
    s.def_static("from_proto", &from_proto, py::arg("proto_str"),
                 kit::doc("We deserialize to JSON first then deserialize the JSON"));
    s.finish();

    py::object base = kit::import("tarvo_core.schemas.rootlayout").attr("BaseSchema");
    kit::Record r(m, "ScenarioSchema", {base});
    // Variable names differ between scenarios and just flow_ids is declared, so extra fields must
    // be accepted for the variables to reach model_dump.
    r.config(py::dict(py::arg("extra") = "allow"));
    r.field("flow_ids", kit::typing("Optional", kit::typing("List", kit::builtin("str"))),
            py::none());
    r.def_classmethod("build", &build, py::arg("scenarios"));
    r.def_classmethod("from_scenario", &from_scenario, py::arg("scenario"));
    r.def_classmethod("from_json", &schema_from_json, py::arg("data"),
                      kit::doc("Create a Scenario instance from JSON data.\n"
                               "This centralizes the deserialization logic in the Schema class."));
    r.finish();
}
