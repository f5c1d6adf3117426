// The skill: identity, description, implementation, spaces, scenario curriculum, checkpoint
// location and export.
#include <kit/kit.hpp>
#include <kit/once.hpp>

#include <string>
#include <utility>

#include "contracts.hpp"
#include "privatedir.hpp"
#include "shownurl.hpp"
#include "skillparts.hpp"
#include "tarextract.hpp"

namespace py = kit::py;
using namespace kit::literals;
using contracts::call_method;
using skillparts::raise_exception;
using skillparts::snapshot;
using skillparts::spread;
using skillparts::starts_with;
using skillparts::text_of;

namespace {

// One string serves three purposes: it names the logger, it is handed to the archive extraction,
// and load_from_dir imports it to reach the Skill class. It therefore has to stay the importable
// path of this very module.
constexpr const char* kModule = "tarvo_core.agent.skill.skill";
constexpr const char* kSetup = "tarvo_core.config.abilitysetup";
constexpr const char* kConfig = "tarvo_core.config";
constexpr const char* kSettings = "tarvo_core.settings";
constexpr const char* kCheckpointArea = "/tmp/tarvo";
// Has two roles in download_checkpoint: an address that already contains this text is taken as
// proxied and left alone, and any other address is appended to it after URL_API. Changing the text
// changes the test and the built address together.
constexpr const char* kProxyQuery = "/v1/proxy/blob?url=";
constexpr const char* kAssetKey = "ray_checkpoint";

constexpr const char* kCannotInfer =
    "Could not infer the skill type from the implementation class: ";
constexpr const char* kNoModelOptions = "Could not load the model options, missing URL or directory";
constexpr const char* kSkipSubmission =
    "Exporting skill without organization or project ID, skipping asset store submission";

constexpr const char* kModuleDoc =
    "@public\n"
    "Skills are the building blocks of an agent.\n"
    "\n"
    "A skill has a purpose:\n"
    "- a plain skill: one behaviour of the agent\n"
    "- a selector: decides which child skill acts in which situation\n"
    "- a coordinated skill: coaches several skills to work together towards a common strategy\n"
    "- a group: chains skills so that the output of one feeds the next\n"
    "\n"
    "Independently, a skill is implemented by its director:\n"
    "- a controller: programmed code that computes the action from the observation\n"
    "- a teacher: guides the learning of the action from the observation\n"
    "- a coach: guides the learning of how several skills work together";

// ---- process-wide constants ----------------------------------------------------------------

// The skill kinds (enumeration members never change) and the module logger, made at import and
// kept for the life of the process.
struct Kinds {
    // Each pointer owns one reference that is never given back, so the members can be compared and
    // borrowed at any time after load_kinds. Some callers compare by identity and others through
    // eq.
    PyObject *teacher, *teacher_goal, *controller, *selector, *selector_goal,
        *selector_controller, *coordinated_set, *coordinated_population;
};
// All pointers are null until load_kinds has run. Module initialisation fills them before the
// Skill class is defined, so no skill method can see the null state.
Kinds kinds{};
// A raw pointer instead of an owning py::object, so that no static destructor tries to drop a
// Python reference while the process exits, when the interpreter may already be gone.
PyObject* log_obj = nullptr;

// Hands out a borrowed handle; the reference itself stays with log_obj.
py::handle logger() { return log_obj; }

void load_kinds() {
    py::object d = kit::import("tarvo_core.config.abilitykind").attr("SkillDirector");
    // The fetched attribute is held by a py::object whose release() passes the reference on to the
    // raw pointer. Without the release the temporary would drop it at the end of the statement.
    auto member = [&](const char* n) { return py::object(d.attr(n)).release().ptr(); };
    // Aggregate initialisation goes by position, so this list must keep the order in which Kinds
    // declares its members. A swapped pair would still compile and silently mix up two kinds.
    kinds = {member("TEACHER"),      member("TEACHER_GOAL"),        member("CONTROLLER"),
             member("SELECTOR"),     member("SELECTOR_GOAL"),       member("SELECTOR_CONTROLLER"),
             member("COORDINATED_SET"), member("COORDINATED_POPULATION")};
}

// ---- small helpers -------------------------------------------------------------------------

bool eq(py::handle a, PyObject* b) {
    // PyObject_RichCompareBool gives 1, 0 or -1, where -1 means that a Python exception is pending
    // and must be thrown on. It treats identical objects as equal without calling __eq__, so a
    // comparison with the very same enumeration member is settled at once.
    int r = PyObject_RichCompareBool(a.ptr(), b, Py_EQ);
    if (r < 0) throw py::python_error();
    return r == 1;
}

bool any_of(py::handle v, std::initializer_list<PyObject*> set) {
    // Stops at the first match. An error raised by a comparison leaves through eq and is not
    // counted as "no match".
    for (PyObject* k : set)
        if (eq(v, k)) return true;
    return false;
}

// An address as logs show it: no user information, query or fragment.
std::string shown(py::handle v) {
    // Only text is shortened as an address. Other values, such as a checkpoint location of None,
    // are printed through text_of, so the log lines in export need no separate null test.
    if (PyUnicode_Check(v.ptr())) return shownurl::shown_url(v);
    return text_of(v);
}

// Reads the attribute anew at each call. Setters and load_model_options replace records inside the
// options, and code that runs after them has to see the current ones, so callers prefer this
// helper to a reference kept for long.
py::object options_of(py::handle self) { return self.attr("abilitysetup"_n); }
py::object model_io_of(py::handle self) { return options_of(self).attr("model_io"_n); }
// Goes through the skill's get_name method and does not read config.name directly, so log and
// error texts use the name that the method reports.
py::object name_of(py::handle self) { return call_method(self, "get_name"_n); }

// A module imported once and kept for the life of the process (its attributes are looked up at
// each use).
template <kit::Lit S>
py::handle module() {
    return kit::module<S>();
}

py::object setup(const char* name) { return kit::import(kSetup).attr(name); }
py::object config_record(const char* name) { return kit::import(kConfig).attr(name); }
py::object scenario_cls() {
    return kit::module_attr(module<"tarvo_core.agent.scenario.scenario">(), "Scenario"_n);
}

// The level is the name of the logger method to call, for example "info", "warning" or "error";
// another word would fail as a missing attribute.
void log(const char* level, const std::string& text) { logger().attr(level)(text); }

// ---- construction --------------------------------------------------------------------------

void skill_init(py::object self, py::object skill_name, py::object impl_cls, py::object config,
                py::kwargs kwargs) {
    kit::arg_str(skill_name, "skill_name");
    // A mapping becomes a new SkillSchema record, because the lines below read and write
    // attributes. A record passed in by the caller is used as it is: its name, and its type and
    // options where they are missing, are then written into the caller's own object.
    if (PyDict_Check(config.ptr()))
        config = config_record("SkillSchema").attr("model_validate")(config);
    // Keeps the name and implementation exactly as the constructor received them, before init
    // replaces impl_cls by a loaded class or a remote address.
    py::list params;
    params.append(skill_name);
    params.append(impl_cls);
    self.attr("init_params"_n) = params;
    self.attr("id"_n) = py::str("skill-") + py::str(kit::lazy("uuid", "uuid4")());
    self.attr("config"_n) = config;
    config.attr("name"_n) = skill_name;
    // Inference runs only when the description names no kind. An implementation given as text, a
    // plugin directory or an address, therefore needs a config that already has its type, because
    // the inference accepts classes only and raises TypeError for a str.
    if (config.attr("type"_n).is_none()) {
        py::object kind = call_method(self, "get_type_from_impl_cls"_n, impl_cls);
        config.attr("type"_n) = kind;
        // Options that came with the description are kept. Default options exist here for the
        // plain teacher and the controller; another inferred kind has to bring its options in the
        // config, or construction ends with the exception below.
        if (config.attr("config"_n).is_none()) {
            if (kind.ptr() == kinds.teacher)
                config.attr("config"_n) = config_record("SkillDRLOptions")();
            else if (kind.ptr() == kinds.controller)
                config.attr("config"_n) = config_record("SkillControllerOptions")();
            else
                raise_exception(kCannotInfer + text_of(impl_cls));
        }
    }
    // From here on abilitysetup and config.config refer to one options record, so what the setters
    // write through abilitysetup also shows in the description. This must come before
    // process_kwargs is called, since that writes into the record.
    self.attr("abilitysetup"_n) = config.attr("config"_n);
    self.attr("impl_cls"_n) = impl_cls;
    self.attr("impl_cls_module"_n) = py::none();
    self.attr("deps"_n) = py::list();
    self.attr("loaded_from_url"_n) = py::bool_(false);
    self.attr("done_training"_n) = py::bool_(false);
    self.attr("_is_initialized"_n) = py::bool_(false);
    // The callee gets a keyword dictionary of its own, so changes it makes do not reach the one
    // this constructor was called with.
    PyObject* copy = PyDict_Copy(kwargs.ptr());
    if (!copy) throw py::python_error();
    // Looks process_kwargs up on the object, so a subclass that overrides it is honoured. It is
    // the last step because it relies on the kind, the options and the attributes set above. The
    // temporaries whose ptr() is passed live until the full expression ends, which covers the
    // call.
    PyObject* r = PyObject_Call(py::object(self.attr("process_kwargs"_n)).ptr(),
                                py::tuple().ptr(), copy);
    // Released before the result is tested, so the copy is freed on the failing path as well as on
    // the normal one.
    Py_DECREF(copy);
    if (!r) throw py::python_error();
    Py_DECREF(r);
}

// Keyword option -> the record inside the options record that it writes (custom_action_space
// aside, which goes through the action space setter).
constexpr std::pair<const char*, const char*> kOptions[] = {
    {"train_batch_size", "learning"},
    {"training_cycles", "learning"},
    {"fc_layers", "model"},
    {"custom_action_space", "model_io"},
    {"workers", "resources"},
    {"learner_workers", "resources"},
    {"envs_per_worker", "resources"},
    {"num_cpus_per_worker", "resources"},
    {"num_gpus_per_worker", "resources"},
    {"num_gpus_per_learner_worker", "resources"},
    {"num_cpus_per_learner_worker", "resources"},
};

void process_kwargs(py::object self, py::kwargs kwargs) {
    // A programmed skill leaves before any keyword is looked at, so for it even a recognised
    // option such as workers is dropped without an error.
    if (eq(self.attr("config"_n).attr("type"_n), kinds.controller)) return;
    // Walks the table and not the keywords, so options are applied in table order whatever order
    // the caller wrote them in, and a keyword missing from the table is never noticed.
    for (const auto& [key, record] : kOptions) {
        if (!kwargs.contains(key)) continue;
        py::object value = kwargs[key];
        if (std::string(key) == "custom_action_space") {
            // The space has to be stored before the flag is raised: set_action_space refuses to
            // store anything once custom_action_space is true, so the opposite order would lose
            // the very space given here.
            call_method(self, "set_action_space"_n, value);
            model_io_of(self).attr("custom_action_space"_n) = py::bool_(true);
            continue;
        }
        // The table row gives the path. For example workers=4 has the row {"workers", "resources"}
        // and ends up as options.resources.workers = 4, while fc_layers goes to
        // options.model.fc_layers.
        options_of(self).attr(record).attr(key) = value;
    }
}

py::object type_from_impl_cls(py::object, py::object impl_cls) {
    static constexpr std::pair<const char*, const char*> bases[] = {
        {"tarvo_core.agent.skill.abilitytutor", "SkillTeacher"},
        {"tarvo_core.agent.skill.abilitypilot", "SkillController"},
        {"tarvo_core.agent.skill.abilitymentor", "SkillCoach"},
    };
    // Runs parallel to bases: the index of the first matching base picks the kind. A new base
    // needs its kind at the same position here.
    PyObject* result[] = {kinds.teacher, kinds.controller, kinds.coordinated_set};
    // PyObject_IsSubclass would reject a non-class with a message of its own; testing first names
    // the accepted base classes and the type that was received. For impl_cls="plugins/reach" the
    // text ends in "instance of str".
    if (!PyType_Check(impl_cls.ptr())) {
        PyErr_Format(PyExc_TypeError,
                     "impl_cls must be the implementation's class (a SkillTeacher, "
                     "SkillController or SkillCoach subclass, not an instance of one); got an "
                     "instance of %s",
                     Py_TYPE(impl_cls.ptr())->tp_name);
        throw py::python_error();
    }
    for (std::size_t i = 0; i < std::size(bases); ++i) {
        // Each base is imported only when its turn comes, so a teacher class is recognised without
        // importing the controller and coach modules. The order also decides for a class that
        // derives from two bases: one that is both teacher and coach counts as a teacher.
        py::object base = kit::import(bases[i].first).attr(bases[i].second);
        int r = PyObject_IsSubclass(impl_cls.ptr(), base.ptr());
        // A negative answer is an exception, for example from a metaclass's own subclass check,
        // and not a "no".
        if (r < 0) throw py::python_error();
        // borrow adds a reference for the caller, so the one that Kinds keeps is not used up.
        if (r) return py::borrow<py::object>(result[i]);
    }
    raise_exception(kCannotInfer + text_of(impl_cls));
}

// ---- initialisation ------------------------------------------------------------------------

kit::Async init(py::object self) {
    py::object options = options_of(self);
    // The logged is_remote value only says whether an address is set. The is_remote method also
    // asks for the "http" prefix, so the two can differ for an address of another form.
    log("info", "- Initializing Skill '" + text_of(name_of(self)) + "' (is_remote=" +
                    (options.attr("remote_address"_n).is_none() ? "False" : "True") + ")");
    py::object kind = self.attr("config"_n).attr("type"_n);
    // Only these four learning kinds settle model options here; controllers, programmed selectors
    // and the coordinated kinds pass straight on to the implementation step.
    if (any_of(kind, {kinds.teacher, kinds.teacher_goal, kinds.selector, kinds.selector_goal})) {
        py::object model = options_of(self).attr("model"_n);
        // None and an empty dictionary both mean that no model settings were given, and then
        // nothing is loaded. A dictionary with content goes on and is validated inside
        // load_model_options.
        if (!model.is_none() && !eq(model, py::dict().ptr()))
            call_method(self, "load_model_options"_n);
    }
    py::object address = options_of(self).attr("remote_address"_n);
    // A configured address takes precedence over whatever implementation the constructor received.
    // The replacement happens before impl is read, so the address then passes through the same
    // text handling as an impl_cls that was given as text.
    if (!address.is_none()) self.attr("impl_cls"_n) = address;
    py::object impl = self.attr("impl_cls"_n);
    // Text still has to be resolved; a class needs no work. After a plugin has been loaded
    // impl_cls is a class, so running init again skips the plugin step unless a remote address or
    // set_impl_cls has put text there.
    if (PyUnicode_Check(impl.ptr())) {
        // An http address stays in impl_cls as text and has no local dependencies. Any other text
        // is handed to load_from_path as a plugin location.
        if (starts_with(impl, "http")) {
            self.attr("deps"_n) = py::list();
        } else {
            py::object loaded = kit::lazy("tarvo_core.utils.addonkit", "load_from_path")(impl);
            py::list parts = snapshot(loaded);
            // Reproduces Python's unpacking into exactly three names, with the same error texts.
            // The size is checked before any attribute is written, so a result of the wrong length
            // leaves impl_cls and deps as they were.
            if (parts.size() > 3) throw py::value_error("too many values to unpack (expected 3)");
            if (parts.size() < 3)
                throw py::value_error("not enough values to unpack (expected 3, got " +
                                      std::to_string(parts.size()) + ")");
            self.attr("impl_cls_module"_n) = parts[0];
            self.attr("impl_cls"_n) = parts[1];
            self.attr("deps"_n) = parts[2];
        }
    }
    // Reached only when every step above has succeeded; after an exception the flag keeps its
    // former value, which is False for a newly built skill.
    self.attr("_is_initialized"_n) = py::bool_(true);
    co_return py::none();
}

bool is_remote(py::object self) {
    py::object address = options_of(self).attr("remote_address"_n);
    // Being set is not enough, the address must also start with "http". The null test comes first
    // so that the prefix is looked at only on a real value.
    return !address.is_none() && starts_with(address, "http");
}

py::object remote_address(py::object self) {
    // Looser than is_remote: whatever address is set is returned, whether or not it starts with
    // "http". Only None raises.
    if (options_of(self).attr("remote_address"_n).is_none())
        raise_exception("Skill '" + text_of(name_of(self)) +
                        "' is not a remote skill, no remote address available");
    return options_of(self).attr("remote_address"_n);
}

py::object impl_instance(py::object self) {
    py::object kind = self.attr("config"_n).attr("type"_n);
    py::object impl = self.attr("impl_cls"_n);
    // These four kinds are built without arguments, and impl_cls_data is not even read for them.
    // The remaining kinds take the branch below, so a kind added to the enumeration also lands
    // there by default.
    if (any_of(kind, {kinds.teacher, kinds.controller, kinds.selector, kinds.selector_controller}))
        return impl();
    // model_dump turns the record into a plain dictionary, and spread passes its entries as
    // keyword arguments. The implementation's constructor therefore has to accept the record's
    // field names.
    py::object data = options_of(self).attr("impl_cls_data"_n).attr("model_dump")();
    return spread(impl, data);
}

// The folder name of a downloaded checkpoint: one path component.
std::string checkpoint_folder_name(py::handle self) {
    std::string name = text_of(name_of(self));
    // The name is pasted into paths below the checkpoint area, so it has to stay one component:
    // ".." would give /tmp itself and "a/b" a nested folder. The explicit length 3 is needed
    // because the literal contains a NUL character, at which a plain C string would end, leaving
    // NUL out of the refused set.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        throw py::value_error("The skill name cannot name a checkpoint folder: " +
                              text_of(py::repr(py::str(name))));
    return name;
}

void refuse_linked_folder(py::module_& os, const std::string& dir) {
    // islink looks at the path itself without following it, and answers False for a path that does
    // not exist. A first download, where the folder is still missing, therefore passes.
    if (kit::truthy(os.attr("path").attr("islink")(dir)))
        throw py::value_error("The checkpoint folder is a symbolic link: " + dir);
}

// Downloads the archive into a private temporary file of the checkpoint area, renames it onto
// the archive path and unpacks it into the checkpoint folder.
void download_checkpoint(py::object self, py::object uri) {
    // The name is checked before any path is built from it. For the name "reach" the folder is
    // /tmp/tarvo/reach and the archive /tmp/tarvo/reach.tar.gz.
    std::string name = checkpoint_folder_name(self);
    std::string dir = std::string(kCheckpointArea) + "/" + name;
    std::string archive = dir + ".tar.gz";
    // The area is shared ground under /tmp: only a folder of this user's own, closed to others,
    // keeps another user from placing links where the checkpoint is written.
    try {
        // The handler for std::system_error has to stand before the one for std::runtime_error,
        // because it is the derived class; in the other order a missing area could no longer be
        // told apart from one that is refused.
        privatedir::check(kCheckpointArea);
    } catch (std::system_error& e) {
        // The area is not made here: a missing one fails as writing the archive into it would.
        if (e.code() != std::errc::no_such_file_or_directory)
            throw py::value_error(std::string("The checkpoint area cannot be used: ") + e.what());
        // PyErr_SetFromErrnoWithFilename builds the exception from errno, so errno is set by hand
        // first. The caller gets an ordinary FileNotFoundError that names the archive path.
        errno = ENOENT;
        PyErr_SetFromErrnoWithFilename(PyExc_FileNotFoundError, archive.c_str());
        throw py::python_error();
    } catch (std::runtime_error& e) {
        throw py::value_error(std::string("The checkpoint area cannot be used: ") + e.what());
    }
    py::module_ os = kit::import("os");
    // Tested before anything is downloaded, so a linked folder is refused without network work,
    // and tested again just before unpacking.
    refuse_linked_folder(os, dir);
    py::object url = uri;
    // An address that already goes through the proxy must not be wrapped twice. The empty safe
    // argument makes quote encode slashes too, so the whole address becomes one query value:
    // "a/b?c=1" turns into "a%2Fb%3Fc%3D1", and its own question mark cannot start a second query.
    if (text_of(uri).find(kProxyQuery) == std::string::npos) {
        py::object quoted = kit::lazy("urllib.parse", "quote")(uri, py::arg("safe") = "");
        url = py::str(text_of(kit::lazy(kSettings, "settings").get().attr("URL_API")) +
                      kProxyQuery) +
              quoted;
    }
    // mkstemp creates the file itself under a name not in use, such as ".reach.<random>.part",
    // readable and writable only by its owner. It is placed in the directory of the final archive
    // because os.replace needs both paths on one file system.
    py::tuple made = kit::lazy("tempfile", "mkstemp")(
        py::arg("dir") = kCheckpointArea, py::arg("prefix") = "." + name + ".",
        py::arg("suffix") = ".part");
    // mkstemp returns an open descriptor together with the path. The download gets only the path,
    // so the descriptor is closed here and would otherwise leak once per download.
    os.attr("close")(made[0]);
    py::object part = made[1];
    try {
        // download_file is adapted from asynchronous to plain use, so this function blocks until
        // the transfer has ended.
        py::object fetch = kit::lazy("tarvo_core.utils.coroutinetools", "async_to_sync")(
            kit::lazy("tarvo_core.networking.wiretools", "download_file").get());
        fetch(py::arg("url") = url, py::arg("dest_path") = part);
        // The rename takes the place of an archive left by an earlier run in one step. Until then
        // that older archive is untouched, so a broken transfer never leaves half a file under the
        // final name.
        os.attr("replace")(part, archive);
    } catch (...) {
        // Cleaning up is best effort: an error from unlink is swallowed, so that the caller sees
        // the download or rename error which led here.
        try {
            os.attr("unlink")(part);
        } catch (py::python_error&) {
        }
        throw;
    }
    // The download can take long, and the folder may have been replaced by a link in the meantime,
    // so the earlier answer is not relied on for the unpacking.
    refuse_linked_folder(os, dir);
    // Mode "r:gz" accepts gzip only; a file in another format fails here and is not detected and
    // opened by its content.
    py::object tar = kit::lazy("tarfile", "open")(archive, "r:gz");
    try {
        tarextract::extract(tar, py::str(dir), py::none(), kModule);
    } catch (...) {
        // The archive is closed by hand on both paths, since a C++ exception passes through no
        // Python with statement. Here that happens before the error travels on.
        tar.attr("close")();
        throw;
    }
    tar.attr("close")();
    // Written only after unpacking has succeeded. The location is now a local folder, so a second
    // load_model_options finds a path and downloads nothing. If a step above fails, the address
    // stays in place and a later call can try again.
    options_of(self).attr("model"_n).attr("checkpoint_uri"_n) = py::str(dir);
    // From now on set_checkpoint_uri leaves the location alone.
    self.attr("loaded_from_url"_n) = py::bool_(true);
}

void load_model_options(py::object self) {
    py::object model = options_of(self).attr("model"_n);
    // A model section given as a plain dictionary is replaced by a validated ModelConfig, because
    // the code below, and the download, read and write checkpoint_uri as an attribute.
    if (PyDict_Check(model.ptr()))
        options_of(self).attr("model"_n) =
            config_record("ModelConfig").attr("model_validate")(model);
    // A function and not a stored value, because download_checkpoint replaces the location in
    // between: before it uri() is the address, after it the unpacked folder.
    auto uri = [&] { return options_of(self).attr("model"_n).attr("checkpoint_uri"_n); };
    // Three outcomes: an http address is downloaded, an existing local path goes on to the spaces,
    // and a local path that does not exist ends the call without a log line and without applying
    // spaces. A location of None skips this block and ends in the warning at the bottom.
    if (!uri().is_none()) {
        if (starts_with(uri(), "http"))
            download_checkpoint(self, uri());
        else if (!kit::truthy(kit::import("os").attr("path").attr("exists")(uri())))
            return;
    }
    py::object io = model_io_of(self);
    // The location and both spaces must be present. If one is missing neither setter runs, so the
    // spaces are applied together or not at all, and the warning below is logged.
    if (!uri().is_none() && !io.attr("action_space"_n).is_none() &&
        !io.attr("sensor_space"_n).is_none()) {
        // The stored spaces are sent through the setters so that they are converted to the
        // package's spaces and written back. A space marked as custom stays as it is, because the
        // setters check that flag.
        call_method(self, "set_sim_sensor_space"_n, model_io_of(self).attr("sensor_space"_n));
        if (!kit::truthy(call_method(self, "is_controller"_n)))
            call_method(self, "set_action_space"_n, model_io_of(self).attr("action_space"_n));
        return;
    }
    log("warning", kNoModelOptions);
}

// ---- scenario curriculum -------------------------------------------------------------------

py::object as_scenario(py::handle entry) {
    py::object scenario = scenario_cls();
    // A ready Scenario is returned as the same object, so a change made to it by the caller
    // reaches the curriculum.
    if (py::isinstance(entry, scenario)) return py::borrow<py::object>(entry);
    py::object schema =
        kit::module_attr(module<"tarvo_core.agent.scenario.scenario">(), "ScenarioSchema"_n);
    // A schema record is first dumped to a dictionary. Everything else goes to from_json
    // unchanged, which also decides how to fail on a value it cannot read.
    if (py::isinstance(entry, schema))
        return scenario.attr("from_json"_n)(entry.attr("model_dump")());
    return scenario.attr("from_json"_n)(entry);
}

void add_scenario(py::object self, py::object scenario) {
    if (py::isinstance(scenario, scenario_cls())) {
        options_of(self).attr("scenarios"_n).attr("append")(scenario);
    } else if (PyDict_Check(scenario.ptr())) {
        // The dictionary is converted now and not when it is read, so a bad one fails at the
        // add_scenario call and nothing is appended for it.
        options_of(self).attr("scenarios"_n).attr("append")(
            scenario_cls().attr("from_json"_n)(scenario));
    } else if (PyList_Check(scenario.ptr())) {
        // Nested lists recurse through the method, and the guard limits the depth, so that a list
        // containing itself ends in a Python error and does not exhaust the C stack.
        kit::RecursionGuard guard(" while adding nested scenario lists");
        // Each element is added by a call of its own, in order: [a, [b, c]] appends a, b and c.
        // Elements before an invalid one have already been appended when the exception is raised.
        for (py::handle item : snapshot(scenario))
            call_method(self, "add_scenario"_n, item);
    } else {
        raise_exception("Invalid scenario type: " + text_of(py::type_of(scenario)));
    }
}

py::object get_scenarios(py::object self) {
    py::list out;
    // The options may hold Scenario objects next to records or dictionaries that came with a
    // description. The converted objects are put in the new list only and are not written back
    // into the options.
    for (py::handle entry : snapshot(options_of(self).attr("scenarios"_n)))
        out.append(as_scenario(entry));
    return std::move(out);
}

py::object current_scenario(py::object self) {
    py::object options = options_of(self);
    py::object scenarios = options.attr("scenarios"_n);
    // An empty or missing curriculum answers None before any index is used, so the stored position
    // does not matter in that case.
    if (!kit::truthy(scenarios)) return py::none();
    PyObject* entry;
    if (kit::truthy(self.attr("done_training"_n))) {
        // Index -1 does not depend on the stored position, which matters after update: that copies
        // position and done flag from a skill whose curriculum may be longer. With two scenarios
        // here and a copied position of 4, the position would be out of range, while -1 still
        // gives the second scenario.
        py::int_ last(-1);
        entry = PyObject_GetItem(scenarios.ptr(), last.ptr());
    } else {
        // Uses Python's own indexing, so a position past the end raises IndexError through the
        // check below.
        entry = PyObject_GetItem(scenarios.ptr(),
                                 py::object(options.attr("scenarios_current_idx"_n)).ptr());
    }
    if (!entry) throw py::python_error();
    // PyObject_GetItem returns a new reference, so it is taken over with steal; borrowing it would
    // leak one reference per call.
    return as_scenario(py::steal<py::object>(entry));
}

void move_to_next_scenario(py::object self) {
    py::object options = options_of(self);
    // With three scenarios: from position 0 the new one is 1, which is below 3, so it is kept and
    // "2 out of 3" is logged. From position 2 the new one is 3, which is not below 3, so it is set
    // back to 2 and the skill is marked done.
    PyObject* next = PyNumber_Add(py::object(options.attr("scenarios_current_idx"_n)).ptr(),
                                  py::int_(1).ptr());
    if (!next) throw py::python_error();
    py::object idx = py::steal<py::object>(next);
    // Stored before the bounds test, so after the last scenario the position equals the count for
    // a moment, until the end of the function sets it back.
    options.attr("scenarios_current_idx"_n) = idx;
    py::object count = py::int_(py::len(options_of(self).attr("scenarios"_n)));
    std::string id = text_of(self.attr("id"_n));
    int less = PyObject_RichCompareBool(idx.ptr(), count.ptr(), Py_LT);
    if (less < 0) throw py::python_error();
    if (less) {
        // Positions count from 0 but the message counts from 1, hence the extra one, which is used
        // for the text only.
        PyObject* pos = PyNumber_Add(idx.ptr(), py::int_(1).ptr());
        if (!pos) throw py::python_error();
        log("info", id + ": Moving to next scenario! " +
                        text_of(py::steal<py::object>(pos)) + " out of " +
                        text_of(count));
        return;
    }
    log("info", id + ": Passed all scenarios!");
    // Steps back to the last valid position. An empty curriculum gives 0 - 1 = -1 here;
    // get_current_scenario still answers None then, because it tests for emptiness first.
    options_of(self).attr("scenarios_current_idx"_n) = py::int_(py::len(
        options_of(self).attr("scenarios"_n))) - py::int_(1);
    self.attr("done_training"_n) = py::bool_(true);
}

// ---- documents, loading, dictionary form ---------------------------------------------------

py::object load(py::object self, py::object options) {
    py::object address = options.attr("config"_n).attr("remote_address"_n);
    // Whatever the address branch returns is final. The directory is not tried as a second choice,
    // not even when load_from_url returns None.
    if (!address.is_none()) return call_method(self, "load_from_url"_n, address);
    py::object directory = kit::getattr_or(options, "directory", py::none());
    if (!directory.is_none()) return call_method(self, "load_from_dir"_n, directory);
    log("warning", "Could not load the pretrained skill '" + text_of(name_of(self)) +
                       "' as no URL or directory was provided");
    return py::none();
}

py::object load_from_url(py::object url) {
    kit::arg_str(url, "url");
    // The address is logged through shown, so user information and query do not reach the log.
    log("warning", "Loading a skill from an address is not supported, nothing was loaded from " +
                       shown(url));
    return py::none();
}

py::object load_from_dir(py::object path) {
    kit::arg_str(path, "directory_or_file");
    py::object file_path = path;
    // A directory gets the fixed document name, so "models/reach" becomes
    // "models/reach/skill.json"; every other path is opened as given. A path that does not exist
    // is no directory either, so the error comes from open and names the path itself.
    if (kit::truthy(kit::import("os").attr("path").attr("isdir")(path)))
        file_path = path + py::str("/skill.json");
    py::object file = kit::builtin("open")(file_path, "r");
    py::object skill;
    try {
        py::object data = kit::lazy("json", "load")(file);
        // Fetches the class from the imported module, since the C++ side keeps no pointer to it. A
        // document that is valid JSON but not an object, such as a list, is refused by the
        // dictionary check in from_json.
        skill = kit::import(kModule).attr("Skill").attr("from_json")(data);
    } catch (...) {
        // Closes the file when parsing or building fails, then lets the original error go on.
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return skill;
}

py::object to_dict(py::object self) {
    py::dict out;
    out["id"] = self.attr("id"_n);
    // reward_func and trainable may never have been set. The __getattr__ fallback then answers
    // None, so the keys are present in the result in every case.
    out["reward_func"] = self.attr("reward_func");
    py::dict by_position;
    out["scenario"] = by_position;
    Py_ssize_t i = 0;
    for (py::handle entry : snapshot(options_of(self).attr("scenarios"_n))) {
        py::dict variables;
        // The inner dictionary is put into the result first and filled afterwards; both names
        // refer to the same object. Two scenarios give the integer keys 0 and 1, and one without
        // variables keeps an empty dictionary.
        by_position[py::int_(i++)] = variables;
        // Iterates over a shallow copy, because to_json runs Python code that could change the
        // scenario's state, and a dictionary must not change size while it is being walked.
        PyObject* state = PyDict_Copy(as_scenario(entry).attr("state"_n).ptr());
        if (!state) throw py::python_error();
        for (auto [name, variable] : py::steal<py::dict>(state))
            variables[name] = variable.attr("to_json")();
    }
    out["trainable"] = self.attr("trainable");
    return std::move(out);
}

py::object skill_from_json(py::object data) {
    kit::arg_dict(data, "data");
    // This SkillSchema comes from the abilitysetup module, while the constructor validates with
    // the one that the config package exposes.
    return setup("SkillSchema").attr("from_json")(data);
}

// ---- configuration merge -------------------------------------------------------------------

// Takes the agent's record when the skill's is at the defaults; otherwise each field the skill
// left at its default takes the agent's value.
void merge(py::handle options, const char* field, const char* record, py::object given) {
    py::object cls = config_record(record);
    py::object own = options.attr(field);
    // Equality with a newly built default record stands for "the skill changed nothing". The
    // agent's record is then stored itself, with no copy made here.
    if (eq(own, cls().ptr())) {
        options.attr(field) = given;
        return;
    }
    // Example: the skill set train_batch_size to 64 and left training_cycles alone, and the agent
    // brings 32 and 50; the result is 64 and 50. A field that the skill set explicitly to the
    // default value looks untouched, so the agent's value wins there.
    py::dict mine = own.attr("model_dump")();
    py::dict agent = given.attr("model_dump")();
    py::dict defaults = cls().attr("model_dump")();
    // The keys are collected into a list first because the loop assigns into the same dictionary.
    PyObject* keys = PyDict_Keys(mine.ptr());
    if (!keys) throw py::python_error();
    for (py::handle key : py::steal<py::list>(keys))
        if (eq(py::object(mine[key]), py::object(defaults[key]).ptr())) mine[key] = agent[key];
    // The merged values are plain data after model_dump, so validating them rebuilds a proper
    // record, nested ones included. An invalid combination raises before the skill's record is
    // replaced.
    options.attr(field) = cls.attr("model_validate")(mine);
}

void set_configs(py::object self, py::object model_config, py::object learning_config,
                 py::object resources_config) {
    py::object model_cls = config_record("ModelConfig");
    py::object options = options_of(self);
    if (eq(options.attr("model"_n), model_cls().ptr())) {
        options.attr("model"_n) = model_config;
    } else {
        // Unlike in merge, the agent wins here: a skill with its own layers of [64] takes the
        // agent's [128]. Only when the agent's layers equal the default does the skill keep its
        // own. The other model fields of a customised record stay as they are.
        py::object layers = model_config.attr("fc_layers");
        if (!eq(layers, py::object(model_cls().attr("fc_layers")).ptr()))
            options.attr("model"_n).attr("fc_layers") = layers;
    }
    merge(options_of(self), "learning", "LearningConfig", learning_config);
    merge(options_of(self), "resources", "ResourcesConfig", resources_config);
}

void update(py::object self, py::object other) {
    // The spaces go through this skill's setters, so spaces set by hand here are kept. The
    // position and the done flag are plain values without such protection and are overwritten.
    call_method(self, "set_sim_sensor_space"_n, call_method(other, "get_sim_sensor_space"_n));
    call_method(self, "set_action_space"_n, call_method(other, "get_action_space"_n));
    options_of(self).attr("scenarios_current_idx"_n) =
        options_of(other).attr("scenarios_current_idx"_n);
    self.attr("done_training"_n) = call_method(other, "is_done_training"_n);
}

// ---- spaces --------------------------------------------------------------------------------

py::object to_space(py::object space) {
    // Both space setters convert through here. A failed conversion leaves as an exception before
    // they have touched the options.
    py::object convert =
        kit::module_attr(module<"tarvo_core.spaces">(), "convert_to_tarvo_space"_n);
    PyObject* r = PyObject_CallOneArg(convert.ptr(), space.ptr());
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

void set_action_space(py::object self, py::object action_space) {
    // The conversion comes before the test of the custom flag, so a space that cannot be converted
    // raises even when it would not have been stored.
    py::object space = to_space(action_space);
    py::object io = model_io_of(self);
    if (kit::truthy(io.attr("custom_action_space"_n))) {
        log("warning", "Trying to set" + text_of(name_of(self)) +
                           "'s action space according to sim, but it is manually set");
        return;
    }
    io.attr("action_space"_n) = space;
}

void set_sim_sensor_space(py::object self, py::object sensor_space) {
    py::object space = to_space(sensor_space);
    py::object io = model_io_of(self);
    // Keeps a hand-set space without logging, where set_action_space logs a warning; otherwise the
    // two setters follow the same steps.
    if (kit::truthy(io.attr("custom_sensor_space"_n))) return;
    io.attr("sensor_space"_n) = space;
}

// ---- checkpoint location and export --------------------------------------------------------

void set_checkpoint_uri(py::object self, py::object checkpoint_dir) {
    kit::arg_str(checkpoint_dir, "checkpoint_dir", true);
    // After a download the location names the unpacked folder. A training run that reports its own
    // checkpoint directory must not replace it, so the call ends without an error. None is
    // accepted by the argument check and, for other skills, clears the location.
    if (kit::truthy(self.attr("loaded_from_url"_n))) return;
    options_of(self).attr("model"_n).attr("checkpoint_uri"_n) = checkpoint_dir;
}

py::object get_checkpoint_uri(py::object self) {
    py::object uri = options_of(self).attr("model"_n).attr("checkpoint_uri"_n);
    // A plain str cannot be changed, so it can be returned as it is. Any other object, a str
    // subclass included, is deep-copied so that the caller cannot alter the stored location
    // through the result.
    if (uri.is_none() || PyUnicode_CheckExact(uri.ptr())) return uri;
    return kit::lazy("copy", "deepcopy")(uri);
}

// The asset store client: the maker's API client when it is installed, else the package's own.
py::object asset_client_class() {
    // Both clients are used in the same way by export, so each has to accept a base address and
    // api_key and offer asset_store.submit_directory.
    try {
        return kit::import("tarvo_api").attr("APIZaDezi");
    } catch (py::python_error& e) {
        // Falls back when the module cannot be imported or lacks the class. Other errors raised
        // while importing it go on to the caller, so they are not hidden behind the fallback.
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    }
    return kit::import("tarvo_core.networking.asset_client").attr("APIClient");
}

// The export answer as logs show it: addresses among its values without credentials or query.
std::string shown_answer(py::handle answer) {
    if (!PyDict_Check(answer.ptr())) return text_of(answer);
    // Works on a copy because export still reads fileUrl from the original answer after logging
    // it, and needs the complete address there.
    PyObject* d = PyDict_Copy(answer.ptr());
    if (!d) throw py::python_error();
    py::dict copy = py::steal<py::dict>(d);
    // A separate list of keys, since the loop assigns to entries of the dictionary it belongs to.
    PyObject* keys = PyDict_Keys(copy.ptr());
    if (!keys) throw py::python_error();
    for (py::handle key : py::steal<py::list>(keys)) {
        py::object v = copy[key];
        if (PyUnicode_Check(v.ptr()) && text_of(v).find("://") != std::string::npos)
            copy[key] = py::str(shown(v));
    }
    return text_of(copy);
}

[[noreturn]] void export_failed(py::handle self, const char* why) {
    // Logs and raises the same text. The function never returns, which lets export_body go on
    // after calling it without a return of its own.
    std::string text = "Failed to export skill '" + text_of(name_of(self)) +
                       "' to the asset store, " + why;
    log("error", text);
    raise_exception(text);
}

kit::Async export_body(py::object self, py::object organization_id, py::object project_id) {
    // Has to come first: a programmed skill's options have no model settings, so asking for its
    // checkpoint location below would raise AttributeError.
    if (kit::truthy(call_method(self, "is_controller"_n))) co_return py::none();
    log("info", "Exporting skill '" + text_of(name_of(self)) +
                    "' to the asset store, organization_id=" + text_of(organization_id) +
                    ", project_id=" + text_of(project_id) + " (Checkpoint URI: " +
                    shown(call_method(self, "get_checkpoint_uri"_n)) + ")");
    if (call_method(self, "get_checkpoint_uri"_n).is_none()) co_return py::none();
    // Both IDs are required; one alone is treated like none. This ends the export normally and not
    // with an error, so export can be called without arguments.
    if (organization_id.is_none() || project_id.is_none()) {
        log("info", kSkipSubmission);
        co_return py::none();
    }
    kit::Held settings = kit::lazy(kSettings, "settings").get();
    kit::Held key = kit::getattr_or(settings, "TARVO_API_KEY", py::none());
    // The setting may be a wrapper such as pydantic's SecretStr, whose printed form is masked. The
    // client needs the real text, so it is unwrapped when the method exists; a plain str or None
    // is passed on unchanged.
    if (!key.is_none() && py::hasattr(key, "get_secret_value")) key = key.attr("get_secret_value")();
    kit::Held client = asset_client_class()(
        py::str(text_of(settings.attr("URL_API")) + "/v1"), py::arg("api_key") = key);
    kit::Held store = client.attr("asset_store");
    kit::Held location = call_method(self, "get_checkpoint_uri"_n);
    // The lambda makes the call, and its awaitable is then awaited, so other tasks can run during
    // the upload. The references it captures point into this coroutine's own frame, which stays
    // alive while it is suspended.
    py::object answer = co_await kit::await([&] {
        return store.attr("submit_directory")(
            py::arg("organization_uuid") = organization_id, py::arg("project_uuid") = project_id,
            py::arg("directory_path") = location, py::arg("asset_key") = kAssetKey);
    });
    // Tested before the answer is used, because reading fileUrl needs an object with a get method.
    if (answer.is_none()) export_failed(self, "response is None");
    log("info", "Skill export response: " + shown_answer(answer));
    py::object file_url = answer.attr("get")("fileUrl", py::none());
    // A missing, null or empty fileUrl counts as a failed export. The exception is raised before
    // the setter is called, so the skill keeps its local checkpoint location.
    if (file_url.is_none() || (PyUnicode_Check(file_url.ptr()) && py::len(file_url) == 0))
        export_failed(self, "no file URL in response");
    call_method(self, "set_checkpoint_uri"_n, file_url);
    log("info", "Skill exported successfully to the asset store, " +
                    shown(call_method(self, "get_checkpoint_uri"_n)) + ")");
    co_return py::none();
}

// ---- remaining accessors -------------------------------------------------------------------

bool has_blendedaim(py::object self) {
    py::object impl = self.attr("impl_cls"_n);
    // PyObject_IsSubclass raises TypeError for text, so text is answered first. For a plugin
    // directory that means False before init, while after init the loaded class is examined and
    // the answer can change.
    if (PyUnicode_Check(impl.ptr())) return false;
    py::object goal = kit::lazy("tarvo_core.agent.skill.goals", "CoordinatedGoal").get();
    int r = PyObject_IsSubclass(impl.ptr(), goal.ptr());
    if (r < 0) throw py::python_error();
    return r == 1;
}

py::object missing_attribute(py::object self, py::object item) {
    // Python calls __getattr__ only after the normal lookup has failed, so this is the fallback
    // for unknown names. Answering None instead of raising means that hasattr is true for such
    // names and that a misspelt attribute reads as None, which readers of optional attributes like
    // trainable depend on.
    py::object d = self.attr("__dict__"_n);
    PyObject* v = PyDict_GetItemWithError(d.ptr(), item.ptr());
    // The dictionary lookup returns a borrowed reference, so one is added for the caller. A null
    // result is ambiguous: with an exception pending it is an error, without one the key is simply
    // missing.
    if (v) return py::borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::python_error();
    return py::none();
}

py::object skill_str(py::object self) {
    py::object name = name_of(self);
    // An exact str can be joined directly. Anything else goes through format() with an empty
    // specification, as an f-string would do, so a name of None gives "Skill: None".
    if (PyUnicode_CheckExact(name.ptr())) return py::str("Skill: ") + name;
    PyObject* f = PyObject_Format(name.ptr(), nullptr);
    if (!f) throw py::python_error();
    return py::str("Skill: ") + py::steal<py::str>(f);
}

}  // namespace

KIT_MODULE(skill, m) {
    m.doc() = kModuleDoc;
    // The logger and the kinds are set up before the class is defined, because the methods use
    // both without testing for null. release() moves the reference into log_obj, and the module
    // attribute below takes one of its own.
    log_obj = kit::logger(kModule).release().ptr();
    m.attr("logger") = py::borrow<py::object>(log_obj);
    kit::import("tarvo_core.utils.cautiontools").attr("apply")();
    load_kinds();
    // Kept modules are taken here, while no other thread can race for them.
    module<"tarvo_core.agent.scenario.scenario">();
    module<"tarvo_core.spaces">();

    kit::Class c(m, "Skill");
    c.doc("@public\n\n"
          "A skill: a name, a kind, an implementation (a teacher, controller or coach class, a\n"
          "plugin directory or a remote address) and its options.\n"
          "\n"
          "The kind follows from the implementation class when the configuration names none: a "
          "teacher makes a learning skill, a controller a programmed one, a coach a coordinated "
          "set. `init` resolves a plugin directory or a remote address; the options record "
          "(`abilitysetup`) holds the learning, resource and model settings, the spaces and the "
          "scenario curriculum. Attributes the skill does not hold read as None.\n"
          "\n"
          "Args:\n"
          "    skill_name (str): the skill's name.\n"
          "    impl_cls (type | str): the implementation class, a plugin directory, or a remote "
          "address starting with \"http\".\n"
          "    config (dict | SkillSchema): the skill's description; a mapping is validated into a "
          "`SkillSchema`. Defaults to an empty description.\n"
          "    **kwargs: options written into the options record by `process_kwargs` (for instance "
          "`train_batch_size`, `training_cycles`, `fc_layers`, `custom_action_space`, "
          "`workers`).\n"
          "\n"
          "Raises:\n"
          "    TypeError: when `skill_name` is not exactly a str.\n"
          "    pydantic.ValidationError: when `config` does not validate.\n"
          "    Exception: when the kind cannot be inferred from `impl_cls`.\n"
          "\n"
          "Example:\n"
          "    skill = Skill(\"reach\", ReachTeacher, train_batch_size=64)\n"
          "    skill.add_scenario({\"target\": [0, 5]})\n"
          "    await skill.init()");
    // The default dictionary is created once and shared by all calls. That does no harm because
    // skill_init turns a dictionary into a new record before it writes name, type or options.
    c.def("__init__", &skill_init, py::arg("skill_name"), py::arg("impl_cls"),
          py::arg("config") = py::dict());
    c.def("process_kwargs", &process_kwargs,
          kit::doc("@public\n\n"
                   "Write recognised keyword options into the options record.\n"
                   "\n"
                   "The constructor calls it with its extra keywords; it may be called again "
                   "later. A programmed skill takes no options. Recognised: `train_batch_size` "
                   "and `training_cycles` (learning settings), `fc_layers` (model), "
                   "`custom_action_space` (an action space set by hand, kept against the "
                   "simulator's), and the resource settings `workers`, `learner_workers`, "
                   "`envs_per_worker`, `num_cpus_per_worker`, `num_gpus_per_worker`, "
                   "`num_gpus_per_learner_worker` and `num_cpus_per_learner_worker`. Other "
                   "keywords are ignored."));
    c.def("get_type_from_impl_cls", &type_from_impl_cls, py::arg("impl_cls"),
          kit::doc("The kind of skill an implementation class makes.\n"
                   "\n"
                   "Tested in this order: a `SkillTeacher` subclass gives "
                   "`SkillDirector.TEACHER`, a `SkillController` subclass `CONTROLLER`, a "
                   "`SkillCoach` subclass `COORDINATED_SET`. The skill's own state is not used.\n"
                   "\n"
                   "Args:\n"
                   "    impl_cls (type): the implementation class.\n"
                   "\n"
                   "Returns:\n"
                   "    SkillDirector: the inferred kind.\n"
                   "\n"
                   "Raises:\n"
                   "    Exception: \"Could not infer the skill type from the implementation class: "
                   "...\" for any other class.\n"
                   "    TypeError: when `impl_cls` is not a class."));
    c.def("init", [](py::object self) -> kit::Async { return init(self); },
          kit::doc("@public\n\n"
                   "Initialise the skill: load a plugin or take the remote address, and load "
                   "the model options.\n"
                   "\n"
                   "A coroutine. For a learning kind the model options are settled first "
                   "(`load_model_options`: a checkpoint address is downloaded and unpacked); "
                   "then a configured remote address replaces the implementation, or a plugin "
                   "directory is loaded and its implementation class taken.\n"
                   "\n"
                   "Raises:\n"
                   "    Exception: when a plugin cannot be loaded, or a checkpoint download fails."));
    c.def("__enter__", [](py::object self) { return self; });
    // Returns None, so an exception raised inside a with block is passed on, and leaving the block
    // changes nothing on the skill.
    c.def("__exit__", [](py::object, py::object, py::object, py::object) {},
          py::arg("exc_type"), py::arg("exc_val"), py::arg("exc_tb"));
    c.def("add_scenario", &add_scenario, py::arg("scenario"),
          kit::doc("@public\n"
                   "\n"
                   "Append one or more scenarios to the skill's curriculum.\n"
                   "\n"
                   "Args:\n"
                   "    scenario (Scenario | dict | list): a `Scenario`, kept as it is; a "
                   "dictionary, read with `Scenario.from_json`; or a list whose elements are "
                   "added in order (nested lists too).\n"
                   "\n"
                   "Raises:\n"
                   "    Exception: \"Invalid scenario type: <class ...>\" for anything else; "
                   "nothing is added by that call.\n"
                   "\n"
                   "Example:\n"
                   "    skill.add_scenario({\"position\": [0, 5], \"target\": 3.0})"));
    c.def("is_remote", &is_remote,
          kit::doc("Whether the skill's implementation runs behind a remote address.\n"
                   "\n"
                   "Returns:\n"
                   "    bool: True when the options' `remote_address` is set and starts with "
                   "\"http\"."));
    c.def("get_remote_address", &remote_address,
          kit::doc("The address of the skill's remote implementation.\n"
                   "\n"
                   "Returns:\n"
                   "    str: the options' `remote_address`.\n"
                   "\n"
                   "Raises:\n"
                   "    Exception: \"Skill '<name>' is not a remote skill, no remote address "
                   "available\" when no address is set."));
    // Text stored here after init is not resolved by itself; it stays a directory or an address
    // until init runs again.
    c.def("set_impl_cls",
          [](py::object self, py::object impl_cls) { self.attr("impl_cls"_n) = impl_cls; },
          py::arg("impl_cls"),
          kit::doc("Replace the implementation; nothing is checked and the skill's kind stays "
                   "as it is.\n"
                   "\n"
                   "Args:\n"
                   "    impl_cls (type | str): an implementation class, a plugin directory or a "
                   "remote address."));
    c.def("get_impl_cls", [](py::object self) { return self.attr("impl_cls"_n); },
          kit::doc("The implementation: a class, or the plugin directory or remote address it "
                   "was given as.\n"
                   "\n"
                   "After `init` a plugin is replaced by its loaded class, and a configured "
                   "remote address by the address.\n"
                   "\n"
                   "Returns:\n"
                   "    type | str: the `impl_cls` attribute."));
    c.def("get_impl_cls_instance", &impl_instance,
          kit::doc("A new instance of the implementation class, built as the skill's kind "
                   "needs.\n"
                   "\n"
                   "Teachers, controllers and selectors are built with no arguments; the "
                   "goal-described, coordinated and population kinds get the options' "
                   "implementation data (`guidance`, `goals`, `constraints`) as keyword "
                   "arguments. Every call builds a new instance.\n"
                   "\n"
                   "Returns:\n"
                   "    A new teacher, controller or coach object.\n"
                   "\n"
                   "Raises:\n"
                   "    TypeError: when the implementation is not callable (for instance a remote "
                   "address)."));
    c.def("set_trainable",
          [](py::object self, py::object trainable) { self.attr("trainable"_n) = trainable; },
          py::arg("trainable"),
          kit::doc("Mark whether the skill is to be trained; `to_dict` reports the value.\n"
                   "\n"
                   "Args:\n"
                   "    trainable: stored as given (normally a bool)."));
    c.def("to_dict", &to_dict,
          kit::doc("@public\n"
                   "\n"
                   "The skill in a short dictionary form: its id, reward function, scenarios "
                   "and trainable flag.\n"
                   "\n"
                   "Returns:\n"
                   "    dict: \"id\", \"reward_func\" (None unless set), \"scenario\" (one dictionary "
                   "of variables per scenario, keyed by position) and \"trainable\" (None until "
                   "`set_trainable`)."));
    c.def("move_to_next_scenario", &move_to_next_scenario,
          kit::doc("@public\n"
                   "\n"
                   "Advance the curriculum to the next scenario.\n"
                   "\n"
                   "After the last scenario the position stays on it and the skill is marked done "
                   "training (`is_done_training`). Each step is logged at info level."));
    c.def("get_current_scenario", &current_scenario,
          kit::doc("@public\n"
                   "\n"
                   "The scenario the skill trains on now.\n"
                   "\n"
                   "Returns:\n"
                   "    Scenario or None: the scenario at the current position (the last one once "
                   "training is done); None when there are no scenarios.\n"
                   "\n"
                   "Raises:\n"
                   "    IndexError: when the stored position lies outside the curriculum."));
    c.def("get_scenarios_current_idx",
          [](py::object self) { return options_of(self).attr("scenarios_current_idx"_n); },
          kit::doc("@public\n"
                   "\n"
                   "The position of the current scenario in the curriculum, counted from 0.\n"
                   "\n"
                   "Returns:\n"
                   "    int: the options' `scenarios_current_idx`, as stored."));
    c.def("load", &load, py::arg("options"),
          kit::doc("@public\n"
                   "\n"
                   "A pretrained skill loaded from the address or directory a description "
                   "names.\n"
                   "\n"
                   "The address (`options.config.remote_address`) wins over the directory "
                   "(`options.directory`); with neither, a warning is logged. This skill is not "
                   "changed.\n"
                   "\n"
                   "Args:\n"
                   "    options (SkillSchema): the description that names where the skill is.\n"
                   "\n"
                   "Returns:\n"
                   "    Skill or None: the skill that `load_from_url` or `load_from_dir` returns; "
                   "None when nothing names a place.\n"
                   "\n"
                   "Raises:\n"
                   "    AttributeError: when `options` has no `config` or `directory`."));
    c.def("get_success_rate", [](py::object) { return 0.0; },
          kit::doc("The skill's success rate: always 0.0 for a plain skill.\n"
                   "\n"
                   "Returns:\n"
                   "    float: 0.0."));
    c.def_static("load_from_url", &load_from_url, py::arg("url"),
                 kit::doc("Does nothing and returns None: a skill is not loaded from an address "
                          "here.\n"
                          "\n"
                          "Args:\n"
                          "    url (str): the address (not read).\n"
                          "\n"
                          "Returns:\n"
                          "    None"));
    c.def_static("load_from_dir", &load_from_dir, py::arg("directory_or_file"),
                 kit::doc("A skill read from its document on disk.\n"
                          "\n"
                          "Args:\n"
                          "    directory_or_file (str): a directory holding \"skill.json\", or the "
                          "path of the document itself.\n"
                          "\n"
                          "Returns:\n"
                          "    Skill: the skill that `from_json` builds from the document (not "
                          "initialised).\n"
                          "\n"
                          "Raises:\n"
                          "    OSError: when the file cannot be opened.\n"
                          "    json.JSONDecodeError: when the file is not JSON.\n"
                          "    TypeError: when the document is not a JSON object."));
    c.def("is_teacher", [](py::object self) {
        // Leaves out the two programmed kinds, controller and selector_controller. The coordinated
        // kinds count as taught here although init does not load model options for them.
        return any_of(self.attr("config"_n).attr("type"_n),
                      {kinds.teacher, kinds.teacher_goal, kinds.coordinated_population,
                       kinds.coordinated_set, kinds.selector, kinds.selector_goal});
    },
          kit::doc("Whether the skill is taught (learned) rather than programmed.\n"
                   "\n"
                   "Returns:\n"
                   "    bool: True for the teacher, goal-described teacher, selector, goal-described "
                   "selector, coordinated set and coordinated population kinds."));
    c.def("get_scenarios", &get_scenarios,
          kit::doc("@public\n"
                   "\n"
                   "The skill's curriculum as scenario objects.\n"
                   "\n"
                   "Returns:\n"
                   "    list[Scenario]: a new list, in order; stored `Scenario` objects come out as "
                   "themselves, stored records and dictionaries as new objects at every call."));
    c.def("is_controller", [](py::object self) {
        // Compares identity and not equality, which holds because enumeration members are single
        // objects. A kind stored as some other object that merely compares equal would not be
        // recognised here, although process_kwargs, which uses eq, would accept it.
        return py::object(self.attr("config"_n).attr("type"_n)).ptr() == kinds.controller;
    },
          kit::doc("Whether the skill is programmed: its kind is `SkillDirector.CONTROLLER`.\n"
                   "\n"
                   "Returns:\n"
                   "    bool"));
    c.def("set_id", [](py::object self, py::object id) { self.attr("id"_n) = id; },
          py::arg("id"),
          kit::doc("Replace the skill's identifier.\n"
                   "\n"
                   "Args:\n"
                   "    id: the new identifier, stored as given."));
    c.def("get_id", [](py::object self) { return self.attr("id"_n); },
          kit::doc("The skill's identifier: \"skill-\" and a random UUID, new for every "
                   "construction unless `set_id` replaced it.\n"
                   "\n"
                   "Returns:\n"
                   "    str"));
    c.def("set_name",
          [](py::object self, py::object name) { self.attr("config"_n).attr("name"_n) = name; },
          py::arg("name"),
          kit::doc("Rename the skill (the description's name).\n"
                   "\n"
                   "Args:\n"
                   "    name (str): the new name."));
    c.def("get_name", [](py::object self) { return self.attr("config"_n).attr("name"_n); },
          kit::doc("The skill's name, as its description holds it.\n"
                   "\n"
                   "Returns:\n"
                   "    str"));
    c.def("is_done_training", [](py::object self) { return self.attr("done_training"_n); },
          kit::doc("Whether the skill has finished training (its curriculum has been passed, or "
                   "another skill's state says so through `update`).\n"
                   "\n"
                   "Returns:\n"
                   "    bool"));
    c.def("set_configs", &set_configs, py::arg("model_config"), py::arg("learning_config"),
          py::arg("resources_config"),
          kit::doc("Merge an agent's model, learning and resource settings into the skill's "
                   "options.\n"
                   "\n"
                   "A record the skill left at its defaults is replaced by the agent's. "
                   "Otherwise the learning and resource records are merged field by field (a "
                   "field the skill left at its default takes the agent's value), and of the "
                   "model record only the layer sizes are taken, when the agent's differ from "
                   "the default; the checkpoint location never changes here.\n"
                   "\n"
                   "Args:\n"
                   "    model_config (ModelConfig): the agent's model settings.\n"
                   "    learning_config (LearningConfig): the agent's learning settings.\n"
                   "    resources_config (ResourcesConfig): the agent's resource settings.\n"
                   "\n"
                   "Raises:\n"
                   "    pydantic.ValidationError: when a merged record does not validate."));
    c.def("set_action_space", &set_action_space, py::arg("action_space"),
          kit::doc("Set the skill's action space, converted to the package's spaces.\n"
                   "\n"
                   "A space that the skill's configuration set by hand "
                   "(`has_custom_action_space`) is kept; the call then logs a warning and "
                   "stores nothing.\n"
                   "\n"
                   "Args:\n"
                   "    action_space: a space (gymnasium or the package's).\n"
                   "\n"
                   "Raises:\n"
                   "    Exception: when the space cannot be converted; nothing changes then."));
    c.def("set_sim_sensor_space", &set_sim_sensor_space, py::arg("sim_sensor_space"),
          kit::doc("Set the simulator's sensor space, converted to the package's spaces.\n"
                   "\n"
                   "A space that the skill's configuration set by hand "
                   "(`has_custom_sensor_space`) is kept silently.\n"
                   "\n"
                   "Args:\n"
                   "    sim_sensor_space: a space (gymnasium or the package's).\n"
                   "\n"
                   "Raises:\n"
                   "    Exception: when the space cannot be converted; nothing changes then."));
    c.def("has_custom_sensor_space",
          [](py::object self) { return model_io_of(self).attr("custom_sensor_space"_n); },
          kit::doc("Whether the sensor space was set by hand, so that the simulator's does not "
                   "replace it.\n"
                   "\n"
                   "Returns:\n"
                   "    bool: the options' `model_io.custom_sensor_space`, as stored."));
    c.def("has_custom_action_space",
          [](py::object self) { return model_io_of(self).attr("custom_action_space"_n); },
          kit::doc("Whether the action space was set by hand (for instance with the "
                   "`custom_action_space` option), so that the simulator's does not replace it.\n"
                   "\n"
                   "Returns:\n"
                   "    bool: the options' `model_io.custom_action_space`, as stored."));
    c.def("get_action_space",
          [](py::object self) { return model_io_of(self).attr("action_space"_n); },
          kit::doc("The skill's action space.\n"
                   "\n"
                   "Returns:\n"
                   "    The stored space itself, or None when none was set."));
    c.def("get_sim_sensor_space",
          [](py::object self) { return model_io_of(self).attr("sensor_space"_n); },
          kit::doc("The simulator's sensor space as the skill holds it.\n"
                   "\n"
                   "Returns:\n"
                   "    The stored space itself, or None when none was set."));
    c.def("__getattr__", &missing_attribute, py::arg("item"));
    c.def("__str__", &skill_str);
    c.def("to_json", [](py::object self) {
        return setup("SkillSchema").attr("from_skill")(self).attr("model_dump")();
    },
          kit::doc("The skill's document: its description record as a dictionary.\n"
                   "\n"
                   "For a learning skill this runs `export()` without arguments on the way, "
                   "which only logs.\n"
                   "\n"
                   "Returns:\n"
                   "    dict: a new dictionary of the description (\"name\", \"type\", \"config\" "
                   "with the options, nested records as dictionaries); `from_json` reads it back."));
    c.def_static("from_json", &skill_from_json, py::arg("data"),
                 kit::doc("A new skill built from its document, the form `to_json` writes.\n"
                          "\n"
                          "The class of the skill, its options record and its implementation "
                          "follow from the document's kind; the skill is not initialised.\n"
                          "\n"
                          "Args:\n"
                          "    data (dict): the document.\n"
                          "\n"
                          "Returns:\n"
                          "    Skill: the new skill (a subclass for selector and coordinated "
                          "kinds).\n"
                          "\n"
                          "Raises:\n"
                          "    TypeError: when `data` is not exactly a dict.\n"
                          "    pydantic.ValidationError: when the document does not validate."));
    c.def("load_model_options", &load_model_options,
          kit::doc("@public\n"
                   "\n"
                   "Settle the checkpoint location and apply the spaces of the options record "
                   "(blocking).\n"
                   "\n"
                   "A checkpoint location that is an \"http\" address is downloaded to "
                   "/tmp/tarvo/<name>.tar.gz and unpacked there, and the location then points at "
                   "the unpacked directory; the action and sensor spaces held in the options are "
                   "applied through the setters. `init` calls it."));
    c.def("update", &update, py::arg("other_skill"),
          kit::doc("Take over another skill's training progress: its two spaces, its curriculum "
                   "position and whether it is done training.\n"
                   "\n"
                   "Spaces set by hand on this skill stay (see `set_action_space`); nothing "
                   "else is copied.\n"
                   "\n"
                   "Args:\n"
                   "    other_skill (Skill): the skill to copy from."));
    c.def(
        "export",
        [](py::object self, py::object organization_id, py::object project_id) -> kit::Async {
            // This lambda is an ordinary function that returns a coroutine, so a wrong ID type
            // raises at the call itself and not later when the result is awaited.
            kit::arg_str(organization_id, "organization_id", true);
            kit::arg_str(project_id, "project_id", true);
            return export_body(self, organization_id, project_id);
        },
        py::arg("organization_id") = py::none(), py::arg("project_id") = py::none(),
        kit::doc("@public\n\n"
                 "Export the checkpoint directory to the asset store.\n"
                 "\n"
                 "A coroutine. A programmed skill, a skill without a checkpoint location, or a "
                 "call without both IDs only logs and returns. Otherwise the directory is "
                 "submitted and the skill's checkpoint location becomes the stored file's "
                 "address.\n"
                 "\n"
                 "Args:\n"
                 "    organization_id (str, optional): the organisation to store the checkpoint "
                 "under.\n"
                 "    project_id (str, optional): the project to store the checkpoint under.\n"
                 "\n"
                 "Raises:\n"
                 "    TypeError: when an ID is neither a str nor None.\n"
                 "    Exception: \"Failed to export skill ...\" when the store answers nothing or no "
                 "file address."));
    c.def("set_checkpoint_uri", &set_checkpoint_uri, py::arg("checkpoint_dir"),
          kit::doc("Set the directory of the skill's checkpoint.\n"
                   "\n"
                   "Nothing changes on a skill whose checkpoint was loaded from an address. The "
                   "path is not checked.\n"
                   "\n"
                   "Args:\n"
                   "    checkpoint_dir (str or None): the directory, stored as given.\n"
                   "\n"
                   "Raises:\n"
                   "    AttributeError: on a skill whose options have no model settings (a programmed "
                   "skill)."));
    c.def("get_checkpoint_uri", &get_checkpoint_uri,
          kit::doc("The directory of the skill's checkpoint, or the address it was exported to.\n"
                   "\n"
                   "Returns:\n"
                   "    str or None: the options' `model.checkpoint_uri` (\"/tmp/tarvo\" unless "
                   "configured).\n"
                   "\n"
                   "Raises:\n"
                   "    AttributeError: on a skill whose options have no model settings (a programmed "
                   "skill)."));
    c.def("get_env_init", [](py::object) { return py::dict(); },
          kit::doc("The skill's environment initialisation parameters: none for a plain skill.\n"
                   "\n"
                   "Returns:\n"
                   "    dict: a new empty dictionary at every call."));
    c.def("has_blendedaim", &has_blendedaim,
          kit::doc("Whether the skill is taught by a coordinated goal.\n"
                   "\n"
                   "Returns:\n"
                   "    bool: True when the implementation is a `CoordinatedGoal` subclass; False "
                   "for an implementation given as text.\n"
                   "\n"
                   "Raises:\n"
                   "    TypeError: when the implementation is neither text nor a class."));
    contracts::add_state_hooks(c, true);
    // copy.copy returns the very same skill, so a change made through the "copy" shows on the
    // original, and both names share one id, options record and curriculum.
    c.def("__copy__", [](py::object self) { return self; });
    c.finish();
}
