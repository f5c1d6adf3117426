// tarvo_core._kit: the kit itself as an importable module, home of the shared types (function
// and coroutine objects). Every other module links against this library and imports it first
// (KIT_MODULE), so the kit's own binding state is ready before any module uses it.
#include "internal.hpp"
#include "kit/kit.hpp"

KIT_MODULE_DEFINE(_kit, m, (void)0) {
    m.doc() = "Shared runtime types of tarvo_core's native modules.";
    // Objects the kit caches on purpose live until the process ends.
    nanobind::set_leak_warnings(false);
    kit::detail::install(m);
}
