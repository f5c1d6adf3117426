// The perceptor contract: computes further named values from an agent's observation.
#include <kit/kit.hpp>

#include "contracts.hpp"

namespace py = kit::py;

// Declares a Python abstract base class whose two own methods, one a coroutine and one an ordinary
// call, have bodies that just report NotImplementedError. Concrete perceptors derive from it and
// override both. Shared text and state behaviour come from the contracts helpers, which are
// applied to the class object before it is finished.
KIT_MODULE(sensingbody, m) {
    m.doc() = "@public\nThe perceptor contract.";

    // The ABC base brings in the metaclass that Python uses to enforce abstract methods; without
    // it the abstract marks below would have no effect on instantiation.
    kit::Class c(m, "PerceptorImpl", {kit::import("abc").attr("ABC")});
    c.doc(
        "@public\n\n"
        "The interface a perceptor implements: computes further named values from an\n"
        "observation, which are added to the agent's sensor values.");
    c.def("__init__", [](py::object) {}, kit::doc("@public\n\nCreate the perceptor."));
    c.def(
        "compute",
        [](py::object, py::object, py::object) -> kit::Async {
            // The lambda returns a kit::Async, so an override is expected to be awaitable as well.
            return contracts::not_implemented(nullptr);
        },
        py::arg("obs_spec"), py::arg("obs"), kit::abstract,
        kit::doc("@public\n\n"
                 "The new values computed from the observation `obs` (described by\n"
                 "`obs_spec`), as a mapping from their names to the values. Abstract; a "
                 "coroutine.\n"
                 "\n"
                 "Args:\n"
                 "    obs_spec: the description (space) of the observation.\n"
                 "    obs: the observation.\n"
                 "\n"
                 "Returns:\n"
                 "    dict: the new values by name, added to the agent's sensor values.\n"
                 "\n"
                 "Raises:\n"
                 "    NotImplementedError: when the base implementation is awaited."));
    c.def(
        "filtered_sensor_space",
        [](py::object) -> py::object {
            // Unlike compute, this is a plain call, so the error is raised at once. It carries no
            // message, and python_error picks up the pending exception.
            PyErr_SetNone(PyExc_NotImplementedError);
            throw py::python_error();
        },
        kit::abstract, kit::doc("@public\n\n"
                                "The part of the sensor space that the perceptor needs. "
                                "Abstract.\n"
                                "\n"
                                "Returns:\n"
                                "    list[str]: sensor names.\n"
                                "\n"
                                "Raises:\n"
                                "    NotImplementedError: when the base implementation is called."));
    contracts::add_text(c, "Perceptor: ");
    contracts::add_state_hooks(c, false);
    c.finish();
}
