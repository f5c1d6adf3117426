// A simulator run as a Kubernetes pod of the configured job image.
#include <kit/kit.hpp>

#include "podtarget.hpp"

namespace py = kit::py;

KIT_MODULE(emupod, m) {
    m.doc() = "SimKubernetes: A simulator run as a Kubernetes pod of the configured job image.";
    py::object base = podtarget::base();
    m.attr("BaseKuberenetesTarget") = base;
    kit::Class c(m, "SimKubernetes", {base});
    c.doc("A simulator pod of `config.target.kubernetes_job.image`, requesting 1000m CPU and 4Gi of memory.");
    podtarget::define(c, {nullptr, "1000m", "4Gi"});
    c.finish();
}
