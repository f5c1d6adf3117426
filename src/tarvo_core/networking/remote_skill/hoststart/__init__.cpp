// Command-line entry point of a remote skill server: reads its options, builds the server for the
// skill at --path, starts it and keeps the process (and its event loop) alive.
//
// Built as the package's `__init__`, so `python -m tarvo_core.networking.remote_skill.hoststart`
// runs `main` through the package's `__main__`. Module globals (make_from_remote_skill_path,
// asyncio, json, os, argparse) are read through the module at call time, so patching them is seen.
#include <kit/kit.hpp>

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kDescription = "Create a server instance.";
constexpr const char* kDefaultHost = "[::]";
constexpr int kDefaultPort = 1706;

PyObject* g_module = nullptr;  // strong, for the life of the process

py::handle M() { return g_module; }

/// The environment variable's value, or `fallback` when it is unset or empty.
py::object env_or(const char* name, py::object fallback) {
    py::object value = M().attr("os"_n).attr("environ"_n).attr("get"_n)(name);
    return kit::truthy(value) ? value : fallback;
}

kit::Async start(py::object args) {
    kit::Held config = M().attr("json"_n).attr("loads"_n)(args.attr("config"_n));
    kit::Held server = M().attr("make_from_remote_skill_path"_n)(
        py::arg("path") = args.attr("path"_n), py::arg("host") = args.attr("host"_n),
        py::arg("port") = args.attr("port"_n), py::arg("config") = config,
        py::arg("protocol") = args.attr("protocol"_n));
    co_await kit::await(server.attr("start"_n)());
    kit::Held sleep = M().attr("asyncio"_n).attr("sleep"_n);
    for (;;) co_await kit::await(sleep(1));
}

py::object make_parser() {
    py::object parser =
        M().attr("argparse"_n).attr("ArgumentParser"_n)(py::arg("description") = kDescription);
    py::object add = parser.attr("add_argument"_n);
    py::object str = kit::builtin("str");
    add("--path", py::arg("type") = str, py::arg("required") = true,
        py::arg("help") = "Path to the Simulator");
    add("--host", py::arg("type") = str, py::arg("default") = env_or("HOST", py::str(kDefaultHost)),
        py::arg("help") = "Host for the server");
    // A PORT string goes through `type` like a command-line value (argparse converts string
    // defaults).
    add("--port", py::arg("type") = kit::builtin("int"),
        py::arg("default") = env_or("PORT", py::int_(kDefaultPort)),
        py::arg("help") = "Port for the server");
    add("--config", py::arg("type") = str, py::arg("default") = "{}",
        py::arg("help") = "Configuration in JSON format");
    add("--protocol", py::arg("type") = str, py::arg("default") = "grpc",
        py::arg("choices") = py::make_tuple("grpc", "http"), py::arg("help") = "Protocol to use");
    return parser;
}

}  // namespace

KIT_MODULE(hoststart, m) {
    m.doc() = "Command-line entry point of a remote skill server.";
    m.attr("argparse") = kit::import("argparse");
    m.attr("asyncio") = kit::import("asyncio");
    m.attr("json") = kit::import("json");
    m.attr("os") = kit::import("os");
    m.attr("make_from_remote_skill_path") =
        kit::import("tarvo_core.networking.remote_skill.server").attr("make_from_remote_skill_path");
    g_module = m.ptr();
    Py_INCREF(g_module);

    py::object start_fn = kit::def(
        m, "start", [](py::object args) -> kit::Async { return start(std::move(args)); },
        py::arg("args"),
        kit::doc("Build the remote skill server from the parsed options, start it and keep "
                 "serving until cancelled."));
    start_fn.attr("__annotations__") =
        py::dict(py::arg("args") = kit::import("argparse").attr("Namespace"));
    kit::def(
        m, "main",
        []() {
            py::object args = make_parser().attr("parse_args"_n)();
            // A new event loop, closed when start ends.
            M().attr("asyncio"_n).attr("run"_n)(M().attr("start"_n)(args));
        },
        kit::doc("Parse the command line and run the server on a new event loop."));
}
