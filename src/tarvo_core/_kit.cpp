// Home of the kit's shared types (function and coroutine objects).
#include "../../src/kit/src/internal.hpp"

PYBIND11_MODULE(_kit, m) {
    m.doc() = "Shared runtime types of tarvo_core's native modules.";
    kit::detail::install(m);
}
