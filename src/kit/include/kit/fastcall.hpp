// Functions called through vectorcall with no argument parsing, for hot wrappers that check a
// little and forward their arguments unchanged, and method calls the same way (call_method).
// Not part of kit.hpp: include it where needed.
//
//   PyObject* body(PyObject* state, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
//   py::object f = kit::fast_function<&body>(module_name, "wrapper", "outer.<locals>.wrapper",
//                                            state, {"self"},
//                                            kit::fast::varargs | kit::fast::varkw);
//
// `body` gets the arguments exactly as vectorcall passes them: args[0..nargs) positional, then
// the values of the keywords named in `kwnames` (a tuple, or null). It returns a new reference,
// or null with a Python error set; a C++ exception it throws becomes the matching Python error.
// `state` is whatever the body needs, held by the function. The result is a kit function (see
// function.hpp): it binds as a method and its __code__ shows `params` and the flags; with
// kit::fast::coroutine it is a coroutine function, and `body` must return a coroutine object.
#pragma once
#include "kit/py.hpp"

#include <initializer_list>
#include <string>

#include "function.hpp"

namespace kit {

namespace fast {
enum Flags : unsigned { none = 0, varargs = 1, varkw = 2, coroutine = 4 };
}

using FastBody = PyObject* (*)(PyObject* state, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);

namespace detail {
template <FastBody Body>
PyObject* fast_trampoline(PyObject* state, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    try {
        return Body(state, args, nargs, kwnames);
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}
}  // namespace detail

template <FastBody Body>
py::object fast_function(py::handle module_name, detail::Named name, const std::string& qualname,
                         py::object state, std::initializer_list<const char*> params,
                         unsigned flags) {
    // One method table per body; the function objects made from it differ by `state`.
    static PyMethodDef def = {
        "fast_function",
        reinterpret_cast<PyCFunction>(
            reinterpret_cast<void (*)(void)>(&detail::fast_trampoline<Body>)),
        METH_FASTCALL | METH_KEYWORDS, nullptr};
    PyObject* impl = PyCFunction_NewEx(&def, state.ptr(), nullptr);
    if (!impl) throw py::python_error();
    detail::ParamSpec spec;
    for (const char* p : params) {
        spec.names.emplace_back(p);
        spec.defaults.emplace_back();
    }
    spec.varargs = (flags & fast::varargs) != 0;
    spec.varkw = (flags & fast::varkw) != 0;
    spec.is_coroutine = (flags & fast::coroutine) != 0;
    return detail::make_function(py::steal<py::object>(impl), name, qualname,
                                 module_name, spec);
}

/// obj.<name>(args...) through vectorcall: no bound method, no argument tuple, no copies of the
/// arguments (none outlives the call, even inside a co_await statement).
template <class... A>
py::object call_method(py::handle obj, py::handle name, const A&... args) {
    PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
    PyObject* r = PyObject_VectorcallMethod(name.ptr(), argv, sizeof...(A) + 1, nullptr);
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

/// (args[skip:nargs], {kwnames: values}) of a vectorcall, for handing on to ordinary code.
inline std::pair<py::args, py::kwargs> fast_unpack(PyObject* const* args, Py_ssize_t nargs,
                                                   PyObject* kwnames, Py_ssize_t skip = 0) {
    py::tuple pos(nargs > skip ? nargs - skip : 0);
    for (Py_ssize_t i = skip; i < nargs; ++i)
        pos[i - skip] = py::borrow<py::object>(args[i]);
    py::dict kw;
    if (kwnames)
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(kwnames); ++j)
            kw[PyTuple_GET_ITEM(kwnames, j)] = py::borrow<py::object>(args[nargs + j]);
    return {py::steal<py::args>(pos.release()),
            py::steal<py::kwargs>(kw.release())};
}

}  // namespace kit
