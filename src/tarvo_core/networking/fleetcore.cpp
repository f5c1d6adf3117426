// Resource pool of simulators and remote components: starts targets on demand, polls them until
// they answer, re-uses disconnected ones, looks them up, sets their status and stops them.
// Managers extend BaseMgr with their target class, resource name and client creation.
#include <kit/fastcall.hpp>
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <optional>
#include <string>

#include "faultline.hpp"
#include "fleetpool.hpp"
#include "hostports.hpp"
#include "shownurl.hpp"

namespace py = kit::py;
using namespace kit::literals;
using fleetpool::error_text;
using fleetpool::ordinary;
using fleetpool::status_of;
using kit::format_text;

namespace {

constexpr const char* kModule = "tarvo_core.networking.fleetcore";
constexpr const char* kWire = "tarvo_core.networking.wiretools";
constexpr const char* kAbstractClient =
    "SimMgr is an abstract class, please implement the sim_create_client method in the derived "
    "class";
// The base get_free_port gives this same number for each Kubernetes job, so a second draw in
// start_new equals the first and ends the retries.
constexpr long kJobPort = 1337;

// Owned reference set once when the module loads. log and debug_on read the module's `logger`
// attribute through it at each call, so a logger put there later takes effect.
PyObject* g_module = nullptr;
// Compared by identity only. A private object cannot be confused with a stored value, not even
// with None.
PyObject* g_missing = nullptr;  // sentinel of sims.pop

// `level` is the name of the logger method to call, such as "info" or "error"; an error raised by
// the logger reaches the caller.
void log(py::handle level, const std::string& line) {
    py::handle(g_module).attr("logger"_n).attr(level)(line);
}

/// True when the module's logger takes debug lines (their text is built only then).
bool debug_on() {
    // 10 is the value of DEBUG in Python's logging. The int is made on the first call and kept, so
    // later calls only ask the logger.
    static PyObject* const level = PyLong_FromLong(10);
    py::object logger = py::handle(g_module).attr("logger"_n);
    return kit::truthy(kit::call_method(logger, "isEnabledFor"_n, py::handle(level)));
}
// `expr` is evaluated only when debug lines are taken, so it must not carry side effects the code
// relies on.
#define LOG_DEBUG(expr)                            \
    do {                                           \
        if (debug_on()) log("debug"_n, (expr));    \
    } while (0)

std::string rname(py::handle self) { return format_text(self.attr("resource_name"_n)); }
std::string tag(py::handle sim_id) { return "[" + format_text(sim_id) + "] "; }

[[noreturn]] void raise_not_found(py::handle sim_id) {
    faultline::raise_exception("Sim '" + format_text(sim_id) + "' not found");
}

/// Runs `call`; an ordinary error is logged as "[<id>] <what()><error>" and gives None (the
/// text of `what` is built only for an error).
template <class W, class F>
py::object logged(py::handle sim_id, W&& what, F&& call) {
    try {
        return call();
    } catch (py::python_error& e) {
        // Errors that ordinary() rejects pass through untouched; only the others turn into a log
        // line and None.
        if (!ordinary(e)) throw;
        log("error"_n, tag(sim_id) + what() + shownurl::masked_text(error_text(e)));
        return py::none();
    }
}

// The returned callable holds `self` as a plain handle without a reference of its own, so it must
// be used while the caller still owns `self`, as both callers do within one call.
auto set_status_error(py::handle self) {
    return [self] { return "Error setting " + rname(self) + " status: "; };
}


bool equals(py::handle a, py::handle b) {
    // Two objects of one type that keeps object's own comparison (status members): equal
    // exactly when they are the same object, as == finds without the comparison calls.
    PyTypeObject* t = Py_TYPE(a.ptr());
    // Both tests are needed: the types must match and the type must not define its own comparison.
    // Two str objects such as "http" and "http" fail the second test, since str compares by
    // content, and go on to the general comparison below.
    if (t == Py_TYPE(b.ptr()) && t->tp_richcompare == PyBaseObject_Type.tp_richcompare)
        return a.ptr() == b.ptr();
    // This call treats identical objects as equal without asking them, and returns -1 when a
    // comparison raises. That must become a C++ exception here, or the pending Python error would
    // be taken for "not equal".
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::python_error();
    return r == 1;
}

/// {id: target.get_status().value} over a snapshot, in pool order.
py::dict status_values(const fleetpool::Snapshot& table) {
    py::dict out;
    // Fetched once before the loop and handed to each status_of call; the other listings do the
    // same.
    PyObject* stock = fleetpool::stock_get_status();
    for (std::size_t i = 0; i < table.size(); ++i)
        out[table.ids[i]] = status_of(table.targets[i], stock).attr("value"_n);
    return out;
}

// ---- look-up and listings ---------------------------------------------------------------------

py::object get_sim_strict(py::object self, py::object sim_id) {
    // Reads the table through `self` and gives an error with the id in its text. lookup yields a
    // null object for an unknown id, which must be tested before use.
    py::object target = fleetpool::lookup(self.attr("sims"_n), sim_id);
    if (!target) raise_not_found(sim_id);
    return target;
}

py::object get_sims(py::object self, py::object status) {
    py::object sims = self.attr("sims"_n);
    // A caller that changes this dict changes the pool. With a status, the result is a separate
    // dict that still refers to the same target objects.
    if (status.is_none()) return sims;  // the live table
    // Comparing statuses can run Python code, so the loop goes over a snapshot and is not
    // disturbed by entries that come or go in the live table.
    fleetpool::Snapshot table = fleetpool::snapshot(sims);
    py::dict out;
    PyObject* stock = fleetpool::stock_get_status();
    for (std::size_t i = 0; i < table.size(); ++i) {
        PyObject* target = table.targets[i].ptr();
        if (equals(status_of(target, stock), status) &&
            PyDict_SetItem(out.ptr(), table.ids[i].ptr(), target) < 0)
            throw py::python_error();
    }
    return out;
}

py::object get_sims_ids(py::object self, py::object status, py::object status_exclude) {
    // Without a status, `status_exclude` is ignored and the question becomes "not SIM_STOPPING". A
    // resource in SIM_STOPPED is therefore still listed by default.
    bool exclude = true;
    if (status.is_none())
        status = fleetpool::status<"SIM_STOPPING">();
    else
        exclude = kit::truthy(status_exclude);
    fleetpool::Snapshot table = fleetpool::snapshot(self.attr("sims"_n));
    py::list out;
    PyObject* stock = fleetpool::stock_get_status();
    for (std::size_t i = 0; i < table.size(); ++i) {
        // An id is kept when the match differs from `exclude`. With a in SIM_STARTED and b in
        // SIM_STOPPING: no status gives [a], since b has true != true; status SIM_STARTED gives
        // [a]; the same status with `status_exclude` gives [b].
        if (equals(status_of(table.targets[i], stock), status) != exclude &&
            PyList_Append(out.ptr(), table.ids[i].ptr()) < 0)
            throw py::python_error();
    }
    return out;
}

// ---- one resource's address and status --------------------------------------------------------

py::object sim_get_address(py::object self, py::object sim_id) {
    return logged(sim_id, [] { return std::string("Error getting sim address: "); }, [&] {
        py::object address = self.attr("_get_sim"_n)(sim_id).attr("get_address"_n)();
        // The check is exact, so a subclass of str is refused too. The TypeError is raised inside
        // `logged`, which handles it like any failure of the target itself.
        if (!address.is_none() && !PyUnicode_CheckExact(address.ptr())) {
            std::string msg = kit::result_type_message(&PyUnicode_Type, address);
            PyErr_SetString(PyExc_TypeError, msg.c_str());
            throw py::python_error();
        }
        return address;
    });
}

py::object sim_get_status(py::object self, py::object sim_id) {
    return logged(sim_id, [&] { return "Error getting " + rname(self) + " status: "; },
                  [&] { return self.attr("_get_sim"_n)(sim_id).attr("get_status"_n)(); });
}

py::object sim_get_status_ts(py::object self, py::object sim_id) {
    return logged(sim_id, [&] { return "Error getting " + rname(self) + " status ts: "; },
                  [&] { return self.attr("_get_sim"_n)(sim_id).attr("get_status_ts"_n)(); });
}

void sim_set_status(py::object self, py::object sim_id, py::object status) {
    logged(sim_id, set_status_error(self), [&] {
        // The look-up goes through the Python method, so a manager's own `_get_sim` is honoured.
        // An unknown id raises there, inside `logged`.
        kit::call_method(kit::call_method(self, "_get_sim"_n, sim_id), "set_status"_n, status);
        return py::none();
    });
}

// ---- probes and readiness ---------------------------------------------------------------------

/// Shared steps of the two probes: the cached flag `cache` on the target, else `probe(address)`
/// stored there. An unknown id or address is "not yet".
template <kit::Lit Cache, class F>
py::object cached_probe(py::object self, py::object sim_id, const char* what, F&& probe) {
    try {
        py::object target = self.attr("_get_sim"_n)(sim_id);
        // A true flag is final: the probe is not run again for this target until start_new clears
        // the flag for a new port. A false flag does not count as an answer, so the next call
        // probes again.
        if (kit::truthy(kit::getattr_or(target, Cache.value, py::bool_(false))))
            return py::bool_(true);
        py::object id = target.attr("get_id"_n)();
        py::object address = target.attr("get_address"_n)();
        // A target that has no id or address yet is not probed and nothing is stored, so the next
        // poll starts from the same state.
        if (address.is_none() || id.is_none()) return py::bool_(false);
        target.attr(kit::name<Cache>()) = probe(address);
        return target.attr(kit::name<Cache>());
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        log("error"_n, tag(sim_id) + what + shownurl::masked_text(error_text(e)));
        // False instead of the error lets wait_sim_ready go on polling through failures of a
        // server that is still coming up.
        return py::bool_(false);
    }
}

py::object probe_port(py::object self, py::object sim_id) {
    return cached_probe<"is_port_opened">(
        self, sim_id, "Error checking if port is opened: ",
        [](py::handle address) { return kit::lazy(kWire, "is_port_opened")(address); });
}

py::object probe_protocol(py::object self, py::object protocol, py::object sim_id) {
    // The lambda runs only when the flag is unset and the address is known. An unknown protocol
    // raises inside it and so takes cached_probe's error path, like a failed connection.
    return cached_probe<"is_connection_available">(
        self, sim_id, "Error checking if protocol is available: ", [&](py::handle address) {
            if (equals(protocol, "http"_n))
                return kit::lazy("tarvo_core.networking.webtools", "is_available")(address);
            if (equals(protocol, "grpc"_n))
                return kit::lazy("tarvo_core.networking.grpc", "is_channel_available")(address);
            faultline::raise_exception("Unknown protocol: " + format_text(protocol));
        });
}

// Both statuses count, because a target may have moved from stopping to stopped between two looks
// at it.
bool is_stop_status(py::handle status) {
    return equals(status, fleetpool::status<"SIM_STOPPING">()) ||
           equals(status, fleetpool::status<"SIM_STOPPED">());
}

/// Whether something other than `target`'s own server holds its port: the target can tell its
/// own server (it has `_serves_port`), that server does not serve, and the port answers.
kit::Async port_is_anothers(py::object target, py::object own) {
    // When the target's own server is listening, an answering port proves nothing about another
    // program, so no probe is made. Both None and False go on to the probe.
    if (own.is(py::handle(Py_True))) co_return py::bool_(false);
    kit::Held address = target.attr("get_address"_n)();
    if (address.is_none()) co_return py::bool_(false);
    // Calls the probe directly instead of `sim_is_port_opened`, whose cached flag could repeat an
    // old answer. It runs in a worker thread so that the event loop is not held up by the
    // connection attempt.
    co_return co_await kit::await(
        kit::lazy("asyncio", "to_thread")(kit::lazy(kWire, "is_port_opened").get(), address));
}

kit::Async wait_sim_ready(py::object self, py::object sim_id, long long timeout) {
    // There are three ways out: None when the resource is ready or was stopped, False when the
    // port belongs to another program, and an exception when the polls run out. start_new depends
    // on telling False from None.
    std::string name = rname(self);
    // A target that tells its own server from another program on its port (a container on the
    // host network) counts as ready only when its own server listens. Once that server is gone,
    // or never came, while the port answers, the port is another's: the wait ends with False.
    kit::Held own = py::none();
    // `timeout` counts polls, not seconds. With 0 or less the loop is skipped, `own` stays None,
    // and the call goes straight to the timeout error.
    for (long long n = 1; n <= timeout; ++n) {
        // A resource stopped meanwhile (gone from the table, or stopping) ends the wait; create
        // then tells it from a ready one.
        kit::Held target = fleetpool::lookup(self.attr("sims"_n), sim_id);
        bool gone = !target;
        // A failed status read gives None, which is no stop status, so the wait goes on.
        kit::Held status = gone ? py::object(py::none()) : self.attr("sim_get_status"_n)(sim_id);
        if (gone || is_stop_status(status)) {
            LOG_DEBUG(tag(sim_id) + name + " stopped, stopping to wait for sim to be ready");
            co_return py::none();
        }
        kit::Held protocol = self.attr("config"_n).attr("target"_n).attr("protocol"_n);
        // These start afresh on each pass, so after an error the log line shows the defaults for
        // the steps that were not reached, for example "address: None" and "port: False".
        kit::Held address = py::none();
        kit::Held port_open = py::bool_(false);
        kit::Held available = py::bool_(false);
        kit::Held serves = kit::getattr_or(target, "_serves_port", py::none());
        // Without `_serves_port` the target cannot tell, so `own` is True and readiness rests on
        // address, port and protocol alone. Otherwise it stays None until the target has answered.
        own = serves.is_none() ? py::object(py::bool_(true)) : py::object(py::none());
        try {
            if (!serves.is_none())
                own = co_await kit::await(kit::lazy("asyncio", "to_thread")(serves));
            // None from the target ends the wait at once if the port answers, while False only
            // means its server is not listening now and leaves it the remaining polls.
            if (own.is_none() &&
                kit::truthy(co_await kit::await(port_is_anothers(target, own))))
                co_return py::bool_(false);
            address = self.attr("sim_get_address"_n)(sim_id);
            port_open = co_await kit::await(self.attr("sim_is_port_opened"_n)(sim_id));
            available =
                co_await kit::await(self.attr("sim_is_connection_available"_n)(protocol, sim_id));
        } catch (py::python_error& e) {
            // An ordinary error in any probe makes this pass "not ready" and uses up one poll;
            // others, such as the ones ordinary() rejects, end the wait.
            if (!ordinary(e)) throw;
        }
        log("info"_n, tag(sim_id) + "Awaiting " + name + " (" + std::to_string(n) + "/" +
                          std::to_string(timeout) + ") - (status: " + format_text(status) +
                          ", address: " + shownurl::masked_text(format_text(address)) +
                          ", port: " + format_text(port_open) + ", is " + format_text(protocol) +
                          " open: " + format_text(available) + ")");
        // All four must hold in the same pass. `own` is compared with the True object itself, so
        // neither None nor False nor another truthy value is enough.
        if (!address.is_none() && kit::truthy(port_open) && kit::truthy(available) &&
            own.is(py::handle(Py_True))) {
            self.attr("sim_set_status"_n)(sim_id, fleetpool::status<"SIM_STARTED">());
            co_return py::none();
        }
        // The pause also follows the last poll: with a timeout of 3, polls start at about 0, 1 and
        // 2 seconds, later if probes are slow, and the wait gives up after at least 3.
        co_await kit::await(kit::lazy("asyncio", "sleep")(1));
    }
    {
        kit::Held target = fleetpool::lookup(self.attr("sims"_n), sim_id);
        // Covers a server that still answered False at the last poll: if the port answers
        // nevertheless, the result is False rather than a timeout. None is left out, as the loop
        // has already tested it, or the call to the target failed and said nothing.
        if (target && !own.is_none() &&
            kit::truthy(co_await kit::await(port_is_anothers(target, own))))
            co_return py::bool_(false);
    }
    std::string msg = tag(sim_id) + "Timeout waiting for " + name + " to be ready";
    log("error"_n, msg);
    faultline::raise_exception(msg);
}

// ---- creation ---------------------------------------------------------------------------------

kit::Async get_free_port(py::object self) {
    py::object type = self.attr("config"_n).attr("target"_n).attr("type"_n);
    py::object job = kit::lazy("tarvo_core.trainer_target_enum", "TrainerTargetEnum")
                         .get()
                         .attr("KUBERNETES_JOB"_n);
    // No port is looked for here; the test comes first so that the local search is skipped for
    // jobs.
    if (equals(type, job)) co_return py::int_(kJobPort);
    // Turns the result into a plain Python int. The call returns a new reference, which `steal`
    // takes over without adding another, or null with the Python error set.
    PyObject* port = PyNumber_Long(kit::lazy(kWire, "get_free_port")().ptr());
    if (!port) throw py::python_error();
    co_return py::steal<py::object>(port);
}

py::object generate_sim_id(py::object self) {
    py::object hex = kit::import("uuid").attr("uuid4")().attr("hex"_n);
    // The random hex text is hashed and the first ten digits of the digest are kept, so the
    // resource name "sim" gives ids of 14 characters: "sim-" and ten digits.
    py::object digest =
        kit::import("hashlib").attr("md5")(hex.attr("encode")("utf-8")).attr("hexdigest")();
    return py::str(rname(self) + "-" + py::cast<std::string>(digest).substr(0, 10));
}

/// The steps of create after the new target entered the table; any failure stops it again.
kit::Async start_new(py::object self, py::object sim_id, py::object target, py::object port,
                     py::object version) {
    std::string name = rname(self);
    kit::Held config = self.attr("config"_n);
    self.attr("sim_set_status"_n)(sim_id, fleetpool::status<"SIM_REQUESTED">());
    log("info"_n, tag(sim_id) + "Starting " + name +
                      " (strategy: " + format_text(config.attr("target"_n).attr("type"_n)) + ")");
    // The port was drawn free, and was free only then. A Docker target that publishes it is
    // refused by the engine when the port is taken by then; one on the host network starts, but
    // its server cannot listen, and the wait finds the port another's. Either way the port is
    // given up for one drawn afresh, which the target then uses and reports (the container of
    // the host network removed first, freeing its name). A port that a second draw gives again
    // is not drawn: its refusal stands.
    kit::Held polls = config.attr("target"_n).attr("config"_n).attr("sim_timeout"_n);
    // The loop is left by `break` when the wait ends with anything but False, or by an exception.
    // A refused start and a port found to be another's both fall through to the draw of a new port
    // at the bottom.
    for (int tries = 1;; ++tries) {
        kit::HeldError taken;
        bool started = false;
        try {
            target.attr("start"_n)(py::arg("version") = version);
            started = true;
        } catch (py::python_error& e) {
            // Only a refusal because of a taken port is worth another try, and not on the last
            // one; any other start error goes to create, which stops the target.
            if (tries == hostports::kDrawnPortTries || !hostports::taken(e)) throw;
            // C++ does not allow co_await inside a handler, so the error is kept and the new port
            // is drawn after the handler has ended.
            taken.keep(e);
        }
        if (started) {
            self.attr("sim_set_status"_n)(sim_id, fleetpool::status<"SIM_INITIALIZING">());
            log("info"_n, tag(sim_id) + "Awaiting " + name + " to be ready");
            kit::Held ready = co_await kit::await(self.attr("wait_sim_ready"_n)(sim_id, polls));
            // Only the False object means a foreign port. None stands for both "ready" and
            // "stopped meanwhile", and the check after the loop separates the two.
            if (!ready.is(py::handle(Py_False))) break;
            std::string text = tag(sim_id) + hostports::taken_text(port) + " by another program";
            if (tries == hostports::kDrawnPortTries) faultline::raise_exception(text);
            log("info"_n, text + "; starting " + name + " again on another port");
            // Runs in a worker thread, which leaves the event loop free for other work, including
            // a stop of this same resource.
            co_await kit::await(kit::lazy("asyncio", "to_thread")(target.attr("_discard"_n)));
            // If a stop took the target out during the discard, starting it again would leave a
            // running resource that the pool no longer knows. The identity test also catches
            // another target stored under the same id.
            if (!fleetpool::lookup(self.attr("sims"_n), sim_id).is(target) ||
                is_stop_status(status_of(target)))
                faultline::raise_exception(tag(sim_id) + name + " stopped before it was ready");
            // The other program may have set these flags to true by answering on the old port.
            // Left as they are, cached_probe would return true for the new port without trying it.
            target.attr("is_port_opened"_n) = py::bool_(false);
            target.attr("is_connection_available"_n) = py::bool_(false);
            self.attr("sim_set_status"_n)(sim_id, fleetpool::status<"SIM_REQUESTED">());
        }
        kit::Held again =
            co_await kit::await([&] { return self.attr("get_free_port"_n)(); });
        // Only the port just given up is compared. If 5000 was refused, a draw of 5001 starts
        // another try, while 5000 again ends creation.
        if (again.equal(port)) {
            // A refused start has an error of its own to pass on. When the start went through and
            // the wait returned False, there is none, so a text is built instead.
            if (!started) taken.rethrow();
            faultline::raise_exception(tag(sim_id) + hostports::taken_text(port) +
                                       " by another program");
        }
        // Both must change together: the target works with its attribute, while the local value
        // goes into the later messages, the comparison above and the create-new event.
        port = again;
        target.attr("port"_n) = port;
    }
    // The wait returns None for a stopped resource too. Without this check create would report
    // success and hand out the id of a resource that has left the pool.
    py::object now = fleetpool::lookup(self.attr("sims"_n), sim_id);
    if (!now.is(target) || is_stop_status(status_of(target)))
        faultline::raise_exception(tag(sim_id) + name + " stopped before it was ready");
    LOG_DEBUG(tag(sim_id) + name + " Ready");
    self.attr("sim_set_status"_n)(sim_id, fleetpool::status<"SIM_STARTED">());
    py::dict data;
    data["sim_id"] = sim_id;
    data["port"] = port;
    data["address"] = target.attr("get_address"_n)();
    data["total_sims"] = py::len(self.attr("sims"_n));
    fleetpool::sink("create-new", data);
    co_return sim_id;
}

/// The create-request event, then the first disconnected resource in pool order, re-used (its
/// id), or a null object.
py::object request_and_reuse(py::handle self) {
    // One snapshot serves the count, the reported states and the scan, so the event and the choice
    // refer to the same set of resources.
    fleetpool::Snapshot table = fleetpool::snapshot(self.attr("sims"_n));
    py::dict states = status_values(table);
    {
        py::dict data;
        data["resource_name"] = self.attr("resource_name"_n);
        data["existing_sims_count"] = table.size();
        data["existing_sims_states"] = states;
        // The event is sent whether or not a resource is found for re-use; a find sends a second
        // event that carries the same `states`.
        fleetpool::sink("create-request", data);
    }
    py::object disconnected = fleetpool::status<"SIM_CLIENT_DISCONNECTED">();
    for (std::size_t i = 0; i < table.size(); ++i) {
        py::handle id = table.ids[i];
        py::handle target = table.targets[i];
        py::object status = status_of(target);
        if (!equals(status, disconnected)) continue;
        // Taken out by a stop since the snapshot: not a candidate any more.
        if (!fleetpool::lookup(self.attr("sims"_n), id).is(target)) continue;
        LOG_DEBUG(tag(id) + "Reusing sim");
        py::dict data;
        data["sim_id"] = id;
        data["reused_from_status"] = status.attr("value"_n);
        data["sim_address"] = target.attr("get_address"_n)();
        data["all_sims_states"] = states;
        fleetpool::sink("create-reuse", data);
        // Takes a reference of its own, since the snapshot that holds the id ends with this
        // function.
        return py::borrow<py::object>(id);
    }
    // A null object, not None, is the "nothing found" answer; create tests it as a boolean.
    return py::object();
}

kit::Async create(py::object self, py::object version) {
    log("info"_n, "Creating " + rname(self));
    // No suspension up to here: the scan and the hand-out are one step on this loop.
    kit::Held reused = request_and_reuse(self);
    if (reused) co_return reused;

    // From here on a new resource is made. The port is drawn before the table is touched, so a
    // failure in the draw leaves no entry behind.
    kit::Held sim_id = self.attr("generate_sim_id"_n)();
    kit::Held port = co_await kit::await(self.attr("get_free_port"_n)());
    // init leaves `resource_cls` as None, which cannot be called, so a manager must have set it
    // before the first new resource.
    kit::Held target = self.attr("resource_cls"_n)(sim_id, self.attr("config"_n), port);
    // The entry must exist before start_new runs: status changes and the wait find the target
    // through this table, and a stop can reach it while it starts.
    self.attr("sims"_n)[sim_id] = target;

    // Holds the error beyond the handler, because the clean-up below awaits and co_await is not
    // permitted inside a handler.
    kit::HeldError failure;
    try {
        py::object r = co_await kit::await(start_new(self, sim_id, target, port, version));
        co_return r;
    } catch (py::python_error& e) {
        // GeneratorExit means the coroutine is being closed. Python does not let it await again at
        // that point, so the error leaves at once and the stop below is not run.
        if (e.matches(PyExc_GeneratorExit)) throw;
        failure.keep(e);
    }
    // Nothing else would stop a resource that never became ready (unless a stop already has).
    if (fleetpool::lookup(self.attr("sims"_n), sim_id).is(target))
        co_await kit::await(self.attr("sim_stop"_n)(sim_id));
    // The caller gets the error that made creation fail. Ordinary errors of the base sim_stop are
    // logged there and so do not replace it.
    failure.rethrow();
}

kit::Async create_with_client(py::object self, py::object protocol, py::object sim_name,
                              py::object env_init, py::object version) {
    kit::Held sim_id =
        co_await kit::await([&] { return self.attr("create"_n)(py::arg("version") = version); });
    // Runs only after the resource is ready, so an error here or in `init` comes when the resource
    // is already up.
    kit::Held client = self.attr("sim_create_client"_n)(protocol, sim_id, sim_name, env_init,
                                                           version);
    co_await kit::await(client.attr("init"_n)());
    co_return py::make_tuple(sim_id, client);
}

// ---- stopping ---------------------------------------------------------------------------------

kit::Async sim_stop(py::object self, py::object sim_id) {
    std::string name = rname(self);
    log("info"_n, tag(sim_id) + "Stopping " + name);
    py::object sims = self.attr("sims"_n);
    {
        py::dict data;
        data["sim_id"] = sim_id;
        data["resource_name"] = self.attr("resource_name"_n);
        // The event goes out before the entry is removed, so one is taken off: with three in the
        // pool it reports 2.
        data["remaining_sims"] = py::int_(static_cast<Py_ssize_t>(py::len(sims)) - 1);
        fleetpool::sink("sim-stop", data);
    }
    try {
        // One pop: of two stoppers of one id, one gets the target and the other finds none.
        py::object target = sims.attr("pop"_n)(sim_id, py::handle(g_missing));
        if (target.ptr() == g_missing) {
            self.attr("sim_set_status"_n)(sim_id, fleetpool::status<"SIM_STOPPING">());
            // Raised inside the try block, so a second stop of the same id ends as a log line and
            // not as an error for the caller.
            raise_not_found(sim_id);
        }
        // The status is set on the target directly, because its id is no longer in the table. It
        // has its own `logged` so that an ordinary failure here does not keep `stop` below from
        // running.
        logged(sim_id, set_status_error(self), [&] {
            target.attr("set_status"_n)(fleetpool::status<"SIM_STOPPING">());
            return py::none();
        });
        // A plain call without a suspension: this coroutine runs from start to end in one step,
        // and the event loop waits while the target stops.
        target.attr("stop"_n)();
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        log("error"_n, tag(sim_id) + "Error stopping sim: " + error_text(e));
    }
    co_return py::none();
}

kit::Async stop_all(py::object self) {
    std::string name = rname(self);
    LOG_DEBUG("Stopping all " + name);
    LOG_DEBUG("- Note: do not interrupt this, or you will have to clean the " + name +
                       " manually");
    // An own list of ids, taken before the first stop, so that the pops in sim_stop do not affect
    // the loops below.
    kit::Held ids = py::list(self.attr("get_sims_ids"_n)());
    kit::Held sims = self.attr("sims"_n);
    kit::Held states = py::dict();
    for (py::handle id : ids) {
        py::object target = fleetpool::lookup(sims, id);
        // The statuses are read before any stop begins, so the event shows what each resource was
        // doing. An id already gone from the table is left out of the states but stays in the
        // list.
        if (target) states[id] = status_of(target).attr("value"_n);
    }
    kit::Held data = py::dict();
    data["resource_name"] = self.attr("resource_name"_n);
    data["sim_ids_to_stop"] = ids;
    data["sim_states"] = states;
    fleetpool::sink("stop-all", data);
    kit::Held stops = py::list();
    for (py::handle id : kit::by_index(ids)) py::list(stops).append(self.attr("sim_stop"_n)(id));
    // Waits until all the stops have ended. With the base sim_stop, which does not suspend, they
    // run one after another in list order; for an empty pool there is nothing to wait for.
    co_await kit::await(kit::lazy("asyncio", "gather")(*stops));
    co_return py::none();
}

kit::Async sim_set_status_all(py::object self, py::object status) {
    LOG_DEBUG("Setting status of all " + rname(self) + " to " + format_text(status));
    py::list ids = self.attr("get_sims_ids"_n)();
    // Goes through the Python method, so a manager's override is used; in the base version each
    // failure is logged separately and the loop goes on.
    for (py::handle id : ids) kit::call_method(self, "sim_set_status"_n, id, status);
    co_return py::none();
}

// ---- construction, state, errors --------------------------------------------------------------

void init(py::object self, py::object config) {
    // The flag is false while the pool is built and turns true only after the watchdog has
    // started.
    self.attr("_is_ready"_n) = py::bool_(false);
    self.attr("config"_n) = config;
    // `config` and `sims` are set before the watchdog is created, since it receives this object
    // and its thread may read them as soon as it starts.
    self.attr("sims"_n) = py::dict();
    py::object timeout =
        config.attr("target"_n).attr("config"_n).attr("watchdog_timeout"_n);
    py::object watchdog = kit::lazy("tarvo_core.networking.watchdog", "Watchdog")(
        py::arg("mgr") = self, py::arg("timeout") = timeout);
    self.attr("watchdog_thread"_n) = watchdog;
    watchdog.attr("start"_n)();
    // This default and the `resource_cls` default below overwrite earlier values, so a manager
    // must set its own after calling this constructor.
    self.attr("resource_name"_n) = py::str("sim");
    LOG_DEBUG("SimMgr is ready");
    self.attr("_is_ready"_n) = py::bool_(true);
    self.attr("event_loop"_n) =
        kit::lazy("tarvo_core.utils.coroutinetools", "get_or_create_event_loop")();
    self.attr("resource_cls"_n) = py::none();
}

py::object get_state(py::object self) {
    py::object watchdog = self.attr("watchdog_thread"_n);
    py::dict state;
    // This is the live dict, so later changes to the pool show in the record. The watchdog is
    // reduced to its two settings and the configuration to a plain dump.
    state["sims"] = self.attr("sims"_n);
    state["watchdog"] = py::dict(py::arg("timeout") = watchdog.attr("timeout"_n),
                                 py::arg("interval") = watchdog.attr("interval"_n));
    state["config"] = self.attr("config"_n).attr("model_dump")();
    state["_is_ready"] = self.attr("_is_ready"_n);
    return state;
}

void set_state(py::object self, py::object state) {
    // The pool keeps its own watchdog and configuration.
    self.attr("sims"_n) = state["sims"];
    // Both keys must be present. The dict from the record becomes the table itself, so a pool
    // restored in the same process shares its entries with the pool that gave the record.
    self.attr("_is_ready"_n) = state["_is_ready"];
}

void handle_exception(py::object self, py::object e) {
    // The constructor here sets neither `id` nor `sim`. An object without them raises with a text
    // such as "[unknown] boom" and stops nothing.
    py::object id = kit::getattr_or(self, "id", py::str("unknown"));
    py::object sim = kit::getattr_or(self, "sim", py::none());
    // The stop comes before the raise; if it fails, its own error goes out in place of `e`.
    if (!sim.is_none()) sim.attr("stop"_n)();
    faultline::raise_exception(tag(id) + format_text(e));
}

}  // namespace

KIT_MODULE(fleetcore, m) {
    // Set before anything can log, because log and debug_on use it without a null test.
    g_module = py::object(m).release().ptr();  // kept for the life of the process
    g_missing = py::object(kit::builtin("object")()).release().ptr();
    m.doc() = "Resource pool of simulators and remote components, and its life cycle.";
    m.attr("logger") = kit::logger(kModule);

    kit::Class c(m, "BaseMgr");
    c.doc("Pool of one kind of resource (target objects keyed by resource id) with a watchdog "
          "thread that stops resources left disconnected. Managers set `resource_cls` and "
          "`resource_name` and override `sim_create_client`.");
    c.def("__init__", &init, py::arg("config"));
    c.def("is_ready", [](py::object self) { return self.attr("_is_ready"_n); },
          kit::doc("Whether construction has finished and the pool is usable."));
    // Plain indexing of the table, unlike `_get_sim`, which raises an error with a "not found"
    // text.
    c.def("get_sim", [](py::object self, py::object sim_id) { return self.attr("sims"_n)[sim_id]; },
          py::arg("sim_id"),
          kit::doc("The target of `sim_id`; raises KeyError for an unknown id."));
    c.def("handle_exception", &handle_exception, py::arg("e"),
          kit::doc("Stop this object's `sim` (when it has one) and raise Exception \"[<id>] "
                   "<error>\" for `e`; never returns."));
    c.def("generate_sim_id", &generate_sim_id,
          kit::doc("A fresh resource id: \"<resource_name>-\" and ten random hex digits; the "
                   "pool is not touched."));
    c.def(
        "sim_get_address",
        [](py::object self, py::object sim_id) {
            // The argument check stands outside `logged`, so an error it raises reaches the caller
            // instead of becoming a log line and None.
            kit::arg_str(sim_id, "sim_id");
            return sim_get_address(self, sim_id);
        },
        py::arg("sim_id"),
        kit::doc("The address of resource `sim_id`, or None. A failure (an unknown id, an "
                 "address that is not text) is logged and gives None."));
    c.def(
        "sim_create_client",
        [](py::object, py::object protocol, py::object sim_id, py::object sim_name, py::object,
           py::object) -> py::object {
            kit::arg_str(protocol, "protocol");
            kit::arg_str(sim_id, "sim_id", true);
            // The extra `true` goes with the parameters whose default is None.
            kit::arg_str(sim_name, "sim_name", true);
            PyErr_SetString(PyExc_NotImplementedError, kAbstractClient);
            throw py::python_error();
        },
        py::arg("protocol") = py::str("grpc"), py::arg("sim_id") = py::none(),
        py::arg("sim_name") = py::none(), py::arg("env_init") = py::dict(),
        py::arg("version") = py::str("latest"), kit::abstract,
        kit::doc("A client for resource `sim_id`, built by `protocol` with `sim_name`, "
                 "`env_init` and `version`. Managers override it; the pool's own raises "
                 "NotImplementedError."));
    c.def("get_sims_ids", &get_sims_ids, py::arg("status") = py::none(),
          py::arg("status_exclude") = py::bool_(false),
          kit::doc("The ids of the resources whose status equals `status` (differs from it "
                   "with `status_exclude`), in creation order; without a status, every "
                   "resource not stopping."));
    c.def("get_sims", &get_sims, py::arg("status") = py::none(),
          kit::doc("The pool itself (not a copy) without `status`; else a new dict of the "
                   "resources with that status."));
    c.def("sim_get_status_ts", &sim_get_status_ts, py::arg("sim_id"),
          kit::doc("The time of the last status change of resource `sim_id`, or None. A "
                   "failure, an unknown id included, is logged and gives None."));
    c.def("sim_get_status", &sim_get_status, py::arg("sim_id"),
          kit::doc("The status of resource `sim_id`, or None. A failure, an unknown id "
                   "included, is logged and gives None."));
    c.def(
        "sim_set_status",
        [](py::object self, py::object sim_id, py::object status) {
            kit::arg_str(sim_id, "sim_id");
            sim_set_status(self, sim_id, status);
        },
        py::arg("sim_id"), py::arg("status"),
        kit::doc("Set the status of resource `sim_id`; a failure, an unknown id included, is "
                 "logged, not raised."));
    // Registered under this name because the address, status and probe functions look targets up
    // through `self`, which lets a manager replace the look-up for all of them.
    c.def("_get_sim", &get_sim_strict, py::arg("sim_id"));
    c.def("get_free_port", [](py::object self) -> kit::Async { return get_free_port(self); },
          kit::doc("The port for a new resource: 1337 for Kubernetes jobs, else a free local "
                   "port."));
    c.def(
        "sim_is_port_opened",
        [](py::object self, py::object sim_id) -> kit::Async {
            // The inner lambda takes its values as parameters and captures nothing. Parameters are
            // copied into the coroutine's frame, while captures would live in the temporary lambda
            // object, which is gone before the coroutine is resumed.
            return [](py::object self, py::object sim_id) -> kit::Async {
                co_return probe_port(self, sim_id);
            }(self, sim_id);
        },
        py::arg("sim_id"),
        kit::doc("Whether the address of resource `sim_id` accepts TCP connections."));
    c.def(
        "sim_is_connection_available",
        [](py::object self, py::object protocol, py::object sim_id) -> kit::Async {
            // Built like the port probe above: the values travel as parameters, so they last as
            // long as the coroutine.
            return [](py::object self, py::object protocol, py::object sim_id) -> kit::Async {
                co_return probe_protocol(self, protocol, sim_id);
            }(self, protocol, sim_id);
        },
        py::arg("protocol"), py::arg("sim_id"),
        kit::doc("Whether resource `sim_id` answers on `protocol` (\"grpc\" or \"http\")."));
    c.def(
        "wait_sim_ready",
        [](py::object self, py::object sim_id, py::object timeout) -> kit::Async {
            // This wrapper is not a coroutine itself, so a bad argument is reported at the call
            // and not at the first await. The other wrappers with argument checks work the same
            // way.
            py::object polls = kit::arg_int(timeout, "timeout");
            return wait_sim_ready(self, sim_id, py::cast<long long>(polls));
        },
        py::arg("sim_id"), py::arg("timeout") = py::int_(120),
        kit::doc("Poll resource `sim_id` once a second, up to `timeout` times, until its "
                 "address, port and protocol answer (and, for a target that tells its own "
                 "server from another program on its port, its own server listens); then set "
                 "it SIM_STARTED.\n\n"
                 "Returns early when the resource is stopped meanwhile; returns False when "
                 "another program holds the port while the target's own server is gone or "
                 "never listened; raises Exception when the polls run out."));
    c.def(
        "create",
        [](py::object self, py::object version) -> kit::Async {
            kit::arg_str(version, "version");
            return create(self, version);
        },
        py::arg("version") = py::str("latest"),
        kit::doc("Re-use a disconnected resource or start a new one of `resource_cls` at "
                 "`version`, wait until it is ready and return its id."));
    c.def(
        "create_with_client",
        [](py::object self, py::object protocol, py::object sim_name, py::object env_init,
           py::object version) -> kit::Async {
            // All three checks come before the coroutine is made, so a wrong argument does not
            // cost the start of a resource.
            kit::arg_str(protocol, "protocol");
            kit::arg_str(sim_name, "sim_name", true);
            kit::arg_str(version, "version");
            return create_with_client(self, protocol, sim_name, env_init, version);
        },
        py::arg("protocol") = py::str("grpc"), py::arg("sim_name") = py::none(),
        py::arg("env_init") = py::dict(), py::arg("version") = py::str("latest"),
        kit::doc("Create a resource (as `create`), build its client with `sim_create_client` "
                 "and await the client's `init`; returns (resource id, client).\n\n"
                 "Errors of any step reach the caller; the resource stays in the pool."));
    c.def(
        "sim_stop",
        [](py::object self, py::object sim_id) -> kit::Async {
            kit::arg_str(sim_id, "sim_id");
            return sim_stop(self, sim_id);
        },
        py::arg("sim_id"),
        kit::doc("Stop resource `sim_id` and remove it from the pool; a failure is logged, "
                 "not raised."));
    c.def("stop_all", [](py::object self) -> kit::Async { return stop_all(self); },
          kit::doc("Stop every resource that is not already stopping, in creation order."));
    c.def(
        "sim_set_status_all",
        [](py::object self, py::object status) -> kit::Async {
            return sim_set_status_all(self, status);
        },
        py::arg("status"),
        kit::doc("Set `status` on every resource that is not stopping; failures are logged "
                 "and the next resource is tried."));
    c.def("get_state", &get_state,
          kit::doc("The pool's state: {\"sims\", \"watchdog\", \"config\", \"_is_ready\"}, "
                   "holding the live pool."));
    c.def("set_state", &set_state, py::arg("state"),
          kit::doc("Restore a pool from a `get_state` record."));
    c.finish();
}
