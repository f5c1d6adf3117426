// A remote skill server run as a Kubernetes pod of its fixed image.
#include <kit/kit.hpp>

#include "podtarget.hpp"

namespace py = kit::py;

KIT_MODULE(abilitypod, m) {
    m.doc() = "RemoteSkillKubernetes: A remote skill server run as a Kubernetes pod of its fixed image.";
    py::object base = podtarget::base();
    m.attr("BaseKuberenetesTarget") = base;
    kit::Class c(m, "RemoteSkillKubernetes", {base});
    c.doc("A pod of tarvoinc/remote-skill:latest, requesting 100m CPU and 250Mi of memory.");
    podtarget::define(c, {"tarvoinc/remote-skill:latest", "100m", "250Mi"});
    c.finish();
}
