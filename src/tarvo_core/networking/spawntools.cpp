// Child processes: a runner that logs a command's output live, detached starts, and the stop of a
// server child started through the event loop.
//
// Pipes are read as UTF-8 with undecodable bytes replaced, so a printer never dies on a stray
// byte and leaves the child blocked on a full pipe.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <faultline.hpp>
#include <parentlink.hpp>

#include <string>

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kModule = "tarvo_core.networking.spawntools";
constexpr const char* kStartBanner =
    "============================= CMD RUN START: ==============================";
constexpr const char* kRule =
    "===========================================================================";
constexpr const char* kEndBanner =
    "============================== CMD RUN END ================================";
constexpr double kJoinAfterKillS = 5.0;
constexpr double kGraceS = 5.0;
constexpr double kPortBudgetS = 60.0;
constexpr double kPortPollS = 0.05;

constexpr kit::ModuleLogger logger{kModule};

py::object M(py::handle name) { return kit::import(kModule).attr(name); }
void log_info(py::handle s) { logger().attr("info"_n)(s); }
py::object subprocess() { return kit::import("subprocess"); }

// Logs one finished text at info. For a plain logging.Logger (info not replaced) it takes the
// same two steps info takes, without info's own frame: a printer logs every line of a child.
class InfoLine {
  public:
    explicit InfoLine(py::handle logger) {
        info_ = logger.attr("info"_n);
        py::object plain = kit::import("logging").attr("Logger"_n).attr("info"_n);
        if (PyMethod_Check(info_.ptr()) && PyMethod_GET_FUNCTION(info_.ptr()) == plain.ptr()) {
            enabled_ = logger.attr("isEnabledFor"_n);
            log_ = logger.attr("_log"_n);
            level_ = kit::import("logging").attr("INFO"_n);
        }
    }
    void operator()(py::handle msg) const {
        PyObject* r;
        if (!log_) {
            r = PyObject_CallOneArg(info_.ptr(), msg.ptr());
        } else {
            py::object on = py::steal<py::object>(
                PyObject_CallOneArg(enabled_.ptr(), level_.ptr()));
            if (!on) throw py::python_error();
            int yes = PyObject_IsTrue(on.ptr());
            if (yes < 0) throw py::python_error();
            if (!yes) return;
            PyObject* args[] = {level_.ptr(), msg.ptr(), empty_.ptr()};
            r = PyObject_Vectorcall(log_.ptr(), args, 3, nullptr);
        }
        if (!r) throw py::python_error();
        Py_DECREF(r);
    }

  private:
    py::object info_, enabled_, log_, level_;
    py::tuple empty_;
};

// Copies each line of `pipe` into the log as "<prefix>: <line stripped>" until end of stream;
// with `sink` a list, the raw lines are appended to it as well.
void drain(py::handle pipe, py::handle prefix, py::handle sink) {
    py::object readline = pipe.attr("readline"_n);
    InfoLine info(logger());
    py::object lead = py::str(prefix) + py::str(": ");
    bool keep = !sink.is_none();
    while (true) {
        py::object line = py::steal<py::object>(PyObject_CallNoArgs(readline.ptr()));
        if (!line) throw py::python_error();
        Py_ssize_t n = PyObject_Length(line.ptr());
        if (n < 0) throw py::python_error();
        if (n == 0) return;
        if (keep && PyList_Append(sink.ptr(), line.ptr()) < 0) throw py::python_error();
        py::object stripped = py::steal<py::object>(
            PyObject_CallMethodNoArgs(line.ptr(), "strip"_n.ptr()));
        if (!stripped) throw py::python_error();
        py::object msg =
            py::steal<py::object>(PyUnicode_Concat(lead.ptr(), stripped.ptr()));
        if (!msg) throw py::python_error();
        info(msg);
    }
}

void print_live_output(py::object pipe, py::object prefix) { drain(pipe, prefix, py::none()); }

// The runner's printers keep what they print, for the error of a failed run.
void drain_kept(py::object pipe, py::object prefix, py::object sink) { drain(pipe, prefix, sink); }

// The calling thread waits for the child to end, so the child may be tied to it: it gets SIGTERM
// when this process ends while it runs.
py::object popen(py::object command, py::object cwd, py::object env, bool line_buffered) {
    py::object sp = subprocess();
    return sp.attr("Popen"_n)(parentlink::tied(command, cwd, env), py::arg("cwd") = cwd,
                              py::arg("env") = env,
                              py::arg("stdout") = sp.attr("PIPE"_n),
                              py::arg("stderr") = sp.attr("PIPE"_n),
                              py::arg("bufsize") = line_buffered ? 1 : -1,
                              py::arg("text") = true, py::arg("encoding") = "utf-8",
                              py::arg("errors") = "replace");
}

py::object start_thread(py::object target, py::tuple args) {
    py::object t = kit::import("threading").attr("Thread"_n)(py::arg("target") = target,
                                                             py::arg("args") = args);
    t.attr("start"_n)();
    return t;
}

// ---- SubprocessRunner -----------------------------------------------------------------------

void runner_init(py::object self, py::object command, py::object cwd, py::object timeout,
                 py::object env) {
    self.attr("command") = command;
    self.attr("cwd") = cwd;
    self.attr("timeout") = timeout;
    self.attr("env") = env;
    self.attr("process") = py::none();
}

void runner_run(py::object self) {
    py::object command = self.attr("command"_n);
    py::object timeout = self.attr("timeout"_n);
    log_info(py::str(kStartBanner));
    log_info(py::str(command));
    log_info(py::str(kRule));
    py::object proc = popen(command, self.attr("cwd"_n), self.attr("env"_n), false);
    self.attr("process"_n) = proc;
    py::object printer = M("_print_kept"_n);
    py::list out_lines, err_lines;
    py::object out_thread =
        start_thread(printer, py::make_tuple(proc.attr("stdout"_n), "STDOUT", out_lines));
    py::object err_thread =
        start_thread(printer, py::make_tuple(proc.attr("stderr"_n), "STDERR", err_lines));
    log_info(py::str(kEndBanner));
    py::object sp = subprocess();
    try {
        proc.attr("wait"_n)(py::arg("timeout") = timeout);
    } catch (py::python_error& e) {
        if (!e.matches(sp.attr("TimeoutExpired"_n))) throw;
        logger().attr("error"_n)("Process timed out after " + std::string(py::str(timeout)) +
                                 " seconds. Terminating...");
        proc.attr("kill"_n)();
        // Reap it, so that the return code reads -9 rather than "still running".
        try {
            proc.attr("wait"_n)(py::arg("timeout") = kJoinAfterKillS);
        } catch (py::python_error& again) {
            if (!again.matches(sp.attr("TimeoutExpired"_n))) throw;
        }
        out_thread.attr("join"_n)(kJoinAfterKillS);
        err_thread.attr("join"_n)(kJoinAfterKillS);
        py::object err = sp.attr("TimeoutExpired"_n)(command, timeout);
        PyErr_SetObject(sp.attr("TimeoutExpired"_n).ptr(), err.ptr());
        throw py::python_error();
    }
    out_thread.attr("join"_n)();
    err_thread.attr("join"_n)();
    py::object code = proc.attr("returncode"_n);
    if (!code.equal(py::int_(0))) {
        py::str empty("");
        py::object err = sp.attr("CalledProcessError"_n)(
            code, command, py::arg("output") = empty.attr("join"_n)(out_lines),
            py::arg("stderr") = empty.attr("join"_n)(err_lines));
        PyErr_SetObject(sp.attr("CalledProcessError"_n).ptr(), err.ptr());
        throw py::python_error();
    }
}

void runner_as_thread(py::object self) { start_thread(self.attr("run"_n), py::tuple()); }

void signal_child(py::object self, py::handle sig, const char* message) {
    py::object proc = self.attr("process"_n);
    if (proc.is_none() || !proc.attr("poll"_n)().is_none()) return;
    proc.attr("send_signal"_n)(sig);
    log_info(py::str(message));
}

void runner_terminate(py::object self) {
    signal_child(self, kit::import("signal").attr("SIGTERM"_n), "Subprocess terminated.");
}

void runner_interrupt(py::object self) {
    signal_child(self, kit::import("signal").attr("SIGINT"_n), "Subprocess interrupted.");
}

py::object runner_return_code(py::object self) {
    return self.attr("process"_n).attr("returncode"_n);
}

// ---- helpers --------------------------------------------------------------------------------

py::object run_in_subprocess(py::object command) {
    kit::arg_str(command, "command");
    py::object os = kit::import("os");
    py::dict env = os.attr("environ"_n).attr("copy"_n)();
    std::string path;
    py::object search_path = kit::import("sys").attr("path"_n);
    for (py::handle entry : search_path) {
        std::string s = py::str(entry);
        if (s.empty()) continue;
        if (!path.empty()) path += ":";
        path += s;
    }
    env["PYTHONPATH"] = path;
    py::object argv = kit::import("shlex").attr("split"_n)(command);
    return subprocess().attr("Popen"_n)(argv, py::arg("env") = env,
                                        py::arg("start_new_session") = true);
}

int run_with_live_output(py::object command, py::object cwd) {
    py::object proc = popen(command, cwd, py::none(), true);
    py::object printer = M("print_live_output"_n);
    py::object out_thread = start_thread(printer, py::make_tuple(proc.attr("stdout"_n), "STDOUT"));
    py::object err_thread = start_thread(printer, py::make_tuple(proc.attr("stderr"_n), "STDERR"));
    py::object code = proc.attr("wait"_n)();
    out_thread.attr("join"_n)();
    err_thread.attr("join"_n)();
    log_info(py::str("Process finished with return code: ") + py::str(code));
    return py::cast<int>(code);
}

py::str decoded(py::handle raw) { return raw.attr("decode"_n)("utf-8", "replace"); }

kit::Async stop_process(py::object server_task, py::object check_port) {
    kit::Held asyncio = kit::import("asyncio");
    server_task.attr("terminate"_n)();
    bool timed_out = false;
    try {
        co_await kit::await(
            [&] { return asyncio.attr("wait_for"_n)(server_task.attr("wait"_n)(), kGraceS); });
    } catch (py::python_error& e) {
        if (!e.matches(asyncio.attr("TimeoutError"_n))) throw;
        timed_out = true;
    }
    if (timed_out) {
        log_info(py::str("Server did not terminate gracefully; killing it."));
        server_task.attr("kill"_n)();
        co_await kit::await(server_task.attr("wait"_n)());
    }
    kit::Held streams = py::tuple(co_await kit::await(server_task.attr("communicate"_n)()));
    kit::Held out = streams[0], err = streams[1];
    if (!out.is_none() && kit::truthy(out))
        log_info(py::str("Server stopped. Stdout: ") + decoded(out));
    if (!err.is_none() && kit::truthy(err))
        log_info(py::str("Server stopped with errors: Stderr: ") + decoded(err));
    if (check_port.is_none()) co_return py::none();
    double budget = kPortBudgetS;
    while (true) {
        if (!kit::truthy(M("is_port_in_use"_n)(check_port))) co_return py::none();
        co_await kit::await(asyncio.attr("sleep"_n)(kPortPollS));
        budget -= kPortPollS;
        if (budget <= 0) faultline::raise_exception("Process did not stop within the given timeout");
    }
}

}  // namespace

KIT_MODULE(spawntools, m) {
    m.doc() = "Child processes: live-logged runs, detached starts, server stops.";
    m.attr("logger") = kit::import("tarvo_core.utils.logger").attr("get_logger")(kModule);
    m.attr("is_port_in_use") =
        kit::import("tarvo_core.networking.wiretools").attr("is_port_in_use");

    kit::Class runner(m, "SubprocessRunner");
    runner.doc("Runs one command with its output logged live; interruptible from another "
               "thread.");
    runner.def("__init__", &runner_init, py::arg("command"), py::arg("cwd") = py::none(),
               py::arg("timeout") = py::none(), py::arg("env") = py::none());
    runner.def("run", &runner_run,
               kit::doc("Runs the command to its end; TimeoutExpired or CalledProcessError on "
                        "failure."));
    runner.def("run_as_thread", &runner_as_thread, kit::doc("Starts run in a new thread."));
    runner.def("terminate", &runner_terminate, kit::doc("SIGTERM to a running child."));
    runner.def("interrupt", &runner_interrupt, kit::doc("SIGINT to a running child."));
    runner.def("get_return_code", &runner_return_code,
               kit::doc("The child's return code as last observed (None while running)."));
    runner.finish();

    kit::def(m, "run_command_in_subprocess", &run_in_subprocess, py::arg("command"),
             kit::doc("Starts a command line detached, in a session of its own; returns the "
                      "handle."));
    kit::def(m, "print_live_output", &print_live_output, py::arg("pipe"), py::arg("prefix"),
             kit::doc("Logs each line of pipe as '<prefix>: <line>' until end of stream."));
    kit::def(m, "_print_kept", &drain_kept, py::arg("pipe"), py::arg("prefix"), py::arg("sink"));
    kit::def(m, "run_command_with_live_output", &run_with_live_output, py::arg("command"),
             py::arg("cwd") = py::none(),
             kit::doc("Runs a command with its output logged live; returns its return code."));
    kit::def(
        m, "stop_process",
        [](py::object server_task, py::object check_port) -> kit::Async {
            kit::arg_exact(check_port, "check_port", &PyLong_Type, true);
            return stop_process(server_task, check_port);
        },
        py::arg("server_task"), py::arg("check_port") = py::none(),
        kit::doc("Stops a server child (SIGTERM, SIGKILL after 5 s), logs what it left on its "
                 "streams and waits until check_port is free."));
}
