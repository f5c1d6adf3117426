// The binding kit: how tarvo_core's C++ modules speak Python.
//   checks.hpp   exact argument/result type checks and their messages
//   function.hpp first-class functions (signatures, binding, coroutine marker)
//   coro.hpp     C++20 coroutine bodies as Python coroutines
//   class.hpp    classes with Python bases, built through their metaclass
//   record.hpp   pydantic records and settings
//   lookup.hpp   call-time look-ups, logger, GIL release
//   name.hpp     interned attribute and keyword names (kit::name<"x">(), "x"_n)
//   recursion.hpp depth guard of recursive native walks (kit::RecursionGuard)
#pragma once
#include "checks.hpp"
#include "class.hpp"
#include "coro.hpp"
#include "function.hpp"
#include "lookup.hpp"
#include "name.hpp"
#include "record.hpp"
#include "recursion.hpp"
