// A remote perceptor server run as a Kubernetes pod of its fixed image.
#include <kit/kit.hpp>

#include "podtarget.hpp"

namespace py = kit::py;

KIT_MODULE(sensingpod, m) {
    m.doc() = "RemotePerceptorKubernetes: A remote perceptor server run as a Kubernetes pod of its fixed image.";
    py::object base = podtarget::base();
    m.attr("BaseKuberenetesTarget") = base;
    kit::Class c(m, "RemotePerceptorKubernetes", {base});
    c.doc("A pod of tarvoinc/remote-perceptor:latest, requesting 100m CPU and 250Mi of memory.");
    podtarget::define(c, {"tarvoinc/remote-perceptor:latest", "100m", "250Mi"});
    c.finish();
}
