// The allocator settings the package makes for the processes that carry its values (Note
// [allocator settings]).
//
// Note [allocator settings]: a value of a megabyte and up costs new blocks of about its size at
// every step, at both ends of a transport (the reply's bytes, the transport's copy of them, the
// bytes received, a message's arena). glibc's malloc maps a block of 128 KiB and up for the call
// and unmaps it when it is freed; once such a block is freed it raises that threshold to the
// block's size, but it hands the top of the heap back to the system whenever more than twice that
// size is free there, which the few blocks a reply keeps alive at once bring about at every
// step. Either way each big value faults its pages in again: about 250 faults and a millisecond
// of system time a megabyte, more than the copies themselves.
//
// Loading the value codec therefore sets, once for the process (`apply`):
// - M_MMAP_THRESHOLD to kMmapThreshold (the highest value glibc's own rule raises it to): blocks
//   under it come from the heap and are used again;
// - M_TRIM_THRESHOLD to kTrimThreshold: the top of a heap is handed back once that much of it is
//   free, so the blocks of a step up to that size stay mapped for the next one.
// What it costs is resident memory: after a burst of big values, what the burst freed stays
// mapped (up to kTrimThreshold at the top of each heap) and is used again by the next burst.
// Blocks under 128 KiB never reach either threshold's path but heap trimming, which the higher
// trim threshold only makes rarer: the threads of the process that allocate small blocks (the
// native libraries' own) run as fast as without the settings.
//
// The number of heaps ("arenas") is left to glibc: every thread that allocates at once gets one
// of its own, up to eight a core. Capping it (M_ARENA_MAX) would bound what the transport's
// threads keep (a gRPC client's resident size after a few hundred 4 MB replies), but every other
// thread of the user's process would then wait on the shared heaps' locks: eight native threads
// allocating small blocks ran at 0.04-0.22 of their speed with two heaps. What the big steps get
// from two heaps is fewer page faults, not a steady gain in time: over six pairs of runs of the
// 4 MB step rows (bench/bench_bigreplies.py, MALLOC_ARENA_MAX=2 in the environment of every
// other run, the machine's load 4-8), the client faulted in no page a gRPC step where without
// the cap it faulted 0-550 (HTTP: none either way), and its gRPC step took 4.2-6.6 ms against
// 4.7-7.3 ms, 10-31% faster in three pairs and 12-37% slower in two; the HTTP step 2.7-4.4 ms
// against 3.0-4.4 ms, 7-11% faster in two pairs and 26% slower in one. A process that wants the
// cap sets MALLOC_ARENA_MAX itself (the README's "Big observations" gives its cost).
//
// A process whose environment sets one of the thresholds itself (MALLOC_MMAP_THRESHOLD_,
// MALLOC_TRIM_THRESHOLD_, or their names in GLIBC_TUNABLES) keeps that one as it says; the
// setting TARVO_TUNE_ALLOCATOR false leaves both alone, as does another C library.
#pragma once
#include <kit/kit.hpp>

#include <cstdlib>
#include <cstring>
#include <strings.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

extern char** environ;

namespace alloctune {

namespace py = kit::py;
using namespace kit::literals;

inline constexpr int kMmapThreshold = 32 << 20;
inline constexpr int kTrimThreshold = 64 << 20;

/// True when the process's environment sets the allocator's parameter itself, as the variable
/// `variable` or as `tunable` in GLIBC_TUNABLES.
inline bool environment_sets(const char* variable, const char* tunable) {
    if (std::getenv(variable)) return true;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return tunables && std::strstr(tunables, tunable);
}

/// True when the environment names the setting (in any case, as the settings read it).
inline bool setting_in_environment() {
    constexpr char setting[] = "TARVO_TUNE_ALLOCATOR";
    constexpr size_t n = sizeof(setting) - 1;
    for (char** e = environ; e && *e; ++e)
        if (strncasecmp(*e, setting, n) == 0 && (*e)[n] == '=') return true;
    return false;
}

/// The setting's value. The settings module is read when it is loaded already (a program may
/// have changed the attribute) or when the environment names the setting; otherwise the default
/// (true) holds and the settings are not imported, as their import costs more than the codec's.
inline bool wanted() {
    py::object settings = py::steal(PyImport_GetModule("tarvo_core.settings"_n.ptr()));
    if (!settings) {
        if (PyErr_Occurred()) throw py::python_error();
        if (!setting_in_environment()) return true;
        settings = kit::import("tarvo_core.settings");
    }
    return kit::truthy(settings.attr("settings"_n).attr("TARVO_TUNE_ALLOCATOR"_n));
}

/// Makes the settings of Note [allocator settings] once for the process (the first codec module
/// to load decides); raises what reading the setting raises, and then decides again at the next
/// call.
inline void apply() {
    bool& done = kit::shared_state<bool, "alloctune.done">();
    if (done) return;
#if defined(__GLIBC__)
    if (wanted()) {
        // mallopt fails only on a value out of its range, which these are not.
        if (!environment_sets("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold"))
            mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
        if (!environment_sets("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold"))
            mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    }
#endif
    done = true;
}

}  // namespace alloctune
