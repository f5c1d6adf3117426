// Perceptor node: runs one EventPerceptorProcessor from its command line, its environment and a
// serialized agent description; with scale-via-cluster it discovers its training environment's
// endpoints and gives every perceptor its own remote endpoint.
#include <kit/kit.hpp>

#include <string>

namespace py = kit::py;
using namespace kit::literals;
using namespace nanobind::literals;

namespace {

constexpr const char* kDoc =
    "Perceptor node entry point. Runs only EventPerceptorProcessor.\n\n"
    "Configuration comes from the command line and environment variables; the agent's sensors "
    "and perceptors from AGENT_JSON or SENSORS_SERIALIZED + PERCEPTORS_SERIALIZED.";
constexpr const char* kNeedEnvName = "scale_via_cluster=True requires ENVIRONMENT_NAME";
constexpr const char* kByNameObject = "remote_perceptor_by_name must be an object when provided";
// assign_endpoints appends both counts: with three perceptors and two endpoints the text ends in
// "needed=3 assigned=2".
constexpr const char* kNeedOnePerImpl =
    "scale_via_cluster=True requires one remote perceptor endpoint per perceptor impl: needed=";
constexpr const char* kDistinct =
    "scale_via_cluster=True requires distinct remote perceptor resources per perceptor impl";
constexpr const char* kAgentObject = "AGENT_JSON must be a JSON object";
constexpr const char* kArrays = "SENSORS_SERIALIZED and PERCEPTORS_SERIALIZED must be JSON arrays";
constexpr const char* kProvide = "Provide SENSORS_SERIALIZED + PERCEPTORS_SERIALIZED";

// Set by the module's init, which takes a reference of its own that is not given back, so the
// pointer stays valid for later calls. Helpers fetch os, json, asyncio and one another through it,
// so a replaced module attribute takes effect at the next call.
PyObject* g_module = nullptr;
py::handle M() { return g_module; }

// Sets the Python error first, because python_error picks up the pending one when it is
// constructed. Control does not come back to the caller.
[[noreturn]] void raise(PyObject* type, const std::string& msg) {
    PyErr_SetString(type, msg.c_str());
    throw py::python_error();
}
py::object environ() { return M().attr("os"_n).attr("environ"_n); }
// Gives None for an unset variable, which is why callers pass the result through nonempty_text or
// truthy before using it as text.
py::object getenv(const char* name) { return environ().attr("get"_n)(name); }
// The type test comes first, since None and other non-texts have no text length. A text of blanks
// still counts as non-empty.
bool nonempty_text(py::handle v) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0;
}
// Follows Python truth, so None, "", 0, [] and {} are all empty.
bool empty_value(py::handle v) { return !kit::truthy(v); }

// ---- small helpers ---------------------------------------------------------------------------

py::bool_ to_bool(py::object value) {
    // Going through str() lets a real bool work as well: True becomes "true". " Yes " is stripped
    // and lowered to "yes" and gives True, while a word outside the four, such as "on", gives
    // False.
    std::string s = py::str(py::str(value).attr("strip"_n)().attr("lower"_n)());
    return py::bool_(s == "1" || s == "true" || s == "yes" || s == "y");
}

// A get_name() method wins over a name attribute. An object with neither yields "", so several
// such objects would share one name in assign_endpoints.
py::str perceptor_name(py::object sensingbody) {
    if (kit::has_attr(sensingbody, "get_name"_n)) return py::str(sensingbody.attr("get_name"_n)());
    py::object name = kit::getattr_or(sensingbody, "name", py::object());
    // The default is a null object rather than None, which keeps a missing attribute apart from
    // one that holds None.
    if (!name) return py::str("");
    return py::str(name);
}

// Walks depth first and appends the texts it meets: {"a": ["x", "y"], "b": "z"} gives x, y, z.
// Empty values are dropped, and so is anything that is not a text, dict or list.
void flatten_into(py::handle value, py::list& out) {
    if (empty_value(value)) return;
    if (PyUnicode_Check(value.ptr())) {
        out.append(value);
        return;
    }
    // Bounds the nesting depth; a list that contains itself would otherwise recurse without end.
    kit::RecursionGuard guard(" while flattening endpoints");
    if (PyDict_Check(value.ptr())) {
        py::list values(py::borrow<py::dict>(value).attr("values"_n)());
        for (py::handle v : values) flatten_into(v, out);
    } else if (PyList_Check(value.ptr())) {
        py::list items = py::borrow<py::list>(value)[py::slice(0, PY_SSIZE_T_MAX, 1)];
        for (py::handle v : items) flatten_into(v, out);
    }
}

py::list flatten_endpoints(py::object value) {
    py::list out;
    flatten_into(value, out);
    return out;
}

// The first occurrence keeps its place: [b, a, b] becomes [b, a]. Items must be hashable, because
// membership is tested with a set.
py::list dedupe_preserve_order(py::object items) {
    kit::arg_list(items, "items");
    py::list out;
    py::set seen;
    py::list snapshot = py::borrow<py::list>(items)[py::slice(0, PY_SSIZE_T_MAX, 1)];
    for (py::handle item : snapshot) {
        if (seen.contains(item)) continue;
        seen.add(item);
        out.append(item);
    }
    return out;
}

// ---- endpoint resolution and assignment ------------------------------------------------------

kit::Async resolve_connection_urls(py::object scale_via_cluster, py::object environment_name,
                                   py::object environment_namespace,
                                   py::object discovery_timeout_s) {
    // Without scaling nothing is looked up, and the empty dict tells later steps that no endpoints
    // are known.
    if (!kit::truthy(scale_via_cluster)) co_return py::dict();
    // An argument wins over the environment. None, a non-text and "" all fall back to the
    // variable.
    kit::Held name =
        nonempty_text(environment_name) ? environment_name : getenv("ENVIRONMENT_NAME");
    kit::Held ns =
        nonempty_text(environment_namespace) ? environment_namespace : getenv("NAMESPACE");
    // Checked after the fallback, so this fires only when argument and variable both give nothing.
    // The namespace has no such check and may be passed on as None.
    if (!kit::truthy(name)) raise(PyExc_ValueError, kNeedEnvName);
    co_return co_await kit::await([&] {
        return M().attr("discover_training_environment_connection_urls"_n)(
            "environment_name"_a = name, "namespace"_a = ns, "timeout_s"_a = discovery_timeout_s);
    });
}

py::dict assign_endpoints(py::object sensingbodys, py::object connection_urls,
                          py::object scale_via_cluster) {
    kit::arg_list(sensingbodys, "sensingbodys");
    kit::arg_dict(connection_urls, "connection_urls");
    // A shallow copy is enough to keep the caller's record unchanged, because the code below
    // replaces whole entries of it and does not alter nested ones.
    py::dict resolved(connection_urls.attr("copy"_n)());
    if (!kit::truthy(scale_via_cluster)) return resolved;
    py::list names;
    py::list bodies = py::borrow<py::list>(sensingbodys)[py::slice(0, PY_SSIZE_T_MAX, 1)];
    for (py::handle b : bodies)
        names.append(M().attr("_perceptor_name"_n)(b));
    // Besides having nothing to assign, an empty list must leave here because names[0] is read at
    // the end.
    if (py::len(names) == 0) return resolved;
    py::object by_name_raw = resolved.attr("get"_n)("remote_perceptor_by_name");
    // A missing or empty entry means that no endpoint is pinned by name; a non-empty value of
    // another type is an error.
    if (empty_value(by_name_raw)) by_name_raw = py::dict();
    if (!PyDict_Check(by_name_raw.ptr())) raise(PyExc_ValueError, kByNameObject);
    py::dict assigned;
    // Pinned endpoints go first. With perceptors cam and lidar, {"lidar": B} and a pool of [A, B],
    // lidar keeps B, cam takes A from what is left, and remote_perceptor becomes A. A blank or
    // non-text entry is ignored, and its perceptor draws from the pool.
    for (py::handle n : names) {
        py::object v = by_name_raw.attr("get"_n)(n);
        if (nonempty_text(v)) assigned[n] = v;
    }
    py::list pool_all;
    // The key order is the order of preference: endpoints found under earlier keys are handed out
    // first.
    for (const char* key : {"remote_perceptors", "remote_perceptor_resources", "remote_perceptor"})
        for (py::handle e : flatten_endpoints(resolved.attr("get"_n)(key))) pool_all.append(e);
    py::list pool = dedupe_preserve_order(pool_all);
    // Endpoints already pinned leave the pool, otherwise a second perceptor could receive the same
    // one.
    py::set used;
    for (py::handle v : py::list(assigned.attr("values"_n)())) used.add(v);
    py::list free;
    for (py::handle e : pool)
        if (!used.contains(e)) free.append(e);
    Py_ssize_t next = 0;
    for (py::handle n : names) {
        if (assigned.contains(n)) continue;
        // Running out is not reported here; the count check below sees the gap and raises with
        // both numbers.
        if (next >= static_cast<Py_ssize_t>(py::len(free))) break;
        assigned[n] = free[next++];
    }
    // Because assigned is keyed by name, two perceptors with the same name also fail here: [cam,
    // cam] gives needed=2 assigned=1.
    if (py::len(assigned) != py::len(names))
        raise(PyExc_ValueError, kNeedOnePerImpl + std::to_string(py::len(names)) +
                                    " assigned=" + std::to_string(py::len(assigned)));
    py::list endpoints(assigned.attr("values"_n)());
    // The pool holds no duplicates and no pinned endpoints, so a repeat can only come from two
    // names pinned to the same endpoint.
    if (py::len(py::set(endpoints)) != py::len(endpoints)) raise(PyExc_ValueError, kDistinct);
    resolved["remote_perceptor_by_name"_n] = assigned;
    // The single-endpoint key is overwritten with the first perceptor's endpoint, so it agrees
    // with the by-name table.
    resolved["remote_perceptor"_n] = assigned[names[0]];
    return resolved;
}

// ---- agent description -----------------------------------------------------------------------

py::tuple load_sensors_and_perceptors(py::object agent_json_serialized,
                                      py::object sensors_serialized,
                                      py::object perceptors_serialized) {
    py::object agent_cls = kit::import("tarvo_core.agent.agent").attr("Agent"_n);
    py::object schema = kit::import("tarvo_core.agent.perceptor").attr("PerceptorSchema"_n);
    py::object sensor_schema =
        kit::import("tarvo_core.agent.sensors.sensor").attr("SensorSchema"_n);
    py::object json = M().attr("json"_n);
    py::object payload = nonempty_text(agent_json_serialized) ? agent_json_serialized
                                                               : getenv("AGENT_JSON");
    // Makes sure there is a text to strip when neither the argument nor AGENT_JSON supplies one.
    if (!nonempty_text(payload)) payload = py::str("");
    payload = payload.attr("strip"_n)();
    py::list sensors, perceptors;
    // A payload of blanks is empty after the strip and leads to the two separate arrays below.
    if (py::len(payload) > 0) {
        py::object decoded = json.attr("loads"_n)(payload);
        if (!PyDict_Check(decoded.ptr())) raise(PyExc_ValueError, kAgentObject);
        py::object agent = agent_cls.attr("from_json"_n)(decoded);
        py::object agent_sensors = agent.attr("get_sensors"_n)();
        // Sensors are returned as plain dictionaries, whereas perceptors stay PerceptorSchema
        // records; the other source below keeps to the same shapes.
        if (kit::truthy(agent_sensors))
            for (py::handle s : py::list(agent_sensors))
                sensors.append(sensor_schema.attr("from_sensor"_n)(s).attr("model_dump"_n)());
        py::object agent_perceptors = kit::getattr_or(agent, "perceptors", py::none());
        if (kit::truthy(agent_perceptors))
            for (py::handle p : py::list(agent_perceptors))
                perceptors.append(schema.attr("from_perceptor"_n)(p));
        // An agent description settles the matter: the separate sensor and perceptor texts are not
        // read, even if the agent has none of either.
        return py::make_tuple(sensors, perceptors);
    }
    py::object sensors_text =
        nonempty_text(sensors_serialized) ? sensors_serialized : getenv("SENSORS_SERIALIZED");
    py::object perceptors_text = nonempty_text(perceptors_serialized)
                                     ? perceptors_serialized
                                     : getenv("PERCEPTORS_SERIALIZED");
    // Both texts are needed, since one alone does not describe an agent. An agent without sensors
    // is written as "[]", which is a non-empty text and passes.
    if (!nonempty_text(sensors_text) || !nonempty_text(perceptors_text))
        raise(PyExc_ValueError, kProvide);
    py::object sensor_list = json.attr("loads"_n)(sensors_text);
    py::object perceptor_list = json.attr("loads"_n)(perceptors_text);
    if (!PyList_Check(sensor_list.ptr()) || !PyList_Check(perceptor_list.ptr()))
        raise(PyExc_ValueError, kArrays);
    for (py::handle s : py::list(sensor_list))
        sensors.append(sensor_schema.attr("model_validate"_n)(s).attr("model_dump"_n)());
    for (py::handle p : py::list(perceptor_list))
        perceptors.append(schema.attr("model_validate"_n)(p));
    return py::make_tuple(sensors, perceptors);
}

// ---- entry point -----------------------------------------------------------------------------

py::object env_default(const char* name) { return getenv(name); }

// Environment values are read while the parser is built and serve as defaults, so an option on the
// command line overrides its variable.
py::object make_parser() {
    py::object parser = M().attr("argparse"_n).attr("ArgumentParser"_n)(
        "description"_a = "Run V2 perceptor node");
    py::object add = parser.attr("add_argument"_n);
    py::object str = kit::builtin("str");
    add("--agent-json", "type"_a = str, "default"_a = env_default("AGENT_JSON"),
        "help"_a = "Serialized full agent JSON object");
    add("--perceptors-serialized", "type"_a = str,
        "default"_a = env_default("PERCEPTORS_SERIALIZED"),
        "help"_a = "JSON array of serialized PerceptorSchema objects");
    add("--sensors-serialized", "type"_a = str, "default"_a = env_default("SENSORS_SERIALIZED"),
        "help"_a = "JSON array of serialized SensorSchema objects");
    // A true TARVO_SCALE_VIA_CLUSTER turns scaling on without the flag; the flag itself can only
    // switch it on.
    add("--scale-via-cluster", "action"_a = "store_true",
        "default"_a = to_bool(environ().attr("get"_n)("TARVO_SCALE_VIA_CLUSTER", "0")),
        "help"_a = "Discover remote perceptor endpoint via cluster API");
    add("--environment-name", "type"_a = str, "default"_a = env_default("ENVIRONMENT_NAME"),
        "help"_a = "TrainingEnvironment name for cluster endpoint discovery");
    add("--environment-namespace", "type"_a = str, "default"_a = env_default("NAMESPACE"),
        "help"_a = "Kubernetes namespace for TrainingEnvironment discovery");
    // The default is converted here, so a value that is not a number raises ValueError while the
    // parser is being built, before any argument is parsed.
    add("--connection-discovery-timeout", "type"_a = kit::builtin("float"),
        "default"_a = kit::builtin("float")(
            environ().attr("get"_n)("TARVO_CONNECTION_DISCOVERY_TIMEOUT", "60")),
        "help"_a = "Cluster endpoint discovery timeout in seconds");
    return parser;
}

kit::Async run(py::object args, py::object sensors, py::object sensingbodys, py::object redis_url,
               py::object input_topic, py::object output_topic, py::object consumer_group,
               py::object max_in_flight) {
    // Imported when the coroutine runs, so loading the node module does not pull in the worker.
    kit::Held worker_cls =
        kit::import("tarvo_core.networking.remote_perceptor.v2.sensingworker")
            .attr("EventPerceptorProcessor"_n);
    kit::Held scale = args.attr("scale_via_cluster"_n);
    kit::Held urls = co_await kit::await([&] {
        return M().attr("_resolve_connection_urls"_n)(
            "scale_via_cluster"_a = scale, "environment_name"_a = args.attr("environment_name"_n),
            "environment_namespace"_a = args.attr("environment_namespace"_n),
            "discovery_timeout_s"_a = args.attr("connection_discovery_timeout"_n));
    });
    // Without scaling this only copies the record. With it, a perceptor left without an endpoint
    // of its own raises before any worker exists.
    urls = M().attr("_assign_cluster_perceptor_endpoints"_n)(
        "sensingbodys"_a = sensingbodys, "connection_urls"_a = urls, "scale_via_cluster"_a = scale);
    kit::Held worker = worker_cls(
        "sensors"_a = sensors, "sensingbodys"_a = sensingbodys, "connection_urls"_a = urls,
        "scale_via_cluster"_a = scale, "redis_url"_a = redis_url, "input_topic"_a = input_topic,
        "output_topic"_a = output_topic, "consumer_group"_a = consumer_group,
        "max_in_flight_messages"_a = max_in_flight);
    // Each stage is awaited to its end before the next begins, and the node's run ends when
    // start() returns.
    co_await kit::await(worker.attr("init"_n)());
    co_await kit::await(worker.attr("connect"_n)());
    co_await kit::await(worker.attr("start"_n)());
    co_return py::none();
}

void main_entry() {
    py::object parser = make_parser();
    // parse_known_args returns the namespace and the unrecognised arguments; taking item 0 ignores
    // the latter, so extra options do not stop the node.
    py::object args = parser.attr("parse_known_args"_n)()[py::int_(0)];
    py::object env = environ();
    py::object redis_url = env.attr("get"_n)("REDIS_URL", "redis://localhost:6379");
    py::object input_topic = env.attr("get"_n)("TARVO_PERCEPTOR_INPUT_TOPIC", "tarvo.sim.observations");
    py::object output_topic =
        env.attr("get"_n)("TARVO_PERCEPTOR_OUTPUT_TOPIC", "tarvo.perceptor.output");
    py::object group = env.attr("get"_n)("TARVO_CONSUMER_GROUP", "tarvo-training-group");
    py::object in_flight =
        kit::builtin("int")(env.attr("get"_n)("TARVO_MAX_IN_FLIGHT_MESSAGES", "256"));
    // Loaded before the coroutine is created, so a bad description raises without leaving a
    // coroutine that was not awaited.
    py::tuple loaded = M().attr("_load_sensors_and_perceptors"_n)(
        "agent_json_serialized"_a = args.attr("agent_json"_n),
        "sensors_serialized"_a = args.attr("sensors_serialized"_n),
        "perceptors_serialized"_a = args.attr("perceptors_serialized"_n));
    // The suffix gives perceptor nodes a consumer group of their own: the default becomes
    // "tarvo-training-group-perceptor".
    py::object coro = run(args, loaded[0], loaded[1], redis_url, input_topic, output_topic,
                          py::str(py::cast<std::string>(py::str(group)) + "-perceptor"), in_flight)
                          .to_python();
    py::object loop = M().attr("asyncio"_n).attr("new_event_loop"_n)();
    try {
        loop.attr("run_until_complete"_n)(coro);
    } catch (...) {
        // The loop belongs to this call, so it is closed on failure too before the error goes on
        // to the caller.
        loop.attr("close"_n)();
        throw;
    }
    loop.attr("close"_n)();
}

}  // namespace

KIT_MODULE(node, m) {
    m.doc() = kDoc;
    g_module = m.ptr();
    // Keeps the module object alive for g_module, which the C++ side holds as a bare pointer.
    Py_INCREF(g_module);
    m.attr("argparse"_n) = kit::import("argparse");
    m.attr("asyncio"_n) = kit::import("asyncio");
    m.attr("json"_n) = kit::import("json");
    m.attr("os"_n) = kit::import("os");
    // Stored as a module attribute because _resolve_connection_urls looks it up there at each
    // call.
    m.attr("discover_training_environment_connection_urls"_n) =
        kit::import("tarvo_core.networking.arenafinder")
            .attr("discover_training_environment_connection_urls"_n);

    kit::def(m, "_to_bool", &to_bool, py::arg("value"),
             kit::doc("True for the texts 1, true, yes and y (any case, surrounding blanks)."));
    kit::def(m, "_load_sensors_and_perceptors", &load_sensors_and_perceptors,
             py::arg("agent_json_serialized") = py::none(),
             py::arg("sensors_serialized") = py::none(),
             py::arg("perceptors_serialized") = py::none(),
             kit::doc("(sensor dictionaries, PerceptorSchema records) from AGENT_JSON, or from "
                      "SENSORS_SERIALIZED + PERCEPTORS_SERIALIZED."));
    kit::def(
        m, "_resolve_connection_urls",
        [](py::object scale, py::object name, py::object ns, py::object timeout) -> kit::Async {
            return resolve_connection_urls(scale, name, ns, timeout);
        },
        py::kw_only(), py::arg("scale_via_cluster"), py::arg("environment_name") = py::none(),
        py::arg("environment_namespace") = py::none(), py::arg("discovery_timeout_s") = 60.0,
        kit::doc("The connection record: empty without scale-via-cluster, else discovered."));
    kit::def(m, "_perceptor_name", &perceptor_name, py::arg("sensingbody"));
    kit::def(m, "_flatten_endpoints", &flatten_endpoints, py::arg("value"));
    kit::def(m, "_dedupe_preserve_order", &dedupe_preserve_order, py::arg("items"));
    kit::def(m, "_assign_cluster_perceptor_endpoints", &assign_endpoints, py::arg("sensingbodys"),
             py::arg("connection_urls"), py::kw_only(), py::arg("scale_via_cluster"),
             kit::doc("A copy of the record with one remote endpoint per perceptor."));
    kit::def(m, "main", &main_entry,
             kit::doc("Parse the command line and environment, load the agent description and "
                      "serve the input stream on a new event loop."));
}
