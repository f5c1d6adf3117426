// Port forwarding to a pod or workload of a Kubernetes cluster through a `kubectl port-forward`
// child, and short random hex ids.
//
// The child listens on the loopback address only, takes the namespace as one `--namespace=`
// argument (a name that is not an RFC 1123 label is refused), takes ports only as integers from 1
// to 65535 and never gets a value that reads as an option. Its standard output and standard error
// come through one pipe, read line by line with undecodable bytes replaced: the child's note that
// it listens sets `listening`, its notes of each connection are dropped, and every other line is
// logged as an error. A `stop` that comes before the child exists keeps it from starting.
//
// Note [threads at exit] (kit): a forwarder thread runs native frames while it reads the child's
// standard error. An atexit hook kills every live child, which ends those reads, and joins the
// threads with a bounded budget.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>
#include <parentlink.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "threadexit.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kModule = "tarvo_core.networking.podtools";
constexpr const char* kAddress = "--address=127.0.0.1";
constexpr const char* kErrorPrefix = "Error while port forwarding: ";
// What the child writes once it listens on the local port, and for each connection it takes.
constexpr std::string_view kListening = "Forwarding from ";
constexpr std::string_view kConnection = "Handling connection for ";
constexpr double kExitJoinBudgetS = 3.0;

constexpr kit::ModuleLogger logger{kModule};


[[noreturn]] void raise_exception(const std::string& text) {
    PyErr_SetString(PyExc_Exception, text.c_str());
    throw py::python_error();
}

// A DNS label (RFC 1123): 1 to 63 of [a-z0-9-], alphanumeric at both ends.
bool is_dns_label(const std::string& s) {
    if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
    for (char ch : s)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return false;
    return true;
}

// An integer (not a bool) from 1 to 65535.
bool is_port(py::handle v) {
    if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr())) return false;
    py::object n = py::steal<py::object>(PyNumber_Index(v.ptr()));
    if (!n) throw py::python_error();
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(n.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::python_error();
    return !overflow && value >= 1 && value <= 65535;
}

// ---- live forwarders, for the exit hook -------------------------------------------------------

std::vector<py::object>* g_live = nullptr;

void track(py::handle self) {
    if (!g_live) g_live = new std::vector<py::object>();
    g_live->push_back(py::borrow<py::object>(self));
}

void untrack(py::handle self) {
    if (!g_live) return;
    for (auto it = g_live->begin(); it != g_live->end(); ++it) {
        if (it->ptr() == self.ptr()) {
            g_live->erase(it);
            return;
        }
    }
}

// ---- PortForwarder --------------------------------------------------------------------------

void init(py::object self, py::object service_name, py::object remote_port, py::object local_port,
          py::object namespace_) {
    kit::import("threading").attr("Thread"_n).attr("__init__"_n)(self);
    self.attr("service_name"_n) = service_name;
    self.attr("namespace"_n) = namespace_;
    self.attr("remote_port"_n) = remote_port;
    self.attr("local_port"_n) = kit::truthy(local_port) ? local_port : remote_port;
    self.attr("daemon"_n) = py::bool_(true);
    self.attr("stop_event"_n) = kit::import("threading").attr("Event"_n)();
    self.attr("listening"_n) = kit::import("threading").attr("Event"_n)();
    self.attr("_stop_lock"_n) = kit::import("threading").attr("Lock"_n)();
    self.attr("_stop_requested"_n) = py::bool_(false);
}

// Starts the child unless a stop came first; returns it, or None.
py::object spawn(py::handle self, const py::list& argv) {
    py::object lock = self.attr("_stop_lock"_n);
    py::object sp = kit::import("subprocess");
    lock.attr("acquire"_n)();
    try {
        py::object proc = py::none();
        if (!kit::truthy(self.attr("_stop_requested"_n))) {
            // The forwarder's thread waits for the child, which may be tied to it: the child
            // gets SIGTERM when this process ends while it runs.
            proc = sp.attr("Popen"_n)(parentlink::tied(argv),
                                      py::arg("stdout") = sp.attr("PIPE"_n),
                                      py::arg("stderr") = sp.attr("STDOUT"_n));
            self.attr("process"_n) = proc;
        }
        lock.attr("release"_n)();
        return proc;
    } catch (...) {
        lock.attr("release"_n)();
        throw;
    }
}

bool starts_with(py::handle raw, std::string_view prefix) {
    std::string_view line(PyBytes_AS_STRING(raw.ptr()),
                          static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr())));
    return line.substr(0, prefix.size()) == prefix;
}

// Reads the child's output to its end: its note that it listens sets `listening`, its notes of
// connections are dropped, and every other line is logged at error level.
void read_output(py::handle self, py::handle proc) {
    py::object pipe = proc.attr("stdout"_n);
    py::object readline = pipe.attr("readline"_n);
    py::object error = logger().attr("error"_n);
    try {
        while (true) {
            py::object raw = py::steal<py::object>(PyObject_CallNoArgs(readline.ptr()));
            if (!raw) throw py::python_error();
            if (PyBytes_GET_SIZE(raw.ptr()) == 0) break;
            if (starts_with(raw, kConnection)) continue;
            if (starts_with(raw, kListening)) {
                self.attr("listening"_n).attr("set"_n)();
                continue;
            }
            py::object line = py::steal<py::object>(PyUnicode_DecodeUTF8(
                PyBytes_AS_STRING(raw.ptr()), PyBytes_GET_SIZE(raw.ptr()), "replace"));
            if (!line) throw py::python_error();
            error(line.attr("strip"_n)());
        }
    } catch (...) {
        pipe.attr("close"_n)();
        throw;
    }
    pipe.attr("close"_n)();
}

void forward(py::handle self, py::list argv, py::handle namespace_, py::handle remote,
             py::handle local) {
    if (!is_port(remote)) raise_exception("Invalid remote port: " + std::string(py::str(remote)));
    if (!is_port(local)) raise_exception("Invalid local port: " + std::string(py::str(local)));
    if (kit::truthy(namespace_)) {
        if (!PyUnicode_CheckExact(namespace_.ptr()) || !is_dns_label(py::str(namespace_)))
            raise_exception("Invalid namespace: " + std::string(py::str(namespace_)));
        argv.append(py::str("--namespace=") + py::str(namespace_));
    }
    py::object service = argv[3];
    if (PyUnicode_Check(service.ptr()) && PyUnicode_GET_LENGTH(service.ptr()) > 0 &&
        PyUnicode_READ_CHAR(service.ptr(), 0) == '-')
        raise_exception("Invalid service name: " + std::string(py::str(service)));
    py::str command = py::str(" ").attr("join"_n)(argv);
    logger().attr("debug"_n)(py::str("Starting port forwarding: '") + command +
                             py::str("' (port remote: ") + py::str(self.attr("remote_port"_n)) +
                             py::str(" -> port local: ") + py::str(self.attr("local_port"_n)) +
                             py::str(")"));
    py::object proc = spawn(self, argv);
    if (proc.is_none()) return;
    read_output(self, proc);
    py::object code = proc.attr("wait"_n)();
    if (!code.equal(py::int_(0)))
        raise_exception("Port forwarding exited with code " + std::string(py::str(code)));
}

void run(py::object self) {
    py::object remote = self.attr("remote_port"_n);
    py::object local = self.attr("local_port"_n);
    py::list argv;
    argv.append("kubectl");
    argv.append("port-forward");
    argv.append(kAddress);
    argv.append(self.attr("service_name"_n));
    argv.append(py::str(local) + py::str(":") + py::str(remote));
    py::object stop_event = self.attr("stop_event"_n);
    track(self);
    try {
        try {
            forward(self, argv, self.attr("namespace"_n), remote, local);
        } catch (py::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            logger().attr("info"_n)(py::str(kErrorPrefix) + py::str(kit::error_value(e)));
        }
    } catch (...) {
        untrack(self);
        self.attr("listening"_n).attr("clear"_n)();
        stop_event.attr("set"_n)();
        throw;
    }
    untrack(self);
    self.attr("listening"_n).attr("clear"_n)();
    stop_event.attr("set"_n)();
}

void stop(py::object self) {
    py::object lock = self.attr("_stop_lock"_n);
    lock.attr("acquire"_n)();
    self.attr("_stop_requested"_n) = py::bool_(true);
    py::object proc = kit::getattr_or(self, "process", py::none());
    lock.attr("release"_n)();
    if (!kit::truthy(proc)) return;
    proc.attr("kill"_n)();
    proc.attr("wait"_n)();
}

// Kills the children of the live forwarders and joins their threads within the budget.
void at_exit() {
    if (!g_live || g_live->empty()) return;
    std::vector<py::object> live = *g_live;
    for (auto& f : live) {
        try {
            f.attr("_stop_requested"_n) = py::bool_(true);
            py::object proc = kit::getattr_or(f, "process", py::none());
            if (kit::truthy(proc) && proc.attr("poll"_n)().is_none()) proc.attr("kill"_n)();
        } catch (py::python_error&) {
        }
    }
    threadexit::join_within(live, kExitJoinBudgetS, false, true);
}

py::object random_id(py::object length) {
    py::object half = py::steal<py::object>(
        PyNumber_FloorDivide(length.ptr(), py::int_(2).ptr()));
    if (!half) throw py::python_error();
    py::object hex = kit::import("secrets").attr("token_hex"_n)(half);
    return hex[py::slice(py::none(), length, py::none())];
}

}  // namespace

KIT_MODULE(podtools, m) {
    m.doc() = "Port forwarding to Kubernetes pods and workloads, and short random ids.";
    m.attr("logger") = kit::logger(kModule);

    kit::Class c(m, "PortForwarder", {kit::import("threading").attr("Thread")});
    c.doc("A daemon thread that runs `kubectl port-forward` from `local_port` on the loopback "
          "address to `remote_port` of `service_name`; `stop` kills the child. `listening` is "
          "set while the child listens on `local_port`, `stop_event` once the thread's work "
          "has ended.");
    c.def("__init__", &init, py::arg("service_name"), py::arg("remote_port"),
          py::arg("local_port") = py::none(), py::arg("namespace") = py::none());
    c.def("run", &run, kit::doc("Runs the child and logs its standard error until it ends."));
    c.def("stop", &stop, kit::doc("Kills the child and waits for it; keeps a later start from "
                                  "happening."));
    c.finish();

    kit::def(m, "random_id", &random_id, py::arg("length") = 6,
             kit::doc("`length` // 2 random bytes as lowercase hex, cut to `length` digits."));
    kit::import("atexit").attr("register")(kit::callable("at_exit", &at_exit));
}
