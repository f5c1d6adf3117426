// The preamble of the Redis stream services' bindings (the event stream base and the remote
// policy service): the module kept for the life of the process, its logger read through it at
// call time (so a patched logger is seen), and the pieces both use.
//
// Each including module has its own module pointer (the unnamed namespace), set first thing in
// its module body with `keep_module(m)`.
#pragma once
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <exception>
#include <stdexcept>
#include <string>

#include "pyerrors.hpp"
#include "redisstream.hpp"

namespace servicemodule {
namespace py = kit::py;
using namespace kit::literals;

using kit::str_text;
using pyerrors::err_text;
using pyerrors::is_exception;
using redisstream::is_generator_exit;
using redisstream::LockHeld;

inline constexpr const char* kNotConnected = "Not connected to Redis";
inline constexpr int kDebug = 10;  // logging.DEBUG

namespace {
PyObject* g_module = nullptr;  // strong, for the life of the process

/// The module of this binding.
inline py::handle M() { return g_module; }
inline void keep_module(py::handle m) {
    g_module = m.ptr();
    Py_INCREF(g_module);
}

inline bool debug_on(py::handle log) {
    return kit::truthy(log.attr("isEnabledFor"_n)(kDebug));
}
/// A debug line, sent only when the logger wants debug lines.
inline void log_debug(const std::string& s) {
    py::object log = kit::module_logger(M());
    if (debug_on(log)) log.attr("debug"_n)(s);
}
inline void log_info(const std::string& s) { kit::module_logger(M()).attr("info"_n)(s); }
inline void log_warning(const std::string& s) { kit::module_logger(M()).attr("warning"_n)(s); }
inline void log_error(const std::string& s) { kit::module_logger(M()).attr("error"_n)(s); }
}  // namespace

/// The client of a connected service (`redis_client`); "Not connected to Redis" before `connect`.
inline py::object require_client(py::handle self) {
    py::object client = self.attr("redis_client"_n);
    if (client.is_none()) throw std::runtime_error(kNotConnected);
    return client;
}

/// The messages (instances of `cls`) of the topics of an XREADGROUP reply (reply_topics), in
/// reply order. `on_topic(pair, entries)` sees each (name, entries) pair before its entries; an
/// entry that cannot be decoded is logged as "Error parsing message <shown_id(id)>: <error>" and
/// left out. Other failures are the caller's.
template <class ShownId, class OnTopic>
py::list topic_messages(const py::list& topics, py::handle cls, ShownId shown_id,
                        OnTopic on_topic) {
    py::list result;
    for (py::handle topic : topics) {
        py::tuple pair(py::borrow<py::object>(topic));
        py::list entries(pair[1]);
        on_topic(pair, entries);
        for (py::handle entry : entries) {
            py::tuple e(py::borrow<py::object>(entry));
            try {
                redisstream::Decoded d = redisstream::decode_entry(e[0], e[1], false);
                result.append(redisstream::make_message(cls, d, d.unique_id));
            } catch (py::python_error& err) {
                if (!is_exception(err)) throw;
                log_error("Error parsing message " + shown_id(py::object(e[0])) + ": " +
                          err_text(err));
            }
        }
    }
    return result;
}

/// One first step of `start`: the method `name` of the service, awaited in `task` (the task
/// running `start`), which a stop cancels meanwhile (Note [stop during the first steps] in
/// redisstream.hpp); a cancellation of `task` from elsewhere is seen after it. Yields True when
/// a stop since the call (`stops_at_call`) came before the step or ended it, else False.
inline kit::Async start_step(py::object self, py::object name, py::object task,
                             py::object stops_at_call) {
    kit::Held record;  // none outside a task: nothing to cancel then
    if (!task.is_none()) {
        record = py::dict();
        py::dict(py::borrow<py::object>(record))["task"_n] = task;
        self.attr("_start_step"_n) = record;
    }
    bool stopped = redisstream::stopped_since(self, stops_at_call);
    kit::HeldError failed;
    if (!stopped) {
        try {
            co_await kit::await([&] { return self.attr(name)(); });
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            failed.keep_current();
        }
    }
    bool by_stop = false;
    if (record) {
        if (self.attr("_start_step"_n).ptr() == record.ptr())
            self.attr("_start_step"_n) = py::none();
        int marked = PyDict_Contains(record.ptr(), "stopped"_n.ptr());
        if (marked < 0) throw py::python_error();
        by_stop = marked == 1;
        if (by_stop) task.attr("uncancel"_n)();  // the stop's own cancel, withdrawn
    }
    if (failed) {
        if (!by_stop || !failed.matches(kit::module_attr<"asyncio", "CancelledError">()) ||
            kit::truthy(task.attr("cancelling"_n)()))
            failed.rethrow();
        co_return py::bool_(true);
    }
    redisstream::raise_if_cancelling(task);
    co_return py::bool_(stopped || redisstream::stopped_since(self, stops_at_call));
}

/// The first steps of `start`: connect, make the consumer groups (the method `create_groups`),
/// then mark the service running; each step looked up on the object and run by start_step. A
/// stop since the call (`stops_at_call`: the stop count then, Note [stop before start] in
/// redisstream.hpp) ends them early, the service not marked running and disconnected again:
/// the result is then False, else True.
inline kit::Async start_up(py::object self, py::handle create_groups, py::object task,
                           py::object stops_at_call) {
    bool stopped = kit::truthy(co_await kit::await([&] {
        return start_step(self, py::borrow<py::object>("connect"_n), task, stops_at_call);
    }));
    if (!stopped)
        stopped = kit::truthy(co_await kit::await([&] {
            return start_step(self, py::borrow<py::object>(create_groups), task, stops_at_call);
        }));
    if (stopped) {
        co_await kit::await(self.attr("disconnect"_n)());
        co_return py::bool_(false);
    }
    self.attr("_is_running"_n) = true;
    co_return py::bool_(true);
}

/// The `start` binding of a service whose coroutine is `Body(self, stops_at_call)`: the stop
/// count is taken at the call, before the coroutine first runs (Note [stop before start]).
template <kit::Async (*Body)(py::object, py::object)>
kit::Async start_at_call(py::object self) {
    py::object stops = redisstream::stops_at_call(self);
    return Body(std::move(self), std::move(stops));
}

/// asyncio.sleep(seconds), to be awaited.
inline py::object async_sleep(double seconds) {
    return kit::import("asyncio").attr("sleep"_n)(seconds);
}

/// Rethrows a pending C++ exception, keeping forced unwinds moving (Note [forced unwind]).
[[noreturn]] inline void rethrow(std::exception_ptr ep) { std::rethrow_exception(ep); }

}  // namespace servicemodule
