// Coroutines: C++20 coroutine bodies that behave as Python coroutines.
//
//   kit::Async body(py::object self, py::object x) {
//       py::object r = co_await kit::await(self.attr("fetch")(x));   // any Python awaitable
//       co_return r;                                                // anything py::cast takes
//   }
//   kit::def(m, "run", [](py::object self, py::object x) -> kit::Async {
//       kit::arg_dict(x, "x");        // checked at the call, before a coroutine exists
//       return body(self, x);
//   }, py::arg("x"));
//
// Calling a function that returns kit::Async gives a `tarvo_core._kit.coroutine`: it has
// send/throw/close/__await__ (and am_send), so await, asyncio.create_task, gather, wait_for and
// asyncio.run accept it. The body starts at the first send, or inside the call when the caller
// awaits it right there (`await f(...)`: nothing can run in between). A Python exception raised
// by an awaited object reaches the body as py::error_already_set (catch it, or let it travel on
// unchanged); a C++ exception leaving the body becomes the matching Python exception.
// Cancellation: Task.cancel() throws CancelledError into the awaited object, whose error then
// resumes the body like any other. close() of a suspended coroutine closes the awaited object,
// then resumes the body with GeneratorExit (or the error that closing raised), as Python does: a
// body that catches it and awaits again makes close() raise "coroutine ignored GeneratorExit".
//
// Note [frame lifetime]: a frame lives inside its coroutine object (one allocation; created and
// destroyed with the GIL held). Parameters are copied into the frame; coroutine lambdas must not
// capture references. A frame is destroyed when it finishes, when close() ends it, or when its
// coroutine object is freed or cleared by the garbage collector (freeing does not resume the body).
// A coroutine object made by calling a kit function holds that call's arguments (defaults filled
// in) and shows them to the garbage collector, as it shows what a suspended frame awaits. A body
// that takes its parameters as py::handle borrows them from there, so a reference cycle through
// them (`self` whose attribute holds the coroutine, a Future pointing back at its awaiter) is
// collectable; a py::object parameter or local is a reference the collector cannot see, and a
// cycle through it lives until the coroutine finishes or closes. Borrowing is safe only for
// arguments passed unchanged from a kit function to its body, or to a body awaited at once by a
// frame that holds them.
//
// Recursion: each resumption through a chain of awaiting coroutines counts as a nested call, so a
// chain deeper than the recursion limit raises RecursionError.
#pragma once
#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace kit {
namespace py = pybind11;

class Async;

namespace detail {
struct AwaitSlot;

void frame_born(void* frame) noexcept;     // the frame's coroutine object now owns it
void discard_frame(void* frame) noexcept;  // frees a frame never handed to Python

struct Promise {
    PyObject* result = nullptr;  // owned, set by co_return
    std::exception_ptr error;
    AwaitSlot* pending = nullptr;  // the awaiter this frame is suspended on

    // Frames live in the tail of their coroutine object (Note [frame lifetime]).
    static void* operator new(std::size_t n);
    static void operator delete(void* p) noexcept;

    Async get_return_object() noexcept;
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    template <class T>
    void return_value(T&& v) {
        if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
            result = py::reinterpret_borrow<py::object>(v).release().ptr();
        else
            result = py::cast(std::forward<T>(v)).release().ptr();
    }
    void unhandled_exception();  // Note [forced unwind] (function.hpp)
    ~Promise() { Py_XDECREF(result); }
};

/// One pending await of a Python awaitable; filled in by the driver before resuming.
struct AwaitSlot {
    py::object awaitable;
    py::object value;
    std::optional<py::error_already_set> error;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<Promise> h) noexcept { h.promise().pending = this; }
    py::object await_resume() {
        if (error) {
            py::error_already_set e = std::move(*error);
            error.reset();
            throw e;
        }
        return std::move(value);
    }
};

}  // namespace detail

/// Return type of C++ coroutine bodies.
class Async {
  public:
    using promise_type = detail::Promise;
    using handle_type = std::coroutine_handle<promise_type>;

    explicit Async(handle_type h) noexcept : h_(h) {}
    Async(Async&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Async& operator=(Async&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Async(const Async&) = delete;
    Async& operator=(const Async&) = delete;
    ~Async() { reset(); }

    handle_type release() noexcept { return std::exchange(h_, {}); }

    /// Wraps the frame into a Python coroutine object (takes ownership).
    py::object to_python() &&;

  private:
    void reset() noexcept {
        if (h_) detail::discard_frame(h_.address());
        h_ = {};
    }
    handle_type h_;
};

inline Async detail::Promise::get_return_object() noexcept {
    auto h = std::coroutine_handle<Promise>::from_promise(*this);
    frame_born(h.address());
    return Async(h);
}

/// `co_await kit::await(obj)`: awaits any Python awaitable (coroutine, Task, Future, ...).
inline detail::AwaitSlot await(py::object awaitable) {
    detail::AwaitSlot s;
    s.awaitable = std::move(awaitable);
    return s;
}
/// `co_await kit::await(other_body(...))`: awaits another C++ body.
inline detail::AwaitSlot await(Async&& a) { return await(std::move(a).to_python()); }

/// True for kit coroutine objects.
bool is_coroutine_object(py::handle obj);

/// Drives a coroutine object (any awaitable) to completion on a fresh event loop; for tests and
/// synchronous callers: asyncio.run(coro).
py::object run(py::object awaitable);

}  // namespace kit

namespace pybind11::detail {
template <>
struct type_caster<kit::Async> {
    PYBIND11_TYPE_CASTER(kit::Async, const_name("Coroutine"));
    type_caster() : value(kit::Async::handle_type{}) {}
    bool load(handle, bool) { return false; }
    static handle cast(kit::Async&& src, return_value_policy, handle) {
        return std::move(src).to_python().release();
    }
};
}  // namespace pybind11::detail
