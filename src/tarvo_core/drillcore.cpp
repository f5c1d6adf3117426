// The trainer base: the start-up sequence every training run goes through (system, agent,
// cluster, simulator, historian, trainer), the run console, the dry run that writes the job
// description, and the hand-over of a whole run to a cluster or to the hosted service.
//
// Collaborators that tests replace (settings, telemetry, the debug and validation modules, the
// historian, the API client) are read from this module's namespace at each call.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kModule = "tarvo_core.drillcore";

constexpr const char* kAlreadyInitialized = "Trainer already initialized";
constexpr const char* kNotValid = "Agent is not valid, cannot train";
constexpr const char* kNotValidHead =
    "Agent is not valid, cannot train, received the following errors: ";
constexpr int kWidth = 80;
constexpr int kKeyWidth = 22;

// Six lines of block letters between an empty first line and a line of eight blanks.
constexpr const char* kBanner = R"(
                                                       _
  __ _  _   _   ___   _ __ __   __  __ _  _ __    ___ | |
 / _` || | | | / _ \ | '__|\ \ / / / _` || '_ \  / _ \| |
| (_| || |_| || (_) || |    \ V / | (_| || | | ||  __/| |
 \__, | \__,_| \___/ |_|     \_/   \__,_||_| |_| \___||_|
    |_|
        )";

// The module itself, kept from its initialisation on (a loaded module is never replaced);
// its attributes are still read at each call.
PyObject* g_module = nullptr;

py::handle mod() { return g_module; }

/// str(value): the text form, also of str subclasses such as str-valued enumeration members.
py::str str_of(py::handle value) {
    PyObject* s = PyObject_Str(value.ptr());
    if (!s) throw py::python_error();
    return py::steal<py::str>(s);
}
/// A collaborator bound in this module, read at the call.
py::object dep(py::handle name) { return mod().attr(name); }

template <class T>
py::object as_obj(T&& v) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
        return py::borrow<py::object>(v);
    else if constexpr (std::is_convertible_v<T, py::object>)
        return py::object(std::forward<T>(v));
    else
        return py::cast(std::forward<T>(v));
}

/// obj.name(*args) through the vectorcall protocol (no bound method, no argument tuple).
template <class... A>
py::object callm(py::handle obj, py::handle name, A&&... args) {
    py::object held[] = {py::borrow<py::object>(obj),
                         as_obj(std::forward<A>(args))...};
    PyObject* argv[1 + sizeof...(A)];
    for (std::size_t i = 0; i <= sizeof...(A); ++i) argv[i] = held[i].ptr();
    PyObject* r = PyObject_VectorcallMethod(name.ptr(), argv, 1 + sizeof...(A), nullptr);
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

/// Keyword names of a call, made once: kwnames("a"_n, "b"_n).
template <class... H>
py::handle kwnames(H... names) {
    PyObject* t = PyTuple_Pack(sizeof...(H), names.ptr()...);
    if (!t) throw py::python_error();
    return t;  // kept for the life of the process
}

/// obj.name(k1=v1, ...) with the keyword names of `names`, through the vectorcall protocol.
template <class... A>
py::object callkw(py::handle obj, py::handle name, py::handle names, A&&... values) {
    py::object held[] = {py::borrow<py::object>(obj),
                         as_obj(std::forward<A>(values))...};
    PyObject* argv[1 + sizeof...(A)];
    for (std::size_t i = 0; i <= sizeof...(A); ++i) argv[i] = held[i].ptr();
    PyObject* r = PyObject_VectorcallMethod(name.ptr(), argv, 1, names.ptr());
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

void info(py::handle text) { callm(dep("logger"_n), "info"_n, text); }
void error(py::handle text) { callm(dep("logger"_n), "error"_n, text); }
void info(const char* text) { info(py::str(text)); }

PyObject* g_logger_info = nullptr;  // logging.Logger.info, kept for the process
PyObject* g_info_level = nullptr;   // logging.INFO

/// False when the module's logger would drop an info line at once: a logging.Logger whose info
/// is the class's own and which is not enabled for INFO. The console then formats nothing;
/// any other logger is handed every line.
bool info_on() {
    py::object logger = dep("logger"_n);
    if (!kit::own_member(logger, "info"_n, g_logger_info)) return true;
    return kit::truthy(callm(logger, "isEnabledFor"_n, py::handle(g_info_level)));
}

/// True for a line width whose formatting cannot fail (a width that str.center or repetition
/// would refuse, or run out of memory for, is formatted, so that it fails as before).
bool plain_width(py::handle width) {
    int overflow = 0;
    long long w = PyLong_AsLongLongAndOverflow(width.ptr(), &overflow);
    if (w == -1 && PyErr_Occurred()) throw py::python_error();
    return overflow == 0 && w <= 4096;
}

[[noreturn]] void raise(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw py::python_error();
}

[[noreturn]] void required(const char* op) {
    raise(PyExc_NotImplementedError, std::string(op) + " not implemented but is required");
}

kit::Async unimplemented(const char* op) {
    required(op);
    co_return py::none();
}

py::object settings() { return dep("settings"_n); }
py::object target_type(py::handle self) {
    return self.attr("config"_n).attr("target"_n).attr("type"_n);
}
py::object member(const char* name) { return dep("TrainerTargetEnum"_n).attr(name); }

bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::python_error();
    return r == 1;
}
bool differ(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    if (r < 0) throw py::python_error();
    return r == 1;
}

void check_uninitialized(py::handle self) {
    if (kit::truthy(self.attr("_is_initialized"_n))) raise(PyExc_RuntimeError, kAlreadyInitialized);
}

/// The key column of the console tables: the key's text padded to 22 characters.
py::object row(py::handle key, py::handle value) {
    py::object line = callm(str_of(key), "ljust"_n, kKeyWidth);
    return line + " : "_n + str_of(value);
}
/// Whether a table's next line is formatted. Once the logger keeps info lines, every later line
/// is formatted and handed to it (its info decides again, as for any line); while it drops
/// them, each line asks again (the values computed in between may have changed that).
class InfoGate {
  public:
    bool operator()() { return on_ || (on_ = info_on()); }

  private:
    bool on_ = false;
};

/// Logs the row of `key` and `value` (computed already), formatted only when it is logged.
void info_row(InfoGate& logged, py::handle key, py::handle value) {
    if (logged()) info(row(key, value));
}

// Note [null device]: with prints switched off standard output goes to one null-device handle,
// opened on first need and kept for the life of the process (never one handle per call).
PyObject* g_devnull = nullptr;

py::object devnull() {
    if (g_devnull) {
        py::handle h(g_devnull);
        if (!kit::truthy(h.attr("closed"_n))) return py::borrow<py::object>(h);
    }
    py::object path = kit::import("os").attr("devnull"_n);
    py::object f = kit::import("io").attr("open"_n)(path, "w");
    PyObject* old = g_devnull;
    g_devnull = f.inc_ref().ptr();
    Py_XDECREF(old);
    return f;
}

/// `a, b = value` with the interpreter's messages.
std::pair<py::object, py::object> unpack_pair(py::handle value) {
    py::object it = py::steal<py::object>(PyObject_GetIter(value.ptr()));
    if (!it) {
        PyErr_Clear();
        raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") +
                                   Py_TYPE(value.ptr())->tp_name + " object");
    }
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* x = PyIter_Next(it.ptr());
        if (!x) {
            if (PyErr_Occurred()) throw py::python_error();
            raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " +
                                        std::to_string(i) + ")");
        }
        items[i] = py::steal<py::object>(x);
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::python_error();
    return {items[0], items[1]};
}

// ---- dry-run file -----------------------------------------------------------------------------

std::string fs_path(py::handle text) {
    py::object b = py::steal<py::object>(PyUnicode_EncodeFSDefault(text.ptr()));
    if (!b) throw py::python_error();
    return std::string(PyBytes_AS_STRING(b.ptr()), PyBytes_GET_SIZE(b.ptr()));
}

[[noreturn]] void raise_os(const std::string& path) {
    py::object p = py::steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t)path.size()));
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, p ? p.ptr() : nullptr);
    throw py::python_error();
}

/// Creates `dir` and its missing parents; each directory made here is private to the user.
void make_dirs(const std::string& dir) {
    if (dir.empty()) {
        errno = ENOENT;
        raise_os(dir);
    }
    struct stat st;
    std::size_t pos = 0;
    for (;;) {
        pos = dir.find('/', pos + 1);
        std::string part = dir.substr(0, pos);
        if (part.back() != '/' && ::stat(part.c_str(), &st) != 0 &&
            ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            raise_os(part);
        if (pos == std::string::npos) break;
    }
}

/// Replaces `path` with `data` through a private temporary in the same directory, so a link
/// planted at the path is replaced rather than followed; the temporary goes on failure.
void write_replacing(const std::string& dir, const std::string& path, const std::string& data) {
    std::string tmpl = dir + "/.tarvo-dry-run-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) raise_os(dir);
    const char* p = data.data();
    std::size_t left = data.size();
    int err = 0;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        p += n;
        left -= (std::size_t)n;
    }
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmpl.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmpl.c_str());
        errno = err;
        raise_os(path);
    }
}

void write_dry_run(py::handle dir_text, py::handle path_text, py::handle json) {
    py::str body = str_of(json);
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(body.ptr(), &n);
    if (!utf8) throw py::python_error();
    std::string data(utf8, (std::size_t)n);
    std::string dir = fs_path(dir_text), path = fs_path(path_text);
    make_dirs(dir);
    write_replacing(dir, path, data);
}

// ---- start-up sequence ------------------------------------------------------------------------

kit::Async run_init(py::object self, py::object agent, py::object train_cycles) {
    check_uninitialized(self);
    callm(self, "print_log_line"_n, "Init System"_n);
    co_await kit::await(self.attr("init_system"_n)());
    callm(self, "print_log_line"_n, "Init Agent"_n);
    co_await kit::await(self.attr("init_agent"_n)(agent));
    callm(self, "print_log_line"_n, "Init Distributed Cluster"_n);
    kit::Held modules = agent.attr("get_remote_loaded_modules"_n)();
    kit::Held dependencies = agent.attr("get_remote_dependencies"_n)();
    co_await kit::await(self.attr("init_cluster"_n)(modules, dependencies));
    callm(self, "print_log_line"_n, "Init Simulator"_n);
    co_await kit::await(self.attr("init_simulator"_n)());
    callm(self, "print_log_line"_n, "Init Historian"_n);
    co_await kit::await(self.attr("init_historian"_n)());
    callm(self, "print_log_line"_n, "Init Trainer"_n);
    kit::Held again = agent.attr("get_remote_loaded_modules"_n)();
    co_await kit::await(self.attr("init_trainer"_n)(again, train_cycles));
    self.attr("_is_initialized"_n) = py::bool_(true);
    co_return py::none();
}

kit::Async run_init_system(py::object self) {
    py::object sys = kit::import("sys");
    if (kit::truthy(settings().attr("TARVO_PRINTS_ENABLED"_n)))
        sys.attr("stdout"_n) = sys.attr("__stdout__"_n);
    else
        sys.attr("stdout"_n) = devnull();
    callm(self, "_print_header"_n);
    callm(self, "_print_run_info"_n);
    callm(self, "_print_debug_info"_n);
    co_return py::none();
}

kit::Async run_init_agent(py::object self, py::object agent) {
    info("Agent - Initializing..."_n);
    co_await kit::await(agent.attr("init"_n)());
    kit::Held config = self.attr("config"_n);
    kit::Held kind = target_type(self);
    if (differ(kind, member("KUBERNETES")) && differ(kind, member("KUBERNETES_JOB")) &&
        differ(kind, member("TARVO"))) {
        py::object dir = config.attr("active_working_directory"_n);
        py::str id = str_of(agent.attr("get_id"_n)());
        config.attr("active_working_directory"_n) = dir + py::str("/") + id;
    }
    agent.attr("set_active_directory"_n)(config.attr("active_working_directory"_n));

    kit::Held outcome = co_await kit::await(
        [&] { return dep("validate_agent_util"_n).attr("validate_agent"_n)(agent); });
    kit::Held is_valid, errors;
    std::tie(is_valid, errors) = unpack_pair(outcome);
    if (!kit::truthy(is_valid)) {
        error(py::str(kNotValidHead));
        py::list all = py::steal<py::list>(PySequence_List(errors.ptr()));
        if (!all) throw py::python_error();
        for (py::handle e : all) error(py::str("- ") + str_of(e));
        raise(PyExc_RuntimeError, kNotValid);
    }
    info("Agent - Running PreChecks"_n);
    info("- Validate Agent: OK"_n);
    info("- Agent Dependency Graph: OK"_n);
    agent.attr("build_graph"_n)();
    try {
        agent.attr("get_training_order"_n)();
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object caught = kit::error_value(e);
        py::object trace = py::str("").attr("join"_n)(
            kit::import("traceback").attr("format_exception"_n)(caught));
        kit::builtin("print")(trace);
        py::str what = str_of(caught);
        error(py::str("- Training Order: NOK (") + what + py::str(")"));
        py::object raised = py::borrow<py::object>(PyExc_Exception)(
            py::str("Could not get the training order: ") + what);
        PyException_SetContext(raised.ptr(), caught.inc_ref().ptr());
        PyErr_SetObject(PyExc_Exception, raised.ptr());
        throw py::python_error();
    }
    info("- Training Order: OK"_n);

    kit::Held flags = config.attr("flags"_n);
    if (kit::truthy(flags.attr("dry_run_enabled"_n))) {
        kit::Held dir = py::str(str_of(flags.attr("dry_run_output_dir"_n)));
        kit::Held file = py::str(str_of(flags.attr("dry_run_output_file"_n)));
        kit::Held path = dir + py::str("/") + file;
        info(py::str("- Dry Run Enabled, Skipping Training, sinking it to ") + path);
        kit::Held job =
            dep("podstraighttools"_n).attr("_generate_job_config"_n)(config, agent);
        write_dry_run(dir, path, job.attr("model_dump_json"_n)());
        py::object closed = co_await kit::await(self.attr("_close"_n)());
        co_return closed;
    }
    info("Agent Loaded"_n);
    dep("logger"_n).attr("info"_n)(agent);
    co_return py::none();
}

kit::Async run_init_trainer(py::object self, py::object modules, py::object train_cycles) {
    check_uninitialized(self);
    info("Trainer: Initializing"_n);
    info("- Performing PreChecks"_n);
    int none_to_train = PyObject_RichCompareBool(train_cycles.ptr(), py::int_(0).ptr(), Py_LE);
    if (none_to_train < 0) throw py::python_error();
    if (none_to_train) {
        info("    - Train Iters > 0: NOK"_n);
        raise(PyExc_Exception, "Not training any skills as the number of training cycles is " +
                                   py::cast<std::string>(str_of(train_cycles)) + ".");
    }
    info("    - Train Iters > 0: OK"_n);
    info("- Loading Trainer System"_n);
    info(py::str("    - Core Trainer: OK (target: '") + str_of(target_type(self)) + py::str("')"));
    py::object env_mgr = callm(self, "_init_env_mgr"_n, self.attr("wirefleet"_n));
    self.attr("env_mgr"_n) = env_mgr;
    info("    - Env Manager: OK"_n);
    py::dict data;
    data["target"_n] = target_type(self);
    data["debug"_n] = callm(dep("debug_util"_n), "get_debug_info"_n);
    callm(dep("telemetry"_n), "track"_n, "trainer_initialized"_n, data);
    py::dict sunk;
    sunk["target"_n] = target_type(self);
    static PyObject* sink_names = nullptr;  // Note [caches under the GIL]
    if (!sink_names) sink_names = kwnames("category"_n, "category_sub"_n, "data"_n).ptr();
    callkw(dep("metricchronicle"_n), "sink"_n, sink_names, "trainer"_n, "initialized"_n, sunk);
    info("Trainer: initialized"_n);
    co_return py::none();
}

constexpr const char* kHistorianSetting =
    "To enable the historian, set TARVO_HISTORIAN_MONIKER (a setting of tarvo_core.settings, "
    "or the environment variable) to the URL of its MQTT broker; `tarvo historian start` "
    "starts one";

kit::Async run_init_historian(py::object self) {
    py::object s = settings();
    callm(s, "_enable_historian"_n);
    s = settings();
    static PyObject* enable_names = nullptr;  // Note [caches under the GIL]
    if (!enable_names)
        enable_names = kwnames("run_id"_n, "moniker_mqtt"_n, "topic"_n, "source"_n).ptr();
    py::object moniker = s.attr("TARVO_HISTORIAN_MONIKER"_n);
    callkw(dep("metricchronicle"_n), "enable"_n, enable_names, s.attr("RUN_ID"_n), moniker,
           s.attr("TARVO_HISTORIAN_TOPIC"_n), "sdk-trainer"_n);
    // The historian's warning names its argument; the trainer names the setting behind it.
    if (moniker.is_none())
        callm(dep("logger"_n), "warning"_n, py::str(kHistorianSetting));
    co_return py::none();
}

py::object api_client() {
    py::object base = str_of(settings().attr("URL_API"_n)) + py::str("/v1");
    return dep("APIVelmora"_n)(base);
}

kit::Async run_handle_kubernetes(py::object self, py::object agent, py::object train_cycles) {
    kit::Held config = self.attr("config"_n);
    if (equal(target_type(self), member("KUBERNETES"))) {
        if (kit::truthy(config.attr("target"_n).attr("kubernetes"_n).attr("is_dev"_n))) {
            info("Development mode enabled. Submitting the job directly - logs will only be "
                 "available inside the cluster.");
            co_await kit::await([&] {
                return dep("podstraighttools"_n).attr("submit_job"_n)(config, agent, train_cycles);
            });
            co_return true;
        }
        info("Submitting the agent to remote Kubernetes cluster. Logs will be streamed to the "
             "velmora app.");
        kit::Held client = api_client();
        co_await kit::await([&] {
            return client.attr("jobs"_n).attr("submit_kubernetes"_n)(config, agent, train_cycles);
        });
        co_return true;
    }
    if (equal(target_type(self), member("TARVO"))) {
        info("Submitting job to Tarvo"_n);
        kit::Held client = api_client();
        co_await kit::await([&] {
            return client.attr("jobs"_n).attr("submit_tarvo"_n)(config, agent, train_cycles);
        });
        co_return true;
    }
    co_return false;
}

// ---- console ----------------------------------------------------------------------------------

void print_log_line(py::object self, py::object header, py::object length) {
    kit::arg_str(header, "header", true);
    py::object width = kit::arg_int(length, "length");
    (void)self;
    if (plain_width(width) && !info_on()) return;
    if (header.is_none() || PyUnicode_GET_LENGTH(header.ptr()) == 0) {
        info("="_n * width);
        return;
    }
    py::object framed = " "_n + callm(header, "upper"_n) + " "_n;
    info(callm(framed, "center"_n, width, "="_n));
}

/// The banner's lines, each padded on the right to the longest one (a constant, made once).
py::handle banner_lines() {
    static PyObject* lines = nullptr;
    if (!lines) {
        py::list split = py::str(kBanner).attr("split"_n)("\n");
        Py_ssize_t longest = 0;
        for (py::handle line : split)
            longest = std::max(longest, PyUnicode_GET_LENGTH(line.ptr()));
        py::list padded;
        for (py::handle line : split) padded.append(callm(line, "ljust"_n, longest));
        lines = py::tuple(padded).release().ptr();
    }
    return lines;
}

void print_header(py::object self, py::object length) {
    py::object width = kit::arg_int(length, "length");
    // Nothing runs between two banner lines but their logging: asked once.
    if (!plain_width(width) || info_on())
        for (py::handle line : banner_lines()) info(callm(line, "center"_n, width));
    callm(self, "print_log_line"_n);
}

void print_run_info(py::object self) {
    // Every value is computed in its row's turn, logged or not; only the formatting is skipped.
    InfoGate logged;
    info_row(logged, "Compiled Modules"_n, "True"_n);
    info_row(logged, "Run ID"_n, settings().attr("RUN_ID"_n));
    if (logged()) info(row("PID"_n, py::int_(::getpid())));
    info_row(logged, "Tarvo environment"_n, settings().attr("TARVO_ENV"_n));
    py::object debug = dep("debug_util"_n);
    py::object main = debug.attr("get_tarvo_version"_n)();
    py::object core = debug.attr("get_tarvo_core_version"_n)();
    py::object train = debug.attr("get_tarvo_train_version"_n)();
    py::object cli = debug.attr("get_tarvo_cli_version"_n)();
    if (logged()) {
        // One text form after the other, in the getters' order.
        py::str m = str_of(main), c = str_of(core), t = str_of(train), l = str_of(cli);
        py::object version =
            py::str("Main=") + m + py::str(", Core=") + c + py::str(", Train=") + t +
            py::str(", CLI=") + l;
        info(row("Version"_n, version));
    }
    py::object target = self.attr("config"_n).attr("target"_n);
    info_row(logged, "Target"_n, target.attr("type"_n));
    info_row(logged, "Sim Info"_n, target.attr("sim_info"_n));
    info_row(logged, "Sim Protocol"_n, target.attr("protocol"_n));
    bool opted_out = kit::truthy(settings().attr("TARVO_TELEMETRY_OPT_OUT"_n));
    info_row(logged, "Telemetry Enabled"_n, opted_out ? "False"_n : "True"_n);
    callm(self, "print_log_line"_n);
}

void print_debug_info(py::object self) {
    py::object flags = self.attr("config"_n).attr("flags"_n);
    if (!kit::truthy(flags.attr("print_debug_info"_n))) return;
    py::object debug_info = dep("debug_util"_n).attr("get_debug_info"_n)();
    // Keys are taken first: the look-ups below call back into Python.
    py::list keys = py::steal<py::list>(PySequence_List(debug_info.ptr()));
    if (!keys) throw py::python_error();
    InfoGate logged;
    for (py::handle key : keys) info_row(logged, key, py::object(debug_info[key]));
    callm(self, "print_log_line"_n);
}

}  // namespace

KIT_MODULE(drillcore, m) {
    m.doc() = "The trainer base: start-up sequence, run console, dry run and run submission.";
    g_module = m.inc_ref().ptr();
    py::module_ runbook = kit::import("tarvo_core.config.runbook");
    m.attr("TrainerConfig") = runbook.attr("TrainerConfig");
    m.attr("PostProcessingConfig") = runbook.attr("PostProcessingConfig");
    m.attr("NetworkMgr") = kit::import("tarvo_core.networking.wirefleet").attr("NetworkMgr");
    m.attr("Skill") = kit::import("tarvo_core.agent").attr("Skill");
    py::module_ caution = kit::import("tarvo_core.utils.cautiontools");
    m.attr("cautiontools") = caution;
    m.attr("podstraighttools") = kit::import("tarvo_core.networking.podstraighttools");
    m.attr("metricchronicle") =
        kit::import("tarvo_core.singletons.metricchronicle").attr("metricchronicle");
    py::module_ settings_mod = kit::import("tarvo_core.settings");
    m.attr("settings") = settings_mod.attr("settings");
    m.attr("TrainerMode") = settings_mod.attr("TrainerMode");
    m.attr("telemetry") = kit::import("tarvo_core.singletons.telemetry").attr("telemetry");
    m.attr("TrainerTargetEnum") =
        kit::import("tarvo_core.trainer_target_enum").attr("TrainerTargetEnum");
    m.attr("validate_agent_util") = kit::import("tarvo_core.utils.validate_util");
    m.attr("debug_util") = kit::import("tarvo_core.utils.debug");
    m.attr("APIVelmora") = kit::import("tarvo_api").attr("APIVelmora");
    m.attr("Agent") = kit::import("tarvo_core.agent.agent").attr("Agent");
    m.attr("logger") = kit::logger(kModule);
    py::module_ logging = kit::import("logging");
    g_logger_info = py::object(logging.attr("Logger").attr("info")).release().ptr();
    g_info_level = py::object(logging.attr("INFO")).release().ptr();
    caution.attr("apply")();

    py::object none = py::none();
    kit::Class c(m, "TrainerBase", {kit::import("abc").attr("ABC")});
    c.doc("The interface all trainers implement: a concrete trainer creates the distributed "
          "environment of a run and its skill trainers, and goes through `init` first.");
    py::dict annotations;
    annotations["_is_initialized"] = kit::builtin("bool");
    annotations["wirefleet"] = kit::typing("Optional", py::object(m.attr("NetworkMgr")));
    annotations["env_mgr"] = kit::typing("Any");
    c.attr("__annotations__", annotations);

    c.def(
        "__init__",
        [](py::object self, py::object config) {
            kit::arg_dict(config, "config");
            py::dict copy = py::steal<py::dict>(PyDict_Copy(config.ptr()));
            if (!copy) throw py::python_error();
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(copy.ptr(), &pos, &key, &value))
                if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "keywords must be strings");
            self.attr("config"_n) = dep("TrainerConfig"_n)(**copy);
            self.attr("_is_initialized"_n) = py::bool_(false);
            self.attr("wirefleet"_n) = py::none();
            py::module_ signal = kit::import("signal");
            py::object handler = self.attr("_handle_signal_interrupt"_n);
            signal.attr("signal"_n)(signal.attr("SIGTERM"_n), handler);
            signal.attr("signal"_n)(signal.attr("SIGINT"_n), handler);
        },
        py::arg("config") = py::dict());
    c.def(
        "handle_kubernetes",
        [](py::object self, py::object agent, py::object train_cycles) -> kit::Async {
            py::object n = kit::arg_int(train_cycles, "train_cycles");
            return run_handle_kubernetes(self, agent, n);
        },
        py::arg("agent"), py::arg("train_cycles"),
        kit::doc("Hand the whole run to a Kubernetes cluster or the hosted service; true when "
                 "submitted."));
    c.def(
        "init",
        [](py::object self, py::object agent, py::object train_cycles) -> kit::Async {
            py::object n = kit::arg_int(train_cycles, "train_cycles");
            return run_init(self, agent, n);
        },
        py::arg("agent"), py::arg("train_cycles"),
        kit::doc("Run the six start-up steps: system, agent, cluster, simulator, historian, "
                 "trainer."));
    c.def(
        "init_system", [](py::object self) -> kit::Async { return run_init_system(self); },
        kit::doc("Decide on standard output and print the banner, run and debug information."));
    c.def(
        "init_simulator",
        [](py::object) -> kit::Async { return unimplemented("init_simulator"); },
        kit::doc("Start the run's simulators; concrete trainers override it."));
    c.def(
        "init_trainer",
        [](py::object self, py::object modules, py::object train_cycles) -> kit::Async {
            kit::arg_list(modules, "trainer_custom_modules", true);
            py::object n = kit::arg_int(train_cycles, "train_cycles");
            return run_init_trainer(self, modules, n);
        },
        py::arg("trainer_custom_modules") = none, py::arg("train_cycles") = 1,
        kit::doc("Pre-checks, the environment manager and the initialised-trainer events."));
    c.def(
        "init_agent",
        [](py::object self, py::object agent) -> kit::Async {
            return run_init_agent(self, agent);
        },
        py::arg("agent"),
        kit::doc("Initialise, place, validate and order the agent; write the job in a dry run."));
    c.def(
        "init_historian", [](py::object self) -> kit::Async { return run_init_historian(self); },
        kit::doc("Enable the telemetry historian for the run."));

    c.def(
        "train",
        [](py::object, py::object, py::object train_cycles) {
            kit::arg_int(train_cycles, "train_cycles");
            required("train");
        },
        py::arg("agent"), py::arg("train_cycles"), kit::abstract,
        kit::doc("Start the training process of the agent."));
    c.def(
        "_train",
        [](py::object, py::object, py::object train_cycles) -> kit::Async {
            kit::arg_int(train_cycles, "train_cycles");
            return unimplemented("_train");
        },
        py::arg("agent"), py::arg("train_cycles"), kit::abstract);
    c.def(
        "init_cluster",
        [](py::object, py::object modules, py::object dependencies) -> kit::Async {
            kit::arg_list(modules, "trainer_custom_modules", true);
            kit::arg_list(dependencies, "trainer_custom_dependencies", true);
            return unimplemented("init_cluster");
        },
        py::arg("trainer_custom_modules") = none, py::arg("trainer_custom_dependencies") = none,
        kit::abstract, kit::doc("Init Distributed Cluster."));
    c.def(
        "_init_wirefleet", [](py::object, py::object) -> py::object { required("_init_wirefleet"); },
        py::arg("config"), kit::abstract);
    c.def(
        "_init_env_mgr", [](py::object, py::object) -> py::object { required("_init_env_mgr"); },
        py::arg("actor_wirefleet"), kit::abstract);
    c.def(
        "get_run_id",
        [](py::object) -> py::object { return settings().attr("RUN_ID"_n); },
        kit::doc("The run's id, as the settings hold it."));
    c.def("print_log_line", &print_log_line, py::arg("header") = none, py::arg("length") = kWidth,
          kit::doc("Log a ruled line of `length` characters, centring the upper-cased header."));
    c.def("_print_run_info", &print_run_info);
    c.def("_print_header", &print_header, py::arg("length") = kWidth);
    c.def("_print_debug_info", &print_debug_info);
    c.def(
        "_create_executable_agent",
        [](py::object, py::object, py::object) -> kit::Async {
            return unimplemented("_create_executable_agent");
        },
        py::arg("agent"), py::arg("top_skill"), kit::abstract);
    c.def(
        "is_running", [](py::object) -> py::object { required("is_running"); }, kit::abstract,
        kit::doc("Whether the trainer is running. Abstract: a concrete trainer answers it.\n\n"
                 "Returns:\n"
                 "    True while the trainer runs.\n\n"
                 "Raises:\n"
                 "    NotImplementedError: In the base."));
    c.def(
        "close", [](py::object) -> py::object { required("close"); }, kit::abstract,
        kit::doc("Close the trainer and release what it holds.\n\n"
                 "Abstract: a concrete trainer closes itself.\n\n"
                 "Raises:\n"
                 "    NotImplementedError: In the base."));
    c.def(
        "_handle_signal_interrupt",
        [](py::object, py::object, py::object) -> py::object {
            required("_handle_signal_interrupt");
        },
        py::arg("signal"), py::arg("frame"), kit::abstract,
        kit::doc("The SIGTERM and SIGINT handler."));
    c.def(
        "postprocess",
        [](py::object, py::object, py::object) -> py::object { required("postprocess"); },
        py::arg("agent"), py::arg("postprocess_config"), kit::abstract,
        kit::doc("Run the post-processing of a trained agent (recording, benchmark).\n\n"
                 "Abstract: a concrete trainer provides it.\n\n"
                 "Args:\n"
                 "    agent: The trained agent.\n"
                 "    postprocess_config: A ``PostProcessingConfig``.\n\n"
                 "Raises:\n"
                 "    NotImplementedError: In the base."));
    c.finish();
}
