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
// A coroutine object dropped before it started warns as for `async def`, through the warnings
// machinery (RuntimeWarning "coroutine '<qualname>' was never awaited"; filters, -W error and
// PYTHONWARNINGS apply); one that was started, closed or finished does not.
//
// The one difference from `async def` that stays: inspect.iscoroutine() is False for any
// coroutine object the interpreter did not make itself (it tests for its own type), so it is False
// for these; asyncio.iscoroutine() and isinstance(c, collections.abc.Coroutine) are True.
//
// Tracebacks: an error leaving a body gets an entry naming the function that made the coroutine
// (its __qualname__). Its place is the `co_await kit::await(...)` that raised the error in the
// body, when the error is the one an await raised; else the place the function is defined (the
// kit::def or Class::def call). Paths are relative to the source tree.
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
// - locals declared kit::Held, and errors kept in a kit::HeldError.
// Anything else the frame holds across a co_await is a reference the collector cannot see, and a
// cycle through it is never collected. So in a body:
// - a Python object that lives across a co_await is a kit::Held (py::object, py::dict, py::list,
//   ... locals, modules and numbers too; several objects: a py::list in a kit::Held, never a
//   struct or vector of them). Typed calls go through a view made in a statement that does not
//   await, e.g. `py::list(held).append(x)`; a list made with empty slots, py::list(n), is filled
//   through such a view (held[i] = x would release the empty slot);
// - an error kept across a co_await (C++ allows no co_await in a handler) is a kit::HeldError,
//   never a std::optional<py::python_error> or a std::exception_ptr: an exception holds its
//   traceback, hence frames and their locals;
// - a loop over objects that awaits in its body walks a held list or tuple with kit::by_index (a
//   range-for over a py::list or any other object keeps an owned list or iterator out of sight);
// - temporaries of the statement around a co_await live until it resumes. An awaitable whose
//   expression leaves objects behind (a nested call's result or `obj.attr("x")` as an argument
//   or as what is called, py::arg("k") = an object, a chained lookup `a.attr("b").attr("c")(...)`,
//   a copy into a by-value parameter of a plain function) is made inside
//   kit::await([&] { return ...; }); names, literals and handles passed on leave nothing;
// - parameters are objects (py::object, py::dict, ...), never structs or lambdas holding them,
//   and coroutine lambdas capture nothing.
//
// Recursion: each resumption through a chain of awaiting coroutines counts as a nested call, so a
// chain deeper than the recursion limit raises RecursionError.
#pragma once
#include <coroutine>
#include <exception>
#include <iterator>
#include <new>
#include <optional>
#include <source_location>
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
template <class T>
constexpr bool owns_reference_v =
    !std::is_reference_v<T> && std::is_base_of_v<py::object, std::remove_cv_t<T>>;

template <class... A>
struct TypedPromise : Promise {
    // Every parameter that owns a reference must be shown to the collector: a body taking more
    // takes some of them as py::handle (borrowed from the call's arguments) or in a py::tuple.
    static_assert((0 + ... + (int)owns_reference_v<A>) <= kMaxParams,
                  "a coroutine body takes at most kit::detail::Promise::kMaxParams parameters "
                  "of object type (py::object, py::dict, ...); take the others as py::handle");
    TypedPromise(std::remove_reference_t<A>&... a) noexcept { (record<A>(a), ...); }

  private:
    template <class T, class V>
    void record(V& v) noexcept {
        if constexpr (owns_reference_v<T>) params[nparams++] = &v;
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

/// Notes the error an await is about to raise in the running frame, and the await's place (the
/// error path only; coro.cpp keeps the last one of the thread for the body's traceback entry).
KIT_API void error_passed(const py::python_error& e, const std::source_location& at) noexcept;

struct AwaitSlot {
    py::object awaitable;
    py::object value;
    std::optional<py::python_error> error;
    PyObject* started = nullptr;  // the running iterator (owned until the driver takes it)
    PyObject* yielded = nullptr;  // what it yielded first (owned until the driver takes it)
    std::source_location at;      // the co_await's place in the source

    AwaitSlot() = default;
    AwaitSlot(AwaitSlot&& o) noexcept
        : awaitable(std::move(o.awaitable)), value(std::move(o.value)), at(o.at) {}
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
            error_passed(e, at);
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
/// in the body: it registers with the running frame when it lies in that frame's memory (a
/// copy kept elsewhere, in a capture or a container, is a plain reference).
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
    /// From an attribute or item access (`held = obj.attr("x")`).
    template <class A, std::enable_if_t<std::is_base_of_v<nanobind::detail::api_tag, A> &&
                                            !std::is_base_of_v<py::handle, A>,
                                        int> = 0>
    Held& operator=(A&& access) {
        py::object::operator=(py::object(std::move(access)));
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

/// An error caught by a body and kept across awaits, visible to the garbage collector while the
/// frame is suspended (Note [frame references]): a Python error as its exception object, in a
/// kit::Held; any other C++ exception as an exception_ptr. Declare it in the body.
///
///   kit::HeldError failure;
///   try {
///       co_await kit::await(client.attr("init")());
///   } catch (py::python_error& e) {
///       failure.keep(e);
///   }
///   if (failure) {
///       co_await kit::await(client.attr("stop")());
///       failure.rethrow();          // the same exception object, its traceback unchanged
///   }
class KIT_API HeldError {
  public:
    HeldError() = default;
    HeldError(const HeldError&) = delete;
    HeldError& operator=(const HeldError&) = delete;

    /// Keeps a caught Python error.
    void keep(const py::python_error& e) {
        value_ = py::borrow(e.value());
        other_ = nullptr;
    }
    /// Keeps the exception being handled (call it in a catch block).
    void keep_current();
    explicit operator bool() const noexcept { return value_.is_valid() || other_; }
    /// True when a Python error of (a subclass of) `type` is kept.
    bool matches(py::handle type) const noexcept {
        return value_.is_valid() && PyErr_GivenExceptionMatches(value_.ptr(), type.ptr());
    }
    /// The kept Python error as a py::python_error (same exception object); a Python error must
    /// be kept.
    py::python_error error() const;
    void reset() noexcept {
        value_ = py::object();
        other_ = nullptr;
    }
    /// Throws the kept error again (a Python error as the same exception object, its traceback
    /// unchanged) and forgets it.
    [[noreturn]] void rethrow();

  private:
    Held value_;
    std::exception_ptr other_;
};

/// `for (py::handle x : kit::by_index(seq))`: walks a list or tuple by index, borrowing it and
/// its items: nothing owned is hidden in the loop, so a loop that awaits can walk a list kept in a
/// kit::Held (Note [frame references]). The size is read at each step.
class ByIndex {
  public:
    explicit ByIndex(py::handle seq) : seq_(seq.ptr()) {
        if (!PyList_Check(seq_) && !PyTuple_Check(seq_))
            throw py::type_error("kit::by_index needs a list or a tuple");
    }
    struct iterator {
        PyObject* seq;
        Py_ssize_t i;
        py::handle operator*() const { return PySequence_Fast_GET_ITEM(seq, i); }
        iterator& operator++() {
            ++i;
            return *this;
        }
        bool operator!=(std::default_sentinel_t) const {
            return i < PySequence_Fast_GET_SIZE(seq);
        }
    };
    iterator begin() const { return {seq_, 0}; }
    std::default_sentinel_t end() const { return {}; }

  private:
    PyObject* seq_;
};
inline ByIndex by_index(py::handle seq) { return ByIndex(seq); }

/// `co_await kit::await(obj)`: awaits any Python awaitable (coroutine, Task, Future, ...).
inline detail::AwaitSlot await(py::object awaitable,
                               std::source_location at = std::source_location::current()) {
    detail::AwaitSlot s;
    s.awaitable = std::move(awaitable);
    s.at = at;
    return s;
}
/// `co_await kit::await(other_body(...))`: awaits another C++ body.
inline detail::AwaitSlot await(Async&& a,
                               std::source_location at = std::source_location::current()) {
    return await(std::move(a).to_python(), at);
}
/// `co_await kit::await([&] { return obj.attr("f")(x, py::arg("y") = y); })`: awaits what `make`
/// returns; the temporaries of its expression are gone before the body suspends (Note [frame
/// references]).
template <class F,
          std::enable_if_t<!std::is_base_of_v<nanobind::detail::api_tag, std::decay_t<F>> &&
                               !std::is_same_v<std::decay_t<F>, Async> && std::is_invocable_v<F&>,
                           int> = 0>
inline detail::AwaitSlot await(F&& make,
                               std::source_location at = std::source_location::current()) {
    return await(make(), at);
}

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
