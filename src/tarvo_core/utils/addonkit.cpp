// Plugins: project-file checks, entry-point import, validation, loading, archives, packaging and
// plugin environments.
//
// A plugin is a folder holding pyproject.toml and its sources. Loading it installs its declared
// dependencies and runs its code in this interpreter. The standard modules, toml, wiretools and
// the logger are bound on the module at import and looked up through it at each call, so that
// patching the module attribute or the library is seen.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>
#include <kit/once.hpp>

#include <pyerrors.hpp>
#include <requirement.hpp>
#include <shownurl.hpp>
#include <tarextract.hpp>

#include <optional>
#include <string>
#include <vector>

namespace py = kit::py;
using namespace kit::literals;
using kit::truthy;

namespace {

constexpr const char* kModule = "tarvo_core.utils.addonkit";
constexpr const char* kSection = "tarvo";
constexpr const char* kLegacySection = "quorvanel";
constexpr const char* kProxyMarker = "blob?url=";
constexpr const char* kNoProject = "pyproject.toml is missing [project] section";
constexpr const char* kNoName =
    "pyproject.toml is missing required key 'name' under the [project] section";
constexpr const char* kNoVersion =
    "pyproject.toml is missing required key 'version' under the [project] section";
constexpr const char* kNoType = "pyproject.toml is missing required key 'type' under the [tarvo] "
                                "section (also checked [quorvanel])";
constexpr const char* kNoSection =
    "pyproject.toml is missing [tarvo] section (also checked [quorvanel])";
constexpr const char* kNoToml = "pyproject.toml file is missing";
constexpr const char* kCannotInit = "Invalid plugin structure, could not initialize, errors: ";
constexpr const char* kCannotPackage = "Invalid plugin structure, could not package, errors: ";
constexpr const char* kNotTarGz = "Invalid URL, the file must be a .tar.gz file";
constexpr const char* kLatest = "latest";
constexpr int kHeadBytes = 512;
constexpr int kPreviewChars = 256;
constexpr int kHexBytes = 16;

PyObject* g_module = nullptr;   // this module, kept for the life of the process
constexpr kit::ModuleLogger logger{&g_module};
PyObject* g_allowed = nullptr;  // the shared default list of plugin types

py::object M(py::handle name) { return py::borrow<py::object>(g_module).attr(name); }
py::object os_path() { return M("os"_n).attr("path"_n); }
py::object wiretools() { return M("wiretools"_n); }

using kit::str_text;

[[noreturn]] void raise_exception(const std::string& msg) {
    PyErr_SetString(PyExc_Exception, msg.c_str());
    throw py::python_error();
}

// The error being handled (Python or C++) as a Python error; call inside a catch block.
py::python_error current_error() {
    kit::detail::set_error_from_current_exception();
    return py::python_error();
}

std::string joined(py::handle items) { return str_text(py::str(", ").attr("join")(items)); }

py::object join_path(py::handle a, py::handle b) { return os_path().attr("join"_n)(a, b); }

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::python_error();
    return r == 1;
}

// A new list of the items: iterated while Python code runs, the caller's list may change.
py::list snapshot(py::handle items) {
    PyObject* copy = PySequence_List(items.ptr());
    if (!copy) throw py::python_error();
    return py::steal<py::list>(copy);
}

py::object str_result(py::object v) { return kit::result_exact(std::move(v), &PyUnicode_Type); }

// ---- project file --------------------------------------------------------------------------

py::object read_toml(py::handle path) {
    py::object file = kit::module<"builtins">().attr("open"_n)(path, "r"_n);
    py::object data;
    try {
        data = M("toml"_n).attr("load"_n)(file);
    } catch (...) {
        py::python_error e = current_error();
        try {
            file.attr("close"_n)();
        } catch (py::python_error&) {
        }
        throw e;
    }
    file.attr("close"_n)();
    return data;
}

py::object get_toml(py::object path_to_toml) {
    kit::arg_str(path_to_toml, "path_to_toml");
    return kit::result_exact(read_toml(path_to_toml), &PyDict_Type);
}

py::str resolve_section(py::handle data) {
    if (contains(data, py::str(kSection))) return py::str(kSection);
    if (contains(data, py::str(kLegacySection))) return py::str(kLegacySection);
    return py::str(kSection);
}

py::object resolve_plugin_section(py::object data) {
    kit::arg_dict(data, "data");
    return resolve_section(data);
}

py::object project_table(py::handle data) {
    if (!contains(data, "project"_n)) raise_exception(kNoProject);
    return data["project"_n];
}

py::object get_name(py::object path_to_toml) {
    kit::arg_str(path_to_toml, "path_to_toml");
    py::object project = project_table(read_toml(path_to_toml));
    if (!contains(project, "name"_n)) raise_exception(kNoName);
    return str_result(project["name"_n]);
}

py::object get_description(py::object path_to_toml) {
    kit::arg_str(path_to_toml, "path_to_toml");
    py::object project = project_table(read_toml(path_to_toml));
    if (!contains(project, "description"_n)) return py::str("");
    return str_result(project["description"_n]);
}

py::object get_version(py::object path_to_toml) {
    kit::arg_str(path_to_toml, "path_to_toml");
    py::object data = read_toml(path_to_toml);
    py::object version;
    try {
        version = data["project"_n]["version"_n];
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        pyerrors::raise_in_context(e, PyExc_Exception, kNoVersion);
    }
    return str_result(version);
}

py::object get_type(py::object path_to_toml, py::object allowed_types) {
    kit::arg_str(path_to_toml, "path_to_toml");
    py::object data = read_toml(path_to_toml);
    py::object type;
    try {
        type = data[resolve_section(data)]["type"_n];
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        pyerrors::raise_in_context(e, PyExc_Exception, kNoType);
    }
    if (!contains(allowed_types, type))
        raise_exception("Invalid type '" + str_text(type) +
                        "', must be one of: " + joined(allowed_types));
    return str_result(type);
}

// Steps shared by parse_plugin_toml and validate_structure: the layout, the required sections
// and keys, then the readers. `data` is set when the checks passed.
struct ProjectCheck {
    py::list errors;
    py::object data, section, deps;
};

ProjectCheck check_project(py::handle path) {
    ProjectCheck r;
    py::object osp = os_path();
    if (!truthy(osp.attr("isdir"_n)(path))) {
        r.errors.append(py::str("Root folder '" + str_text(path) + "' does not exist"));
        return r;
    }
    py::object toml_path = join_path(path, py::str("pyproject.toml"));
    if (!truthy(osp.attr("isfile"_n)(toml_path))) {
        r.errors.append(py::str(kNoToml));
        return r;
    }
    py::object data = read_toml(toml_path);
    py::object project = data.attr("get"_n)("project"_n, py::dict());
    py::object deps = project.attr("get"_n)("dependencies"_n, py::list());
    py::str section = resolve_section(data);
    const std::pair<py::str, std::vector<const char*>> required[] = {
        {py::str("project"), {"name", "version"}}, {section, {"type", "entrypoint"}}};
    for (const auto& [name, keys] : required) {
        if (!contains(data, name)) {
            r.errors.append(py::str(name.is(section) ? kNoSection : kNoProject));
            continue;
        }
        py::object table = data[name];
        for (const char* key : keys)
            if (!contains(table, py::str(key)))
                r.errors.append(py::str("pyproject.toml is missing required key '" +
                                        std::string(key) + "' under the [" + str_text(name) +
                                        "] section"));
    }
    if (py::len(r.errors) > 0) return r;
    try {
        get_name(toml_path);
        get_version(toml_path);
        get_type(toml_path, py::borrow<py::object>(g_allowed));
    } catch (...) {
        py::python_error e = current_error();
        if (!e.matches(PyExc_Exception)) throw e;
        r.errors.append(py::str(kit::error_value(e)));
        return r;
    }
    r.data = data;
    r.section = section;
    r.deps = deps;
    return r;
}

py::tuple check_result(const ProjectCheck& c, py::object entrypoint) {
    bool ok = py::len(c.errors) == 0;
    return py::make_tuple(ok, c.errors, entrypoint, ok ? c.deps : py::none());
}

py::object parse_plugin_toml(py::object path) {
    kit::arg_str(path, "path");
    ProjectCheck c = check_project(path);
    if (!c.data) return check_result(c, py::none());
    return check_result(c, c.data[c.section]["entrypoint"_n]);
}

// ---- entry-point import --------------------------------------------------------------------

// module_path -> weak reference to the module an earlier plugin load registered under it.
PyObject* g_loaded = nullptr;

py::object real_path(py::handle p) { return os_path().attr("realpath"_n)(p); }

[[noreturn]] void raise_loaded_elsewhere(py::handle module_path, py::handle module,
                                         py::handle where) {
    raise_exception("module_path module '" + str_text(module_path) + "' is already loaded from '" +
                    (where.is_none() ? str_text(py::repr(module)) : str_text(where)) + "'");
}

bool is_file_of(py::handle where, py::handle file) {
    return !where.is_none() && real_path(where).equal(real_path(file));
}

// Decides whether the module registered under `module_path` serves this plugin: it does when it
// was loaded from the folder's own file; one that an earlier plugin load registered from another
// folder gives way; any other module of that name is refused.
void settle_registered(py::handle module_path, py::handle file) {
    py::dict modules = M("sys"_n).attr("modules"_n);
    if (!modules.contains(module_path)) return;
    py::object current = modules[module_path];
    py::object where = kit::getattr_or(current, "__file__", py::none());
    if (is_file_of(where, file)) return;
    py::dict loaded = py::borrow<py::dict>(g_loaded);
    if (loaded.contains(module_path) && py::object(loaded[module_path]()).is(current)) {
        PyDict_DelItem(modules.ptr(), module_path.ptr());
        return;
    }
    raise_loaded_elsewhere(module_path, current, where);
}

py::object load_cls_from_path(py::object path, py::object cls_path) {
    kit::arg_str(path, "path");
    kit::arg_str(cls_path, "cls_path");
    py::list pieces = cls_path.attr("split")(":");
    if (py::len(pieces) != 2)
        raise_exception("module_path is invalid, got '" + str_text(cls_path) +
                        "' but require format 'module_path:class_name'");
    py::object module_path = pieces[0], class_name = pieces[1];
    py::object osp = os_path();
    if (!truthy(osp.attr("isdir"_n)(path)))
        raise_exception("path '" + str_text(path) + "' does not exist");
    py::object file =
        join_path(path, module_path.attr("replace")(".", "/") + py::str(".py"));
    if (!truthy(osp.attr("isfile"_n)(file)))
        raise_exception("module_path module '" + str_text(module_path) + "' does not exist");
    M("sys"_n).attr("path"_n).attr("insert")(0, path);
    settle_registered(module_path, file);
    py::object module, cls;
    try {
        module = M("importlib"_n).attr("import_module"_n)(module_path);
        cls = module.attr(class_name);
        if (py::cast<long>(py::int_(M("sys"_n).attr("flags").attr("optimize"))) == 0 &&
            !py::object(cls.attr("__name__"_n)).equal(class_name)) {
            PyErr_SetNone(PyExc_AssertionError);
            throw py::python_error();
        }
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        pyerrors::raise_in_context(e, PyExc_Exception,
                                   "could not load module_path module '" + str_text(module_path) +
                                       "' does not exist (e: " + str_text(kit::error_value(e)) +
                                       ")");
    }
    // A parent package registered from another folder serves its own submodule file.
    py::object where = kit::getattr_or(module, "__file__", py::none());
    if (!is_file_of(where, file)) raise_loaded_elsewhere(module_path, module, where);
    py::list search_path;
    search_path.append(path + py::str("/") + module.attr("__package__"_n));
    module.attr("__path__"_n) = search_path;
    py::borrow<py::dict>(g_loaded)[module_path] =
        kit::import("weakref").attr("ref")(module);
    return py::make_tuple(module, cls);
}

void unregister_module(py::object path, py::object module_path) {
    kit::arg_str(path, "path");
    kit::arg_str(module_path, "module_path");
    py::dict modules = M("sys"_n).attr("modules"_n);
    if (modules.contains(module_path)) PyDict_DelItem(modules.ptr(), module_path.ptr());
    py::list search = M("sys"_n).attr("path"_n);
    if (contains(search, path)) search.attr("remove")(path);
}

// Installs the dependencies, tries the entry point and releases it again. The release takes the
// folder off the search path and leaves the module registered, so the load that follows a
// validation is served from the registry (load_cls_from_path checks that it is the same file).
void try_code(py::handle path, py::handle entrypoint, py::handle deps, py::list& errors) {
    wiretools().attr("install_dependencies")(deps);
    std::optional<py::python_error> fatal;
    try {
        M("load_cls_from_path"_n)(path, entrypoint);
    } catch (...) {
        py::python_error e = current_error();
        if (e.matches(PyExc_Exception))
            errors.append(py::str(kit::error_value(e)));
        else
            fatal.emplace(std::move(e));
    }
    M("unregister_module"_n)(path, entrypoint);
    if (fatal) throw std::move(*fatal);
}

py::object validate_structure(py::object path, py::object use_isolation) {
    kit::arg_str(path, "path");
    truthy(use_isolation);
    ProjectCheck c = check_project(path);
    if (!c.data) return check_result(c, py::none());
    py::object entrypoint = c.data[c.section]["entrypoint"_n];
    try_code(path, entrypoint, c.deps, c.errors);
    bool ok = py::len(c.errors) == 0;
    return py::make_tuple(ok, c.errors, entrypoint, c.deps);
}

py::object validate_plugin_code(py::object path, py::object entrypoint, py::object deps) {
    py::list errors;
    try_code(path, entrypoint, deps, errors);
    return py::make_tuple(py::len(errors) == 0, errors);
}

py::object unpack(py::object result, std::size_t n) {
    py::tuple t = py::tuple(result);
    if (t.size() != n) {
        std::string msg = t.size() > n ? "too many values to unpack (expected " +
                                             std::to_string(n) + ")"
                                       : "not enough values to unpack (expected " +
                                             std::to_string(n) + ", got " +
                                             std::to_string(t.size()) + ")";
        throw py::value_error(msg);
    }
    return t;
}

py::object inspect_plugin(py::object path) {
    kit::arg_str(path, "path");
    py::tuple r = unpack(M("parse_plugin_toml"_n)(path), 4);
    if (!truthy(r[0])) raise_exception(kCannotInit + joined(r[1]));
    return py::make_tuple(r[2], r[3]);
}

py::object get_root_dir(py::object path) {
    kit::arg_str(path, "path");
    py::object osp = os_path();
    py::list dirs;
    for (py::handle name : py::list(M("os"_n).attr("listdir")(path)))
        if (truthy(osp.attr("isdir"_n)(join_path(path, name)))) dirs.append(name);
    if (py::len(dirs) != 1)
        logger().attr("warning")("Could not determine the root directory, got: '" +
                                 joined(dirs) + "' directories");
    if (py::len(dirs) == 0) throw py::index_error("list index out of range");
    return str_result(join_path(path, dirs[0]));
}

// ---- loading and deep copies ---------------------------------------------------------------

py::object module_deepcopy(py::object self, py::object memo) {
    py::object copy = M("types"_n).attr("ModuleType")(self.attr("__name__"_n));
    py::object deepcopy = M("copy"_n).attr("deepcopy"_n);
    py::list names = py::steal<py::list>(PyObject_Dir(self.ptr()));
    if (!names) throw py::python_error();
    py::handle stop = "__builtins__"_n;
    for (py::handle name : names) {
        if (name.ptr() == stop.ptr()) break;
        if (PyUnicode_CheckExact(name.ptr())
                ? PyUnicode_GET_LENGTH(name.ptr()) == PyUnicode_GET_LENGTH(stop.ptr()) &&
                      PyUnicode_Compare(name.ptr(), stop.ptr()) == 0
                : name.equal(stop))
            break;
        PyObject* value = PyObject_GetAttr(self.ptr(), name.ptr());
        if (!value) throw py::python_error();
        PyObject* args[] = {value, memo.ptr()};
        PyObject* copied = PyObject_Vectorcall(deepcopy.ptr(), args, 2, nullptr);
        Py_DECREF(value);
        if (!copied) throw py::python_error();
        int set = PyObject_SetAttr(copy.ptr(), name.ptr(), copied);
        Py_DECREF(copied);
        if (set < 0) throw py::python_error();
    }
    copy.attr("__path__"_n) = self.attr("__path__"_n);
    return copy;
}

py::object recreate_module(py::object module_name, py::object state) {
    py::object module = M("sys"_n).attr("modules"_n)[module_name];
    module.attr("__dict__"_n).attr("update")(state);
    return module;
}

void fake_deepcopy_module_with_override(py::object module) {
    py::str mod(kModule);
    const std::string scope = "fake_deepcopy_module_with_override.<locals>.";
    py::object recreate = kit::function(mod, "recreate_module", scope + "recreate_module",
                                        &recreate_module, py::arg("module_name"),
                                        py::arg("state"));
    py::object deepcopy = kit::function(mod, "__deepcopy__", scope + "__deepcopy__",
                                        &module_deepcopy, py::arg("self"), py::arg("memo"));
    py::object reduce = kit::function(
        mod, "__reduce__", scope + "__reduce__",
        [recreate](py::object self) -> py::object {
            return py::make_tuple(recreate, py::make_tuple(self.attr("__name__"_n),
                                                           self.attr("__dict__"_n)));
        },
        py::arg("self"));
    py::object setstate = kit::function(
        mod, "__setstate__", scope + "__setstate__",
        [](py::object self, py::object state) {
            self.attr("__dict__"_n).attr("update")(state);
        },
        py::arg("self"), py::arg("state"));
    module.attr("__deepcopy__") = deepcopy.attr("__get__")(module);
    module.attr("__reduce__") = reduce.attr("__get__")(module);
    module.attr("__setstate__") = setstate.attr("__get__")(module);
}

py::object load_from_path(py::object path) {
    kit::arg_str(path, "path");
    py::tuple r = unpack(M("validate_structure"_n)(path), 4);
    if (!truthy(r[0])) raise_exception(kCannotInit + joined(r[1]));
    py::tuple loaded = unpack(M("load_cls_from_path"_n)(path, r[2]), 2);
    M("fake_deepcopy_module_with_override"_n)(loaded[0]);
    return py::make_tuple(loaded[0], loaded[1], r[3]);
}

// ---- packaging -----------------------------------------------------------------------------

py::object package(py::object path) {
    kit::arg_str(path, "path");
    py::tuple r = unpack(M("validate_structure"_n)(path), 4);
    if (!truthy(r[0])) raise_exception(kCannotPackage + joined(r[1]));
    py::object toml_path = join_path(path, py::str("pyproject.toml"));
    py::object name = M("get_name"_n)(toml_path);
    py::object description = M("get_description"_n)(toml_path);
    py::object type = M("get_type"_n)(toml_path);
    py::object version = M("get_version"_n)(toml_path);
    py::object digest = M("hashlib"_n).attr("md5")(name.attr("encode")("utf-8"));
    std::string hash = str_text(digest.attr("hexdigest")()).substr(0, 8);
    py::object epoch = py::int_(M("time"_n).attr("time")());
    py::str file_name("tarvo-" + str_text(type) + "-" + hash + "-" + str_text(epoch) + "-" +
                      str_text(version));
    py::object tmp = M("tempfile"_n).attr("mkdtemp")();
    py::object archive_path = join_path(tmp, file_name + py::str(".tar.gz"));
    py::object tar = M("tarfile"_n).attr("open")(archive_path, "w:gz");
    try {
        tar.attr("add")(path, py::arg("arcname") = file_name);
    } catch (...) {
        py::python_error e = current_error();
        tar.attr("close")();
        throw e;
    }
    tar.attr("close")();
    return py::make_tuple(archive_path, file_name, name, description, type, version);
}

// ---- archives ------------------------------------------------------------------------------

// A file that is no tar archive is described and refused.
void refuse_non_tar(py::object archive_path) {
    if (truthy(M("tarfile"_n).attr("is_tarfile")(archive_path))) return;
    py::object size = os_path().attr("getsize")(archive_path);
    py::object file = kit::module<"builtins">().attr("open"_n)(archive_path, "rb"_n);
    py::bytes head;
    try {
        head = file.attr("read")(kHeadBytes);
    } catch (...) {
        py::python_error e = current_error();
        file.attr("close")();
        throw e;
    }
    file.attr("close")();
    std::string preview =
        str_text(head.attr("decode")("utf-8", "replace")[py::slice(0, kPreviewChars, 1)]);
    std::string hex = str_text(head[py::slice(0, kHexBytes, 1)].attr("hex")());
    logger().attr("error")("Downloaded file is not a valid .tar.gz. Size: " + str_text(size) +
                           " bytes, first bytes (hex): " + hex + ", preview: " + preview);
    raise_exception("Invalid file, it is not a correctly formed .tar.gz file (size=" +
                    str_text(size) + " bytes, starts with: " + hex +
                    "). The server may have returned an error page instead of the file.");
}

// A folder of this module's own making, removed with what is in it; a failure to remove is
// not the caller's error.
void remove_tree(py::handle dir) {
    M("shutil"_n).attr("rmtree")(dir, py::arg("ignore_errors") = true);
}

// Every member of the archive with its stored name, through the containment checks.
void extract_archive(py::object archive_path, py::object dest_dir) {
    py::object tar = M("tarfile"_n).attr("open")(archive_path);
    try {
        tarextract::extract(tar, dest_dir, py::none(), kModule);
    } catch (...) {
        py::python_error e = current_error();
        tar.attr("close")();
        throw e;
    }
    tar.attr("close")();
}

py::object from_file(py::object tar_gz_path) {
    if (!truthy(os_path().attr("isfile"_n)(tar_gz_path)))
        raise_exception("File not found: '" + str_text(tar_gz_path) + "'");
    refuse_non_tar(tar_gz_path);
    py::object temp_dir = M("tempfile"_n).attr("mkdtemp")();
    try {
        extract_archive(tar_gz_path, temp_dir);
        return M("load_from_path"_n)(M("get_root_dir"_n)(temp_dir));
    } catch (...) {
        py::python_error e = current_error();
        remove_tree(temp_dir);
        throw e;
    }
}

kit::Async from_file_body(py::object tar_gz_path) { co_return from_file(tar_gz_path); }

// The address whose file name is checked: a blob-proxy address is read as the network utilities
// unwrap it (the encoded form get_tarvo_url writes, too).
py::object checked_address(const py::object& url) {
    std::string u = str_text(url);
    if (!shownurl::contains(u, kProxyMarker)) return url;
    py::object inner = wiretools().attr("unwrap_blob_url_from_proxy")(url);
    if (str_text(inner) != u) return inner;
    std::size_t from = u.find(kProxyMarker) + std::string(kProxyMarker).size();
    std::size_t to = u.find(kProxyMarker, from);
    return py::str(u.substr(from, to == std::string::npos ? std::string::npos : to - from));
}

// Steps shared by load_from_url and get_tarvo_version: check the name, download and extract
// into a new temporary directory, then `use` the plugin's root folder there. A failure of any
// step after the directory is made (a cancellation included) removes it.
template <class Use>
kit::Async fetch_plugin(py::object url, py::object headers, Use use) {
    std::string shown = shownurl::shown_url(url);
    logger().attr("info")("Loading plugin from URL: " + shown);
    kit::Held address = checked_address(url);
    kit::Held filename;
    try {
        py::tuple named =
            wiretools().attr("get_filename_from_url")(address, py::arg("extension_dot_count") = 2);
        filename = named[0];
        py::object ext = named[1];
        if (!ext.equal(py::str("tar.gz")))
            raise_exception("Invalid URL, the file must be a '.tar.gz' file, got '" +
                            str_text(ext) + "'");
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        logger().attr("error")("Invalid URL " + shown + ", the file must be a .tar.gz file " +
                               str_text(kit::error_value(e)));
        pyerrors::raise_in_context(e, PyExc_Exception, kNotTarGz);
    }
    kit::Held temp_dir = M("tempfile"_n).attr("mkdtemp")();
    kit::Held download_dir;
    kit::Held result;
    kit::HeldError error;
    try {
        if (address.is(url)) {
            co_await kit::await([&] {
                return wiretools().attr("download_and_extract_archive")(
                    url, temp_dir, py::arg("headers") = headers,
                    py::arg("strip_top_level") = false);
            });
        } else {
            // The proxy's own path names nothing: the file is named after the inner address.
            download_dir = M("tempfile"_n).attr("mkdtemp")();
            kit::Held target = join_path(download_dir, filename);
            kit::Held source = wiretools().attr("get_tarvo_url")(url);
            co_await kit::await(
                [&] { return wiretools().attr("download_file")(source, target, headers); });
            refuse_non_tar(target);
            extract_archive(target, temp_dir);
        }
        result = use(M("get_root_dir"_n)(temp_dir));
    } catch (...) {
        error.keep_current();
    }
    if (download_dir.is_valid()) remove_tree(download_dir);
    if (error) {
        remove_tree(temp_dir);
        error.rethrow();
    }
    co_return result;
}

kit::Async from_url(py::object url, py::object headers) {
    return fetch_plugin(url, headers, [](py::object root) {
        return py::object(M("load_from_path"_n)(root));
    });
}

// The version of the core package a dependency value names: for a list of requirements the one
// named tarvo_core ("==X" gives X, another specifier its text, none "latest"); a table as written.
py::object core_version(py::object deps) {
    if (PyList_CheckExact(deps.ptr())) {
        py::module_ reqs = kit::import("packaging.requirements");
        py::object canonical = kit::import("packaging.utils").attr("canonicalize_name");
        py::object wanted = canonical("tarvo_core");
        for (py::handle entry : snapshot(deps)) {
            if (!PyUnicode_Check(entry.ptr())) continue;
            py::object req;
            try {
                req = reqs.attr("Requirement")(entry);
            } catch (py::python_error& e) {
                if (!e.matches(reqs.attr("InvalidRequirement"))) throw;
                continue;
            }
            if (!canonical(req.attr("name")).equal(wanted)) continue;
            py::list specs = py::list(req.attr("specifier"));
            if (py::len(specs) == 1 && py::object(specs[0].attr("operator")).equal(py::str("==")))
                return specs[0].attr("version");
            if (py::len(specs) == 0) return py::str(kLatest);
            return py::str(req.attr("specifier"));
        }
        return py::str(kLatest);
    }
    py::str key("tarvo_core");
    if (!contains(deps, key)) return py::str(kLatest);
    py::object version = deps[key];
    if (!PyUnicode_Check(version.ptr())) return py::str(kLatest);
    py::list pieces = version.attr("split")("==");
    return pieces[py::len(pieces) - 1];
}

kit::Async tarvo_version(py::object url, py::object headers) {
    return fetch_plugin(url, headers, [](py::object root) {
        py::tuple found = unpack(M("inspect_plugin"_n)(root), 2);
        return py::object(str_result(core_version(found[1])));
    });
}

// ---- plugin environments -------------------------------------------------------------------

// <temp dir>/tarvo-venvs-<uid>: made private, refused when it is a link or someone else's.
py::object private_venv_root() {
    py::object os = M("os"_n);
    long uid = py::cast<long>(py::int_(os.attr("geteuid")()));
    py::object root = join_path(M("tempfile"_n).attr("gettempdir")(),
                                py::str("tarvo-venvs-" + std::to_string(uid)));
    try {
        os.attr("mkdir")(root, 0700);
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_FileExistsError)) throw;
    }
    py::object st = os.attr("lstat")(root);
    py::object stat = kit::import("stat");
    bool is_dir = truthy(stat.attr("S_ISDIR")(st.attr("st_mode")));
    if (!is_dir || py::cast<long>(py::int_(st.attr("st_uid"))) != uid) {
        PyErr_SetString(PyExc_PermissionError,
                        ("Refusing the environment directory '" + str_text(root) +
                         "': it is not a directory owned by this user")
                            .c_str());
        throw py::python_error();
    }
    if ((py::cast<long>(py::int_(st.attr("st_mode"))) & 0077) != 0) os.attr("chmod")(root, 0700);
    return root;
}

void check_env_name(const py::object& module_name) {
    std::string n = str_text(module_name);
    if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos ||
        n.find('\0') != std::string::npos)
        throw py::value_error("Not a valid environment name: " + str_text(py::repr(module_name)));
}

void run_checked(py::list argv) { M("subprocess"_n).attr("check_call")(argv); }

py::object create_venv(py::object deps, py::object module_name, py::object venv_path) {
    if (venv_path.is_none()) {
        check_env_name(module_name);
        venv_path = join_path(private_venv_root(), module_name);
    }
    py::object exe = M("sys"_n).attr("executable");
    py::list create;
    for (py::object a : {exe, py::object(py::str("-m")), py::object(py::str("venv")), venv_path})
        create.append(a);
    run_checked(create);
    py::object pip = os_path().attr("join")(venv_path, "bin", "pip");
    for (py::handle dep : deps) {  // a private list
        py::list install;
        install.append(pip);
        install.append("install");
        install.append(dep);
        run_checked(install);
    }
    return py::none();
}

kit::Async create_venv_body(py::object deps, py::object module_name, py::object venv_path) {
    co_return create_venv(deps, module_name, venv_path);
}

void install_package(py::object package_name) {
    kit::arg_str(package_name, "package_name");
    requirement::check(package_name);
    py::list argv;
    for (py::object a : {py::object(M("sys"_n).attr("executable")), py::object(py::str("-m")),
                         py::object(py::str("pip")), py::object(py::str("install")),
                         package_name})
        argv.append(a);
    run_checked(argv);
}

}  // namespace

KIT_MODULE(addonkit, m) {
    m.doc() = "Plugins: project-file checks, entry-point import, validation, loading, archives, "
              "packaging and plugin environments. Loading a plugin installs its dependencies "
              "and runs its code.";
    g_module = m.ptr();
    Py_INCREF(g_module);
    g_loaded = py::dict().release().ptr();
    for (const char* name : {"copy", "hashlib", "importlib", "os", "shutil", "subprocess", "sys",
                             "tarfile", "tempfile", "time", "types", "toml"})
        m.attr(name) = kit::import(name);
    for (const char* name : {"Dict", "List", "Optional", "Tuple"})
        m.attr(name) = kit::typing(name);
    m.attr("wiretools") = kit::import("tarvo_core.networking.wiretools");
    m.attr("logger_util") = kit::import("tarvo_core.utils.logger");
    m.attr("logger") = m.attr("logger_util").attr("get_logger")(kModule);
    m.attr("PLUGIN_SECTION") = kSection;
    m.attr("PLUGIN_SECTION_LEGACY") = kLegacySection;
    py::list allowed;
    for (const char* t : {"perceptor", "skill-teacher", "skill-controller", "skill-coach",
                          "selector-controller", "selector-teacher", "sim",
                          "skill-coordinated-set", "skill-coordinated-population"})
        allowed.append(t);
    g_allowed = allowed.inc_ref().ptr();

    kit::def(m, "_resolve_plugin_section", &resolve_plugin_section, py::arg("data"),
             kit::doc("The plugin section in use: [tarvo] when present, else [quorvanel] when "
                      "present, else [tarvo]."));
    kit::def(m, "get_toml", &get_toml, py::arg("path_to_toml"),
             kit::doc("@public\n\nThe parsed project file."));
    kit::def(m, "get_name", &get_name, py::arg("path_to_toml"),
             kit::doc("@public\n\nThe [project] name."));
    kit::def(m, "get_description", &get_description, py::arg("path_to_toml"),
             kit::doc("@public\n\nThe [project] description, or \"\"."));
    kit::def(m, "get_version", &get_version, py::arg("path_to_toml"),
             kit::doc("@public\n\nThe [project] version."));
    kit::def(m, "get_type", &get_type, py::arg("path_to_toml"),
             py::arg("allowed_types") = allowed,
             kit::doc("@public\n\nThe plugin type, one of allowed_types."));
    kit::def(m, "parse_plugin_toml", &parse_plugin_toml, py::arg("path"),
             kit::doc("@public\n\nChecks a plugin folder and its project file without importing or "
                      "installing anything: (is_valid, errors, entrypoint, deps)."));

    kit::def(m, "load_cls_from_path", &load_cls_from_path, py::arg("path"), py::arg("cls_path"),
             kit::doc("@public\n\nImports the entry point 'module_path:class_name' from a plugin "
                      "folder: (module, cls). This runs the plugin's code."));
    kit::def(m, "unregister_module", &unregister_module, py::arg("path"), py::arg("module_path"),
             kit::doc("@public\n\nDrops a registered module and one search-path entry of path."));

    kit::def(m, "validate_structure", &validate_structure, py::arg("path"),
             py::arg("use_isolation") = false,
             kit::doc("@public\n\nFull validation: project-file checks, dependency installation, a "
                      "trial import of the entry point: (is_valid, errors, entrypoint, deps)."));
    kit::def(m, "validate_plugin_code", &validate_plugin_code, py::arg("path"),
             py::arg("entrypoint"), py::arg("deps"),
             kit::doc("@public\n\nInstalls deps and tries the entry point: (is_valid, errors)."));
    kit::def(m, "inspect_plugin", &inspect_plugin, py::arg("path"),
             kit::doc("@public\n\n(entrypoint, deps) of a plugin whose project file passes."));
    kit::def(m, "get_root_dir", &get_root_dir, py::arg("path"),
             kit::doc("@public\n\nThe plugin's root folder inside an extraction folder."));

    kit::def(m, "fake_deepcopy_module_with_override", &fake_deepcopy_module_with_override,
             py::arg("module"),
             kit::doc("@public\n\nMakes a plugin module deep-copyable: copies share its classes "
                      "and __path__."));
    kit::def(m, "load_from_path", &load_from_path, py::arg("path"),
             kit::doc("@public\n\nValidates and loads the plugin in a folder: (module, cls, deps). "
                      "This installs its dependencies and runs its code."));
    kit::def(m, "package", &package, py::arg("path"),
             kit::doc("@public\n\nPackages a plugin folder into a .tar.gz archive in a new "
                      "temporary directory: (path, file_name, name, description, type, "
                      "version)."));

    py::dict no_headers;  // the signatures' {}; each call gets a fresh dict in its place
    kit::def(
        m, "load_from_url",
        [no_headers](py::object url, py::object headers) -> kit::Async {
            kit::arg_str(url, "url");
            kit::arg_dict(headers, "headers");
            return from_url(url, headers.is(no_headers) ? py::dict() : headers);
        },
        py::arg("url"), py::arg("headers") = no_headers,
        kit::doc("@public\n\nDownloads a plugin archive, extracts and loads it: (module, cls, "
                 "deps). This installs its dependencies and runs its code."));
    kit::def(
        m, "load_from_file",
        [](py::object tar_gz_path) -> kit::Async {
            kit::arg_str(tar_gz_path, "tar_gz_path");
            return from_file_body(tar_gz_path);
        },
        py::arg("tar_gz_path"),
        kit::doc("@public\n\nExtracts and loads a local plugin archive: (module, cls, deps). "
                 "This installs its dependencies and runs its code."));
    py::dict no_headers_version;
    kit::def(
        m, "get_tarvo_version",
        [no_headers_version](py::object url, py::object headers) -> kit::Async {
            kit::arg_str(url, "url");
            kit::arg_dict(headers, "headers");
            return tarvo_version(url, headers.is(no_headers_version) ? py::dict() : headers);
        },
        py::arg("url"), py::arg("headers") = no_headers_version,
        kit::doc("@public\n\nThe tarvo_core version a remote plugin depends on, or \"latest\"."));

    kit::def(
        m, "create_venv_and_install",
        [](py::object deps, py::object module_name, py::object venv_path) -> kit::Async {
            kit::arg_list(deps, "deps");
            kit::arg_str(module_name, "module_name");
            kit::arg_str(venv_path, "venv_path", true);
            // The list checked is the list installed.
            py::list checked = snapshot(deps);
            for (py::handle dep : checked) requirement::check(dep);
            return create_venv_body(checked, module_name, venv_path);
        },
        py::arg("deps"), py::arg("module_name"), py::arg("venv_path") = py::none(),
        kit::doc("@public\n\nCreates a virtual environment (by default a private one named after "
                 "module_name) and installs deps into it."));
    kit::def(m, "python_install_package", &install_package, py::arg("package_name"),
             kit::doc("@public\n\nInstalls one requirement into the running interpreter's "
                      "environment."));
}
