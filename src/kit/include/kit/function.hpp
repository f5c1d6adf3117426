// Functions: C++ callables exposed as first-class Python functions.
//
//   kit::def(m, "combine", &combine, py::arg("a"), py::arg("b") = py::none());
//
// The result is a `tarvo_core._kit.function`: it binds as a method (__get__ gives a
// types.MethodType), carries __name__, __qualname__, __module__, __doc__, __defaults__,
// __kwdefaults__, __annotations__ and a __code__ whose parameter names are the real ones, so
// inspect.signature and help() tell the truth, and pickles by qualified name.
// A callable returning kit::Async (see coro.hpp) becomes a coroutine function: its __code__ has
// CO_COROUTINE and it carries asyncio's `_is_coroutine` marker; ordinary ones carry
// `_is_coroutine = False`.
//
// Arguments are pybind11's: parameters typed py::object accept anything (check them with
// checks.hpp); name every parameter with py::arg (defaults with `= value`), py::kw_only() and
// py::pos_only() work as in pybind11, py::args / py::kwargs give *args / **kwargs.
// Extra tags: kit::doc("...") sets __doc__, kit::abstract marks an abstract member.
#pragma once
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace kit {
namespace py = pybind11;

class Async;  // coro.hpp

struct doc {
    const char* text;
    explicit doc(const char* t) : text(t) {}
};
struct abstract_t {};
inline constexpr abstract_t abstract{};

namespace detail {

template <class T>
struct fn_traits : fn_traits<decltype(&std::remove_reference_t<T>::operator())> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const> {
    using ret = R;
    using args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...)> : fn_traits<R (C::*)(A...) const> {};
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
    using ret = R;
    using args = std::tuple<A...>;
};
template <class R, class... A>
struct fn_traits<R(A...)> : fn_traits<R (*)(A...)> {};

template <class T>
constexpr bool is_args_v = std::is_same_v<std::decay_t<T>, py::args>;
template <class T>
constexpr bool is_kwargs_v = std::is_same_v<std::decay_t<T>, py::kwargs>;

template <class Tuple>
struct variadic_info;
template <class... A>
struct variadic_info<std::tuple<A...>> {
    static constexpr bool has_args = (is_args_v<A> || ...);
    static constexpr bool has_kwargs = (is_kwargs_v<A> || ...);
    // Number of non-variadic parameters before py::args (all of them when there is none).
    static constexpr int args_pos = [] {
        constexpr bool a[] = {is_args_v<A>..., false};
        constexpr bool k[] = {is_kwargs_v<A>..., false};
        int n = 0;
        for (std::size_t i = 0; i < sizeof...(A); ++i) {
            if (a[i]) break;
            if (!k[i]) ++n;
        }
        return n;
    }();
};

/// Parameter layout gathered from the extras, used to build __code__ and the defaults.
struct ParamSpec {
    std::vector<std::string> names;
    std::vector<py::object> defaults;  // null handle where none
    int posonly = 0;                   // count of positional-only params
    int kwonly_from = -1;              // index where keyword-only params start (-1: none)
    bool varargs = false;
    bool varkw = false;
    const char* doc = nullptr;
    bool is_abstract = false;
    bool is_coroutine = false;
};

inline void collect(ParamSpec& s, const py::arg& a) {
    s.names.emplace_back(a.name ? a.name : "");
    s.defaults.emplace_back();
}
inline void collect(ParamSpec& s, const py::arg_v& a) {
    s.names.emplace_back(a.name ? a.name : "");
    s.defaults.emplace_back(a.value);
}
inline void collect(ParamSpec& s, const py::kw_only&) { s.kwonly_from = (int)s.names.size(); }
inline void collect(ParamSpec& s, const py::pos_only&) { s.posonly = (int)s.names.size(); }
inline void collect(ParamSpec& s, const doc& d) { s.doc = d.text; }
inline void collect(ParamSpec& s, const abstract_t&) { s.is_abstract = true; }
template <class T>
inline void collect(ParamSpec&, const T&) {}

template <class T>
constexpr bool is_pyb_extra_v =
    !std::is_same_v<std::decay_t<T>, doc> && !std::is_same_v<std::decay_t<T>, abstract_t>;

template <class T>
auto keep_pyb(T&& e) {
    if constexpr (is_pyb_extra_v<T>)
        return std::tuple<std::decay_t<T>>(std::forward<T>(e));
    else
        return std::tuple<>();
}

/// Wraps `impl` (a pybind11 function) into a kit function object with the given metadata.
py::object make_function(py::object impl, const char* name, const std::string& qualname,
                         py::handle module_name, ParamSpec& spec);

/// Fast path for functions whose parameters are all py::object / py::handle: the kit parses
/// the arguments itself (vectorcall) and calls the C++ callable directly.
struct FastCall {
    virtual ~FastCall() = default;
    /// `args` holds one borrowed object per parameter; returns a new reference, or null with
    /// the Python error set.
    virtual PyObject* call(PyObject* const* args) = 0;
};

/// Sets the pending Python error from the C++ exception being handled (call it inside a catch).
/// Note [forced unwind]: a daemon thread woken during interpreter shutdown is ended with
/// pthread_exit, whose unwinding must pass through every catch(...); this rethrows it.
void set_error_from_current_exception();

template <class T>
constexpr bool is_plain_object_v =
    std::is_same_v<std::decay_t<T>, py::object> || std::is_same_v<std::decay_t<T>, py::handle>;

template <class Tuple>
struct all_plain;
template <class... A>
struct all_plain<std::tuple<A...>> {
    static constexpr bool value = (is_plain_object_v<A> && ...);
};

template <class F, class... A>
struct FastCallT final : FastCall {
    F f;
    explicit FastCallT(F&& fn) : f(std::move(fn)) {}
    PyObject* call(PyObject* const* args) override {
        try {
            return invoke(args, std::index_sequence_for<A...>{});
        } catch (...) {
            set_error_from_current_exception();
            return nullptr;
        }
    }
    template <std::size_t... I>
    PyObject* invoke(PyObject* const* args, std::index_sequence<I...>) {
        using R = decltype(f(std::declval<std::decay_t<A>>()...));
        if constexpr (std::is_void_v<R>) {
            f(std::decay_t<A>(py::reinterpret_borrow<py::object>(args[I]))...);
            Py_RETURN_NONE;
        } else {
            if constexpr (std::is_convertible_v<R, py::object>)
                return py::object(
                           f(std::decay_t<A>(py::reinterpret_borrow<py::object>(args[I]))...))
                    .release()
                    .ptr();
            else
                return py::cast(
                           f(std::decay_t<A>(py::reinterpret_borrow<py::object>(args[I]))...))
                    .release()
                    .ptr();
        }
    }
};
template <class F, class Tuple>
struct fast_for;
template <class F, class... A>
struct fast_for<F, std::tuple<A...>> {
    using type = FastCallT<F, A...>;
};

py::object make_fast_function(std::unique_ptr<FastCall> call, const char* name,
                              const std::string& qualname, py::handle module_name,
                              ParamSpec& spec);

}  // namespace detail

/// Builds a kit function without binding it anywhere. `qualname` defaults to `name`.
template <class F, class... Extra>
py::object function(py::handle module_name, const char* name, const std::string& qualname,
                    F&& f, Extra&&... extra) {
    using traits = detail::fn_traits<std::decay_t<F>>;
    using vinfo = detail::variadic_info<typename traits::args>;
    detail::ParamSpec spec;
    (detail::collect(spec, extra), ...);
    spec.varargs = vinfo::has_args;
    spec.varkw = vinfo::has_kwargs;
    if (vinfo::has_args && spec.kwonly_from < 0 && vinfo::args_pos < (int)spec.names.size())
        spec.kwonly_from = vinfo::args_pos;
    spec.is_coroutine = std::is_same_v<typename traits::ret, Async>;
    if constexpr (detail::all_plain<typename traits::args>::value) {
        if (spec.names.size() == std::tuple_size_v<typename traits::args>) {
            using Fast = typename detail::fast_for<std::decay_t<F>, typename traits::args>::type;
            return detail::make_fast_function(
                std::make_unique<Fast>(std::decay_t<F>(std::forward<F>(f))), name, qualname,
                module_name, spec);
        }
    }
    auto pyb = std::tuple_cat(detail::keep_pyb(std::forward<Extra>(extra))...);
    py::object impl = std::apply(
        [&](auto&&... e) {
            // The qualified name also keeps pybind11 from treating "__init__" as its own
            // constructor protocol.
            return py::cpp_function(std::forward<F>(f), py::name(qualname.c_str()),
                                    std::forward<decltype(e)>(e)...);
        },
        std::move(pyb));
    return detail::make_function(std::move(impl), name, qualname, module_name, spec);
}

/// Defines a module-level function `name` in module `m`.
template <class F, class... Extra>
py::object def(py::module_& m, const char* name, F&& f, Extra&&... extra) {
    py::object fn = function(m.attr("__name__"), name, name, std::forward<F>(f),
                             std::forward<Extra>(extra)...);
    m.attr(name) = fn;
    return fn;
}

/// functools.wraps(wrapped)(wrapper) for a kit function `wrapper`: name, qualname, module, doc,
/// attribute dict and __wrapped__ come from `wrapped`, while the wrapper keeps its own __code__,
/// coroutine marker and defaults (wraps would copy the wrapped function's over them).
py::object wraps(py::object wrapper, py::handle wrapped);

/// True for kit function objects.
bool is_function(py::handle obj);

}  // namespace kit
