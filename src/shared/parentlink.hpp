// Children that end with the process that started them: the child is started through
// `setpriv --pdeathsig TERM --`, which asks the kernel for SIGTERM to the child when its starter
// goes, however it ends (SIGKILL included), and then runs the command in its place (same pid).
//
// The request is made in the child by setpriv, not by a hook that runs between fork and exec
// (`preexec_fn`): such a hook makes the interpreter fork without exec in a process that has
// threads, and a fork handler of another library can deadlock the child there.
//
// The kernel ties the request to the thread that made the child, so this is only for a child
// made on a thread that lives as long as the process (the main thread) or that waits for the
// child to end; `tied_on_this_thread` ties it on the main thread alone. Where setpriv is missing,
// or the command's program cannot be found, the command is run as it is (a missing program still
// raises FileNotFoundError when the child is started).
#pragma once
#include <kit/kit.hpp>

namespace parentlink {
namespace py = kit::py;
using namespace kit::literals;

namespace detail {
// The program a command names: the command itself when it is one text or path, else its first
// item.
inline py::object program(py::handle argv) {
    if (PyUnicode_Check(argv.ptr()) || PyBytes_Check(argv.ptr()) ||
        PyObject_HasAttr(argv.ptr(), "__fspath__"_n.ptr()))
        return py::borrow(argv);
    py::object items = py::list(py::borrow(argv));
    if (py::len(items) == 0) return py::none();
    return items[0];
}

// Whether `prog` is found as the child would find it (PATH of `env`, relative to `cwd`).
inline bool findable(py::handle prog, py::handle cwd, py::handle env) {
    py::object os = kit::import("os");
    py::object name = os.attr("fsdecode"_n)(prog);
    Py_ssize_t slash = PyUnicode_FindChar(name.ptr(), '/', 0, PY_SSIZE_T_MAX, 1);
    if (slash == -2) throw py::python_error();
    if (slash >= 0) {
        if (slash > 0 && !cwd.is_none())
            name = os.attr("path"_n).attr("join"_n)(cwd, name);
        return kit::truthy(os.attr("access"_n)(name, os.attr("X_OK"_n))) &&
               !kit::truthy(os.attr("path"_n).attr("isdir"_n)(name));
    }
    py::object path = (env.is_none() ? os.attr("environ"_n) : py::borrow(env))
                          .attr("get"_n)(py::str("PATH"));
    return !kit::import("shutil").attr("which"_n)(name, py::arg("path") = path).is_none();
}
}  // namespace detail

/// The command `argv` (a list of arguments, or one program) run so that the child ends with the
/// thread that starts it: `[setpriv, --pdeathsig, TERM, --, *argv]`, or `argv` itself where that
/// cannot be done.
inline py::object tied(py::handle argv, py::handle cwd = py::none(), py::handle env = py::none()) {
    // Looked up once and kept for the process.
    static PyObject* const setpriv =
        kit::import("shutil").attr("which"_n)("setpriv").release().ptr();
    if (setpriv == Py_None) return py::borrow(argv);
    py::object prog = detail::program(argv);
    if (prog.is_none() || !detail::findable(prog, cwd, env)) return py::borrow(argv);
    py::list out;
    out.append(py::handle(setpriv));
    out.append(py::str("--pdeathsig"));
    out.append(py::str("TERM"));
    out.append(py::str("--"));
    if (prog.is(argv)) {
        out.append(argv);
    } else {
        for (py::handle a : py::list(py::borrow(argv))) out.append(a);
    }
    return std::move(out);
}

/// tied(argv) when called on the main thread (a child made elsewhere may outlive its thread,
/// and would be ended with it); argv as it is otherwise.
inline py::object tied_on_this_thread(py::handle argv, py::handle cwd = py::none(),
                                      py::handle env = py::none()) {
    py::object threading = kit::import("threading");
    if (!threading.attr("main_thread"_n)().is(threading.attr("current_thread"_n)()))
        return py::borrow(argv);
    return tied(argv, cwd, env);
}

}  // namespace parentlink
