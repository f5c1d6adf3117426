// Simulator validation: the eleven contract operations called through a sim client in a fixed
// order, each one's result checked and its failures recorded as issues; and the report.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <faultline.hpp>
#include <launchcore.hpp>
#include <shownurl.hpp>

#include <cxxabi.h>

#include <string>
#include <vector>

namespace py = kit::py;
using namespace kit::literals;

namespace {

// Turns a simulator given as a client, an address or a script path into a pair (verdict, records).
// Each route narrows to the next: a path is served on a local port and becomes an address, an
// address gets a client, and the client is run through the table in `ops()`. The records dict,
// keyed by operation name, is the shared state: it is built before the first call, filled during
// the run and later read by `print_issues`. Whoever starts a server or client also ends it, on
// success and on failure.
constexpr const char* kModule = "tarvo_core.utils.emuvettools";

enum class Kind { plain, space, sample_then_step, scenario };

// One row of the contract. `outputs` names the parts of the result by position, and `blocking`
// decides whether an issue here makes the verdict false. `optional_key` does double duty: it is
// written into the record as a true flag, and the run reads "is_none_allowed" back from the row to
// accept a None result.
struct Op {
    const char* name;
    std::vector<const char*> outputs;
    bool blocking;
    const char* optional_key;  // "is_none_allowed", "is_print_result" or nullptr
    Kind kind;
};

// Row order is call order, so `init` and `make` come before the calls that follow them and `close`
// stays last. `op_names()` is matched to this table by index.
const std::vector<Op>& ops() {
    static const std::vector<Op> table = {
        {"init", {}, false, "is_none_allowed", Kind::plain},
        {"make", {"spec"}, true, "is_none_allowed", Kind::plain},
        {"sensor_space_info", {"result"}, true, "is_print_result", Kind::space},
        {"action_space_info", {"result"}, true, "is_print_result", Kind::space},
        {"reset", {"obs", "info"}, true, nullptr, Kind::plain},
        {"action_space_sample", {"action"}, true, nullptr, Kind::plain},
        {"step", {"obs", "reward", "is_terminated", "is_truncated", "info"}, true, nullptr,
         Kind::sample_then_step},
        {"set_scenario", {}, false, "is_none_allowed", Kind::scenario},
        {"get_scenario", {"scenario"}, false, nullptr, Kind::plain},
        {"get_render", {"render"}, false, nullptr, Kind::plain},
        {"close", {}, true, "is_none_allowed", Kind::plain},
    };
    return table;
}

// The table's texts as interned strs, made once and kept for the process.
struct OpNames {
    PyObject* name;
    PyObject* outputs;  // tuple
    PyObject* optional_key;
};

// Hands out a bare pointer that carries no reference of its own, so a caller that gives one away
// must add it first.
PyObject* interned(const char* text) { return launchcore::interned(text).ptr(); }

// Entry i belongs to row i of `ops()`. Code here indexes both with the same number, so the two
// must keep equal length and order.
const std::vector<OpNames>& op_names() {
    static const std::vector<OpNames>* table = [] {
        auto* t = new std::vector<OpNames>;
        for (const Op& op : ops()) {
            PyObject* outs = PyTuple_New(Py_ssize_t(op.outputs.size()));
            if (!outs) throw py::python_error();
            // PyTuple_SET_ITEM takes over a reference, hence the Py_NewRef on the interned text.
            for (size_t i = 0; i < op.outputs.size(); ++i)
                PyTuple_SET_ITEM(outs, Py_ssize_t(i), Py_NewRef(interned(op.outputs[i])));
            t->push_back({interned(op.name), outs,
                          op.optional_key ? interned(op.optional_key) : nullptr});
        }
        return t;
    }();
    return *table;
}

// The attribute is looked up on the module at each use, so a function or class replaced there is
// picked up by the next call. The names passed in must match those set in the module body at the
// end.
py::object M(const char* name) { return launchcore::loaded(kModule).attr(name); }

void set(py::handle d, py::handle key, py::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::python_error();
}

// Builds new dicts and lists on each call, so two runs never share issues. "result" starts as None
// and stays so for an operation that fails before its result is stored.
py::dict fresh_records() {
    py::dict calls;
    for (const OpNames& n : op_names()) {
        py::dict rec;
        set(rec, "issues"_n, py::list());
        set(rec, "result"_n, Py_None);
        // Copies the shared tuple into a new list, so a caller that edits its record leaves the
        // process-wide table alone.
        py::object outs = py::steal<py::object>(PySequence_List(n.outputs));
        if (!outs) throw py::python_error();
        set(rec, "expected_params_out"_n, outs);
        // The row index comes from the element's address, which works only because `n` is a
        // reference into the vector; a loop by value would break it.
        size_t i = size_t(&n - op_names().data());
        set(rec, "is_blocking"_n, ops()[i].blocking ? Py_True : Py_False);
        // Rows without a key, such as `reset`, get no flag at all, so readers must supply a
        // default.
        if (n.optional_key) set(rec, n.optional_key, Py_True);
        set(calls, n.name, rec);
    }
    return calls;
}

// The issue for a failure whose text names missing positional arguments, or "" when the text
// does not have the form "... missing <n> ...: <names>".
std::string missing_args_issue(const std::string& name, const std::string& text) {
    // For name "step" and text "step() missing 1 required positional argument: 'action'", the
    // digits are "1" and the names are everything after the colon, leading space included. The
    // issue becomes "`step` is missing 1 argument: 'action', check your sim implementation".
    auto at = text.find("missing ");
    if (at == std::string::npos) return "";
    auto start = at + 8;
    auto blank = text.find(' ', start);
    std::string digits = text.substr(start, blank == std::string::npos ? std::string::npos
                                                                       : blank - start);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return "";
    auto c1 = text.find(':');
    if (c1 == std::string::npos) return "";
    auto c2 = text.find(':', c1 + 1);
    // The names stop at a second colon if there is one, otherwise they run to the end of the text.
    std::string names = text.substr(c1 + 1, c2 == std::string::npos ? std::string::npos
                                                                     : c2 - c1 - 1);
    long count = std::stol(digits);
    return "`" + name + "` is missing " + digits + " argument" + (count > 1 ? "s" : "") + ":" +
           names + ", check your sim implementation";
}

// Adds exactly one issue per failure, choosing the form by exception class first and then by
// phrases in the text. The text is masked before it is searched, so the forms built from it carry
// the masked version.
void record_failure(py::list issues, const std::string& name, py::python_error& e) {
    py::object value = kit::error_value(e);
    if (py::isinstance(value, M("TarvoException"))) {
        issues.append(py::str(value.attr("error_message"_n)) +
                      py::str("\n\n**Stacktrace:**\n\n```text\n") +
                      py::str(value.attr("stack_trace"_n)) + py::str("```"));
        return;
    }
    // A client's text may quote its address (an HTTP request's URL).
    std::string text = shownurl::masked_text(py::str(value));
    // Also matches the plural "arguments". When the count or colon cannot be found, the helper
    // returns "" and control drops to the general message at the end.
    if (text.find("required positional argument") != std::string::npos) {
        std::string issue = missing_args_issue(name, text);
        if (!issue.empty()) {
            issues.append(py::str(issue));
            return;
        }
    } else if (text.find("not return None") != std::string::npos) {
        issues.append(py::str(text));
        return;
    }
    issues.append(py::str("Unable to call '" + name + "', is it defined? (exception: " + text +
                          ")"));
}

// `record_failure` looks for "not return None" to pass this text on unchanged, so the two wordings
// must be kept in step.
void raise_none(const std::string& name) {
    faultline::raise_exception("Method '" + name + "' should not return None");
}

kit::Async validate_by_client(py::object c) {
    kit::Held calls = fresh_records();
    kit::Held space = launchcore::loaded(kModule).attr("gym_space"_n);
    const std::vector<Op>& table = ops();
    const std::vector<OpNames>& names = op_names();
    // A failed operation does not end the loop: its error is recorded and the next one is still
    // called, so `close` is reached even after a failed `make`.
    for (size_t k = 0; k < table.size(); ++k) {
        const Op& op = table[k];
        py::handle key = names[k].name;
        // The dict lookup returns a borrowed pointer; `py::borrow` adds the reference that keeps
        // the record alive across the awaits below.
        kit::Held rec = py::borrow<py::dict>(PyDict_GetItemWithError(calls.ptr(), key.ptr()));
        kit::Held issues =
            py::borrow<py::list>(PyDict_GetItemWithError(rec.ptr(), "issues"_n.ptr()));
        try {
            // Looked up inside the try, so a client without this method gets an issue instead of
            // ending the run.
            kit::Held fn = c.attr(key);
            bool none_ok = op.optional_key && std::string(op.optional_key) == "is_none_allowed";
            kit::Held result;
            if (op.kind == Kind::sample_then_step) {
                // Draws a new action rather than reusing the result of the earlier
                // `action_space_sample` row. If drawing fails, the issue is filed under `step`.
                kit::Held sample = co_await kit::await(
                    [&] { return launchcore::call(c.attr("action_space_sample"_n)); });
                kit::Held action = sample;
                // Used purely as a test for being iterable. A sample such as (action,) is unpacked
                // to its first element, while a plain 3 is passed to `step` as it is.
                PyObject* it = PyObject_GetIter(sample.ptr());
                if (it) {
                    Py_DECREF(it);
                    action = sample[py::int_(0)];
                } else {
                    // The failed test leaves a Python error set, which would otherwise leak into
                    // the next call.
                    PyErr_Clear();
                }
                result = co_await kit::await(launchcore::call(fn, action));
            } else if (op.kind == Kind::scenario) {
                // The argument passed is {"demo": {"scenario": 1}}.
                kit::Held inner = py::dict();
                inner["scenario"_n] = 1;
                kit::Held scenario = py::dict();
                scenario["demo"_n] = inner;
                result = co_await kit::await(launchcore::call(fn, scenario));
            } else {
                result = co_await kit::await(launchcore::call(fn));
                // A wrong type is noted without stopping, so the value is still stored for the
                // report. A None result fails here and again at the None check below, giving two
                // issues.
                if (op.kind == Kind::space && !py::isinstance(result, space))
                    py::list(issues).append(
                        py::str("'" + std::string(op.name) + "' did not return a gym space, got " +
                                std::string(py::str(py::type_of(result)))));
            }
            if (result.is_none() && !none_ok) raise_none(op.name);
            set(rec, "result"_n, result);
            size_t count = op.outputs.size();
            // Applies to the rows with several outputs, `reset` and `step`. If `reset` returns
            // (obs, None), the issue reads "'reset' returned None for 'info' at position 1".
            if (count > 1) {
                if (PyTuple_Check(result.ptr())) {
                    py::tuple t = py::borrow<py::tuple>(result);
                    for (size_t i = 0; i < t.size(); ++i) {
                        if (!t[i].is_none()) continue;
                        const char* what = i < count ? op.outputs[i] : "None";
                        py::list(issues).append(
                            py::str("'" + std::string(op.name) + "' returned None for '" + what +
                                    "' at position " + std::to_string(i)));
                    }
                } else {
                    py::list(issues).append(
                        py::str("'" + std::string(op.name) + "' did not return a tuple"));
                }
            }
        } catch (py::python_error& e) {
            // Exceptions outside Exception, such as KeyboardInterrupt, leave the run at once
            // instead of being filed as a simulator issue.
            if (!e.matches(PyExc_Exception)) throw;
            record_failure(issues, op.name, e);
        }
    }
    // Only blocking rows count: an issue in `get_render` leaves the verdict true, one in `reset`
    // makes it false.
    bool ok = true;
    for (size_t k = 0; k < table.size() && ok; ++k) {
        py::handle rec = PyDict_GetItemWithError(calls.ptr(), names[k].name);
        PyObject* found = rec ? PyDict_GetItemWithError(rec.ptr(), "issues"_n.ptr()) : nullptr;
        if (!found) throw py::python_error();
        Py_ssize_t n = PyObject_Length(found);
        if (n < 0) throw py::python_error();
        if (n && table[k].blocking) ok = false;
    }
    co_return py::make_tuple(py::bool_(ok), calls);
}

kit::Async validate_by_address(py::object address, py::object protocol) {
    kit::Held c = M("client_make")(
        py::arg("run_id") = "sim-validation-run-id", py::arg("sim_id") = "sim-validation-sim-id",
        py::arg("env_id") = "sim-validation-env-id", py::arg("address") = address,
        py::arg("env_init") = py::dict(), py::arg("protocol") = protocol);
    // The client is the run's own: its channel or HTTP session is closed when the run ends, as
    // it ends (a client without `disconnect` has nothing to close).
    kit::HeldError failed;
    kit::Held result;
    // C++ forbids co_await inside a catch handler, so the error is kept here, `disconnect` is
    // awaited after the block, and the error is raised again at the end.
    try {
        result = co_await kit::await([&] { return M("_validate_by_client")(c); });
    } catch (abi::__forced_unwind&) {
        // glibc unwinds a cancelled thread with this exception and aborts the process if it is
        // swallowed, so it must be passed on before the catch-all.
        throw;
    } catch (...) {
        failed.keep_current();
    }
    kit::Held disconnect = kit::getattr_or(c, "disconnect", py::none());
    if (!disconnect.is_none()) {
        kit::HeldError closing;
        try {
            co_await kit::await([&] { return launchcore::call(disconnect); });
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            closing.keep_current();
        }
        if (closing && !failed) closing.rethrow();  // the run's own error wins
    }
    if (failed) failed.rethrow();
    co_return result;
}

// The path is made absolute and checked before a server is started, so a missing file fails with
// nothing to clean up.
kit::Async validate_by_path(py::object path, py::object protocol) {
    kit::Held os_path = kit::import("os.path");
    kit::Held full = os_path.attr("abspath"_n)(path);
    if (!kit::truthy(os_path.attr("exists"_n)(full)))
        faultline::raise_exception("Path '" + std::string(py::str(full)) + "' does not exist");
    kit::Held served = co_await kit::await(launchcore::serve_on_drawn_port(
        M("get_free_port"), M("make_in_process"),
        kit::import("tarvo_core.networking.wiretools").attr("is_port_in_use"), full, protocol));
    // The server may be None, in which case there is nothing to terminate.
    kit::Held server = py::tuple(served)[0];
    kit::Held port = py::tuple(served)[1];
    kit::Held result;
    try {
        result = co_await kit::await([&] {
            return M("_validate_by_address")(py::str("localhost:") + py::str(port),
                                             py::arg("protocol") = protocol);
        });
    } catch (...) {
        // `terminate` is called without awaiting, so unlike the disconnect above it can run
        // directly in the handler before the error goes on.
        if (!server.is_none()) server.attr("terminate"_n)();
        throw;
    }
    if (!server.is_none()) server.attr("terminate"_n)();
    co_return result;
}

// The client test comes first because the colon test is meant for text: "localhost:50051" goes to
// the address route, "sims/demo.py" to the path route.
kit::Async validate(py::object sim, py::object protocol) {
    if (py::isinstance(sim, M("Client")))
        co_return co_await kit::await([&] { return M("_validate_by_client")(sim); });
    int has = PySequence_Contains(sim.ptr(), py::str(":").ptr());
    if (has < 0) throw py::python_error();
    const char* route = has ? "_validate_by_address" : "_validate_by_path";
    co_return co_await kit::await([&] { return M(route)(sim, protocol); });
}

// Reports in the dict's own order, which for a dict from a run is call order. It expects every
// record to have "is_blocking", "issues" and, when its result is printed, "result".
void print_issues(py::object issues) {
    kit::arg_dict(issues, "issues");
    py::object info = M("logger").attr("info"_n);
    py::object console = M("console");
    info("# Validation Results\n");
    for (auto item : py::borrow<py::dict>(issues).attr("items")()) {
        py::tuple kv = py::borrow<py::tuple>(item);
        py::object rec = kv[1];
        bool blocking = kit::truthy(rec["is_blocking"]);
        // The flag exists only on the two space rows, hence the default.
        bool print_result = kit::truthy(rec.attr("get")("is_print_result", false));
        py::object list = rec["issues"];
        info(py::str("## `") + py::str(kv[0]) + py::str("`\n"));
        if (py::len(list) == 0) info("\u2705  No issues found\n");
        if (print_result)
            info(py::str("**Result:**\n\n```python\n") + py::str(rec["result"]) +
                 py::str("\n```\n"));
        // A cross marks issues that decide the verdict, a warning sign those that do not.
        py::str marker(blocking ? "\u274c" : "\u26a0\ufe0f");
        for (py::handle issue : list)
            info(py::str("- ") + marker + py::str("  ") + py::str(issue) + py::str("\n"));
    }
    // An absent operation yields an empty tuple. One that was called but failed yields the None
    // its record started with.
    auto sample_of = [&](const char* key) -> py::object {
        py::object entry = issues.attr("get")(key);
        if (entry.is_none() && !py::borrow<py::dict>(issues).contains(key))
            return py::tuple();
        return entry.attr("get")("result", py::tuple());
    };
    info("## Sample Values\n");
    info("### Action\n");
    info("```python");
    console.attr("print")(sample_of("action_space_sample"));
    info("```\n");
    info("### Sensors\n");
    info("```python");
    // Prints the whole stored result of `step`, not just its observations.
    console.attr("print")(sample_of("step"));
    info("```\n");
}

}  // namespace

KIT_MODULE(emuvettools, m) {
    m.doc() = "Simulator validation against the sim client contract, and its report.";
    // These attributes are what the functions above fetch by name at run time, so renaming one
    // here means changing the matching lookup.
    m.attr("console") = kit::import("rich.console").attr("Console")();
    m.attr("logger") = kit::import("tarvo_core.utils.logger").attr("get_logger")(kModule);
    m.attr("gym_space") = kit::import("gymnasium.spaces").attr("Space");
    py::object client = kit::import("tarvo_core.networking.sim.client");
    m.attr("Client") = client.attr("Client");
    m.attr("client_make") = client.attr("make");
    m.attr("make_in_process") = kit::import("tarvo_core.networking.sim.server").attr("make_in_process");
    m.attr("TarvoException") = kit::import("tarvo_core.networking.exception").attr("TarvoException");
    m.attr("get_free_port") = kit::import("tarvo_core.networking.wiretools").attr("get_free_port");
    constexpr const char* kResult = "Tuple[bool, Dict]";
    py::object f = kit::def(
        m, "validate",
        [](py::object sim, py::object protocol) -> kit::Async {
            // Argument types are checked in the plain lambda, before the coroutine is created.
            // `sim` is left unchecked here because it may be text or a client.
            kit::arg_str(protocol, "protocol");
            return validate(sim, protocol);
        },
        py::arg("sim"), py::arg("protocol") = "grpc",
        kit::doc("Validates a simulator (Client, address or script path); returns (is_success, "
                 "calls_to_test)."));
    launchcore::annotate(f, {{"sim", "Union[str, Client]"}, {"protocol", "str"}, {"return", kResult}});
    f = kit::def(
        m, "_validate_by_path",
        [](py::object path, py::object protocol) -> kit::Async {
            kit::arg_str(path, "path");
            kit::arg_str(protocol, "protocol");
            return validate_by_path(path, protocol);
        },
        py::arg("path"), py::arg("protocol") = "grpc");
    launchcore::annotate(f, {{"path", "str"}, {"protocol", "str"}, {"return", kResult}});
    f = kit::def(
        m, "_validate_by_address",
        [](py::object address, py::object protocol) -> kit::Async {
            kit::arg_str(address, "address");
            kit::arg_str(protocol, "protocol");
            return validate_by_address(address, protocol);
        },
        py::arg("address"), py::arg("protocol") = "grpc");
    launchcore::annotate(f, {{"address", "str"}, {"protocol", "str"}, {"return", kResult}});
    f = kit::def(m, "_validate_by_client", &validate_by_client, py::arg("c"));
    launchcore::annotate(f, {{"c", "Client"}, {"return", kResult}});
    f = kit::def(m, "print_issues", &print_issues, py::arg("issues"),
                 kit::doc("Logs the validation report in Markdown; prints the sample values."));
    launchcore::annotate(f, {{"issues", "Dict"}});
}
