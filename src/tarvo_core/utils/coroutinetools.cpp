// Coroutine runners, event-loop helpers and child-process output streaming.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>


namespace py = kit::py;

namespace {

constexpr const char* kModule = "tarvo_core.utils.coroutinetools";
constexpr const char* kNoLoop = "No event loop found.";
constexpr const char* kNoCurrentLoop = "There is no current event loop in thread";
constexpr const char* kInThread =
    "Running async function in a thread as there is an event loop running already. This might "
    "cause unwanted side effects.";
constexpr const char* kThreadsRunning = "async threads running: #";
constexpr const char* kThreadError = "Error in thread: ";
constexpr const char* kLineTooLong = "Skipped a line longer than the stream's limit";

// Module globals are read at call time, as a Python module's functions read them.
py::object global(const char* name) { return kit::import(kModule).attr(name); }

void log_thread_count(size_t count) {
    global("logger").attr("debug")(kThreadsRunning + std::to_string(count));
}

/// Appends the thread to threads_running; the list's length right after the append.
size_t list_thread(py::handle thread) {
    py::list threads = global("threads_running");
    threads.append(thread);
    return py::len(threads);
}

void remove_thread(py::handle thread) {
    py::list threads = global("threads_running");
    if (py::contains(threads, thread)) threads.attr("remove")(thread);
}

py::object get_or_create_event_loop() {
    py::module_ asyncio = kit::import("asyncio");
    py::object vi = kit::import("sys").attr("version_info");
    // Major and minor are compared each on its own.
    bool current = py::cast<long>(vi.attr("major")) >= 3 && py::cast<long>(vi.attr("minor")) >= 10;
    if (!current) return asyncio.attr("get_event_loop")();
    try {
        return asyncio.attr("get_running_loop")();
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    try {
        py::object loop = asyncio.attr("get_event_loop_policy")().attr("get_event_loop")();
        if (!loop.is_none() && !kit::truthy(loop.attr("is_closed")())) return loop;
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    py::object loop = asyncio.attr("new_event_loop")();
    asyncio.attr("set_event_loop")(loop);
    return loop;
}

py::object get_event_loop() {
    py::module_ asyncio = kit::import("asyncio");
    try {
        return asyncio.attr("get_event_loop")();
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    return asyncio.attr("new_event_loop")();
}

bool is_async_func(py::object func) {
    static const kit::Lazy compiled_is_coroutine("tarvo_core.utils.compiledtools", "is_coroutine");
    py::module_ inspect = kit::import("inspect");
    if (kit::truthy(compiled_is_coroutine(func))) return true;
    if (kit::truthy(inspect.attr("iscoroutinefunction")(func))) return true;
    return kit::truthy(inspect.attr("isasyncgenfunction")(func));
}


// Note [runner loops]: the loop that run_async_in_thread makes for one call is shut down and
// closed in its worker, the way asyncio.run ends its loop: leftover tasks are cancelled and
// awaited, async generators and the default executor shut down.
void shut_down_loop(py::object loop) {
    py::module_ asyncio = kit::import("asyncio");
    try {
        py::object pending = asyncio.attr("all_tasks")(loop);
        if (py::len(pending)) {
            for (auto t : pending) t.attr("cancel")();
            loop.attr("run_until_complete")(asyncio.attr("gather")(
                *py::tuple(pending), py::arg("return_exceptions") = true));
        }
        loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
        loop.attr("run_until_complete")(loop.attr("shutdown_default_executor")());
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) {
            loop.attr("close")();
            throw;
        }
    }
    loop.attr("close")();
}

py::object run_async_in_thread(py::object fn, py::args args, py::kwargs kwargs) {
    py::module_ asyncio = kit::import("asyncio");
    py::object loop = asyncio.attr("new_event_loop")();
    py::dict slots;  // "result" / "exception", shared with the worker
    py::object run = kit::function(
        py::str(kModule), "run", "run_async_in_thread.<locals>.run",
        [fn, args, kwargs, slots](py::object loop) {
            kit::import("asyncio").attr("set_event_loop")(loop);
            try {
                py::object awaitable = fn(*args, **kwargs);
                slots["result"] = loop.attr("run_until_complete")(awaitable);
            } catch (py::python_error& e) {
                if (!e.matches(PyExc_Exception)) {
                    shut_down_loop(loop);
                    throw;  // to the interpreter's handler for uncaught thread exceptions
                }
                slots["exception"] = kit::error_value(e);
            }
            shut_down_loop(loop);
        },
        py::arg("loop"));
    py::object thread;
    size_t listed = 0;
    try {
        thread = kit::import("threading").attr("Thread")(py::arg("target") = run,
                                                       py::arg("args") = py::make_tuple(loop));
        // Listed before it starts, so that the worker sees itself in the list.
        listed = list_thread(thread);
        thread.attr("start")();
    } catch (...) {
        if (thread) remove_thread(thread);
        loop.attr("close")();
        throw;
    }
    log_thread_count(listed);
    try {
        thread.attr("join")();
    } catch (...) {
        remove_thread(thread);
        throw;
    }
    remove_thread(thread);
    log_thread_count(py::len(global("threads_running")));
    if (slots.contains("exception")) {
        py::object exc = slots["exception"];
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        throw py::python_error();
    }
    return slots.contains("result") ? py::object(slots["result"]) : py::object(py::none());
}

py::object run_in_thread(py::object fn, py::args args, py::kwargs kwargs) {
    py::object run = kit::function(
        py::str(kModule), "run", "run_in_thread.<locals>.run", [fn, args, kwargs]() {
            py::object me = kit::import("threading").attr("current_thread")();
            try {
                fn(*args, **kwargs);
            } catch (py::python_error& e) {
                if (!e.matches(PyExc_Exception)) {
                    remove_thread(me);
                    throw;
                }
                global("logger").attr("error")(py::str(kThreadError) +
                                               py::str(kit::error_value(e)));
            }
            // A finished thread leaves the list.
            remove_thread(me);
        });
    py::object thread = kit::import("threading").attr("Thread")(py::arg("target") = run,
                                                               py::arg("daemon") = true);
    // Listed before it starts, so that a thread ending at once still leaves the list (the
    // count logged is the one right after the append).
    size_t listed = list_thread(thread);
    try {
        thread.attr("start")();
    } catch (...) {
        remove_thread(thread);
        throw;
    }
    log_thread_count(listed);
    return thread;
}

py::object async_to_sync_call(py::object self, py::args args, py::kwargs kwargs) {
    py::object fn = self.attr("fn");
    if (!kit::truthy(global("is_async_func")(fn))) return fn(*args, **kwargs);
    bool called = false;  // fn has been called: never call it a second time
    try {
        py::object loop = global("get_or_create_event_loop")();
        if (loop.is_none()) {
            PyErr_SetString(PyExc_RuntimeError, kNoLoop);
            throw py::python_error();
        }
        if (kit::truthy(loop.attr("is_running")())) {
            global("logger").attr("debug")(kInThread);
            called = true;
            return global("run_async_in_thread")(fn, *args, **kwargs);
        }
        called = true;
        py::object coro = fn(*args, **kwargs);
        return loop.attr("run_until_complete")(coro);
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception) || called) throw;
        std::string text = py::str(kit::error_value(e));
        if (text.find(kNoCurrentLoop) == std::string::npos) throw;
    }
    return kit::import("asyncio").attr("run")(fn(*args, **kwargs));
}

kit::Async call_plain(py::object func, py::args args, py::kwargs kwargs) {
    co_return func(*args, **kwargs);
}

py::object make_wrapper(py::object func, const char* qualname) {
    return kit::function(py::str(kModule), "wrapper", qualname,
                         [func](py::args args, py::kwargs kwargs) -> kit::Async {
                             return call_plain(func, args, kwargs);
                         });
}

// True when a ValueError from StreamReader.readline reports a line over the stream's limit
// (the reader has already dropped that line from its buffer).
bool is_limit_overrun(py::python_error& e) {
    if (!e.matches(PyExc_ValueError)) return false;
    PyObject* ctx = PyException_GetContext(kit::error_value(e).ptr());
    if (!ctx) return false;
    py::object context = py::steal<py::object>(ctx);
    return py::isinstance(context, kit::import("asyncio").attr("LimitOverrunError"));
}

kit::Async read_stream(py::object stream, py::object callback) {
    for (;;) {
        kit::Held line;
        bool skipped = false;
        try {
            line = co_await kit::await(stream.attr("readline")());
        } catch (py::python_error& e) {
            if (!is_limit_overrun(e)) throw;
            skipped = true;
        }
        if (skipped) {
            global("logger").attr("warning")(kLineTooLong);
            continue;
        }
        if (!kit::truthy(line)) co_return py::none();
        // A line that is not valid UTF-8 is kept, with replacement characters.
        py::object text = line.attr("decode")("utf-8", "replace").attr("strip")();
        callback(text);
    }
}

py::object create_stdout_and_stderr_tasks(py::object proc) {
    py::module_ asyncio = kit::import("asyncio");
    asyncio.attr("get_running_loop")();  // RuntimeError outside a running loop: nothing starts
    py::module_ mod = kit::import(kModule);
    py::object reader = mod.attr("read_stream");
    py::object create_task = asyncio.attr("create_task");
    py::object out = create_task(reader(proc.attr("stdout"), mod.attr("print_stdout")));
    py::object err = create_task(reader(proc.attr("stderr"), mod.attr("print_stderr")));
    // The loop keeps only weak references to tasks: hold the readers until they finish.
    py::object keep = mod.attr("_reader_tasks");
    for (py::object t : {out, err}) {
        keep.attr("add")(t);
        t.attr("add_done_callback")(keep.attr("discard"));
    }
    return py::make_tuple(out, err);
}

}  // namespace

constexpr const char* kGetOrCreateEventLoopDoc =
    "The event loop the calling thread should run coroutines on.\n\n"
    "The loop running in this thread if there is one; otherwise the thread's\n"
    "current loop when it is open; otherwise a new loop, made the thread's\n"
    "current loop.\n\n"
    "Returns:\n"
    "    An event loop.";

KIT_MODULE(coroutinetools, m) {
    m.doc() = "Running coroutines from synchronous code, event-loop helpers and child-process "
              "output streaming.";
    m.attr("logger") = kit::logger(kModule);
    m.attr("threads_running") = py::list();
    m.attr("_reader_tasks") = py::set();
    py::object f = kit::def(m, "get_or_create_event_loop", &get_or_create_event_loop,
                            kit::doc(kGetOrCreateEventLoopDoc));
    f.attr("__annotations__")["return"] = kit::import("asyncio").attr("BaseEventLoop");
    kit::def(m, "get_event_loop", &get_event_loop,
             kit::doc("The calling thread's current event loop, as ``asyncio.get_event_loop`` "
                      "gives it.\n\n"
                      "When there is none, a new loop is returned; it is not made the\n"
                      "current loop of any thread.\n\n"
                      "Returns:\n"
                      "    An event loop."));
    kit::def(m, "is_async_func", &is_async_func, py::arg("func"),
             kit::doc("Whether a callable is asynchronous.\n\n"
                      "True for coroutine functions, interpreted or compiled to native code\n"
                      "(bound methods included), and for asynchronous generator functions.\n\n"
                      "Args:\n"
                      "    func: Any object.\n\n"
                      "Returns:\n"
                      "    True or False."));

    kit::Class a2s(m, "AsyncToSync");
    a2s.doc("Calls `fn` from synchronous code; the coroutine of a coroutine function is run to "
            "its end.");
    a2s.def("__init__", [](py::object self, py::object fn) { self.attr("fn") = fn; },
            py::arg("fn"));
    a2s.def("__call__", &async_to_sync_call);
    py::object a2s_cls = a2s.finish();
    kit::def(m, "async_to_sync", [a2s_cls](py::object fn) { return a2s_cls(fn); }, py::arg("fn"),
             kit::doc("Wrap a callable so that synchronous code can call it and get its "
                      "value.\n\n"
                      "Usable as a decorator or as a plain call:\n"
                      "``async_to_sync(method)(*args, **kwargs)``. A coroutine function's\n"
                      "coroutine is run to its end on the thread's event loop, or, when\n"
                      "that loop is already running, on a loop of its own in a worker\n"
                      "thread (the caller waits); a plain callable is simply called.\n\n"
                      "Args:\n"
                      "    fn: Any callable.\n\n"
                      "Returns:\n"
                      "    An ``AsyncToSync`` wrapping ``fn``.\n\n"
                      "Example:\n"
                      "    >>> async def add(a, b):\n"
                      "    ...     return a + b\n"
                      "    >>> async_to_sync(add)(1, 2)\n"
                      "    3"));
    kit::def(m, "run_async_in_thread", &run_async_in_thread, py::arg("fn"),
             kit::doc("Run a coroutine function on a new event loop in a worker thread and wait "
                      "for it.\n\n"
                      "Args:\n"
                      "    fn: A callable that returns an awaitable; the other arguments\n"
                      "        are passed to it.\n\n"
                      "Returns:\n"
                      "    The awaitable's value, or None when it was cancelled.\n\n"
                      "Raises:\n"
                      "    Exception: The exception the awaitable raised, re-raised in the\n"
                      "        calling thread."));
    kit::def(m, "run_in_thread", &run_in_thread, py::arg("fn"),
             kit::doc("Call a plain function in a new daemon thread, without waiting for it.\n\n"
                      "An exception the function raises is logged at error level, not\n"
                      "raised.\n\n"
                      "Args:\n"
                      "    fn: A plain callable; the other arguments are passed to it.\n\n"
                      "Returns:\n"
                      "    The started ``threading.Thread``."));
    kit::def(m, "asyncify", [](py::object func) {
        return make_wrapper(func, "asyncify.<locals>.wrapper");
    }, py::arg("func"),
             kit::doc("Wrap a plain callable as a coroutine function.\n\n"
                      "The wrapper's coroutine calls ``func`` with its arguments and\n"
                      "returns the value, which is not awaited.\n\n"
                      "Args:\n"
                      "    func: A plain callable.\n\n"
                      "Returns:\n"
                      "    A coroutine function."));
    kit::def(m, "wrap_async", [](py::object func) -> py::object {
        if (kit::truthy(global("is_async_func")(func))) return func;
        return make_wrapper(func, "wrap_async.<locals>.wrapper");
    }, py::arg("func"),
             kit::doc("A coroutine function for any callable.\n\n"
                      "``func`` itself when it is asynchronous, otherwise the ``asyncify``\n"
                      "wrapper of it.\n\n"
                      "Args:\n"
                      "    func: Any callable.\n\n"
                      "Returns:\n"
                      "    A coroutine function."));

    kit::def(m, "read_stream", &read_stream, py::arg("stream"), py::arg("callback"),
             kit::doc("Read a stream line by line until it ends, handing each line to a "
                      "callback.\n\n"
                      "Each line is decoded as UTF-8 and stripped of surrounding white\n"
                      "space; the callback is called synchronously.\n\n"
                      "Args:\n"
                      "    stream: A stream with a coroutine ``readline`` (a child\n"
                      "        process's pipe).\n"
                      "    callback: A plain callable of one text argument.\n\n"
                      "Returns:\n"
                      "    None, when the stream ends."));
    kit::def(m, "print_stdout", [](py::object line) {
        global("logger").attr("info")(py::str("STDOUT: ") + py::str(line));
    }, py::arg("line"),
             kit::doc("Log a line of a child's standard output at info level, as \"STDOUT: "
                      "<line>\".\n\n"
                      "Args:\n"
                      "    line: The line's text."));
    kit::def(m, "print_stderr", [](py::object line) {
        global("logger").attr("info")(py::str("STDERR: ") + py::str(line));
    }, py::arg("line"),
             kit::doc("Log a line of a child's standard error at info level, as \"STDERR: "
                      "<line>\".\n\n"
                      "Args:\n"
                      "    line: The line's text."));
    kit::def(m, "create_stdout_and_stderr_tasks", &create_stdout_and_stderr_tasks,
             py::arg("proc"),
             kit::doc("Start copying a child process's output into the log, on the running "
                      "event loop.\n\n"
                      "Args:\n"
                      "    proc: A started subprocess whose ``stdout`` and ``stderr`` are\n"
                      "        streams.\n\n"
                      "Returns:\n"
                      "    A tuple (stdout_task, stderr_task) of ``asyncio`` tasks running\n"
                      "    ``read_stream`` with ``print_stdout`` and ``print_stderr``."));
}
