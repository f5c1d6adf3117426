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
// asyncio.run accept it. The body starts at the first send, exactly as an `async def` body does.
// A Python exception raised by an awaited object reaches the body as py::python_error (catch it,
// or let it travel on unchanged); a C++ exception leaving the body becomes the matching Python
// exception. Cancellation: Task.cancel() throws CancelledError into the awaited object, whose
// error then resumes the body like any other. close() of a suspended coroutine closes the awaited
// object, then resumes the body with GeneratorExit (or the error that closing raised), as Python
// does: a body that catches it and awaits again makes close() raise "coroutine ignored
// GeneratorExit".
//
// A coroutine function whose body never awaits can be a plain function instead (kit::now, see
// function.hpp): calling it gives the same coroutine object, which runs the function at its first
// send, with no C++ frame at all.
//
// Note [frame lifetime]: a frame lives inside its coroutine object (one allocation; created and
// destroyed with the GIL held). Parameters are copied into the frame; coroutine lambdas must not
// capture references. A frame is destroyed when it finishes, when close() ends it, or when its
// coroutine object is freed or cleared by the garbage collector (freeing does not resume the body).
//
// Note [frame references]: what a suspended frame holds is shown to the garbage collector, so a
// reference cycle through it (`self` whose attribute holds the coroutine, a Future pointing back
// at its awaiter) is collected as for `async def`:
// - the call's arguments, which the coroutine object made by a kit function call keeps;
// - the frame's own copies of its parameters of object type (py::object, py::dict, ...), found
//   when the frame is made (a py::handle parameter borrows from the arguments above);
// - the object awaited and the value the await produced;
// - locals declared kit::Held. A plain py::object local kept across an await is a reference the
//   collector cannot see: use kit::Held for anything that lives across a co_await.
//
// Recursion: each resumption through a chain of awaiting coroutines counts as a nested call, so a
// chain deeper than the recursion limit raises RecursionError.
#pragma once
#include <coroutine>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "kit/py.hpp"

namespace kit {

class Async;
class Held;

namespace detail {
struct AwaitSlot;

KIT_API void frame_born(void* frame) noexcept;     // the frame's coroutine object now owns it
KIT_API void discard_frame(void* frame) noexcept;  // frees a frame never handed to Python

struct KIT_API Promise {
    PyObject* result = nullptr;  // owned, set by co_return
    std::exception_ptr error;
    AwaitSlot* pending = nullptr;  // the awaiter this frame is suspended on
    // Note [frame references]: the frame's parameters of object type, and its kit::Held locals.
    static constexpr int kMaxParams = 8;
    const py::object* params[kMaxParams];
    int nparams = 0;
    Held* held = nullptr;  // most recent first

    // Frames live in the tail of their coroutine object (Note [frame lifetime]).
    static void* operator new(std::size_t n);
    static void operator delete(void* p) noexcept;

    Async get_return_object() noexcept;
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    template <class T>
    void return_value(T&& v) {
        if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
            result = py::borrow(v).release().ptr();
        else
            result = py::cast(std::forward<T>(v)).release().ptr();
    }
    void unhandled_exception();  // Note [forced unwind] (function.hpp)
    ~Promise() { Py_XDECREF(result); }
};

/// The promise of a body with parameters A...: records the frame's copies of the parameters that
/// own a reference (Note [frame references]). Same layout as Promise, which the kit uses for every
/// frame.
template <class... A>
struct TypedPromise : Promise {
    TypedPromise(std::remove_reference_t<A>&... a) noexcept { (record<A>(a), ...); }

  private:
    template <class T, class V>
    void record(V& v) noexcept {
        if constexpr (!std::is_reference_v<T> &&
                      std::is_base_of_v<py::object, std::remove_cv_t<T>>) {
            if (nparams < kMaxParams) params[nparams++] = &v;
        }
    }
};

// The kit reaches every frame's promise as a Promise: the derived promise adds nothing to it.
static_assert(sizeof(TypedPromise<py::object>) == sizeof(Promise) &&
              alignof(TypedPromise<py::object>) == alignof(Promise));

/// The frame running on this thread (innermost first), for kit::Held.
KIT_API Promise*& running_frame() noexcept;

/// One await of a Python awaitable. The awaitable starts at the `co_await` itself, as Python's
/// `await` starts it: one that finishes at once (or fails) never suspends the frame; one that
/// yields leaves its iterator and what it yielded here, for the driver to hand on, and the frame
/// suspends until the driver feeds it the outcome.
struct AwaitSlot;
/// Starts `s.awaitable`: true when it finished (value or error set), false when it yielded.
KIT_API bool start_await(AwaitSlot& s) noexcept;

struct AwaitSlot {
    py::object awaitable;
    py::object value;
    std::optional<py::python_error> error;
    PyObject* started = nullptr;  // the running iterator (owned until the driver takes it)
    PyObject* yielded = nullptr;  // what it yielded first (owned until the driver takes it)

    AwaitSlot() = default;
    AwaitSlot(AwaitSlot&& o) noexcept
        : awaitable(std::move(o.awaitable)), value(std::move(o.value)) {}
    ~AwaitSlot() {
        Py_XDECREF(started);
        Py_XDECREF(yielded);
    }

    bool await_ready() noexcept { return start_await(*this); }
    void await_suspend(std::coroutine_handle<> h) noexcept {
        std::coroutine_handle<Promise>::from_address(h.address()).promise().pending = this;
    }
    py::object await_resume() {
        if (error) {
            py::python_error e = std::move(*error);
            error.reset();
            throw e;
        }
        return std::move(value);
    }
};

}  // namespace detail

/// Return type of C++ coroutine bodies.
class KIT_API Async {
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

/// A Python object held by a coroutine body across awaits, visible to the garbage collector
/// while the frame is suspended (Note [frame references]). Use it as a py::object; declare it
/// in the body (it registers with the frame that is running).
class KIT_API Held : public py::object {
  public:
    Held() : py::object() { link(); }
    Held(py::object o) : py::object(std::move(o)) { link(); }
    Held(const Held& o) : py::object(o) { link(); }
    Held(py::handle h, py::detail::borrow_t) : py::object(h, py::detail::borrow_t{}) { link(); }
    Held(py::handle h, py::detail::steal_t) : py::object(h, py::detail::steal_t{}) { link(); }
    Held& operator=(py::object o) {
        py::object::operator=(std::move(o));
        return *this;
    }
    Held& operator=(const Held& o) {
        py::object::operator=(o);
        return *this;
    }
    ~Held() { unlink(); }
    /// The next Held of the same frame (the frame's traverse walks them).
    Held* next_in_frame() const noexcept { return next_; }

  private:
    void link() noexcept;
    void unlink() noexcept;
    detail::Promise* frame_ = nullptr;
    Held* next_ = nullptr;
    Held* prev_ = nullptr;
};

/// `co_await kit::await(obj)`: awaits any Python awaitable (coroutine, Task, Future, ...).
inline detail::AwaitSlot await(py::object awaitable) {
    detail::AwaitSlot s;
    s.awaitable = std::move(awaitable);
    return s;
}
/// `co_await kit::await(other_body(...))`: awaits another C++ body.
inline detail::AwaitSlot await(Async&& a) { return await(std::move(a).to_python()); }

/// True for kit coroutine objects.
KIT_API bool is_coroutine_object(py::handle obj);

/// Drives a coroutine object (any awaitable) to completion on a fresh event loop; for tests and
/// synchronous callers: asyncio.run(coro).
KIT_API py::object run(py::object awaitable);

}  // namespace kit

// Every body returning kit::Async gets the promise that knows its parameters.
template <class... A>
struct std::coroutine_traits<kit::Async, A...> {
    using promise_type = kit::detail::TypedPromise<A...>;
};
