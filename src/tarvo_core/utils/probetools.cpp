// Splitting sensors into those with a mapping and those without.
#include <kit/kit.hpp>

namespace py = kit::py;

namespace {

py::list select(py::object sensors, bool mapped) {
    py::list out;
    for (py::handle sensor : sensors) {
        // The result of has_lambda() is judged by truthiness, so 1 or a non-empty list counts as
        // mapped. PyObject_IsTrue gives -1 when that test itself raises; without the check that
        // follows, such a sensor would be filed as unmapped.
        int has = PyObject_IsTrue(py::object(sensor.attr("has_lambda")()).ptr());
        if (has < 0) throw py::python_error();
        if ((has == 1) == mapped) out.append(sensor);
    }
    return out;
}

}  // namespace

KIT_MODULE(probetools, m) {
    m.doc() = "Sensor filters.";
    kit::def(m, "get_mapped_sensors", [](py::object sensors) { return select(sensors, true); },
             py::arg("sensors"), kit::doc("The sensors that have a mapping, in input order."));
    kit::def(m, "get_unmapped_sensors",
             [](py::object sensors) { return select(sensors, false); }, py::arg("sensors"),
             kit::doc("The sensors without a mapping, in input order."));
}
