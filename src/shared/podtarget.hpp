// The concrete Kubernetes targets: one constructor that sets the image and the container's
// resource requests around the pod target base (tarvo_core.networking.targets).
//
//   kit::Class c(m, "SimKubernetes", {podtarget::base()});
//   podtarget::define(c, {nullptr, "1000m", "4Gi"});   // nullptr: the configured job image
#pragma once
#include <kit/kit.hpp>

#include "targetbase.hpp"

namespace podtarget {
namespace py = kit::py;
using namespace kit::literals;

struct Spec {
    const char* image;   // fixed image, or nullptr for config.target.kubernetes_job.image
    const char* cpu;     // requested CPU quantity
    const char* memory;  // requested memory quantity
};

inline py::object base() {
    return kit::import("tarvo_core.networking.targets").attr("BaseKuberenetesTarget");
}

inline void init(py::object self, py::object id, py::object config, py::object port,
                 const Spec& spec, const py::object& base) {
    port = targetbase::check_id_port(id, port);
    self.attr("id"_n) = id;
    self.attr("config"_n) = config;
    self.attr("port"_n) = port;
    self.attr("image"_n) =
        spec.image ? py::object(py::str(spec.image))
                   : self.attr("config"_n).attr("target"_n).attr("kubernetes_job"_n).attr("image"_n);
    py::dict max_resources;
    max_resources["cpu"] = spec.cpu;
    max_resources["memory"] = spec.memory;
    self.attr("max_resources"_n) = max_resources;
    base.attr("__init__"_n)(self, id, config, port);
    py::dict requests;
    requests["cpu"] = max_resources["cpu"];
    requests["memory"] = max_resources["memory"];
    py::dict resources;
    resources["requests"] = requests;
    py::object container =
        self.attr("kube_pod_manifest"_n)[py::str("spec")][py::str("containers")][py::int_(0)];
    container[py::str("resources")] = resources;
}

/// The constructor; every other operation is the base's.
inline void define(kit::Class& c, const Spec& spec) {
    py::object b = base();
    Spec s = spec;
    c.def(
        "__init__",
        [s, b](py::object self, py::object id, py::object config, py::object port) {
            init(self, id, config, port, s, b);
        },
        py::arg("id"), py::arg("config"), py::arg("port"));
}

}  // namespace podtarget
