// Children that end with the process that started them: a hook for the child-process start
// (`preexec_fn`) that asks the kernel for SIGTERM to the child when its starter goes, however it
// ends (SIGKILL included).
//
// The kernel ties the request to the thread that made the child, so the hook is only for a child
// made on a thread that lives as long as the process (the main thread) or that waits for the
// child to end; `for_this_thread` gives it for the main thread alone.
#pragma once
#include <kit/kit.hpp>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>

namespace parentlink {
namespace py = kit::py;
using namespace kit::literals;

namespace detail {
// The starter's pid, read in the child (a copy of the starter's memory).
inline std::atomic<pid_t> starter{0};

// Runs in the child between fork and exec: nothing here may take a lock.
inline PyObject* in_child(PyObject*, PyObject*) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The starter may have gone before the request was made: nobody would send it then.
    if (getppid() != starter.load(std::memory_order_relaxed)) _exit(1);
    Py_RETURN_NONE;
}

inline PyMethodDef in_child_def{"_end_with_parent", in_child, METH_NOARGS,
                                "Asks for SIGTERM when the starter of this child ends."};
}  // namespace detail

/// The `preexec_fn` that makes a child end with this process.
inline py::object hook() {
    detail::starter.store(getpid(), std::memory_order_relaxed);
    static PyObject* fn = PyCFunction_New(&detail::in_child_def, nullptr);  // kept for the process
    if (!fn) throw py::python_error();
    return py::borrow(fn);
}

/// hook() when called on the main thread (a child made elsewhere may outlive its thread, and
/// would be ended with it); None otherwise.
inline py::object for_this_thread() {
    py::object threading = kit::import("threading");
    if (!threading.attr("main_thread"_n)().is(threading.attr("current_thread"_n)()))
        return py::none();
    return hook();
}

}  // namespace parentlink
