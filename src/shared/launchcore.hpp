// Launching servers as child processes and reaching them through clients: the start with
// output draining and readiness wait, the stop with grace period, release wait and scratch
// clean-up, client access by object, address or script path, the step-rate benchmark, and the
// demo container build, start and stop. A launch module passes its descriptors; everything it binds (wiretools, coroutinetools, the
// client and server modules, logger, get_client) is looked up in its namespace at call time.
#pragma once
#include <kit/fastcall.hpp>
#include <kit/kit.hpp>

#include <dlfcn.h>
#include <faultline.hpp>
#include <parentlink.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace launchcore {
namespace py = kit::py;
using namespace kit::literals;

struct Desc {
    const char* module;        // qualified name of the launch module
    const char* client_attr;   // private name of the bound client module
    long default_port;         // port a stop waits for when the handle's own port is unknown
    const char* scratch;       // folder removed by a stop with cleanup (nullptr: none)
};

inline constexpr double kReadyBudget = 5;
inline constexpr double kStopBudget = 60;
inline constexpr double kPoll = 0.05;
inline constexpr double kGrace = 5;
// Attribute on a started child's handle holding the port it was started for.
inline constexpr const char* kPortAttr = "_tarvo_port";

/// The interned str of a descriptor's literal (borrowed; kept for the process, keyed by the
/// literal's address; used with the GIL held).
inline py::handle interned(const char* text) {
    static std::vector<std::pair<const char*, PyObject*>> cache;
    for (auto& [k, v] : cache)
        if (k == text) return v;
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw py::python_error();
    cache.emplace_back(text, s);
    return s;
}

/// A module (`module`: a literal): a sys.modules hit, importing only when it is not there.
inline py::object loaded(const char* module) {
    PyObject* mod = PyDict_GetItemWithError(PyImport_GetModuleDict(), interned(module).ptr());
    if (mod) return py::borrow<py::object>(mod);
    if (PyErr_Occurred()) throw py::python_error();
    return kit::import(module);
}
/// The launch module itself.
inline py::object module_of(const Desc& d) { return loaded(d.module); }
inline py::object M(const Desc& d, py::handle name) {
    return kit::module_attr(module_of(d), name);
}
inline py::object M(const Desc& d, const char* name) { return M(d, interned(name)); }
inline void info(const Desc& d, py::handle text) { M(d, "logger"_n).attr("info"_n)(text); }
inline bool port_in_use(const Desc& d, py::handle port) {
    return kit::truthy(M(d, "wiretools"_n).attr("is_port_in_use"_n)(port));
}

struct Kw {
    py::handle name;  // an interned literal ("x"_n)
    py::handle value;
};

/// fn(*pos, **kw, **extra) in one vectorcall, keywords in the order given.
inline py::object call_kw(py::handle fn, std::initializer_list<py::handle> pos,
                          std::initializer_list<Kw> kw, py::handle extra = {}) {
    constexpr std::size_t kMax = 16;
    std::size_t nextra = extra ? static_cast<std::size_t>(PyDict_GET_SIZE(extra.ptr())) : 0;
    std::size_t nkw = kw.size() + nextra;
    if (pos.size() + nkw > kMax) throw std::length_error("call_kw: too many arguments");
    PyObject* argv[kMax + 1];
    std::size_t n = 1;
    for (py::handle a : pos) argv[n++] = a.ptr();
    py::tuple names(nkw);
    std::size_t i = 0;
    for (const Kw& k : kw) {
        PyTuple_SET_ITEM(names.ptr(), i++, Py_NewRef(k.name.ptr()));
        argv[n++] = k.value.ptr();
    }
    if (nextra) {
        Py_ssize_t at = 0;
        PyObject *key, *value;
        while (PyDict_Next(extra.ptr(), &at, &key, &value) && i < nkw) {
            PyTuple_SET_ITEM(names.ptr(), i++, Py_NewRef(key));
            argv[n++] = value;
        }
    }
    PyObject* r = PyObject_Vectorcall(fn.ptr(), argv + 1,
                                      pos.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      nkw ? names.ptr() : nullptr);
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

/// fn(**dict(zip(names, values))) in one vectorcall, `names` from kit::kwnames<...>().
template <class... V>
py::object call_named(py::handle fn, py::handle names, V... values) {
    PyObject* argv[] = {nullptr, py::handle(values).ptr()...};
    PyObject* r = PyObject_Vectorcall(fn.ptr(), argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     names.ptr());
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

/// Folder holding the shared object that contains `anchor`.
inline std::string own_folder(const void* anchor) {
    Dl_info dl{};
    if (!dladdr(anchor, &dl) || !dl.dli_fname) return ".";
    std::string f = dl.dli_fname;
    auto slash = f.rfind('/');
    return slash == std::string::npos ? std::string(".") : f.substr(0, slash);
}

/// folder + "/" + relative, not normalised.
inline py::str joined(const std::string& folder, const char* relative) {
    return kit::import("os.path").attr("join"_n)(folder, relative);
}

/// fn() and fn(arg) through vectorcall.
inline py::object call(py::handle fn) {
    PyObject* r = PyObject_CallNoArgs(fn.ptr());
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}
inline py::object call(py::handle fn, py::handle arg) {
    PyObject* r = PyObject_CallOneArg(fn.ptr(), arg.ptr());
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

/// Sets a function's annotations, stored as text ("return": the result's).
inline void annotate(py::object f,
                     std::initializer_list<std::pair<const char*, const char*>> notes) {
    py::dict d;
    for (auto& [name, text] : notes) d[py::str(name)] = py::str(text);
    f.attr("__annotations__") = d;
}

/// Starts `argv` (the first entry replaced by this interpreter) with piped output, drains it
/// into the log and returns the handle once `port` accepts connections on localhost. `env`,
/// when given, makes the child's environment once the port check has passed. Started from the
/// main thread, the child gets SIGTERM when this process ends, however it ends.
inline kit::Async start_child(Desc d, py::list argv, py::object port,
                              std::function<py::object()> env = {}) {
    if (port_in_use(d, port))
        faultline::raise_exception("Port '" + std::string(py::str(port)) +
                                   "' is already in use, could not start the server");
    kit::Held asyncio = kit::import("asyncio");
    argv[0] = kit::import("sys").attr("executable"_n);
    kit::Held pipe = kit::import("asyncio.subprocess").attr("PIPE"_n);
    kit::Held kw = py::dict();
    kw["stdout"_n] = pipe;
    kw["stderr"_n] = pipe;
    if (env) kw["env"_n] = env();
    kit::Held command = parentlink::tied_on_this_thread(argv, py::none(),
                                                         env ? kw["env"_n] : py::none());
    kit::Held child = co_await kit::await(
        [&] { return asyncio.attr("create_subprocess_exec"_n)(*py::tuple(command), **kw); });
    kit::Held readers = M(d, "coroutinetools"_n).attr("create_stdout_and_stderr_tasks"_n)(child);
    try {
        child.attr(kPortAttr) = port;
        child.attr("_tarvo_readers") = readers;
    } catch (py::python_error&) {
    }
    double budget = kReadyBudget;
    while (true) {
        if (port_in_use(d, port)) co_return child;
        co_await kit::await(asyncio.attr("sleep"_n)(kPoll));
        budget -= kPoll;
        if (budget <= 0) faultline::raise_exception("Server did not start within the given timeout");
    }
}

inline void log_left(const Desc& d, py::handle raw, const char* lead) {
    if (raw.is_none() || !kit::truthy(raw)) return;
    py::object text = raw.attr("decode"_n)("utf-8", "replace");
    info(d, py::str(lead) + py::str(text));
}

/// Stops a child: SIGTERM, SIGKILL after the grace period (logging `kill_note`), logs what it
/// left, waits up to `budget` seconds until `port` is free (None: the port the child was
/// started for, else the default port) and removes the scratch folder when asked.
inline kit::Async stop_child(Desc d, py::object proc, py::object port, double budget,
                             const char* kill_note, bool cleanup) {
    kit::Held asyncio = kit::import("asyncio");
    proc.attr("terminate"_n)();
    bool timed_out = false;
    try {
        co_await kit::await(
            [&] { return asyncio.attr("wait_for"_n)(proc.attr("wait"_n)(), kGrace); });
    } catch (py::python_error& e) {
        if (!e.matches(asyncio.attr("TimeoutError"_n))) throw;
        timed_out = true;
    }
    if (timed_out) {
        info(d, py::str(kill_note));
        proc.attr("kill"_n)();
        co_await kit::await(proc.attr("wait"_n)());
    }
    // Let the line readers reach the end of the pipes first: the collection then finds the
    // streams idle rather than competing with a pending read.
    kit::Held readers = py::getattr(proc, "_tarvo_readers", py::none());
    if (!readers.is_none()) {
        kit::Held pending = py::list();
        for (py::handle t : readers)
            if (!kit::truthy(t.attr("done"_n)())) py::list(pending).append(t);
        if (py::len(pending))
            co_await kit::await(
                [&] { return asyncio.attr("wait"_n)(pending, py::arg("timeout") = kGrace); });
    }
    kit::Held streams = py::tuple(co_await kit::await(proc.attr("communicate"_n)()));
    log_left(d, streams[0], "Server stopped. Stdout: ");
    log_left(d, streams[1], "Server stopped with errors: Stderr: ");
    if (port.is_none()) port = py::getattr(proc, kPortAttr, py::int_(d.default_port));
    while (port_in_use(d, port)) {
        co_await kit::await(asyncio.attr("sleep"_n)(kPoll));
        budget -= kPoll;
        if (budget <= 0) faultline::raise_exception("Server did not stop within the given timeout");
    }
    if (cleanup && d.scratch) {
        info(d, py::str("Cleaning up the checkpoint files (path: '" + std::string(d.scratch) +
                        "') for clean state"));
        // In process, errors ignored; rmtree does not follow a symlinked folder.
        py::object os_path = kit::import("os.path");
        if (kit::truthy(os_path.attr("lexists"_n)(d.scratch))) {
            if (kit::truthy(os_path.attr("islink"_n)(d.scratch)))
                try { kit::import("os").attr("unlink"_n)(d.scratch); } catch (py::python_error&) {}
            else
                kit::import("shutil").attr("rmtree"_n)(d.scratch, py::arg("ignore_errors") = true);
        }
    }
    co_return py::none();
}

/// stop_child for each handle, concurrently; the first failure is raised.
inline kit::Async stop_all(Desc d, py::list procs) {
    kit::Held calls = py::list();
    kit::Held stop = M(d, "stop_sim"_n);
    for (py::handle p : procs) py::list(calls).append(stop(p));
    co_await kit::await([&] { return kit::import("asyncio").attr("gather"_n)(*calls); });
    co_return py::none();
}

inline py::object client_module(const Desc& d) { return M(d, d.client_attr); }

inline py::object client_by_address(const Desc& d, py::object address, py::object protocol,
                                    const char* run_id, const char* sim_id, const char* env_id) {
    py::handle names =
        kit::kwnames<"run_id", "sim_id", "env_id", "address", "env_init", "protocol">();
    py::object make = client_module(d).attr("make"_n);
    return call_named(make, names, interned(run_id), interned(sim_id), interned(env_id), address,
                      py::dict(), protocol);
}

inline kit::Async by_address(Desc d, py::object address, py::object protocol) {
    co_return client_by_address(d, address, protocol, "sim-validation-run-id",
                                "sim-validation-sim-id", "sim-validation-env-id");
}

/// The module's client function `name`(target, protocol=protocol, **extra), not awaited.
inline py::object branch_call(const Desc& d, py::handle name, py::handle target,
                              py::handle protocol, py::handle extra) {
    return call_kw(M(d, name), {target}, {{"protocol"_n, protocol}}, extra);
}

/// Tries of an in-process server on drawn ports that other programs took before it bound them.
inline constexpr int kDrawnPortTries = 5;

/// Serves the simulator script `full` in this process, `make(full, "localhost", port, {},
/// protocol=protocol)`, on a port from `draw()`: a drawn port was free only when it was drawn,
/// so a start that fails while `in_use(port)` (another program took it) is made again on a port
/// drawn afresh. Returns (server, port).
inline kit::Async serve_on_drawn_port(py::object draw, py::object make, py::object in_use,
                                      py::object full, py::object protocol) {
    for (int tries = 1;; ++tries) {
        kit::Held port = draw();
        try {
            kit::Held server = co_await kit::await([&] {
                return make(full, "localhost", port, py::dict(), py::arg("protocol") = protocol);
            });
            co_return py::make_tuple(server, port);
        } catch (py::python_error& e) {
            if (!e.matches(PyExc_Exception) || tries == kDrawnPortTries ||
                !kit::truthy(in_use(port)))
                throw;
        }
    }
}

/// The path branch; `extra` holds further keywords for the address branch.
inline kit::Async by_path(Desc d, py::object path, py::object protocol, py::dict extra = {}) {
    kit::Held os_path = kit::import("os.path");
    kit::Held full = os_path.attr("abspath"_n)(path);
    if (!kit::truthy(os_path.attr("exists"_n)(full)))
        faultline::raise_exception("Path '" + std::string(py::str(full)) + "' does not exist");
    kit::Held wire = M(d, "wiretools"_n);
    kit::Held served = co_await kit::await(
        serve_on_drawn_port(wire.attr("get_free_port"_n), M(d, "make_in_process"_n),
                            wire.attr("is_port_in_use"_n), full, protocol));
    kit::Held server = py::tuple(served)[0];
    kit::Held port = py::tuple(served)[1];
    kit::Held client;
    try {
        client = co_await kit::await([&] {
            return branch_call(d, "_get_client_by_address"_n,
                               py::str("localhost:") + py::str(port), protocol, extra);
        });
    } catch (py::python_error&) {
        if (!server.is_none()) server.attr("terminate"_n)();
        throw;
    }
    co_return client;
}

/// Functions the launch modules defined, by module and interned name, held for the process: a
/// call can tell a function a module defined from a replacement bound under the same name.
inline std::vector<std::tuple<const char*, PyObject*, PyObject*>>& own_functions() {
    static std::vector<std::tuple<const char*, PyObject*, PyObject*>> table;
    return table;
}
inline void keep_own(const Desc& d, py::handle name, py::handle fn) {
    own_functions().emplace_back(d.module, name.ptr(), Py_NewRef(fn.ptr()));
}
inline bool is_own(const Desc& d, py::handle name, py::handle fn) {
    for (auto& [module, n, f] : own_functions())
        if (module == d.module && n == name.ptr()) return f == fn.ptr();
    return false;
}

/// `extra` holds further keywords for the branch taken. `direct(sim, protocol, extra)`, when
/// given, makes the address branch's client in place while the module binds the
/// `_get_client_by_address` it defined (no call through Python and no second coroutine); it
/// holds no object of its own (Note [frame references]).
template <class Direct = std::nullptr_t>
inline kit::Async get_client(Desc d, py::object sim, py::object protocol, py::dict extra = {},
                             Direct direct = nullptr) {
    // An exact str is never a client: the client class's isinstance test (an abstract base
    // class's) is skipped for it.
    if (!PyUnicode_CheckExact(sim.ptr()) && py::isinstance(sim, M(d, "Client"_n))) co_return sim;
    int has = PySequence_Contains(sim.ptr(), ":"_n.ptr());
    if (has < 0) throw py::python_error();
    py::handle branch = has ? "_get_client_by_address"_n : "_get_client_by_path"_n;
    if constexpr (!std::is_same_v<Direct, std::nullptr_t>) {
        if (has && is_own(d, branch, M(d, branch))) co_return direct(sim, protocol, extra);
    }
    co_return co_await kit::await(branch_call(d, branch, sim, protocol, extra));
}

/// str(v); a str is itself and an int is written in decimal in place.
inline py::str text_of(py::handle v) {
    PyObject* o = v.ptr();
    if (PyUnicode_CheckExact(o)) return py::borrow<py::str>(o);
    PyObject* s = PyLong_CheckExact(o) ? PyLong_Type.tp_str(o) : PyObject_Str(o);
    if (!s) throw py::python_error();
    return py::steal<py::str>(s);
}

/// True when `protocol` is the text "http".
inline bool is_http(py::handle protocol) {
    PyObject* p = protocol.ptr();
    if (p == "http"_n.ptr()) return true;
    if (!PyUnicode_Check(p) || PyUnicode_GET_LENGTH(p) != 4) return false;
    int r = PyUnicode_Compare(p, "http"_n.ptr());
    if (r == -1 && PyErr_Occurred()) throw py::python_error();
    return r == 0;
}

/// The texts one after another, as "".join(parts) (one text built).
inline py::str joined(std::initializer_list<PyObject*> parts) {
    Py_ssize_t n = 0;
    Py_UCS4 widest = 127;
    for (PyObject* p : parts) {
        n += PyUnicode_GET_LENGTH(p);
        widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(p));
    }
    py::str out = py::steal<py::str>(PyUnicode_New(n, widest));
    if (!out) throw py::python_error();
    Py_ssize_t at = 0;
    for (PyObject* p : parts) {
        Py_ssize_t len = PyUnicode_GET_LENGTH(p);
        if (PyUnicode_CopyCharacters(out.ptr(), at, p, 0, len) < 0) throw py::python_error();
        at += len;
    }
    return out;
}

/// host:port, with "http://" in front for the protocol "http" exactly (one text built).
inline py::str client_address(py::handle host, py::handle port, py::handle protocol) {
    bool http = is_http(protocol);
    // The common case, an ASCII host and an int port, written straight into the result.
    PyObject* ho = host.ptr();
    if (PyUnicode_CheckExact(ho) && PyUnicode_IS_ASCII(ho) && PyLong_CheckExact(port.ptr())) {
        int overflow = 0;
        long n = PyLong_AsLongAndOverflow(port.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::python_error();
        if (!overflow) {
            char digits[24];
            char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
            const std::string_view scheme = http ? "http://" : "";
            const Py_ssize_t hn = PyUnicode_GET_LENGTH(ho), dn = end - digits;
            PyObject* out = PyUnicode_New(Py_ssize_t(scheme.size()) + hn + 1 + dn, 127);
            if (!out) throw py::python_error();
            char* w = static_cast<char*>(PyUnicode_DATA(out));
            w = std::copy(scheme.begin(), scheme.end(), w);
            w = std::copy_n(static_cast<const char*>(PyUnicode_DATA(ho)), hn, w);
            *w++ = ':';
            std::copy(digits, end, w);
            return py::steal<py::str>(out);
        }
    }
    py::str h = text_of(host), p = text_of(port);
    if (http) return joined({"http://"_n.ptr(), h.ptr(), ":"_n.ptr(), p.ptr()});
    return joined({h.ptr(), ":"_n.ptr(), p.ptr()});
}


inline py::object create_client(const Desc& d, py::object protocol, py::object env_id,
                                py::object host, py::object port) {
    py::handle names =
        kit::kwnames<"run_id", "sim_id", "env_id", "address", "env_init", "init_client",
                     "protocol">();
    py::str address = client_address(host, port, protocol);
    py::object make = client_module(d).attr("make"_n);
    return call_named(make, names, "my-run-id"_n, "my-sim-id"_n, env_id, address, py::dict(),
                      py::handle(Py_False), protocol);
}

inline double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/// Item 0 of a sampled action: lists and tuples read in place, anything else indexed with 0.
inline py::object first_item(py::handle s) {
    PyObject* o = s.ptr();
    if (PyList_CheckExact(o) && PyList_GET_SIZE(o) > 0)
        return py::borrow<py::object>(PyList_GET_ITEM(o, 0));
    if (PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) > 0)
        return py::borrow<py::object>(PyTuple_GET_ITEM(o, 0));
    static PyObject* const zero = PyLong_FromLong(0);
    PyObject* item = PyObject_GetItem(o, zero);
    if (!item) throw py::python_error();
    return py::steal<py::object>(item);
}

/// The progress line of the benchmark after `done` samples, when the logger takes info lines
/// (the rate and the text are built only then).
inline void progress_line(const Desc& d, long long done, long long samples, double start) {
    double elapsed = seconds_now() - start;
    if (elapsed == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        throw py::python_error();
    }
    py::object logger = M(d, "logger"_n);
    static PyObject* const info_level = PyLong_FromLong(20);
    if (!kit::truthy(kit::call_method(logger, "isEnabledFor"_n, py::handle(info_level)))) return;
    py::object rate = kit::builtin("round")(py::float_(double(done) / elapsed), 3);
    py::str text("Benchmarking the sim: " + std::to_string(done) + "/" +
                 std::to_string(samples) + " @ " + std::string(py::repr(rate)) + " samples/s");
    kit::call_method(logger, "info"_n, text);
}

/// Samples per second of action_space_sample + step, on a monotonic clock.
inline kit::Async benchmark(Desc d, py::object sim, py::object protocol, long long samples) {
    kit::Held client = co_await kit::await(
        [&] { return M(d, "get_client"_n)(sim, py::arg("protocol") = protocol); });
    co_await kit::await(client.attr("init"_n)());
    co_await kit::await(client.attr("make"_n)());
    co_await kit::await(client.attr("reset"_n)());
    double start = seconds_now();
    for (long long i = 0; i < samples; ++i) {
        // Both operations are looked up at each sample, as a call written in the loop would be
        // (a client is asked for neither when no sample is taken); the method calls make no
        // bound method.
        // The sample and its action are needed only to make the step call: they are released
        // before the step is awaited (nothing of them is held across it).
        py::object sampled =
            co_await kit::await(kit::call_method(client, "action_space_sample"_n));
        co_await kit::await([&] {
            py::object s = std::move(sampled);
            return kit::call_method(client, "step"_n, first_item(s));
        });
        if ((i + 1) % 100 == 0) progress_line(d, i + 1, samples, start);
    }
    double elapsed = seconds_now() - start;
    if (elapsed == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        throw py::python_error();
    }
    co_return py::float_(double(samples) / elapsed);
}

// ---- demo containers ------------------------------------------------------------------------

inline constexpr long kDemoPort = 1337;

struct DemoDesc {
    const char* image;       // image name, without a tag
    const char* dockerfile;  // relative to the module folder, joined unnormalised
    const char* context;     // likewise
    std::vector<std::pair<const char*, const char*>> build_args;  // empty: none passed
    const char* build_log;   // info line before the build
    bool build_log_image;    // the build line's "%s" takes the image name
    const char* start_log;   // info line before the container start
    // true: stale containers of the image are removed first, the port gets 20 checks 0.5 s
    // apart (then the container is stopped and a described assertion error raised), and the
    // stop does not check the port; false: one port check after the start and one after the stop.
    bool guarded;
};

[[noreturn]] inline void raise_assertion(const char* message) {
    if (message) PyErr_SetString(PyExc_AssertionError, message);
    else PyErr_SetNone(PyExc_AssertionError);
    throw py::python_error();
}

inline void pause(double seconds) { kit::import("time").attr("sleep"_n)(seconds); }

inline py::object demo_build(const Desc& d, const DemoDesc& dd, const std::string& folder) {
    py::str dockerfile = joined(folder, dd.dockerfile);
    py::object log = M(d, "logger"_n);
    if (dd.build_log_image) log.attr("info"_n)(dd.build_log, dd.image);
    else log.attr("info"_n)(dd.build_log);
    py::dict kw;
    kw["context_path"] = joined(folder, dd.context);
    if (!dd.build_args.empty()) {
        py::dict args;
        for (auto& [name, value] : dd.build_args) args[py::str(name)] = value;
        kw["build_args"] = args;
    }
    M(d, "docker_util"_n).attr("build_image"_n)(dd.image, dockerfile, **kw);
    return py::str(dd.image);
}

inline py::object short_id(py::handle container) {
    return container.attr("id"_n)[py::slice(0, 12, 1)];
}

/// Removes every container (running or not) made from `image`; failures are logged, not raised.
inline void remove_stale(const Desc& d, py::object docker, py::object image) {
    py::object log = M(d, "logger"_n);
    try {
        py::dict filters;
        filters["ancestor"] = image;
        py::object listed = docker.attr("get_client"_n)().attr("containers"_n).attr("list"_n)(
            py::arg("all") = true, py::arg("filters") = filters);
        for (py::handle c : listed) {
            try {
                log.attr("info"_n)("Removing stale sim container before startup: %s (%s)",
                                   c.attr("name"_n), short_id(c));
                c.attr("remove"_n)(py::arg("force") = true);
            } catch (py::python_error& e) {
                if (!faultline::ordinary(e)) throw;
                log.attr("warning"_n)("Failed removing stale sim container %s: %s", short_id(c),
                                      py::borrow(e.value()));
            }
        }
    } catch (py::python_error& e) {
        if (!faultline::ordinary(e)) throw;
        log.attr("warning"_n)("Failed stale container cleanup: %s", py::borrow(e.value()));
    }
}

/// Builds the image, starts a container of it on the host port and returns its id once the
/// port accepts connections.
inline py::object demo_start(const Desc& d, const DemoDesc& dd) {
    py::object image = M(d, "build_demo_container"_n)();
    py::object docker = M(d, "docker_util"_n);
    if (dd.guarded) remove_stale(d, docker, image);
    info(d, py::str(dd.start_log));
    py::dict ports;
    ports[py::int_(kDemoPort)] = py::int_(kDemoPort);
    py::object id = docker.attr("start_container"_n)(image, py::arg("ports") = ports);
    py::int_ port(kDemoPort);
    if (!dd.guarded) {
        // Checked whatever the interpreter's optimisation level.
        if (!port_in_use(d, port)) raise_assertion(nullptr);
        return id;
    }
    for (int i = 0; i < 20; ++i) {
        if (port_in_use(d, port)) return id;
        pause(0.5);
    }
    try {
        docker.attr("stop"_n)(id);
    } catch (py::python_error& e) {
        if (!faultline::ordinary(e)) throw;
        M(d, "logger"_n).attr("warning"_n)(
            "Failed stopping demo container after startup timeout (%s): %s", id, py::borrow(e.value()));
    }
    raise_assertion("Sim demo container failed to bind port 1337 within timeout");
}

/// Stops the container, waits up to 5 checks 1 s apart for it to stop running, then 2 s.
inline void demo_stop(const Desc& d, const DemoDesc& dd, py::object container_id) {
    py::object docker = M(d, "docker_util"_n);
    docker.attr("stop"_n)(container_id);
    for (int i = 0; i < 5; ++i) {
        if (!kit::truthy(docker.attr("is_container_running"_n)(container_id))) break;
        pause(1);
    }
    pause(2);
    if (!dd.guarded && port_in_use(d, py::int_(kDemoPort))) raise_assertion(nullptr);
}

/// Defines stop_sim and stop_servers on `m`.
inline void define_stops(py::module_& m, const Desc& d) {
    kit::def(
        m, "stop_sim",
        [d](py::object server_task, py::object cleanup) -> kit::Async {
            return stop_child(d, server_task, py::none(), kStopBudget,
                              "Server did not terminate gracefully; killing it.",
                              kit::truthy(cleanup));
        },
        py::arg("server_task"), py::arg("cleanup") = true,
        kit::doc("Stops a server child, logs its remaining output, waits for its port and "
                 "optionally removes the checkpoint folder."));
    kit::def(
        m, "stop_servers",
        [d](py::object server_tasks) -> kit::Async {
            kit::arg_list(server_tasks, "server_tasks");
            return stop_all(d, server_tasks);
        },
        py::arg("server_tasks"), kit::doc("Stops every handle of the list concurrently."));
}

/// Defines benchmark on `m`, with its annotations.
inline void define_benchmark(py::module_& m, const Desc& d, const char* doc) {
    py::object bench = kit::def(
        m, "benchmark",
        [d](py::object sim, py::object protocol, py::object samples) -> kit::Async {
            kit::arg_str(protocol, "protocol");
            long long n = py::cast<long long>(kit::arg_int(samples, "samples"));
            return benchmark(d, sim, protocol, n);
        },
        py::arg("sim"), py::arg("protocol") = "grpc", py::arg("samples") = 1000, kit::doc(doc));
    annotate(bench, {{"sim", "Union[str, Client]"}, {"protocol", "str"}, {"samples", "int"},
                     {"return", "float"}});
    std::string client = py::cast<std::string>(
        py::str(m.attr(d.client_attr).attr("__name__"))) + ":Client";
    kit::annotation_names(m.attr("__name__"), {{"Client", client.c_str()}});
}

/// Defines build_demo_container, start_demo_container and stop_demo_container on `m`.
inline void define_demo(py::module_& m, const Desc& d, const DemoDesc& dd,
                        const std::string& folder) {
    kit::def(
        m, "build_demo_container", [d, dd, folder]() { return demo_build(d, dd, folder); },
        kit::doc("Builds the demo image; returns its name."));
    kit::def(
        m, "start_demo_container", [d, dd]() { return demo_start(d, dd); },
        kit::doc("Builds and runs the demo container on host port 1337; returns its id once "
                 "the port accepts connections."));
    kit::def(
        m, "stop_demo_container",
        [d, dd](py::object container_id) {
            kit::arg_str(container_id, "container_id");
            demo_stop(d, dd, container_id);
        },
        py::arg("container_id"),
        kit::doc("Stops a demo container and waits until it has stopped."));
}

}  // namespace launchcore
