// Archive extraction with containment checks: every member is checked by its text first (names
// and link targets stay inside, no path passes through a link member); then absolute member
// names are refused outright and links, devices and paths leaving the destination are refused
// by tarfile's "data" filter.
#pragma once
#include <Python.h>
#include <kit/py.hpp>

#include <kit/kit.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace tarextract {
namespace py = kit::py;

inline py::object member_filter(py::object member, py::object dest) {
    py::module_ tarfile = py::module_::import_("tarfile");
    std::string name = py::str(member.attr("name"));
    if (name.starts_with("/") ||
        kit::truthy(py::module_::import_("os").attr("path").attr("isabs")(member.attr("name")))) {
        py::object cls = tarfile.attr("AbsolutePathError");
        PyErr_SetObject(cls.ptr(), cls(member).ptr());
        throw py::python_error();
    }
    return tarfile.attr("data_filter")(member, dest);
}

// The lexical walk of an archive path: each component in turn, ".." stepping back. Fails when the
// path steps above the destination or passes through (not ends at) one of `links`.
enum class Walk { inside, outside, through_link };

inline Walk walk_path(const std::vector<std::string>& base, const std::string& path,
               const std::vector<std::string>& links) {
    std::vector<std::string> stack = base;
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
        std::size_t slash = path.find('/', at);
        std::string part = path.substr(at, slash == std::string::npos ? slash : slash - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    auto joined = [&] {
        std::string r;
        for (const auto& p : stack) r += (r.empty() ? "" : "/") + p;
        return r;
    };
    // Every directory the base itself passes through was checked with its own member.
    if (!stack.empty() && std::find(links.begin(), links.end(), joined()) != links.end())
        return Walk::through_link;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..") {
            if (stack.empty()) return Walk::outside;
            stack.pop_back();
            continue;
        }
        stack.push_back(parts[i]);
        if (i + 1 < parts.size() &&
            std::find(links.begin(), links.end(), joined()) != links.end())
            return Walk::through_link;
    }
    return Walk::inside;
}

inline std::string normal_name(const std::string& name) {
    std::string r;
    for (std::size_t at = 0;;) {
        std::size_t slash = name.find('/', at);
        std::string part = name.substr(at, slash == std::string::npos ? slash : slash - at);
        if (!part.empty() && part != ".") r += (r.empty() ? "" : "/") + part;
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return r;
}

// The archive's own check of every member before anything is extracted, independent of the
// interpreter's filter (which stays as a second wall): names and link targets must stay inside
// the destination by their text alone and never pass through a link member of the archive.
inline void check_members(py::handle members, py::handle dest) {
    py::module_ tarfile = py::module_::import_("tarfile");
    py::object join = py::module_::import_("os").attr("path").attr("join");
    std::vector<std::string> links;
    for (py::handle m : members)
        if (kit::truthy(m.attr("issym")()) || kit::truthy(m.attr("islnk")()))
            links.push_back(normal_name(py::str(m.attr("name"))));
    auto refuse = [&](const char* error, py::handle m, py::handle path) {
        py::object cls = tarfile.attr(error);
        PyErr_SetObject(cls.ptr(), cls(m, path).ptr());
        throw py::python_error();
    };
    for (py::handle m : members) {
        std::string name = py::str(m.attr("name"));
        py::object path = join(dest, m.attr("name"));
        if (name.starts_with("/")) {
            py::object cls = tarfile.attr("AbsolutePathError");
            PyErr_SetObject(cls.ptr(), cls(m).ptr());
            throw py::python_error();
        }
        if (walk_path({}, name, links) != Walk::inside) refuse("OutsideDestinationError", m, path);
        bool sym = kit::truthy(m.attr("issym")());
        if (!sym && !kit::truthy(m.attr("islnk")())) continue;
        std::string target = py::str(m.attr("linkname"));
        if (target.starts_with("/")) {
            py::object cls = tarfile.attr("AbsoluteLinkError");
            PyErr_SetObject(cls.ptr(), cls(m).ptr());
            throw py::python_error();
        }
        // A symbolic link is read from its own directory, a hard link from the archive's top;
        // a hard link is held to both.
        std::vector<std::string> dir;
        std::string norm = normal_name(name);
        for (std::size_t at = 0, slash; (slash = norm.find('/', at)) != std::string::npos;
             at = slash + 1)
            dir.push_back(norm.substr(at, slash - at));
        bool ok = walk_path(dir, target, links) == Walk::inside &&
                  (sym || walk_path({}, target, links) == Walk::inside);
        if (!ok) refuse("LinkOutsideDestinationError", m, join(dest, m.attr("linkname")));
    }
}

/// Extracts `members` (None: all) of the open archive `tar` into `dest_dir` through the filter;
/// `module` names the filter function's module.
inline void extract(py::object tar, py::object dest_dir, py::object members, const char* module) {
    py::object filter = kit::function(py::str(module), "_member_filter", "_member_filter",
                                      &member_filter, py::arg("member"), py::arg("path"));
    check_members(members.is_none() ? py::object(tar.attr("getmembers")()) : members, dest_dir);
    tar.attr("extractall")(dest_dir, py::arg("members") = members, py::arg("filter") = filter);
}

}  // namespace tarextract
