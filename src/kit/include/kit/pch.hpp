// Precompiled header shared by the kit and every module: the binding library and the kit's
// headers are parsed once per build tree.
#pragma once
#include <kit/fastcall.hpp>
#include <kit/kit.hpp>
#include <kit/numpy.hpp>
#include <kit/once.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
