// The one check every package install makes before it starts a child process: the argument is a
// PEP 508 requirement, never an installer option.
#pragma once
#include <Python.h>
#include <kit/py.hpp>

#include <string>

namespace requirement {
namespace py = kit::py;

/// Raises ValueError "Not a valid package requirement: <repr>" unless `name` is a str holding
/// one requirement that does not begin with "-".
inline void check(py::handle name) {
    bool ok = PyUnicode_Check(name.ptr());
    if (ok) {
        std::string s = py::str(name);
        ok = !s.empty() && s[0] != '-';
    }
    if (ok) {
        py::module_ reqs = py::module_::import_("packaging.requirements");
        try {
            reqs.attr("Requirement")(name);
        } catch (py::python_error& e) {
            if (!e.matches(reqs.attr("InvalidRequirement"))) throw;
            ok = false;
        }
    }
    if (!ok)
        throw py::value_error("Not a valid package requirement: " +
                              std::string(py::str(py::repr(name))));
}

}  // namespace requirement
