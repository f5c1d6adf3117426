// Remote policy manager: a registry of connected policy clients, one per policy id, with
// per-policy calls and fan-outs over every registered policy.
//
// The manager is built from a client configuration alone: it keeps no resource pool and starts
// no watchdog. Every log line goes to the standard logger of this module's dotted name.
#include <kit/fastcall.hpp>
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>
#include <pyerrors.hpp>

#include <optional>
#include <string>
#include <vector>

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kModule = "tarvo_core.networking.remote_policy.decisionfleet";
constexpr const char* kClientModule = "tarvo_core.networking.remote_policy.client";

PyObject* g_logger = nullptr;      // logging.getLogger(kModule), kept for the process
// The class's own get_policy and update_policy: done in place when not replaced.
PyObject* g_get_policy = nullptr;
PyObject* g_update_policy = nullptr;

void log(py::handle level, const std::string& line) {
    py::handle(g_logger).attr(level)(line);
}

using kit::str_text;

std::string error_text(py::python_error& e) { return str_text(kit::error_value(e)); }

/// Errors derived from Exception; cancellations and exit requests are not caught.
bool ordinary(py::python_error& e) { return e.matches(PyExc_Exception); }

std::string not_found(py::handle policy_id) {
    return "Policy " + str_text(policy_id) + " not found";
}

[[noreturn]] void raise_not_found(py::handle policy_id) {
    std::string msg = not_found(policy_id);
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    throw py::python_error();
}

py::object clients(py::handle self) { return self.attr("_clients"_n); }

/// The client registered under `policy_id`, or None.
py::object registered(py::handle self, py::handle policy_id) {
    py::object table = clients(self);
    if (PyDict_CheckExact(table.ptr())) {
        PyObject* v = PyDict_GetItemWithError(table.ptr(), policy_id.ptr());
        if (!v && PyErr_Occurred()) throw py::python_error();
        return v ? py::borrow<py::object>(v) : py::object(py::none());
    }
    return table.attr("get"_n)(policy_id);
}

/// True when `self.<name>` is `own`, the class's function (not replaced on the instance or in a
/// subclass).
bool own_method(py::handle self, py::handle name, PyObject* own) {
    return kit::own_member(self, name, own);
}

bool own_get_policy(py::handle self) { return own_method(self, "get_policy"_n, g_get_policy); }

/// The client of `policy_id` when get_policy is the class's own (None when not registered);
/// a null object when get_policy was replaced and must be awaited.
py::object own_lookup(py::handle self, py::handle policy_id) {
    if (!own_get_policy(self)) return py::object();
    return registered(self, policy_id);
}

// `REQUIRE_CLIENT(client, self, policy_id);` in a body declares `client`: the result of
// `await self.get_policy(id)` (done in place when it is the class's own); ValueError
// "Policy <id> not found" for None.
#define REQUIRE_CLIENT(client, self, policy_id)                                         \
    kit::Held client = own_lookup(self, policy_id);                                     \
    if (!client) client = co_await kit::await(self.attr("get_policy"_n)(policy_id));    \
    if (client.is_none()) raise_not_found(policy_id)

// ---- registry ---------------------------------------------------------------------------------

kit::Async create_client(py::object self, py::object policy_id, py::object config) {
    kit::Held cls = kit::import(kClientModule).attr("RemotePolicyClient"_n);
    kit::Held client = cls(py::arg("policy_id") = policy_id, py::arg("config") = config);
    kit::HeldError failure;
    try {
        co_await kit::await([&] { return client.attr("make"_n)(config.attr("remote_url"_n)); });
        co_return client;
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        failure.keep(e);
    }
    // A client that did not connect is not registered: release what it may hold.
    try {
        co_await kit::await(client.attr("close"_n)());
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
    }
    failure.rethrow();
}

kit::Async create_policy(py::object self, py::object policy_id, py::object client_config) {
    kit::Held existing = registered(self, policy_id);
    if (!existing.is_none()) {
        log("warning"_n,
            "Policy " + str_text(policy_id) + " already exists, returning existing client");
        co_return existing;
    }
    kit::Held chosen = kit::truthy(client_config) ? client_config : self.attr("config"_n);
    std::optional<py::python_error> failure;
    try {
        py::object client =
            co_await kit::await(self.attr("_create_client"_n)(policy_id, chosen));
        clients(self)[policy_id] = client;
        self.attr("_client_configs"_n)[policy_id] = chosen;
        log("info"_n, "Created remote policy client for " + str_text(policy_id));
        co_return client;
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        failure.emplace(std::move(e));
    }
    log("error"_n, "Failed to create remote policy client for " + str_text(policy_id) + ": " +
                       error_text(*failure));
    throw std::move(*failure);
}

kit::Async remove_policy(py::object self, py::object policy_id) {
    kit::Held client = registered(self, policy_id);
    if (client.is_none()) {
        log("warning"_n, not_found(policy_id));
        co_return py::bool_(false);
    }
    std::optional<py::python_error> failure;
    try {
        co_await kit::await(client.attr("close"_n)());
        // Another removal (and perhaps a new creation) may have run while the client closed:
        // only the entry of the closed client is taken out.
        py::object table = clients(self);
        if (registered(self, policy_id).is(client)) {
            table.attr("pop"_n)(policy_id);
            self.attr("_client_configs"_n).attr("pop"_n)(policy_id, py::none());
        }
        log("info"_n, "Removed remote policy client for " + str_text(policy_id));
        co_return py::bool_(true);
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        failure.emplace(std::move(e));
    }
    log("error"_n, "Failed to remove remote policy client for " + str_text(policy_id) + ": " +
                       error_text(*failure));
    co_return py::bool_(false);
}

// ---- per-policy calls -------------------------------------------------------------------------

kit::Async compute_action(py::object self, py::object policy_id, py::object inputs) {
    if (own_get_policy(self)) {
        // The client is needed only to make the call: nothing of it outlives this statement.
        co_return co_await kit::await([&] {
            py::object client = registered(self, policy_id);
            if (client.is_none()) raise_not_found(policy_id);
            return kit::call_method(client, "compute_action"_n, inputs);
        });
    }
    kit::Held client = co_await kit::await(self.attr("get_policy"_n)(policy_id));
    if (client.is_none()) raise_not_found(policy_id);
    co_return co_await kit::await(kit::call_method(client, "compute_action"_n, inputs));
}

py::object dict_or_none(py::object r) { return kit::result_exact(std::move(r), &PyDict_Type); }

kit::Async update_policy(py::object self, py::object policy_id, py::object model_path) {
    REQUIRE_CLIENT(client, self, policy_id);
    co_return dict_or_none(
        co_await kit::await(kit::call_method(client, "update_policy"_n, model_path)));
}

kit::Async get_policy_info(py::object self, py::object policy_id) {
    REQUIRE_CLIENT(client, self, policy_id);
    co_return dict_or_none(co_await kit::await(client.attr("get_policy_info"_n)()));
}

kit::Async reset_policy(py::object self, py::object policy_id) {
    REQUIRE_CLIENT(client, self, policy_id);
    co_return co_await kit::await(client.attr("reset"_n)());
}

py::dict update_failure(const std::string& message, py::handle model_path) {
    py::dict d;
    d["success"_n] = py::bool_(false);
    d["message"_n] = py::str(message);
    d["model_path"_n] = model_path;
    return d;
}

py::dict error_entry(const std::string& message, py::handle) {
    py::dict d;
    d["error"_n] = py::str(message);
    return d;
}

/// Awaits `call`; an ordinary error becomes the entry `failed(error text, arg)`. `failed` is a
/// function: what it needs is `arg`, a parameter the collector sees.
template <class Failed>
kit::Async guarded(py::object call, Failed failed, py::object arg) {
    std::optional<py::python_error> failure;
    try {
        co_return co_await kit::await(std::move(call));
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        failure.emplace(std::move(e));
    }
    co_return failed(error_text(*failure), arg);
}

/// _update_single_policy with the class's own update_policy done in the same coroutine.
kit::Async update_single(py::object self, py::object policy_id, py::object model_path) {
    std::optional<py::python_error> failure;
    try {
        REQUIRE_CLIENT(client, self, policy_id);
        co_return dict_or_none(
            co_await kit::await(kit::call_method(client, "update_policy"_n, model_path)));
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        failure.emplace(std::move(e));
    }
    co_return update_failure(error_text(*failure), model_path);
}

// ---- fan-outs ---------------------------------------------------------------------------------

/// Runs the per-policy coroutines `make(self, id, arg)` together (errors as values) and pairs
/// the outcomes with the registry's ids, copied before any call starts; an ordinary error becomes
/// `failed(error text, arg)`. `make` and `failed` are functions (lambdas without captures): what
/// they need is `arg`, a parameter the collector sees.
template <class Make, class Failed>
kit::Async fan_out(py::object self, Make make, Failed failed, py::object arg) {
    static_assert(std::is_empty_v<Make>, "pass what make needs as arg, not as captures");
    kit::Held ids = py::list(clients(self));
    Py_ssize_t n = py::len(ids);
    kit::Held calls = py::tuple(n);
    {
        std::vector<py::object> made;
        made.reserve(n);
        try {
            for (py::handle id : kit::by_index(ids)) made.push_back(make(self, id, arg));
        } catch (py::python_error&) {
            for (py::object& c : made) c.attr("close"_n)();  // never to run
            throw;
        }
        for (std::size_t i = 0; i < made.size(); ++i)
            PyTuple_SET_ITEM(calls.ptr(), i, made[i].release().ptr());
    }
    kit::Held result = py::dict();
    if (n == 0) co_return result;
    py::object outcomes = co_await kit::await(kit::lazy("asyncio", "gather")(
        *calls, py::arg("return_exceptions") = py::bool_(true)));
    py::list out(outcomes);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle o = out[i], id = PyList_GET_ITEM(ids.ptr(), i);
        if (PyObject_TypeCheck(o.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
            result[id] = failed(str_text(o), arg);
        else
            result[id] = o;
    }
    co_return result;
}

kit::Async close_single(py::object self, py::object policy_id, py::object client) {
    std::optional<py::python_error> failure;
    try {
        co_await kit::await(client.attr("close"_n)());
        log("info"_n, "Closed remote policy client for " + str_text(policy_id));
        co_return py::none();
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        failure.emplace(std::move(e));
    }
    log("error"_n, "Failed to close remote policy client for " + str_text(policy_id) + ": " +
                       error_text(*failure));
    co_return py::none();
}

kit::Async close_all(py::object self) {
    kit::Held calls = py::list();
    {
        py::list pairs(clients(self).attr("items"_n)());
        for (py::handle pair : pairs) {
            py::tuple p = py::borrow<py::tuple>(pair);
            py::list(calls).append(self.attr("_close_single_policy"_n)(p[0], p[1]));
        }
    }
    if (py::len(calls) != 0)
        co_await kit::await(kit::lazy("asyncio", "gather")(
            *calls, py::arg("return_exceptions") = py::bool_(true)));
    clients(self).attr("clear"_n)();
    self.attr("_client_configs"_n).attr("clear"_n)();
    log("info"_n, "Closed all remote policy connections");
    co_return py::none();
}

// ---- status -----------------------------------------------------------------------------------

py::dict get_status(py::object self) {
    py::list ids(clients(self));
    py::dict status;
    status["total_policies"_n] = py::int_(ids.size());
    status["policy_ids"_n] = ids;
    py::object config = self.attr("config"_n);
    if (kit::truthy(config)) {
        py::dict c;
        c["remote_url"_n] = config.attr("remote_url"_n);
        c["timeout"_n] = config.attr("timeout"_n);
        c["max_retries"_n] = config.attr("max_retries"_n);
        status["config"_n] = c;
    } else {
        status["config"_n] = py::none();
    }
    return status;
}

void check_id(py::handle policy_id) { kit::arg_str(policy_id, "policy_id"); }

/// _update_single_policy(policy_id, model_path): the class's own update_policy runs inside this
/// coroutine rather than in one of its own.
kit::Async update_single_policy(py::object self, py::object policy_id, py::object model_path) {
    check_id(policy_id);
    kit::arg_str(model_path, "model_path");
    if (own_method(self, "update_policy"_n, g_update_policy))
        return update_single(self, policy_id, model_path);
    return guarded(self.attr("update_policy"_n)(policy_id, model_path), &update_failure,
                   model_path);
}

}  // namespace

KIT_MODULE(decisionfleet, m) {
    m.doc() = "Registry of remote policy clients: create, look up, call and close them.";
    g_logger = kit::import("logging").attr("getLogger")(kModule).release().ptr();
    m.attr("logger") = py::handle(g_logger);
    py::object base = kit::import("tarvo_core.networking.fleetcore").attr("BaseMgr");
    m.attr("BaseMgr") = base;
    m.attr("ClientConfig") =
        kit::import("tarvo_core.networking.remote_policy.client_config").attr("ClientConfig");
    m.attr("ClientInterface") =
        kit::import("tarvo_core.networking.remote_policy.callerfacade").attr("ClientInterface");

    kit::Class c(m, "RemotePolicyMgr", {base});
    c.doc("Keeps one connected client per remote policy, registered under its policy id. "
          "Clients are created with the manager's configuration unless given their own, and "
          "closed by remove_policy or close_all.");
    c.def(
        "__init__",
        [](py::object self, py::object config) {
            self.attr("config"_n) = config;
            self.attr("_clients"_n) = py::dict();
            self.attr("_client_configs"_n) = py::dict();
        },
        py::arg("config"));
    c.def(
        "create_policy",
        [](py::object self, py::object policy_id, py::object client_config) -> kit::Async {
            check_id(policy_id);
            return create_policy(self, policy_id, client_config);
        },
        py::arg("policy_id"), py::arg("client_config") = py::none(),
        kit::doc("Create, connect and register the client of `policy_id`, with "
                 "`client_config` or else the manager's configuration; returns it.\n\n"
                 "An id already registered gets its existing client back. A failure to "
                 "connect is logged and re-raised, and nothing is registered."));
    c.def(
        "_create_client",
        [](py::object self, py::object policy_id, py::object config) -> kit::Async {
            check_id(policy_id);
            return create_client(self, policy_id, config);
        },
        py::arg("policy_id"), py::arg("config"));
    c.def(
        "remove_policy",
        [](py::object self, py::object policy_id) -> kit::Async {
            check_id(policy_id);
            return remove_policy(self, policy_id);
        },
        py::arg("policy_id"),
        kit::doc("Close and unregister the client of `policy_id`.\n\n"
                 "Returns True when it was removed, False when the id is unknown or closing "
                 "failed (logged)."));
    c.def("get_policy",
          kit::now([](py::object self, py::object policy_id) { return registered(self, policy_id); },
                   [](py::object, py::object policy_id) { check_id(policy_id); }),
          py::arg("policy_id"), kit::doc("The client registered under `policy_id`, or None."));
    c.def("list_policies", [](py::object self) -> kit::Async {
        return [](py::object self) -> kit::Async { co_return py::list(clients(self)); }(self);
    },
          kit::doc("The registered policy ids."));
    c.def(
        "compute_action",
        [](py::object self, py::object policy_id, py::object inputs) -> kit::Async {
            check_id(policy_id);
            return compute_action(self, policy_id, inputs);
        },
        py::arg("policy_id"), py::arg("inputs"),
        kit::doc("Ask the policy `policy_id` for the action for `inputs`; returns the client's "
                 "reply. Raises ValueError \"Policy <id> not found\" for an id that is not "
                 "registered."));
    c.def(
        "update_policy",
        [](py::object self, py::object policy_id, py::object model_path) -> kit::Async {
            check_id(policy_id);
            kit::arg_str(model_path, "model_path");
            return update_policy(self, policy_id, model_path);
        },
        py::arg("policy_id"), py::arg("model_path"),
        kit::doc("Have the policy `policy_id` load the model at `model_path`; returns the "
                 "client's reply dict (or None). Raises ValueError \"Policy <id> not found\" "
                 "for an id that is not registered."));
    c.def(
        "update_all_policies",
        [](py::object self, py::object model_path) -> kit::Async {
            kit::arg_str(model_path, "model_path");
            return fan_out(
                self,
                [](py::handle self, py::handle id, py::handle model_path) {
                    return kit::call_method(self, "_update_single_policy"_n, id, model_path);
                },
                &update_failure, model_path);
        },
        py::arg("model_path"),
        kit::doc("Update every registered policy to the model at `model_path`, concurrently.\n"
                 "\nReturns {policy id: reply}; a failure becomes {\"success\": False, "
                 "\"message\", \"model_path\"} for its id."));
    c.def("_update_single_policy", &update_single_policy, py::arg("policy_id"),
          py::arg("model_path"));
    c.def(
        "get_policy_info",
        [](py::object self, py::object policy_id) -> kit::Async {
            check_id(policy_id);
            return get_policy_info(self, policy_id);
        },
        py::arg("policy_id"),
        kit::doc("The information dict the service of `policy_id` reports. Raises ValueError "
                 "\"Policy <id> not found\" for an id that is not registered."));
    c.def("get_all_policy_info", [](py::object self) -> kit::Async {
        return fan_out(
            self,
            [](py::handle self, py::handle id, py::handle) {
                return kit::call_method(self, "_get_single_policy_info"_n, id);
            },
            &error_entry, py::none());
    },
          kit::doc("The information of every registered policy, concurrently: {policy id: "
                   "info}, with {\"error\": text} for a failed one."));
    c.def(
        "_get_single_policy_info",
        [](py::object self, py::object policy_id) -> kit::Async {
            check_id(policy_id);
            return guarded(self.attr("get_policy_info"_n)(policy_id), &error_entry, py::none());
        },
        py::arg("policy_id"));
    c.def(
        "reset_policy",
        [](py::object self, py::object policy_id) -> kit::Async {
            check_id(policy_id);
            return reset_policy(self, policy_id);
        },
        py::arg("policy_id"),
        kit::doc("Reset the policy `policy_id` through its client; returns the client's "
                 "result. Raises ValueError \"Policy <id> not found\" for an id that is not "
                 "registered."));
    c.def("reset_all_policies", [](py::object self) -> kit::Async {
        return fan_out(
            self,
            [](py::handle self, py::handle id, py::handle) {
                return kit::call_method(self, "_reset_single_policy"_n, id);
            },
            &error_entry, py::none());
    },
          kit::doc("Reset every registered policy, concurrently: {policy id: result}, with "
                   "{\"error\": text} for a failed one."));
    c.def(
        "_reset_single_policy",
        [](py::object self, py::object policy_id) -> kit::Async {
            check_id(policy_id);
            return guarded(self.attr("reset_policy"_n)(policy_id), &error_entry, py::none());
        },
        py::arg("policy_id"));
    c.def("close_all", [](py::object self) -> kit::Async { return close_all(self); },
          kit::doc("Close every client concurrently (failures are logged) and empty the "
                   "registry."));
    c.def(
        "_close_single_policy",
        [](py::object self, py::object policy_id, py::object client) -> kit::Async {
            check_id(policy_id);
            return close_single(self, policy_id, client);
        },
        py::arg("policy_id"), py::arg("client"));
    c.def("get_status", &get_status,
          kit::doc("{\"total_policies\", \"policy_ids\", \"config\"}: the registry's size and "
                   "ids and the manager's remote URL, timeout and retry count (None without a "
                   "configuration)."));
    py::object cls = c.finish();
    py::object members = cls.attr("__dict__");
    g_get_policy = py::object(members["get_policy"]).release().ptr();  // kept for the process
    g_update_policy = py::object(members["update_policy"]).release().ptr();
}
