// The resource pool's background thread: on an event loop of its own it stops resources that
// stayed disconnected longer than a time-out, and every tenth tick reports those on their way up.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <string>

#include "fleetpool.hpp"
#include "threadexit.hpp"

namespace py = kit::py;
using namespace kit::literals;
using kit::format_text;

namespace {

constexpr const char* kModule = "tarvo_core.networking.watchdog";
constexpr double kExitJoinS = 2.0;  // for all watchdogs together

PyObject* g_module = nullptr;

void log(py::handle level, const std::string& line) {
    py::handle(g_module).attr("logger"_n).attr(level)(line);
}

py::object live_watchdogs() { return py::handle(g_module).attr("_live_watchdogs"_n); }

void init(py::object self, py::object mgr, py::object timeout, py::object interval) {
    kit::import("threading").attr("Thread").attr("__init__")(self, py::arg("daemon") = true);
    self.attr("timeout"_n) = kit::arg_int(timeout, "timeout");
    self.attr("mgr"_n) = mgr;
    double seconds = PyFloat_AsDouble(interval.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::python_error();
    self.attr("interval"_n) = py::float_(seconds);
    py::module_ asyncio = kit::import("asyncio");
    self.attr("loop"_n) = asyncio.attr("new_event_loop")();
    self.attr("_stop_event"_n) = asyncio.attr("Event")();
    self.attr("handle_starting_sims_idx"_n) = py::int_(0);
    self.attr("handle_starting_sims_idx_interval"_n) = py::int_(10);
    live_watchdogs().attr("add")(self);
}

void run(py::object self) {
    py::object loop = self.attr("loop"_n);
    kit::import("asyncio").attr("set_event_loop")(loop);
    loop.attr("run_until_complete")(self.attr("_watchdog"_n)());
}

void stop(py::object self) {
    log("debug"_n, "Stopping Sim Watchdog...");
    self.attr("_stop_event"_n).attr("set")();
}

kit::Async tick_loop(py::object self) {
    log("debug"_n, "Sim Watchdog running...");
    while (!kit::truthy(self.attr("_stop_event"_n).attr("is_set")())) {
        try {
            co_await kit::await(self.attr("_watchdog_handle_stale_sims"_n)());
            co_await kit::await(self.attr("_watchdog_handle_starting_sims"_n)());
        } catch (py::python_error& e) {
            if (!fleetpool::ordinary(e)) throw;
            log("info"_n, "Error in watchdog thread: " + fleetpool::error_text(e));
        }
        co_await kit::await(
            [&] { return kit::lazy("asyncio", "sleep")(self.attr("interval"_n)); });
    }
    co_return py::none();
}

bool greater(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::python_error();
    return r == 1;
}

kit::Async handle_stale(py::object self) {
    kit::Held mgr = self.attr("mgr"_n);
    kit::Held sims = mgr.attr("get_sims"_n)(fleetpool::status<"SIM_CLIENT_DISCONNECTED">());
    kit::Held ids = py::list(sims);
    kit::Held clock = kit::import("time").attr("time"_n);
    for (py::handle id : kit::by_index(ids)) {
        kit::Held target = sims[id];
        kit::Held now = clock();
        PyObject* age = PyNumber_Subtract(now.ptr(), target.attr("_status_ts"_n).ptr());
        if (!age) throw py::python_error();
        if (!greater(py::steal<py::object>(age), self.attr("timeout"_n))) continue;
        log("info"_n, "[Resource id " + format_text(id) + "] is stale, stopping it");
        co_await kit::await(mgr.attr("sim_stop"_n)(id));
    }
    co_return py::none();
}

kit::Async handle_starting(py::object self) {
    PyObject* next = PyNumber_Add(self.attr("handle_starting_sims_idx"_n).ptr(), py::int_(1).ptr());
    if (!next) throw py::python_error();
    py::object idx = py::steal<py::object>(next);
    self.attr("handle_starting_sims_idx"_n) = idx;
    py::object get_sims = self.attr("mgr"_n).attr("get_sims"_n);
    size_t requested = py::len(get_sims(fleetpool::status<"SIM_REQUESTED">()));
    size_t awaiting = py::len(get_sims(fleetpool::status<"SIM_AWAIT_SCALE_OUT">()));
    size_t scheduled = py::len(get_sims(fleetpool::status<"SIM_SCHEDULED">()));
    size_t creating = py::len(get_sims(fleetpool::status<"SIM_CREATING">()));
    size_t initializing = py::len(get_sims(fleetpool::status<"SIM_INITIALIZING">()));
    size_t total = requested + awaiting + scheduled + creating + initializing;
    if (total == 0) co_return py::none();
    PyObject* rem = PyNumber_Remainder(idx.ptr(), self.attr("handle_starting_sims_idx_interval"_n).ptr());
    if (!rem) throw py::python_error();
    py::object due = py::steal<py::object>(rem);
    if (due.equal(py::int_(0))) {
        using std::to_string;
        log("debug"_n, "Starting " + to_string(total) + " sims (requested: " + to_string(requested) +
                           ", awaiting_scale_out: " + to_string(awaiting) +
                           ", scheduled: " + to_string(scheduled) + ", creating: " +
                           to_string(creating) + ", initializing: " + to_string(initializing) +
                           ")");
    }
    co_return py::none();
}

/// Note [threads at exit]: stops every watchdog still running and joins each with one shared
/// bound, so no watchdog thread is inside native frames when the interpreter finalizes.
void stop_at_exit() {
    py::list watchdogs(live_watchdogs());  // snapshot
    std::vector<py::object> running;
    for (py::handle w : watchdogs) {
        if (!kit::truthy(w.attr("is_alive")())) continue;
        w.attr("_stop_event"_n).attr("set")();
        running.push_back(py::borrow<py::object>(w));
    }
    threadexit::join_within(running, kExitJoinS, false, false);
}

}  // namespace

KIT_MODULE(watchdog, m) {
    g_module = py::object(m).release().ptr();  // kept for the life of the process
    m.doc() = "Background thread that stops a pool's stale disconnected resources.";
    m.attr("logger") = kit::logger(kModule);
    m.attr("_live_watchdogs") = kit::import("weakref").attr("WeakSet")();

    kit::Class c(m, "Watchdog", {kit::import("threading").attr("Thread")});
    c.doc("Daemon thread with its own event loop: every `interval` seconds it stops the pool's "
          "resources disconnected for longer than `timeout` seconds.");
    c.def("__init__", &init, py::arg("mgr"), py::arg("timeout") = py::int_(600),
          py::arg("interval") = py::float_(0.5));
    c.def("run", &run,
          kit::doc("The thread's body: run the watchdog loop on the thread's own event loop "
                   "until `stop` is called."));
    c.def("stop", &stop,
          kit::doc("Ask the loop to end after its current round; does not wait for the thread."));
    c.def("_watchdog", [](py::object self) -> kit::Async { return tick_loop(self); });
    c.def("_watchdog_handle_stale_sims",
          [](py::object self) -> kit::Async { return handle_stale(self); });
    c.def("_watchdog_handle_starting_sims",
          [](py::object self) -> kit::Async { return handle_starting(self); });
    py::object cls = c.finish();
    // The pool classes are named only as text: importing them here would import this module's
    // own importer.
    py::dict notes;
    notes["mgr"] = py::str("Union[SimMgr, RemoteSkillMgr]");
    notes["timeout"] = kit::builtin("int");
    notes["interval"] = kit::builtin("float");
    cls.attr("__init__").attr("__annotations__") = notes;
    kit::annotation_names(
        m.attr("__name__"),
        {{"SimMgr", "tarvo_core.networking.sim.emufleet:SimMgr"},
         {"RemoteSkillMgr", "tarvo_core.networking.remote_skill.remote_skill_mgr:RemoteSkillMgr"}});

    kit::def(m, "_stop_watchdogs_at_exit", &stop_at_exit);
    kit::import("atexit").attr("register")(m.attr("_stop_watchdogs_at_exit"));
}
