// Precompiled header shared by the kit and every module.
#pragma once
#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <coroutine>
#include <string>
#include <vector>

#include "kit/kit.hpp"
