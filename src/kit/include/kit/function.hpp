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
// Parameters: name every one with py::arg("x") (a default with `= value`); py::kw_only() and
// py::pos_only() mark the keyword-only and positional-only ones; a py::args parameter takes the
// extra positional arguments (those after it are keyword-only) and a final py::kwargs parameter
// the extra keywords (neither is named). The kit parses the arguments itself, with the
// interpreter's own error messages. A parameter typed py::object or py::handle takes the argument
// as it is; a wrapper type (py::dict, py::str, py::array, ...) or a C++ type (std::string, bool,
// int, double, std::optional<...>) takes only a matching argument and raises
// "Argument 'x' has incorrect type (expected dict, got list)" for any other. A C++ type converts
// as the interpreter converts: a float parameter takes what has __float__ or __index__, an integer
// one what has __index__, a bool one True, False, None and what has __bool__, a text one a str;
// what the conversion raises reaches the caller as raised (an int too large for the C++ type is
// OverflowError, a lone surrogate UnicodeEncodeError, an error of the argument's own __float__,
// KeyboardInterrupt included, that error).
// __defaults__ and __kwdefaults__ show the defaults given here; they cannot be replaced (the
// calls use the ones given here: a write raises AttributeError, and __kwdefaults__ is a copy).
// Tracebacks: an error leaving the body gets a traceback entry naming the function (its
// __qualname__) at the file and line where the function is defined (the kit::def, Class::def, ...
// call, its path relative to the source tree); see coro.hpp for coroutine bodies.
// Results: any py object, void (None), kit::Async (a coroutine object) or a C++ value (cast).
// Extra tags: kit::doc("...") sets __doc__, kit::abstract marks an abstract member.
#pragma once
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/py.hpp"

namespace kit {

class Async;  // coro.hpp

struct doc {
    const char* text;
    explicit doc(const char* t) : text(t) {}
};
struct abstract_t {};
inline constexpr abstract_t abstract{};

namespace detail {

/// The name given to kit::def and the others, with the place in the source it is given at (where
/// the function is defined, for tracebacks).
struct Named {
    const char* text;
    const char* file;
    unsigned line;
    Named(const char* t, std::source_location at = std::source_location::current()) noexcept
        : text(t), file(at.file_name()), line(at.line()) {}
    Named(const std::string& t, std::source_location at = std::source_location::current()) noexcept
        : text(t.c_str()), file(at.file_name()), line(at.line()) {}
};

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
    static constexpr int count = (int)sizeof...(A);
    // Number of named parameters before py::args (all of them when there is none).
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

template <class T>
struct is_arg : std::false_type {};
template <uint32_t F, bool L>
struct is_arg<nanobind::arg_t<F, L>> : std::true_type {};
template <class T>
struct is_arg_v : std::false_type {};
template <uint32_t F, bool L>
struct is_arg_v<nanobind::arg_v_t<F, L>> : std::true_type {};

/// One extra given to kit::def, in a form the kit reads without templates.
struct Extra {
    enum Kind : char { none, arg, kw_only, pos_only, doc, abstract } kind = none;
    const char* text = nullptr;    // a parameter's name, or the doc text
    PyObject* value = nullptr;     // a parameter's default (borrowed), or null
};
template <class T>
inline Extra extra_of(const T& e) {
    using D = std::decay_t<T>;
    if constexpr (is_arg<D>::value)
        return {Extra::arg, e.name_, nullptr};
    else if constexpr (is_arg_v<D>::value)
        return {Extra::arg, e.name_, e.value.ptr()};
    else if constexpr (std::is_same_v<D, py::kw_only>)
        return {Extra::kw_only};
    else if constexpr (std::is_same_v<D, py::pos_only>)
        return {Extra::pos_only};
    else if constexpr (std::is_same_v<D, doc>)
        return {Extra::doc, e.text};
    else if constexpr (std::is_same_v<D, abstract_t>)
        return {Extra::abstract};
    else
        static_assert(sizeof(D) == 0, "unknown kit::def extra");
}

/// The layout of a C++ callable's parameters, known at compile time.
struct Layout {
    int count;        // C++ parameters
    int args_slot;    // of py::args, or -1
    int kwargs_slot;  // of py::kwargs, or -1
    int args_pos;     // named parameters before py::args
    bool coroutine;   // returns kit::Async, or is kit::now
    bool deferred;    // kit::now: the body runs at the coroutine's first send
};

/// Sets the pending Python error from the C++ exception being handled (call it inside a catch).
/// Note [forced unwind]: a daemon thread woken during interpreter shutdown is ended with
/// pthread_exit, whose unwinding must pass through every catch(...); this rethrows it.
KIT_API void set_error_from_current_exception();

/// Thrown by a parameter conversion: the argument in slot `slot` does not fit `expected`.
struct BadArgument {
    int slot;
    const char* expected;
};


// Conversions of C++ parameters (function.cpp). Each gives false when the argument's type does not
// convert at all, and throws the Python error the conversion raised.
KIT_API bool load_double(PyObject* o, double* out);
KIT_API bool load_bool(PyObject* o, bool* out);
/// The argument as an int (new reference; itself when it is one), or null for a type without
/// __index__.
KIT_API PyObject* load_index(PyObject* o);
/// `i` (an int) in [lo, hi], else OverflowError "Python int too large to convert to C <ctype>"
/// ("can't convert negative value to <ctype>" for a negative one and an unsigned type).
KIT_API long long signed_in(PyObject* i, long long lo, long long hi, const char* ctype);
KIT_API unsigned long long unsigned_in(PyObject* i, unsigned long long hi, const char* ctype);
KIT_API bool load_text(PyObject* o, const char** data, Py_ssize_t* size);

template <class T>
constexpr const char* c_type_name() {
    using D = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<D, signed char>) return "signed char";
    else if constexpr (std::is_same_v<D, unsigned char>) return "unsigned char";
    else if constexpr (std::is_same_v<D, char>) return "char";
    else if constexpr (std::is_same_v<D, short>) return "short";
    else if constexpr (std::is_same_v<D, unsigned short>) return "unsigned short";
    else if constexpr (std::is_same_v<D, int>) return "int";
    else if constexpr (std::is_same_v<D, unsigned int>) return "unsigned int";
    else if constexpr (std::is_same_v<D, long>) return "long";
    else if constexpr (std::is_same_v<D, unsigned long>) return "unsigned long";
    else if constexpr (std::is_same_v<D, long long>) return "long long";
    else return "unsigned long long";
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

/// The C++ parameter types the kit converts arguments to.
template <class T, class = void>
struct Param {
    using D = std::decay_t<T>;
    static constexpr const char* expected() {
        if constexpr (std::is_same_v<D, bool>) return "bool";
        else if constexpr (is_optional<D>::value) return Param<typename D::value_type>::expected();
        else if constexpr (std::is_integral_v<D>) return "int";
        else if constexpr (std::is_floating_point_v<D>) return "float";
        else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, const char*> ||
                           std::is_same_v<D, std::string_view>)
            return "str";
        else return "the parameter's type";
    }
    static D load(PyObject* o, int slot) {
        if constexpr (is_optional<D>::value) {
            if (o == Py_None) return D();
            return D(Param<typename D::value_type>::load(o, slot));
        } else if constexpr (std::is_same_v<D, bool>) {
            if (o == Py_True) return true;
            if (o == Py_False) return false;
            bool v;
            if (!load_bool(o, &v)) throw BadArgument{slot, "bool"};
            return v;
        } else if constexpr (std::is_integral_v<D> && !std::is_same_v<D, char>) {
            if (PyLong_CheckExact(o)) {
                int overflow;
                long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
                if (!overflow && (long long)(D)v == v && (std::is_signed_v<D> || v >= 0))
                    return (D)v;
            }
            PyObject* i = load_index(o);
            if (!i) throw BadArgument{slot, "int"};
            py::object held = py::steal(i);
            if constexpr (std::is_signed_v<D>)
                return (D)signed_in(i, (long long)std::numeric_limits<D>::min(),
                                    (long long)std::numeric_limits<D>::max(), c_type_name<D>());
            else
                return (D)unsigned_in(i, (unsigned long long)std::numeric_limits<D>::max(),
                                      c_type_name<D>());
        } else if constexpr (std::is_floating_point_v<D>) {
            if (PyFloat_CheckExact(o)) return (D)PyFloat_AS_DOUBLE(o);
            double v;
            if (!load_double(o, &v)) throw BadArgument{slot, "float"};
            return (D)v;
        } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, const char*> ||
                             std::is_same_v<D, std::string_view>) {
            const char* data;
            Py_ssize_t size;
            if (!load_text(o, &data, &size)) throw BadArgument{slot, "str"};
            if constexpr (std::is_same_v<D, const char*>)
                return data;
            else
                return D(data, (size_t)size);
        } else {
            // Any other C++ value through nanobind's type casters (convert mode).
            using Caster = nanobind::detail::make_caster<T>;
            Caster c;
            if (!c.from_python(o, (uint8_t)nanobind::detail::cast_flags::convert, nullptr)) {
                PyErr_Clear();
                throw BadArgument{slot, expected()};
            }
            return c.operator nanobind::detail::cast_t<T>();
        }
    }
};
template <class T>
struct Param<T, std::enable_if_t<std::is_base_of_v<nanobind::handle, std::decay_t<T>>>> {
    using D = std::decay_t<T>;
    static D load(PyObject* o, int slot) {
        if constexpr (std::is_same_v<D, py::handle>) {
            return py::handle(o);
        } else if constexpr (std::is_same_v<D, py::object>) {
            return py::borrow(o);
        } else {
            if (!D::check_(o)) throw BadArgument{slot, D::Name.text};
            return py::borrow<D>(o);
        }
    }
};

/// A callable with the kit's argument layout: one borrowed object per slot (the parameters in
/// order, *args as a tuple and **kwargs as a dict in theirs).
struct FastCall {
    virtual ~FastCall() = default;
    /// Returns a new reference, or null with the Python error set; may throw (BadArgument for an
    /// argument that does not convert, any other exception as its Python error).
    virtual PyObject* call(PyObject* const* args) = 0;
    /// The checks a kit::now function makes at the call (the body runs later, in call()).
    virtual void check(PyObject* const*) {}
};

/// Turns a C++ result into a new reference.
template <class R>
inline PyObject* result_of(R&& r) {
    using D = std::decay_t<R>;
    if constexpr (std::is_same_v<D, Async>)
        return std::move(r).to_python().release().ptr();
    else if constexpr (std::is_base_of_v<py::handle, D>)
        return py::object(std::forward<R>(r)).release().ptr();
    else if constexpr (std::is_convertible_v<D, py::object>)
        return py::object(std::forward<R>(r)).release().ptr();
    else
        return py::cast(std::forward<R>(r)).release().ptr();
}

template <class F, class... A>
struct FastCallT final : FastCall {
    F f;
    explicit FastCallT(F&& fn) : f(std::move(fn)) {}
    // C++ exceptions leave through the kit, which turns them into Python errors.
    PyObject* call(PyObject* const* args) override {
        return invoke(args, std::index_sequence_for<A...>{});
    }
    template <std::size_t... I>
    PyObject* invoke(PyObject* const* args, std::index_sequence<I...>) {
        using R = decltype(f(std::declval<A>()...));
        if constexpr (std::is_void_v<R>) {
            f(Param<A>::load(args[I], (int)I)...);
            Py_RETURN_NONE;
        } else {
            return result_of(f(Param<A>::load(args[I], (int)I)...));
        }
    }
};

template <class T>
constexpr bool is_plain_v =
    std::is_same_v<std::decay_t<T>, py::object> || std::is_same_v<std::decay_t<T>, py::handle>;

struct NoChecks {
    template <class... A>
    void operator()(A&&...) const {}
};
template <class B, class C>
struct Now {
    B body;
    C checks;
};
template <class T>
struct is_now : std::false_type {};
template <class B, class C>
struct is_now<Now<B, C>> : std::true_type {};

/// A kit::now function: checks at the call, the body at the first send. Its parameters are
/// py::object or py::handle (nothing to convert after the call).
template <class B, class C, class... A>
struct FastNowT final : FastCall {
    static_assert((is_plain_v<A> && ...),
                  "kit::now bodies take py::object or py::handle parameters");
    B body;
    C checks;
    FastNowT(B&& b, C&& c) : body(std::move(b)), checks(std::move(c)) {}
    PyObject* call(PyObject* const* args) override {
        return invoke(args, std::index_sequence_for<A...>{});
    }
    void check(PyObject* const* args) override {
        if constexpr (!std::is_same_v<C, NoChecks>)
            run_checks(args, std::index_sequence_for<A...>{});
    }
    template <std::size_t... I>
    PyObject* invoke(PyObject* const* args, std::index_sequence<I...>) {
        return result_of(body(Param<A>::load(args[I], (int)I)...));
    }
    template <std::size_t... I>
    void run_checks(PyObject* const* args, std::index_sequence<I...>) {
        checks(Param<A>::load(args[I], (int)I)...);
    }
};

template <class F, class Tuple>
struct fast_for;
template <class F, class... A>
struct fast_for<F, std::tuple<A...>> {
    using type = FastCallT<F, A...>;
};
template <class B, class C, class... A>
struct fast_for<Now<B, C>, std::tuple<A...>> {
    using type = FastNowT<B, C, A...>;
};
template <class B, class C>
struct fn_traits<Now<B, C>> : fn_traits<std::decay_t<B>> {};

template <class F>
inline auto make_fast(F&& f) {
    using D = std::decay_t<F>;
    using Fast = typename fast_for<D, typename fn_traits<D>::args>::type;
    if constexpr (is_now<D>::value)
        return new Fast(std::move(f.body), std::move(f.checks));
    else
        return new Fast(D(std::forward<F>(f)));
}

/// The kit function of `call` (owned from here on): parameters from `extras` (n of them) and
/// the layout; a null module name stands for "tarvo_core".
KIT_API py::object make_kit_function(FastCall* call, const Layout& layout, const Named& name,
                                     const char* qualname, py::handle module_name,
                                     const Extra* extras, int n);

/// Wraps an existing callable (vectorcall passes through) into a kit function object.
KIT_API py::object make_function(py::object impl, const Named& name, const std::string& qualname,
                         py::handle module_name, ParamSpec& spec);

}  // namespace detail

/// Builds a kit function without binding it anywhere, named `name` and `qualname`.
template <class F, class... E>
py::object function(py::handle module_name, detail::Named name, const char* qualname, F&& f,
                    E&&... extra) {
    using traits = detail::fn_traits<std::decay_t<F>>;
    using vinfo = detail::variadic_info<typename traits::args>;
    constexpr bool deferred = detail::is_now<std::decay_t<F>>::value;
    static constexpr detail::Layout layout{
        vinfo::count, vinfo::has_args ? vinfo::args_pos : -1,
        vinfo::has_kwargs ? vinfo::count - 1 : -1, vinfo::args_pos,
        deferred || std::is_same_v<typename traits::ret, Async>, deferred};
    const detail::Extra extras[] = {detail::extra_of(extra)..., detail::Extra{}};
    return detail::make_kit_function(detail::make_fast(std::forward<F>(f)), layout, name,
                                     qualname, module_name, extras, sizeof...(E));
}
template <class F, class... E>
py::object function(py::handle module_name, detail::Named name, const std::string& qualname,
                    F&& f, E&&... extra) {
    return function(module_name, name, qualname.c_str(), std::forward<F>(f),
                    std::forward<E>(extra)...);
}

/// A coroutine function whose body never awaits (kit::def(m, "f", kit::now(body[, checks]), ...)):
/// calling it runs `checks` (if given) and returns a coroutine object; its first send runs `body`
/// and returns what it returns, as an `async def` whose body has no await would. No C++
/// coroutine frame is made. Both take the function's parameters, as py::object or py::handle.
template <class B>
auto now(B body) {
    return detail::Now<std::decay_t<B>, detail::NoChecks>{std::move(body), {}};
}
template <class B, class C>
auto now(B body, C checks) {
    return detail::Now<std::decay_t<B>, std::decay_t<C>>{std::move(body), std::move(checks)};
}

/// A kit function bound nowhere (a callback: atexit hooks, thread targets, client handlers).
template <class F, class... Extra>
py::object callable(detail::Named name, F&& f, Extra&&... extra) {
    return function(py::handle(), name, name.text, std::forward<F>(f),
                    std::forward<Extra>(extra)...);
}

/// Defines a module-level function `name` in module `m`.
template <class F, class... Extra>
py::object def(py::handle m, detail::Named name, F&& f, Extra&&... extra) {
    py::object fn = function(m.attr("__name__"), name, name.text, std::forward<F>(f),
                             std::forward<Extra>(extra)...);
    m.attr(name.text) = fn;
    return fn;
}

/// functools.wraps(wrapped)(wrapper) for a kit function `wrapper`: name, qualname, module, doc,
/// attribute dict and __wrapped__ come from `wrapped`, while the wrapper keeps its own __code__,
/// coroutine marker and defaults (wraps would copy the wrapped function's over them).
KIT_API py::object wraps(py::object wrapper, py::handle wrapped);

/// True for kit function objects.
KIT_API bool is_function(py::handle obj);

/// Names the text annotations of module `module_name`'s kit functions use beyond the module's
/// own namespace and typing's public names: each name maps to "package.module" (the module) or
/// "package.module:attribute", imported only when the names are read. A kit function's
/// __globals__ (what typing.get_type_hints and inspect.get_annotations evaluate the text in) is
/// then typing's names, these, and the module's namespace, the last winning.
///   kit::annotation_names(m.attr("__name__"), {{"Client", "tarvo_core.networking.sim.client:Client"}});
KIT_API void annotation_names(py::handle module_name,
                              std::initializer_list<std::pair<const char*, const char*>> names);

}  // namespace kit
