// gRPC helpers shared by the simulator transports: guarded calls, channel opening and probing,
// and the server-side end of a failed call.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <string>

#include "pyerrors.hpp"
#include "shownurl.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kModule = "tarvo_core.networking.grpc";
constexpr const char* kMethodNone = "method is None, skipping";

const auto tarvo_exception = kit::lazy("tarvo_core.networking.exception", "TarvoException");
const auto exception_details = kit::lazy("tarvo_core.utils.faulttools", "get_exception_details");

py::object M(const char* name) { return kit::import(kModule).attr(name); }
py::module_ grpc() { return kit::import("grpc"); }

py::object run(py::object method, py::args args, py::kwargs kwargs) {
    if (method.is_none()) {
        M("logger").attr("warning")(kMethodNone);
        return py::none();
    }
    if (!PyCallable_Check(method.ptr())) {
        M("logger").attr("warning")("method is not callable: " + py::cast<std::string>(py::str(method)) +
                                    ", skipping");
        return py::none();
    }
    try {
        return method(*args, **kwargs);
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object wrapped = tarvo_exception.get().attr("from_exception")(pyerrors::caught(e));
        pyerrors::raise_object_in_context(e, wrapped);
    }
}

// Note [connectivity poller]: channel_ready_future subscribes to the channel's connectivity,
// which starts grpc's polling thread. Once nothing is subscribed (the future is done or
// cancelled) the thread ends at its next turn, within the 0.2 s of its watch; but a thread
// that polls a channel closed under it dies with "Cannot monitor channel state: Channel
// closed!" (an unhandled thread exception). So a channel of ours closes only after its poller
// has ended: unsubscribe, wait for the thread, close.
constexpr double kPollerTurn = 0.005;   // seconds between looks at the poller
constexpr int kPollerLooks = 400;       // 2 s at most: ten of the poller's turns

void wait_for_poller(py::handle channel) {
    // grpc's own state of the sync channel; other channel kinds (or versions) have none.
    py::object state = kit::getattr_or(channel, "_connectivity_state", py::none());
    if (state.is_none()) return;
    py::object sleep = kit::import("time").attr("sleep");  // releases the GIL
    for (int i = 0; i < kPollerLooks; ++i) {
        if (!kit::truthy(kit::getattr_or(state, "polling", py::bool_(false)))) return;
        sleep(kPollerTurn);
    }
}

void close_after_poller(py::handle channel) {
    wait_for_poller(channel);
    channel.attr("close")();
}

py::object open_channel(py::object address, py::object timeout, py::object keep_open) {
    kit::arg_str(address, "address");
    py::object secs = kit::arg_int(timeout, "timeout");
    bool keep = kit::truthy(keep_open);
    py::module_ g = grpc();
    py::object channel = g.attr("insecure_channel")(address);
    py::object ready = g.attr("channel_ready_future")(channel);
    try {
        // The future's wait releases the GIL.
        ready.attr("result")(py::arg("timeout") = secs);
    } catch (py::python_error&) {
        // A channel nobody will get keeps its connection threads alive until closed.
        ready.attr("cancel")();  // unsubscribes (Note [connectivity poller])
        wait_for_poller(channel);
        // A KeyboardInterrupt from the close goes on in place of the wait's error.
        kit::close_quietly(channel, kit::Swallow::ordinary);
        throw;
    }
    if (!keep) close_after_poller(channel);  // the done future has unsubscribed
    return channel;
}

/// What a channel that did not become ready was doing, from its connectivity state: "" when the
/// state cannot be read.
std::string unready_state(py::handle channel) {
    try {
        std::string state = kit::str_text(channel.attr("get_state"_n)(false).attr("name"_n));
        if (state == "TRANSIENT_FAILURE") return "no connection could be made (" + state + ")";
        if (state == "CONNECTING") return "still connecting (" + state + ")";
        return "the channel is " + state;
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return "";
    }
}

kit::Async open_channel_async_body(py::object address, py::object secs, bool keep) {
    kit::Held log = M("logger");
    // The address as every line shows it: a target may carry user information.
    kit::Held shown = py::str(shownurl::masked_url(kit::str_text(address)));
    log.attr("debug")("[grpc] open_channel_async(address=%s, timeout=%s, keep_open=%s)", shown,
                      secs, py::bool_(keep));
    kit::Held channel = grpc().attr("aio").attr("insecure_channel")(address);
    log.attr("debug")("[grpc] waiting for channel readiness: %s", shown);
    kit::HeldError error;
    try {
        co_await kit::await([&] {
            return kit::import("asyncio").attr("wait_for")(channel.attr("channel_ready")(), secs);
        });
    } catch (py::python_error& e) {
        error.keep(e);
    }
    if (error) {
        // The wait's own TimeoutError says nothing: the error names the address and the state.
        std::string why;
        if (error.matches(PyExc_TimeoutError)) {
            std::string state = unready_state(channel);
            why = "gRPC channel to " + kit::str_text(shown) +
                  " not ready within " + kit::str_text(secs) + " s" +
                  (state.empty() ? "" : ": " + state);
        }
        co_await kit::await(channel.attr("close")());
        if (!why.empty()) {
            py::python_error cause = error.error();
            error.reset();
            pyerrors::raise_in_context(cause, PyExc_TimeoutError, why);
        }
        error.rethrow();
    }
    log.attr("debug")("[grpc] channel ready: %s", shown);
    if (!keep) co_await kit::await(channel.attr("close")());
    co_return channel;
}

bool is_channel_available(py::object address, py::object timeout) {
    kit::arg_str(address, "address");
    py::object secs = kit::arg_int(timeout, "timeout");
    try {
        M("open_channel")(address, secs, false);
        return true;
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The details travel in a gRPC header, which peers refuse beyond a few kilobytes (8 KiB by
// default) and in which '%' and bytes outside printable ASCII take three bytes each.
constexpr Py_ssize_t kDetailsBudget = 4096;
constexpr Py_ssize_t kTypeKept = 256;

Py_ssize_t header_cost(const std::string& text) {
    Py_ssize_t cost = 0;
    for (unsigned char c : text) cost += (c < 0x20 || c > 0x7e || c == '%') ? 3 : 1;
    return cost;
}

std::string cut_note(Py_ssize_t n) {
    return "[... " + std::to_string(n) + " characters cut]";
}

/// `text` cut to its first `keep` characters (from_end: its last), saying how much was cut.
py::object cut(py::handle text, Py_ssize_t keep, bool from_end) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n <= keep) return py::borrow(text);
    py::object part = py::steal(from_end ? PyUnicode_Substring(text.ptr(), n - keep, n)
                                         : PyUnicode_Substring(text.ptr(), 0, keep));
    if (!part.ptr()) throw py::python_error();
    py::str note(cut_note(n - keep).c_str());
    return from_end ? py::object(note + py::str(" ") + part)
                    : py::object(part + py::str(" ") + note);
}

/// The JSON details of a failure record, within the header budget: when the whole record does
/// not fit, the type keeps its start, the message its start and the trace its end, each saying
/// what was cut, and the kept parts shrink until the text fits.
py::object bounded_details(py::object type, py::object message, py::object trace) {
    py::object dumps = kit::import("json").attr("dumps");
    auto text_of = [&](py::handle t, py::handle m, py::handle s) {
        py::object record = tarvo_exception(py::arg("error_type") = t,
                                            py::arg("error_message") = m,
                                            py::arg("stack_trace") = s);
        return py::object(dumps(record.attr("to_json")()));
    };
    py::object text = text_of(type, message, trace);
    if (header_cost(py::cast<std::string>(text)) <= kDetailsBudget) return text;
    py::str t(type), m(message), s(trace);
    for (Py_ssize_t keep_m = kDetailsBudget / 4, keep_s = kDetailsBudget / 2;;
         keep_m /= 2, keep_s /= 2) {
        text = text_of(cut(t, kTypeKept, false), cut(m, keep_m, false), cut(s, keep_s, true));
        if (header_cost(py::cast<std::string>(text)) <= kDetailsBudget || keep_m + keep_s == 0)
            return text;
    }
}

kit::Async abort_body(py::object ctx, py::object e) {
    // A TarvoException keeps its own fields (a simulator's remote type survives).
    kit::Held text;
    if (PyObject_IsInstance(e.ptr(), tarvo_exception.get().ptr()) == 1) {
        text = bounded_details(e.attr("error_type"), py::str(e.attr("error_message")),
                               e.attr("stack_trace"));
    } else {
        py::tuple details = py::tuple(exception_details(e));
        text = bounded_details(details[0], py::str(details[1]), details[2]);
    }
    co_await kit::await(
        [&] { return ctx.attr("abort")(grpc().attr("StatusCode").attr("ABORTED"), text); });
    co_return py::none();
}

}  // namespace

KIT_MODULE(grpc, m) {
    m.doc() = "gRPC helpers of the simulator transports.";
    m.attr("logger") = kit::logger(kModule);

    kit::def(m, "run", &run, py::arg("method"),
             kit::doc("Calls method with the given arguments; a missing or non-callable method "
                      "is skipped with a warning, a failure is raised as TarvoException."));
    kit::def(m, "open_channel", &open_channel, py::arg("address"), py::arg("timeout") = 10,
             py::arg("keep_open") = true,
             kit::doc("Opens an insecure channel and waits up to timeout seconds until it is "
                      "ready; closes it again when keep_open is false."));
    kit::def(
        m, "open_channel_async",
        [](py::object address, py::object timeout, py::object keep_open) -> kit::Async {
            kit::arg_str(address, "address");
            py::object secs = kit::arg_int(timeout, "timeout");
            return open_channel_async_body(address, secs, kit::truthy(keep_open));
        },
        py::arg("address"), py::arg("timeout") = 10, py::arg("keep_open") = true,
        kit::doc("As open_channel, for grpc.aio channels; a channel not ready in time raises "
                 "TimeoutError naming the address and what the channel was doing."));
    kit::def(m, "is_channel_available", &is_channel_available, py::arg("address"),
             py::arg("timeout") = 1,
             kit::doc("True when a channel to address becomes ready within timeout seconds."));
    kit::def(
        m, "abort_with_exception_async",
        [](py::object ctx, py::object e) -> kit::Async {
            if (PyObject_IsInstance(e.ptr(), PyExc_Exception) != 1)
                throw py::type_error(kit::arg_type_message(
                    "e", reinterpret_cast<PyTypeObject*>(PyExc_Exception), e));
            return abort_body(ctx, e);
        },
        py::arg("ctx"), py::arg("e"),
        kit::doc("Ends the current call with status ABORTED and the failure as JSON details "
                 "(a TarvoException with its own fields), cut to fit a gRPC header."));
}
