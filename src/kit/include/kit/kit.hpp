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
// Not included here: fastcall.hpp (vectorcall bodies), numpy.hpp (arrays), once.hpp (caches).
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

#define KIT_MODULE_BODY(name) kit_module_body_##name
#define KIT_MODULE(name, m)                                                                   \
    static void KIT_MODULE_BODY(name)(::kit::py::module_ & m);                               \
    NB_MODULE(name, kit_module_##name) {                                                     \
        ::kit::detail::module_init();                                                        \
        KIT_MODULE_BODY(name)(kit_module_##name);                                            \
    }                                                                                        \
    static void KIT_MODULE_BODY(name)(::kit::py::module_ & m)
