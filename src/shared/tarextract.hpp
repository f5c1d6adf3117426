// Archive extraction with containment checks: every member is checked by its text first (names
// and link targets, resolved lexically, stay inside and no path passes through a link member);
// then absolute member names are refused outright and links, devices and paths leaving the
// destination are refused by tarfile's "data" filter.
#pragma once
#include <Python.h>
#include <kit/py.hpp>

#include <kit/kit.hpp>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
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

// The non-empty components of an archive path other than ".".
inline std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
        std::size_t slash = path.find('/', at);
        std::string part = path.substr(at, slash == std::string::npos ? slash : slash - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return parts;
}

// The lexical walk of an archive path: each component in turn, ".." stepping back. Fails when the
// path steps above the destination or passes through (not ends at) one of `links`, which are
// names already resolved; on success `out` (when given) receives the resolved path.
enum class Walk { inside, outside, through_link };

inline Walk walk_path(const std::vector<std::string>& base, const std::string& path,
                      const std::unordered_set<std::string>& links, std::string* out = nullptr) {
    // The resolved path so far, and where it ended before each component was added.
    std::string at;
    std::vector<std::size_t> ends;
    auto push = [&](const std::string& part) {
        ends.push_back(at.size());
        at += (at.empty() ? "" : "/") + part;
    };
    auto is_link = [&] { return !links.empty() && links.contains(at); };
    for (const auto& part : base) push(part);
    // Every directory the base itself passes through was checked with its own member.
    if (!ends.empty() && is_link()) return Walk::through_link;
    std::vector<std::string> parts = components(path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..") {
            if (ends.empty()) return Walk::outside;
            at.resize(ends.back());
            ends.pop_back();
            continue;
        }
        push(parts[i]);
        if (i + 1 < parts.size() && is_link()) return Walk::through_link;
    }
    if (out) *out = at;
    return Walk::inside;
}

// One member as the checks see it: its name resolved lexically ("" for the destination itself,
// unset when the name leaves it).
struct Entry {
    py::object member;
    std::string name;
    bool inside = false;
    bool sym = false, hard = false;
    std::string target;
};

inline Entry entry_of(py::handle m) {
    Entry e;
    e.member = py::borrow<py::object>(m);
    e.sym = kit::truthy(m.attr("issym")());
    e.hard = kit::truthy(m.attr("islnk")());
    std::string name = py::str(m.attr("name"));
    e.inside = walk_path({}, name, {}, &e.name) == Walk::inside;
    if (e.sym || e.hard) e.target = std::string(py::str(m.attr("linkname")));
    return e;
}

// The archive's own check of every member before anything is extracted, independent of the
// interpreter's filter (which stays as a second wall). Names and link targets are resolved by
// their text alone; each must stay inside the destination and never pass through a link member
// of the archive, wherever that link member stands in the archive.
//
// `members` are the members as they will be written (renamed when a top directory is stripped);
// `stored` are the archive's own, by which tarfile finds the member a hard link copies when its
// target is missing on disk (the stored target of a renamed hard link names a stored member).
inline void check_members(py::handle members, py::handle dest, py::handle stored) {
    py::module_ tarfile = py::module_::import_("tarfile");
    py::object join = py::module_::import_("os").attr("path").attr("join");
    std::vector<Entry> entries;
    std::unordered_set<std::string> links;
    for (py::handle m : members) {
        Entry e = entry_of(m);
        if ((e.sym || e.hard) && e.inside) links.insert(e.name);
        entries.push_back(std::move(e));
    }
    std::vector<Entry> archive;
    std::unordered_multimap<std::string, std::size_t> by_name;
    for (py::handle m : stored) {
        Entry e = entry_of(m);
        if (e.inside) by_name.emplace(e.name, archive.size());
        archive.push_back(std::move(e));
    }
    auto refuse = [&](const char* error, py::handle m, py::handle path) {
        py::object cls = tarfile.attr(error);
        PyErr_SetObject(cls.ptr(), cls(m, path).ptr());
        throw py::python_error();
    };
    auto refuse_absolute = [&](const char* error, py::handle m) {
        py::object cls = tarfile.attr(error);
        PyErr_SetObject(cls.ptr(), cls(m).ptr());
        throw py::python_error();
    };
    for (const Entry& e : entries) {
        py::handle m = e.member;
        std::string name = py::str(m.attr("name"));
        py::object path = join(dest, m.attr("name"));
        if (name.starts_with("/")) refuse_absolute("AbsolutePathError", m);
        // Only a directory may name the destination itself ("." or "z/..").
        if (walk_path({}, name, links) != Walk::inside ||
            (e.name.empty() && !kit::truthy(m.attr("isdir")())))
            refuse("OutsideDestinationError", m, path);
        if (!e.sym && !e.hard) continue;
        if (e.target.starts_with("/")) refuse_absolute("AbsoluteLinkError", m);
        // A symbolic link is read from its own directory, a hard link from the archive's top;
        // a hard link is held to both.
        std::vector<std::string> dir = components(e.name);
        if (!dir.empty()) dir.pop_back();
        py::object shown = join(dest, m.attr("linkname"));
        if (walk_path(dir, e.target, links) != Walk::inside ||
            (e.hard && walk_path({}, e.target, links) != Walk::inside))
            refuse("LinkOutsideDestinationError", m, shown);
        if (!e.hard) continue;
        // A hard link whose target is missing on disk is made as a copy of the stored member its
        // target names: a symbolic link member is then made again here, read from this
        // directory. Follow the chain of hard link members to every such symbolic link.
        std::unordered_set<std::string> seen;
        std::vector<std::string> pending;
        std::string first;
        walk_path({}, e.target, links, &first);
        pending.push_back(first);
        while (!pending.empty()) {
            std::string at = pending.back();
            pending.pop_back();
            if (!seen.insert(at).second) continue;
            auto [from, to] = by_name.equal_range(at);
            for (auto it = from; it != to; ++it) {
                const Entry& t = archive[it->second];
                if (t.sym && walk_path(dir, t.target, links) != Walk::inside)
                    refuse("LinkOutsideDestinationError", m, shown);
                std::string next;
                if (t.hard && walk_path({}, t.target, links, &next) == Walk::inside)
                    pending.push_back(next);
            }
        }
    }
}

/// Extracts `members` (None: all) of the open archive `tar` into `dest_dir` through the filter;
/// `module` names the filter function's module.
inline void extract(py::object tar, py::object dest_dir, py::object members, const char* module) {
    py::object filter = kit::function(py::str(module), "_member_filter", "_member_filter",
                                      &member_filter, py::arg("member"), py::arg("path"));
    py::object stored = tar.attr("getmembers")();
    check_members(members.is_none() ? stored : members, dest_dir, stored);
    tar.attr("extractall")(dest_dir, py::arg("members") = members, py::arg("filter") = filter);
}

}  // namespace tarextract
