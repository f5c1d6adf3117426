#include "kit/lookup.hpp"

namespace kit {
namespace py = pybind11;

py::object logger(const char* module_name) {
    return py::module_::import("tarvo_core.utils.logger").attr("get_logger")(module_name);
}

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::object typing(const char* name) { return py::module_::import("typing").attr(name); }
py::object typing(const char* name, py::object arg) { return typing(name)[std::move(arg)]; }
py::object typing(const char* name, py::tuple args) { return typing(name)[std::move(args)]; }

}  // namespace kit
