// Archive extraction with containment checks: absolute member names are refused outright; links,
// devices and paths leaving the destination are refused by tarfile's "data" filter.
#pragma once
#include <Python.h>
#include <pybind11/pybind11.h>

#include <kit/kit.hpp>

#include <string>

namespace tarextract {
namespace py = pybind11;

inline py::object member_filter(py::object member, py::object dest) {
    py::module_ tarfile = py::module_::import("tarfile");
    std::string name = py::str(member.attr("name"));
    if (name.starts_with("/") ||
        kit::truthy(py::module_::import("os").attr("path").attr("isabs")(member.attr("name")))) {
        py::object cls = tarfile.attr("AbsolutePathError");
        PyErr_SetObject(cls.ptr(), cls(member).ptr());
        throw py::error_already_set();
    }
    return tarfile.attr("data_filter")(member, dest);
}

/// Extracts `members` (None: all) of the open archive `tar` into `dest_dir` through the filter;
/// `module` names the filter function's module.
inline void extract(py::object tar, py::object dest_dir, py::object members, const char* module) {
    py::object filter = kit::function(py::str(module), "_member_filter", "_member_filter",
                                      &member_filter, py::arg("member"), py::arg("path"));
    tar.attr("extractall")(dest_dir, py::arg("members") = members, py::arg("filter") = filter);
}

}  // namespace tarextract
