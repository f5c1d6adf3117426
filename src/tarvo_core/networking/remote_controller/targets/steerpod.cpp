// A remote controller server run as a Kubernetes pod of its fixed image.
#include <kit/kit.hpp>

#include "podtarget.hpp"

namespace py = kit::py;

KIT_MODULE(steerpod, m) {
    m.doc() = "RemoteControllerKubernetes: A remote controller server run as a Kubernetes pod of its fixed image.";
    py::object base = podtarget::base();
    m.attr("BaseKuberenetesTarget") = base;
    kit::Class c(m, "RemoteControllerKubernetes", {base});
    c.doc("A pod of tarvoinc/remote-controller:latest, requesting 100m CPU and 250Mi of memory.");
    podtarget::define(c, {"tarvoinc/remote-controller:latest", "100m", "250Mi"});
    c.finish();
}
