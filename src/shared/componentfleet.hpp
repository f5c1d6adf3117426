// Managers of simulators and remote components on the resource pool: one implementation, a
// descriptor per module.
//
//   static componentfleet::Kind kind{...};
//   componentfleet::bind(m, kind);   // defines the manager class on m
//
// Every manager attaches clients the same way: look the resource up, ask its target for the
// address, call the module's `client_make`, mark the resource connected; an ordinary error is
// logged as "[<id>] Error attaching client: <error>" and gives None.
#pragma once
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <optional>
#include <string>

#include "faultline.hpp"
#include "fleetpool.hpp"

namespace componentfleet {
namespace py = kit::py;
using namespace kit::literals;

inline constexpr const char* kTargetEnum = "tarvo_core.trainer_target_enum";
inline constexpr const char* kAttachDoc = "Attach a client to the sim instance";

/// What tells one manager module from another.
struct Kind {
    const char* module;         // dotted module name (its logger's name too)
    const char* cls;            // class name
    const char* doc;            // class documentation
    const char* resource_name;  // begins every resource id and made-up client name
    const char* client_module;  // `Client` and `make` (kept as `client_make`)
    // Simulators: (target kind member, module, class) in the order compared; the class's
    // platform check runs when the manager is built, any other kind is refused.
    // Remote components: the first entry is the KUBERNETES_JOB class, the second the class of
    // every other kind; no platform check.
    struct Target {
        const char* member;
        const char* module;
        const char* cls;
    };
    Target targets[3];
    int n_targets;
    bool simulator;     // sim client: given names, env_init and protocol reach the factory
    bool pass_version;  // remote components: `version` reaches the factory
    PyObject* mod = nullptr;  // the module, set by bind
};

inline py::handle module(const Kind& k) { return py::handle(k.mod); }

inline void log_error(const Kind& k, const std::string& line) {
    module(k).attr("logger"_n).attr("error"_n)(line);
}

inline py::object target_class(const Kind::Target& t) {
    return kit::import(t.module).attr(t.cls);
}

inline py::object made_up_name(py::handle self) {
    std::string id = py::str(kit::import("uuid").attr("uuid4")());
    return py::str(kit::format_text(self.attr("resource_name"_n)) + "-manual-" + id);
}

/// The client of resource `sim_id`, or None (logged) when it cannot be attached.
/// `tail` and `kwargs` are what the factory gets after (run id, id, name, address).
inline py::object attach(const Kind& k, py::object self, py::object sim_id, py::object name,
                         py::tuple tail, py::dict kwargs) {
    try {
        py::object target = self.attr("_get_sim"_n)(sim_id);
        if (name.is_none()) name = made_up_name(self);
        py::object make = module(k).attr("client_make"_n);
        py::object run_id = kit::lazy("tarvo_core.settings", "settings").get().attr("RUN_ID"_n);
        py::object address = target.attr("get_address"_n)();
        py::list args;
        args.append(run_id);
        args.append(sim_id);
        args.append(name);
        args.append(address);
        for (py::handle v : tail) args.append(v);
        py::object client = make(*py::tuple(args), **kwargs);
        self.attr("sim_set_status"_n)(sim_id, fleetpool::status<"SIM_CLIENT_CONNECTED">());
        return client;
    } catch (py::python_error& e) {
        if (!fleetpool::ordinary(e)) throw;
        log_error(k, "[" + kit::format_text(sim_id) +
                         "] Error attaching client: " + fleetpool::error_text(e));
        return py::none();
    }
}

inline bool same(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::python_error();
    return r == 1;
}

/// Picks `resource_cls` from the run's target kind (see Kind::targets).
inline void choose_target(const Kind& k, py::object self) {
    py::object kinds = kit::lazy(kTargetEnum, "TrainerTargetEnum").get();
    py::object config = self.attr("config"_n);
    if (!k.simulator) {
        py::object type = config.attr("target"_n).attr("type"_n);
        const Kind::Target& t =
            same(type, kinds.attr(k.targets[0].member)) ? k.targets[0] : k.targets[1];
        self.attr("resource_cls"_n) = target_class(t);
        return;
    }
    for (int i = 0; i < k.n_targets; ++i) {
        // The kind is read anew for every comparison.
        py::object type = config.attr("target"_n).attr("type"_n);
        if (same(type, kinds.attr(k.targets[i].member))) {
            py::object cls = target_class(k.targets[i]);
            self.attr("resource_cls"_n) = cls;
            cls.attr("ensure_is_available"_n)();
            return;
        }
    }
    faultline::raise_exception("Unknown compute: " +
                               kit::format_text(config.attr("target"_n).attr("type"_n)));
}

/// Simulators: create (or re-use), attach, init. A resource left without a working client is
/// stopped before the error goes on, so it is neither left connected nor lost to the pool.
inline kit::Async create_with_client(const Kind& k, py::object self, py::object protocol,
                                     py::object sim_name, py::object env_init,
                                     py::object version) {
    kit::Held sim_id =
        co_await kit::await([&] { return self.attr("create"_n)(py::arg("version") = version); });
    kit::Held client =
        self.attr("sim_create_client"_n)(protocol, sim_id, sim_name, env_init, version);
    if (client.is_none()) {
        co_await kit::await(self.attr("sim_stop"_n)(sim_id));
        std::string msg = "[" + kit::format_text(sim_id) + "] Error attaching client";
        PyErr_SetString(PyExc_RuntimeError, msg.c_str());
        throw py::python_error();
    }
    kit::HeldError failure;
    try {
        co_await kit::await(client.attr("init"_n)());
    } catch (py::python_error& e) {
        if (e.matches(PyExc_GeneratorExit)) throw;
        failure.keep(e);
    }
    if (failure) {
        co_await kit::await(self.attr("sim_stop"_n)(sim_id));
        failure.rethrow();
    }
    co_return py::make_tuple(sim_id, client);
}

/// Defines the manager class of `k` on `m` (a subclass of BaseMgr) and the module's names.
inline void bind(py::module_ m, Kind& k) {
    k.mod = py::object(m).release().ptr();  // kept for the life of the process
    const Kind* kp = &k;
    m.attr("logger") = kit::logger(k.module);
    py::object client_mod = kit::import(k.client_module);
    m.attr("Client") = client_mod.attr("Client");
    m.attr("client_make") = client_mod.attr("make");
    m.attr("settings") = kit::lazy("tarvo_core.settings", "settings").get();
    m.attr("SimStatus") = fleetpool::status_enum();
    m.attr("TrainerTargetEnum") = kit::lazy(kTargetEnum, "TrainerTargetEnum").get();
    m.attr("TrainerConfig") = kit::import("tarvo_core.config.runbook").attr("TrainerConfig");
    for (int i = 0; i < k.n_targets; ++i) m.attr(k.targets[i].cls) = target_class(k.targets[i]);
    py::object base = kit::import("tarvo_core.networking.fleetcore").attr("BaseMgr");
    m.attr("BaseMgr") = base;

    kit::Class c(m, k.cls, {base});
    c.doc(k.doc);
    c.def(
        "__init__",
        [kp, base](py::object self, py::object config) {
            base.attr("__init__")(self, config);
            if (kp->simulator) self.attr("resource_name"_n) = py::str(kp->resource_name);
            try {
                choose_target(*kp, self);
            } catch (py::python_error&) {
                // A manager that is not built leaves no watchdog behind.
                self.attr("watchdog_thread"_n).attr("stop"_n)();
                throw;
            }
            if (!kp->simulator) self.attr("resource_name"_n) = py::str(kp->resource_name);
        },
        py::arg("config"));
    if (k.simulator) {
        c.def(
            "sim_create_client",
            [kp](py::object self, py::object protocol, py::object sim_id, py::object sim_name,
                 py::object env_init, py::object version) {
                kit::arg_str(protocol, "protocol");
                kit::arg_str(sim_id, "sim_id", true);
                kit::arg_str(sim_name, "sim_name", true);
                kit::arg_dict(env_init, "env_init");
                kit::arg_str(version, "version", true);
                py::dict kw;
                kw["protocol"] = protocol;
                return attach(*kp, self, sim_id, sim_name, py::make_tuple(env_init), kw);
            },
            py::arg("protocol") = py::str("grpc"), py::arg("sim_id") = py::none(),
            py::arg("sim_name") = py::none(), py::arg("env_init") = py::dict(),
            py::arg("version") = py::none(), kit::doc(kAttachDoc));
        c.def(
            "create_with_client",
            [kp](py::object self, py::object protocol, py::object sim_name, py::object env_init,
                 py::object version) -> kit::Async {
                kit::arg_str(protocol, "protocol");
                kit::arg_str(sim_name, "sim_name", true);
                kit::arg_dict(env_init, "env_init");
                kit::arg_str(version, "version");
                return create_with_client(*kp, self, protocol, sim_name, env_init, version);
            },
            py::arg("protocol") = py::str("grpc"), py::arg("sim_name") = py::none(),
            py::arg("env_init") = py::dict(), py::arg("version") = py::str(""),
            kit::doc("Create (or re-use) a simulator at `version`, attach a client named "
                     "`sim_name` by `protocol` with `env_init` and await its `init`; returns "
                     "(sim id, client).\n\n"
                     "When no client can be attached (RuntimeError) or its `init` fails, the "
                     "simulator is stopped before the error is raised."));
    } else {
        c.def(
            "sim_create_client",
            [kp](py::object self, py::object protocol, py::object sim_id, py::object sim_name,
                 py::object remote_url, py::object version) {
                kit::arg_str(protocol, "_protocol");
                kit::arg_str(sim_id, "sim_id", true);
                kit::arg_str(sim_name, "sim_name", true);
                kit::arg_str(remote_url, "remote_url");
                kit::arg_str(version, "version", true);
                py::dict kw;
                kw["remote_url"] = remote_url;
                if (kp->pass_version) kw["version"] = version;
                // The client name is always made up.
                return attach(*kp, self, sim_id, py::none(), py::tuple(), kw);
            },
            py::arg("_protocol") = py::str("grpc"), py::arg("sim_id") = py::none(),
            py::arg("sim_name") = py::none(), py::arg("remote_url") = py::str(""),
            py::arg("version") = py::none(), kit::doc(kAttachDoc));
    }
    c.finish();
}

}  // namespace componentfleet
