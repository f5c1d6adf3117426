// Test helpers: a local file server started as a child process, and the stop of a child.
#include <launchcore.hpp>

namespace py = kit::py;

namespace {

constexpr launchcore::Desc kDesc{"tarvo_core.utils.trialtools", nullptr, 1337, nullptr};
constexpr const char* kFileServer = "../examples/file_server/server.py";
constexpr const char* kDefaultFile = "../examples/demo/sim/server.py";
constexpr double kReleaseBudget = 30;
void anchor() {}

}  // namespace

KIT_MODULE(trialtools, m) {
    m.doc() = "Test helpers: a local file server child and the stop of a child process.";
    m.attr("wiretools") = kit::import("tarvo_core.networking.wiretools");
    m.attr("coroutinetools") = kit::import("tarvo_core.utils.coroutinetools");
    m.attr("logger") = kit::import("tarvo_core.utils.logger").attr("get_logger")(kDesc.module);
    std::string folder = launchcore::own_folder(reinterpret_cast<const void*>(&anchor));
    py::object f = kit::def(
        m, "start_file_server",
        [folder](py::object host, py::object port, py::object path) -> kit::Async {
            py::list argv;
            for (py::object a :
                 {py::object(py::str("python")), py::object(launchcore::joined(folder, kFileServer)),
                  py::object(py::str("--host")), host, py::object(py::str("--port")),
                  py::object(py::str(port)), py::object(py::str("--path_to_file")), path})
                argv.append(a);
            return launchcore::start_child(kDesc, argv, port);
        },
        py::arg("host") = "0.0.0.0", py::arg("port") = 1337,
        py::arg("path_to_file") = launchcore::joined(folder, kDefaultFile),
        kit::doc("Starts the example file server for path_to_file; returns its handle once the "
                 "port accepts connections."));
    launchcore::annotate(f, {{"return", "Process"}});
    f = kit::def(
        m, "stop_process",
        [](py::object process, py::object port) -> kit::Async {
            return launchcore::stop_child(kDesc, process, port, kReleaseBudget,
                                          "Process did not terminate gracefully; killing it.",
                                          false);
        },
        py::arg("process"), py::arg("port") = 1337,
        kit::doc("Stops a child (SIGTERM, SIGKILL after 5 s), logs what it left and waits until "
                 "port is free."));
    launchcore::annotate(f, {{"process", "Process"}});
    kit::annotation_names(m.attr("__name__"), {{"Process", "asyncio.subprocess:Process"}});
}
