// The remote component launch functions (isolation servers of remote skills, controllers and
// perceptors), defined on one launch module from its descriptor over the launch core.
#pragma once
#include <launchcore.hpp>

namespace remotelaunch {
namespace py = kit::py;
using namespace kit::literals;
using launchcore::Desc;

struct Component {
    Desc core;             // module, private client-module name, component port, scratch folder
    const char* package;   // package holding the client, server and hostbridge modules
    const char* sim_id;    // sim_id that create_client passes
    bool url_clients;      // the client functions take and pass remote_url
    bool wiretools_first;  // wiretools is bound before the client module
    bool package_path;     // the child's PYTHONPATH starts with the package root
    // demo container
    const char* image;       // image name, without a tag
    const char* dockerfile;  // relative to the module folder
    const char* context;     // likewise
    const char* dir_sim;     // DIR_SIM build argument (nullptr: no build arguments)
    const char* build_log;   // info line before the build
    bool build_log_image;    // the build line's "%s" takes the image name
    const char* start_log;   // info line before the container start
};

/// The demo container of the component: one port check after the start and after the stop.
inline launchcore::DemoDesc demo_image(const Component& c) {
    launchcore::DemoDesc dd{c.image, c.dockerfile, c.context, {}, c.build_log,
                            c.build_log_image, c.start_log, false};
    if (c.dir_sim) dd.build_args.push_back({"DIR_SIM", c.dir_sim});
    return dd;
}

inline constexpr const char* kServerScript = "isolation_server/server.py";

inline py::object component_module(const Component& c, const char* leaf) {
    return kit::import((std::string(c.package) + "." + leaf).c_str());
}

/// Binds the modules the launch functions use, in the module's order, then `logger`.
inline void bind_imports(py::module_& m, const Component& c) {
    m.attr("docker_util") = kit::import("tarvo_core.utils.docker");
    auto wire = [&] { m.attr("wiretools") = kit::import("tarvo_core.networking.wiretools"); };
    if (c.wiretools_first) wire();
    py::object client = component_module(c, "client");
    m.attr(c.core.client_attr) = client;
    if (!c.wiretools_first) wire();
    m.attr("Client") = client.attr("Client");
    m.attr("make_in_process") = component_module(c, "server").attr("make_in_process");
    m.attr("ServerTarvo") = component_module(c, "hostbridge").attr("ServerTarvo");
    m.attr("coroutinetools") = kit::import("tarvo_core.utils.coroutinetools");
    m.attr("get_logger") = kit::import("tarvo_core.utils.logger").attr("get_logger");
    m.attr("logger") = m.attr("get_logger")(c.core.module);
}

inline py::list server_argv(py::object path, py::object host, py::object port) {
    py::list argv;
    for (py::object a : {py::object(py::str("python")), path, py::object(py::str("--host")), host,
                         py::object(py::str("--port")), py::object(py::str(port))})
        argv.append(a);
    return argv;
}

/// A copy of this process's environment whose PYTHONPATH starts with `root`.
inline py::object package_env(const std::string& root) {
    py::object os = kit::import("os");
    py::dict env = os.attr("environ"_n).attr("copy"_n)();
    py::object existing = env.attr("get"_n)("PYTHONPATH", "");
    env["PYTHONPATH"] = kit::truthy(existing)
                            ? py::str(root) + os.attr("pathsep"_n) + existing
                            : py::object(py::str(root));
    return std::move(env);
}

/// The folder holding the `tarvo_core` package: `folder`/../../.., absolute and normalised.
inline std::string package_root(const std::string& folder) {
    py::object os_path = kit::import("os.path");
    return py::str(os_path.attr("abspath"_n)(
        os_path.attr("normpath"_n)(launchcore::joined(folder, "../../.."))));
}

inline py::dict url_kw(const Component& c, py::object remote_url) {
    py::dict kw;
    if (c.url_clients) kw["remote_url"_n] = remote_url;
    return kw;
}

/// The remote_url that url_kw put in `kw` (None when the clients take none).
inline py::object url_of(const Component& c, py::handle kw) {
    if (!c.url_clients) return py::none();
    return py::borrow<py::object>(kw)["remote_url"_n];
}

/// The address branch's client: the component factory with the validation identifiers.
inline py::object address_client(const Component& c, py::object address, py::object protocol,
                                 py::object remote_url) {
    if (!c.url_clients)
        return launchcore::client_by_address(c.core, address, protocol, "sim-validation-run-id",
                                             "sim-validation-sim-id", "sim-validation-env-id");
    py::handle names =
        kit::kwnames<"run_id", "sim_id", "env_id", "address", "remote_url", "protocol">();
    py::object make = launchcore::client_module(c.core).attr("make"_n);
    return launchcore::call_named(make, names, "sim-validation-run-id"_n,
                                  "sim-validation-sim-id"_n, "sim-validation-env-id"_n, address,
                                  remote_url, protocol);
}

inline kit::Async by_address(Component c, py::object address, py::object protocol,
                             py::object remote_url) {
    co_return address_client(c, address, protocol, remote_url);
}

inline void check_url(const Component& c, py::handle remote_url) {
    if (c.url_clients) kit::arg_str(remote_url, "remote_url", true);
}

/// Defines the client functions: two parameters, or three with remote_url.
template <class F>
py::object def_client_fn(py::module_& m, const Component& c, const char* name, const char* first,
                         F body, const char* doc = nullptr) {
    if (c.url_clients)
        return kit::def(
            m, name,
            [c, body](py::object sim, py::object protocol, py::object remote_url) -> kit::Async {
                check_url(c, remote_url);
                return body(sim, protocol, remote_url);
            },
            py::arg(first), py::arg("protocol") = "grpc", py::arg("remote_url") = py::none(),
            kit::doc(doc));
    return kit::def(
            m, name,
            [body](py::object sim, py::object protocol) -> kit::Async {
                return body(sim, protocol, py::none());
            },
            py::arg(first), py::arg("protocol") = "grpc", kit::doc(doc));
}

inline void define(py::module_& m, const Component& c, const std::string& folder) {
    bind_imports(m, c);
    Desc d = c.core;
    std::function<py::object()> env;
    if (c.package_path) {
        std::string root = package_root(folder);
        env = [root] { return package_env(root); };
    }
    kit::def(
        m, "create_server",
        [d, env](py::object protocol, py::object host, py::object port,
                 py::object path) -> kit::Async {
            kit::arg_str(protocol, "protocol");
            kit::arg_str(host, "host");
            py::object p = kit::arg_int(port, "port");
            return launchcore::start_child(d, server_argv(path, host, p), p, env);
        },
        py::arg("protocol") = "grpc", py::arg("host") = "0.0.0.0",
        py::arg("port") = d.default_port,
        py::arg("path_to_server") = launchcore::joined(folder, kServerScript),
        kit::doc("Starts the isolation server script; returns its handle once the port accepts "
                 "connections."));
    launchcore::define_stops(m, d);
    kit::def(
        m, "create_client",
        [c](py::object protocol, py::object env_id, py::object host, py::object port,
            py::object remote_url) {
            kit::arg_str(remote_url, "remote_url", true);
            py::handle names =
                kit::kwnames<"run_id", "sim_id", "env_id", "address", "remote_url", "protocol">();
            py::object make = launchcore::client_module(c.core).attr("make"_n);
            return launchcore::call_named(make, names, "my-run-id"_n,
                                          launchcore::interned(c.sim_id), env_id,
                                          launchcore::client_address(host, port, protocol),
                                          remote_url, protocol);
        },
        py::arg("protocol") = "grpc", py::arg("env_id") = "my-env-id",
        py::arg("host") = "localhost", py::arg("port") = d.default_port,
        py::arg("remote_url") = py::none(),
        kit::doc("A client for host:port (not yet initialised)."));
    launchcore::define_demo(m, d, demo_image(c), folder);
    def_client_fn(m, c, "get_client", "sim",
                  [c](py::object sim, py::object protocol, py::object url) -> kit::Async {
                      kit::arg_str(protocol, "protocol");
                      auto direct = [c](py::handle address, py::handle protocol,
                                        py::handle extra) {
                          kit::arg_str(address, "address");
                          return address_client(c, py::borrow<py::object>(address),
                                                py::borrow<py::object>(protocol),
                                                url_of(c, extra));
                      };
                      return launchcore::get_client(c.core, sim, protocol, url_kw(c, url),
                                                    direct);
                  },
                  "A client for `sim`: a Client (returned as it is), an address host:port, or "
                  "the path of a server script (started on a free local port first).");
    def_client_fn(m, c, "_get_client_by_path", "path",
                  [c](py::object path, py::object protocol, py::object url) -> kit::Async {
                      kit::arg_str(path, "path");
                      kit::arg_str(protocol, "protocol");
                      return launchcore::by_path(c.core, path, protocol, url_kw(c, url));
                  });
    py::object by_address_fn = def_client_fn(
        m, c, "_get_client_by_address", "address",
        [c](py::object address, py::object protocol, py::object url) -> kit::Async {
            kit::arg_str(address, "address");
            kit::arg_str(protocol, "protocol");
            return by_address(c, address, protocol, url);
        });
    launchcore::keep_own(d, "_get_client_by_address"_n, by_address_fn);
    launchcore::define_benchmark(
        m, d, "Samples per second of action_space_sample + step on the component server.");
}

}  // namespace remotelaunch
