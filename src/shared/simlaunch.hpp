// The simulator launch functions, defined on one launch module (with or without the example
// starters) over the launch core.
#pragma once
#include <launchcore.hpp>

namespace simlaunch {
namespace py = kit::py;
using launchcore::Desc;

inline constexpr const char* kDemo = "../../examples/demo/sim/server.py";
inline constexpr const char* kCoordSet = "../../examples/demo_coordinated_set/sim/server.py";
inline constexpr const char* kCoordPopulation =
    "../../examples/demo_coordinated_population/sim/server.py";
inline constexpr const char* kCstr = "../../examples/cstr/sim/server.py";
inline constexpr long kSimPort = 1337;

/// The demo simulator image; `guarded` for the module with the example starters.
inline launchcore::DemoDesc demo_image(bool guarded) {
    launchcore::DemoDesc dd{"tarvoinc/sim-cicd",
                            "../../examples/sim-cicd/Dockerfile",
                            "../../../../",
                            {{"DIR_SIM", "tarvo_core/tarvo_core/examples/sim-cicd/module"}},
                            "Building the sim image 'sim-cicd' from examples/sim-cicd",
                            false,
                            "Starting the sim container",
                            guarded};
    if (guarded) {
        dd.build_args.push_back({"DIR_DOCKER", "tarvo_core/tarvo_core/examples/sim-cicd/docker"});
        dd.build_args.push_back({"MAIN_PY", "tarvo_core/tarvo_core/examples/sim-cicd/main.py"});
    }
    return dd;
}

inline py::list server_argv(py::object path, py::object host, py::object port,
                            py::object protocol, py::object env_init) {
    py::list argv;
    for (py::object a : {py::object(py::str("python")), path, py::object(py::str("--host")), host,
                         py::object(py::str("--port")), py::object(py::str(port)),
                         py::object(py::str("--protocol")), protocol,
                         py::object(py::str("--env_init")), py::object(py::str(env_init))})
        argv.append(a);
    return argv;
}

/// Binds the modules the launch functions use, in the module's order, then `logger`.
inline void bind_imports(py::module_& m, const Desc& d, bool client_first) {
    m.attr("docker_util") = kit::import("tarvo_core.utils.docker");
    m.attr("wiretools") = kit::import("tarvo_core.networking.wiretools");
    auto server = [&] {
        m.attr("make_in_process") =
            kit::import("tarvo_core.networking.sim.server").attr("make_in_process");
    };
    if (!client_first) server();
    py::object client = kit::import("tarvo_core.networking.sim.client");
    m.attr(d.client_attr) = client;
    m.attr("Client") = client.attr("Client");
    if (client_first) server();
    m.attr("ServerTarvo") = kit::import("tarvo_core.networking.sim.hostbridge").attr("ServerTarvo");
    m.attr("coroutinetools") = kit::import("tarvo_core.utils.coroutinetools");
    m.attr("get_logger") = kit::import("tarvo_core.utils.logger").attr("get_logger");
    m.attr("logger") = m.attr("get_logger")(d.module);
}

inline void define(py::module_& m, const Desc& d, const std::string& folder, bool starters) {
    bind_imports(m, d, !starters);
    py::dict env_servers, env_server;
    kit::def(
        m, "create_servers",
        [d](py::object count, py::object protocol, py::object env_init) -> kit::Async {
            kit::arg_dict(env_init, "env_init");
            return [](Desc d, py::object count, py::object protocol,
                      py::object env_init) -> kit::Async {
                kit::Held calls = py::list(), ports = py::list();
                kit::Held create = launchcore::M(d, "create_server");
                kit::Held n = py::module_::import_("builtins").attr("range")(count);
                for (py::handle i : n) {
                    py::int_ port(kSimPort + py::cast<long>(i));
                    py::list(calls).append(create(py::arg("protocol") = protocol,
                                                  py::arg("port") = port,
                                                  py::arg("env_init") = env_init));
                    py::list(ports).append(port);
                }
                py::object procs = co_await kit::await(
                    [&] { return kit::import("asyncio").attr("gather")(*calls); });
                co_return py::make_tuple(py::list(procs), ports);
            }(d, count, protocol, env_init);
        },
        py::arg("count"), py::arg("protocol") = "grpc", py::arg("env_init") = env_servers,
        kit::doc("Starts `count` demo simulators on ports 1337 + i; returns (handles, ports)."));
    kit::def(
        m, "create_server",
        [d](py::object protocol, py::object host, py::object port, py::object env_init,
            py::object path) -> kit::Async {
            kit::arg_dict(env_init, "env_init");
            return launchcore::start_child(d, server_argv(path, host, port, protocol, env_init),
                                           port);
        },
        py::arg("protocol") = "grpc", py::arg("host") = "0.0.0.0", py::arg("port") = kSimPort,
        py::arg("env_init") = env_server, py::arg("path_to_server") = launchcore::joined(folder, kDemo),
        kit::doc("Starts a simulator server script; returns its handle once the port accepts "
                 "connections."));
    launchcore::define_stops(m, d);
    kit::def(
        m, "create_client",
        [d](py::object protocol, py::object env_id, py::object host, py::object port) {
            return launchcore::create_client(d, protocol, env_id, host, port);
        },
        py::arg("protocol") = "grpc", py::arg("env_id") = "my-env-id",
        py::arg("host") = "localhost", py::arg("port") = kSimPort,
        kit::doc("A client for host:port (not yet initialised)."));
    launchcore::define_demo(m, d, demo_image(starters), folder);
    kit::def(
        m, "get_client",
        [d](py::object sim, py::object protocol) -> kit::Async {
            kit::arg_str(protocol, "protocol");
            return launchcore::get_client(d, sim, protocol);
        },
        py::arg("sim"), py::arg("protocol") = "grpc",
        kit::doc("A client for a Client, an address host:port or a simulator script path."));
    kit::def(
        m, "_get_client_by_path",
        [d](py::object path, py::object protocol) -> kit::Async {
            kit::arg_str(path, "path");
            kit::arg_str(protocol, "protocol");
            return launchcore::by_path(d, path, protocol);
        },
        py::arg("path"), py::arg("protocol") = "grpc");
    kit::def(
        m, "_get_client_by_address",
        [d](py::object address, py::object protocol) -> kit::Async {
            kit::arg_str(address, "address");
            kit::arg_str(protocol, "protocol");
            return launchcore::by_address(d, address, protocol);
        },
        py::arg("address"), py::arg("protocol") = "grpc");
    if (starters) {
        struct Starter {
            const char* name;
            const char* script;
            const char* doc;
        };
        for (auto [name, script, doc] :
             {Starter{"create_server_coordinated_skill_set", kCoordSet,
                      "Starts the example simulator of a coordinated skill set; returns its "
                      "handle once the port accepts connections."},
              Starter{"create_server_coordinated_abilitycohort", kCoordPopulation,
                      "Starts the example simulator of a coordinated skill population; returns "
                      "its handle once the port accepts connections."}}) {
            py::dict env;
            std::string where = folder;
            const char* rel = script;
            kit::def(
                m, name,
                [d, where, rel](py::object protocol, py::object host, py::object port,
                                py::object env_init) -> kit::Async {
                    kit::arg_dict(env_init, "env_init");
                    return launchcore::start_child(
                        d, server_argv(launchcore::joined(where, rel), host, port, protocol,
                                       env_init),
                        port);
                },
                py::arg("protocol") = "grpc", py::arg("host") = "0.0.0.0",
                py::arg("port") = kSimPort, py::arg("env_init") = env,
                kit::doc(doc));
        }
        py::dict env_cstr;
        kit::def(
            m, "create_server_cstr",
            [d, folder](py::object protocol, py::object host, py::object port,
                        py::object env_init) -> kit::Async {
                kit::arg_str(protocol, "protocol");
                kit::arg_str(host, "host");
                py::object p = kit::arg_int(port, "port");
                kit::arg_dict(env_init, "env_init");
                return launchcore::start_child(
                    d, server_argv(launchcore::joined(folder, kCstr), host, p, protocol, env_init),
                    p);
            },
            py::arg("protocol") = "grpc", py::arg("host") = "0.0.0.0",
            py::arg("port") = kSimPort, py::arg("env_init") = env_cstr,
            kit::doc("Starts the example simulator of `examples/cstr`; returns its handle once "
                     "the port accepts connections."));
    }
    launchcore::define_benchmark(
        m, d, "Samples per second of action_space_sample + step on the simulator.");
}

}  // namespace simlaunch
