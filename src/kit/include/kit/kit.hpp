// The binding kit: how tarvo_core's C++ modules speak Python.
//   checks.hpp   exact argument/result type checks and their messages
//   function.hpp first-class functions (signatures, binding, coroutine marker)
//   coro.hpp     C++20 coroutine bodies as Python coroutines
//   class.hpp    classes with Python bases, built through their metaclass
//   record.hpp   pydantic records and settings
//   lookup.hpp   call-time look-ups, logger, GIL release
//   name.hpp     interned attribute and keyword names (kit::name<"x">(), "x"_n)
//   recursion.hpp depth guard of recursive native walks (kit::RecursionGuard)
//   py.hpp       the Python object vocabulary (py::object, py::dict, ...)
// Not included here: fastcall.hpp (vectorcall bodies), numpy.hpp (arrays), once.hpp (caches),
// plumbing.hpp (str/format texts, error values, the module logger, own-method checks).
//
// A module is declared with KIT_MODULE(name, m) { ... }, whose body receives the module as
// `py::module_& m`; the kit is ready before the body runs.
#pragma once
#include "checks.hpp"
#include "class.hpp"
#include "coro.hpp"
#include "function.hpp"
#include "lookup.hpp"
#include "name.hpp"
#include "record.hpp"
#include "recursion.hpp"

namespace kit::detail {
/// Imports tarvo_core._kit, whose import readies the kit, unless it is ready already.
KIT_API void module_init();
}  // namespace kit::detail

// Note [module errors as raised]: a module body's error reaches the importer as it was raised
// (KeyboardInterrupt stays KeyboardInterrupt, a missing dependency stays ModuleNotFoundError),
// as for a Python module; the binding library's own module macro would turn every error into
// an ImportError. This is that macro's module set-up with the error left as it is.
#define KIT_MODULE_DEFINE(name, variable, ready)                                              \
    static void kit_module_exec_body_##name(::nanobind::module_ variable);                   \
    static int kit_module_exec_##name(PyObject* mod) {                                       \
        ::nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, mod);         \
        if (!::nanobind::detail::internals) return -1;                                       \
        try {                                                                                \
            ready;                                                                           \
            kit_module_exec_body_##name(::nanobind::borrow<::nanobind::module_>(mod));       \
            return 0;                                                                        \
        } catch (::nanobind::python_error & e) {                                             \
            e.restore();                                                                     \
        } catch (const std::exception& e) {                                                  \
            PyErr_SetString(PyExc_ImportError, e.what());                                    \
        }                                                                                    \
        return -1;                                                                           \
    }                                                                                        \
    static PyObject* kit_module_def_##name = nullptr;                                        \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit_##name(void);                     \
    extern "C" PyObject* PyInit_##name(void) {                                               \
        ::nanobind::detail::init_singletons();                                               \
        if (!::nanobind::detail::nb_backend_init(#name)) return nullptr;                     \
        if (!kit_module_def_##name)                                                          \
            kit_module_def_##name = NB_CALL(module_new)(                                     \
                #name, nullptr, (void*)kit_module_exec_##name, NB_ABI_MINOR_TAG);            \
        return kit_module_def_##name;                                                        \
    }                                                                                        \
    void kit_module_exec_body_##name(::nanobind::module_ variable)

#define KIT_MODULE_BODY(name) kit_module_body_##name
#define KIT_MODULE(name, m)                                                                   \
    static void KIT_MODULE_BODY(name)(::kit::py::module_ & m);                               \
    KIT_MODULE_DEFINE(name, kit_module_##name, ::kit::detail::module_init()) {               \
        KIT_MODULE_BODY(name)(kit_module_##name);                                            \
    }                                                                                        \
    static void KIT_MODULE_BODY(name)(::kit::py::module_ & m)
