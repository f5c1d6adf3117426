// Perceptor component of the event-driven perceptor worker.
#include <kit/kit.hpp>

#include "safekeys.hpp"

namespace py = pybind11;

namespace {
constexpr const char* kModule = "tarvo_core.networking.remote_perceptor.v2.sensingunit";
}  // namespace

PYBIND11_MODULE(sensingunit, m) {
    m.doc() = "Perceptor component of the event-driven perceptor worker.";
    m.attr("logger") = kit::logger(kModule);
    kit::def(m, "_safe_keys", [](py::object obj) { return safekeys::safe_keys(obj); },
             py::arg("obj"), kit::doc("Short key summary of a value, for diagnostics."));
}
