// Coroutine runners, event-loop helpers and child-process output streaming.
#include <kit/kit.hpp>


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
    if (PySequence_Contains(threads.ptr(), thread.ptr()) == 1) threads.attr("remove")(thread);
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
        if (!loop.is_none() && !PyObject_IsTrue(loop.attr("is_closed")().ptr())) return loop;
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
    if (PyObject_IsTrue(compiled_is_coroutine(func).ptr())) return true;
    if (PyObject_IsTrue(inspect.attr("iscoroutinefunction")(func).ptr())) return true;
    return PyObject_IsTrue(inspect.attr("isasyncgenfunction")(func).ptr()) == 1;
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
                slots["exception"] = py::borrow(py::borrow(e.value()));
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
                global("logger").attr("error")(py::str(kThreadError) + py::str(py::borrow(py::borrow(e.value()))));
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
        std::string text = py::str(py::borrow(py::borrow(e.value())));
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
    PyObject* ctx = PyException_GetContext(py::borrow(py::borrow(e.value())).ptr());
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

KIT_MODULE(coroutinetools, m) {
    m.doc() = "Running coroutines from synchronous code, event-loop helpers and child-process "
              "output streaming.";
    m.attr("logger") = kit::logger(kModule);
    m.attr("threads_running") = py::list();
    m.attr("_reader_tasks") = py::set();
    py::object f = kit::def(m, "get_or_create_event_loop", &get_or_create_event_loop);
    f.attr("__annotations__")["return"] = kit::import("asyncio").attr("BaseEventLoop");
    kit::def(m, "get_event_loop", &get_event_loop);
    kit::def(m, "is_async_func", &is_async_func, py::arg("func"));

    kit::Class a2s(m, "AsyncToSync");
    a2s.doc("Calls `fn` from synchronous code; the coroutine of a coroutine function is run to "
            "its end.");
    a2s.def("__init__", [](py::object self, py::object fn) { self.attr("fn") = fn; },
            py::arg("fn"));
    a2s.def("__call__", &async_to_sync_call);
    py::object a2s_cls = a2s.finish();
    kit::def(m, "async_to_sync", [a2s_cls](py::object fn) { return a2s_cls(fn); }, py::arg("fn"));
    kit::def(m, "run_async_in_thread", &run_async_in_thread, py::arg("fn"));
    kit::def(m, "run_in_thread", &run_in_thread, py::arg("fn"));
    kit::def(m, "asyncify", [](py::object func) {
        return make_wrapper(func, "asyncify.<locals>.wrapper");
    }, py::arg("func"));
    kit::def(m, "wrap_async", [](py::object func) -> py::object {
        if (kit::truthy(global("is_async_func")(func))) return func;
        return make_wrapper(func, "wrap_async.<locals>.wrapper");
    }, py::arg("func"));

    kit::def(m, "read_stream", &read_stream, py::arg("stream"), py::arg("callback"));
    kit::def(m, "print_stdout", [](py::object line) {
        global("logger").attr("info")(py::str("STDOUT: ") + py::str(line));
    }, py::arg("line"));
    kit::def(m, "print_stderr", [](py::object line) {
        global("logger").attr("info")(py::str("STDERR: ") + py::str(line));
    }, py::arg("line"));
    kit::def(m, "create_stdout_and_stderr_tasks", &create_stdout_and_stderr_tasks,
             py::arg("proc"));
}
