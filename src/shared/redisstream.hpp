// Redis stream helpers shared by the stream workers and the stream-backed targets.
//
//   redisstream::mask_url(url)                  // "redis://u:****@h:6379/0?password=****"
//   redisstream::is_nogroup(err)                // the consumer group (or its stream) is gone
//   redisstream::is_busygroup(err)              // XGROUP CREATE found the group already there
//   bool made = co_await ...ensure_group(...)   // XGROUP CREATE <stream> <group> 0 MKSTREAM
//   redisstream::missing_group_text(g, s)       // the warning logged before re-creating
//   redisstream::raise_if_cancelling(task)      // after each awaited Redis call
//   co_await kit::await(close_client(client))   // aclose, or close where there is none
//
// Note [cancel after a Redis call]: the asyncio redis client can return normally from a command
// whose task was cancelled meanwhile (it swallows the CancelledError around its connection
// handling), so a loop that keeps awaiting would never end. Loops fetch their task once
// (current_task()) and call raise_if_cancelling(task) after each awaited call: while a cancel is
// pending (Task.cancelling() > 0) it raises CancelledError, which the task then takes as its
// cancellation.
#pragma once
#include <Python.h>
#include <pybind11/pybind11.h>

#include <kit/kit.hpp>
#include <string>

namespace redisstream {
namespace py = pybind11;

/// The URL with its password replaced by "****": the password of "user:password@" (the user
/// name stays) and the value of every `password` query parameter. Other text is unchanged.
inline std::string mask_url(const std::string& url) {
    static const std::string kMask = "****";
    std::string out = url;
    std::size_t scheme = out.find("://");
    std::size_t auth_from = scheme == std::string::npos ? 0 : scheme + 3;
    std::size_t auth_to = out.find_first_of("/?#", auth_from);
    if (auth_to == std::string::npos) auth_to = out.size();
    if (scheme != std::string::npos) {
        std::size_t at = std::string::npos;
        for (std::size_t i = auth_from; i < auth_to; ++i)
            if (out[i] == '@') at = i;
        if (at != std::string::npos) {
            std::size_t colon = out.find(':', auth_from);
            if (colon < at) out.replace(colon + 1, at - colon - 1, kMask);
        }
    }
    std::size_t q = out.find('?');
    if (q == std::string::npos) return out;
    std::size_t end = out.find('#', q);
    if (end == std::string::npos) end = out.size();
    std::size_t pos = q + 1;
    while (pos < end) {
        std::size_t amp = out.find_first_of("&;", pos);
        if (amp == std::string::npos || amp > end) amp = end;
        std::size_t eq = out.find('=', pos);
        if (eq != std::string::npos && eq < amp && out.compare(pos, eq - pos, "password") == 0) {
            std::size_t len = amp - eq - 1;
            out.replace(eq + 1, len, kMask);
            end = end - len + kMask.size();
            amp = eq + 1 + kMask.size();
        }
        pos = amp + 1;
    }
    return out;
}

inline py::handle response_error() {
    static PyObject* const t =
        py::object(kit::import("redis.exceptions").attr("ResponseError")).release().ptr();
    return t;
}

/// True when `err` is a Redis error reply whose text contains `marker`.
inline bool reply_contains(py::error_already_set& err, const char* marker) {
    if (!err.matches(response_error())) return false;
    std::string text = py::str(err.value());
    return text.find(marker) != std::string::npos;
}

/// A read (XREADGROUP, XACK, ...) failed because the consumer group or its stream is missing,
/// e.g. after a non-persistent Redis restarted.
inline bool is_nogroup(py::error_already_set& err) { return reply_contains(err, "NOGROUP"); }

/// XGROUP CREATE found the group already there.
inline bool is_busygroup(py::error_already_set& err) { return reply_contains(err, "BUSYGROUP"); }

/// XGROUP CREATE `stream` `group` "0" MKSTREAM on the asyncio client. Yields True when the
/// group was made, False when it existed (BUSYGROUP); every other error propagates.
inline kit::Async ensure_group(py::object client, py::object stream, py::object group) {
    using namespace kit::literals;
    bool existed = false;
    try {
        co_await kit::await(client.attr("xgroup_create")(stream, group, py::arg("id") = "0",
                                                         py::arg("mkstream") = true));
    } catch (py::error_already_set& e) {
        if (!is_busygroup(e)) throw;
        existed = true;
    }
    co_return !existed;
}

/// Closes an asyncio client: its aclose, or its close (awaited when it gives an awaitable).
inline kit::Async close_client(py::object client) {
    using namespace kit::literals;
    if (kit::has_attr(client, "aclose"_n)) {
        co_await kit::await(client.attr("aclose"_n)());
    } else {
        py::object r = client.attr("close"_n)();
        if (kit::truthy(kit::import("inspect").attr("isawaitable")(r))) co_await kit::await(r);
    }
    co_return py::none();
}

/// "Consumer group '<group>' missing on '<stream>', re-creating it"
inline std::string missing_group_text(const std::string& group, const std::string& stream) {
    return "Consumer group '" + group + "' missing on '" + stream + "', re-creating it";
}

/// asyncio.current_task(), or None outside a task.
inline py::object current_task() {
    static PyObject* const fn = py::object(kit::import("asyncio").attr("current_task")).release().ptr();
    PyObject* task = PyObject_CallNoArgs(fn);
    if (!task) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(task);
}

/// Raises CancelledError while a cancel of `task` is pending (Note [cancel after a Redis call]).
inline void raise_if_cancelling(py::handle task) {
    using namespace kit::literals;
    if (!task || task.is_none()) return;
    py::object n = task.attr("cancelling"_n)();
    if (PyObject_IsTrue(n.ptr()) != 1) return;
    static PyObject* const cancelled =
        py::object(kit::import("asyncio").attr("CancelledError")).release().ptr();
    PyErr_SetNone(cancelled);
    throw py::error_already_set();
}

}  // namespace redisstream
