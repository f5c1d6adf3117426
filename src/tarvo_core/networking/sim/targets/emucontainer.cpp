// Simulator target for Docker runs: the image comes from the run configuration's Docker record.
#include <kit/kit.hpp>

#include "dockertarget.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kNoImage = "Docker strategy requires an 'image' to be provided in the config.";

}  // namespace

KIT_MODULE(emucontainer, m) {
    m.doc() = "Simulator target run as a Docker container of the configured image.";
    m.attr("logger") = kit::logger("tarvo_core.networking.sim.targets.emucontainer");
    py::object base = kit::import("tarvo_core.networking.targets").attr("BaseDockerTarget");
    m.attr("BaseDockerTarget") = base;
    py::object resource_default = dockertarget::default_resource_config();
    kit::Class c(m, "SimDocker", {base});
    c.doc("A simulator in a Docker container of `config.target.docker.image`.");
    c.def(
        "__init__",
        [base](py::object self, py::object id, py::object config, py::object port,
               py::object resource_config) {
            port = dockertarget::check_id_port(id, port);
            py::object docker = config.attr("target"_n).attr("docker"_n);
            self.attr("config"_n) = docker;
            if (!kit::truthy(docker.attr("image"_n))) {
                PyErr_SetString(PyExc_Exception, kNoImage);
                throw py::python_error();
            }
            base.attr("__init__")(self, id, config, port, resource_config);
            self.attr("image"_n) = self.attr("config"_n).attr("image"_n);
        },
        py::arg("id"), py::arg("config"), py::arg("port"),
        py::arg("_resource_config") = resource_default);
    c.def(
        "start", [](py::object self, py::object version) { dockertarget::start(self, version, false); },
        py::arg("version") = py::str(""),
        kit::doc("Start the simulator container of the configured image at tag `version`, "
                 "publishing `port`; keeps the container id. On the host network, a port that "
                 "another program holds is refused with OSError (EADDRINUSE)."));
    c.finish();
}
