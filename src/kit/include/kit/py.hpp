// The Python object vocabulary of the kit and the modules: `kit::py`, spelled `py::` in modules
// (`namespace py = kit::py;`).
//
// Everything is nanobind's (object, handle, module_, none, iterator, args, kwargs, arg, kw_only,
// cast, borrow, steal, python_error, len, repr, isinstance, ...), with these additions:
//
// - Note [converting wrappers]: str, bytes, int_, float_, bool_, list, tuple, dict and set accept
//   any object and keep one that already has the right type as it is (no copy, no str()), and
//   convert any other the way the builtin would (list(x), str(x), int(x), ...); bytes only checks
//   (TypeError). This holds however the wrapper is made: from an object, from an attribute or item
//   access, through borrow<T>/steal<T>. So `py::tuple shape = a.attr("shape")` is a tuple even
//   when the attribute is a list, and `py::str(x)` of a str subclass (a str enum member) is that
//   member, not its repr text. `explicit str(handle)` is str(x) of the interpreter (PyObject_Str).
// - list[i] and tuple[i] check their bounds (IndexError); tuple[i] = v fills a tuple made with
//   `py::tuple(n)`.
// - Made without a value, str, bytes, int_, float_ and bool_ are "", b"", 0, 0.0 and False.
// - str and bytes convert to std::string; typed conversions are `py::cast<T>(x)` (a bool is
//   bool(x) for True, False, None and objects with __bool__, numpy's bool included).
// - len, contains, repr and type_of are function objects (argument-dependent lookup never
//   offers them in place of a module's own functions of those names).
// - slice(start, stop, step) takes integers of any kind; a raw PyObject* passes to calls, item
//   assignments and appends as the (borrowed) object it points to.
// - type_error("...") and friends also take a std::string.
// - pos_only: positional-only marker for kit::def.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <string_view>

// Kit functions are called from every module, so they are exported from the kit's library.
#define KIT_API __attribute__((visibility("default")))

// A raw PyObject* (borrowed) passes to calls, items and appends as the object it points to.
namespace nanobind::detail {
template <>
struct type_caster<PyObject> {
    using Value = PyObject*;
    Value value = nullptr;
    static constexpr auto Name = const_name("object");
    template <typename T_>
    using Cast = PyObject*;
    template <typename T_>
    static constexpr bool can_cast() {
        return true;
    }
    bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
        value = src.ptr();
        return true;
    }
    static handle from_cpp(PyObject* p, rv_policy, cleanup_list*) noexcept {
        Py_XINCREF(p);
        return p;
    }
    explicit operator PyObject*() { return value; }
};
}  // namespace nanobind::detail

// The wrapper types live in a namespace of their own, so that argument-dependent lookup on them
// (inside nanobind too) never finds kit::py's functions (cast, len, ...).
namespace kit::pyobj {
using namespace nanobind;

namespace detail {
using nanobind::detail::borrow_t;
using nanobind::detail::steal_t;

/// `h` as a new reference when `check` accepts it, else what `convert` makes of it; null stays
/// null, and a null left by a failed call (its error pending) raises that error, so that
/// steal<py::str>(PyObject_Str(x)) never makes a wrapper of nothing. Steals `h` when `stolen`.
template <int (*Check)(PyObject*), PyObject* (*Convert)(PyObject*)>
inline PyObject* adopt(PyObject* h, bool stolen) {
    if (!h) {
        if (PyErr_Occurred()) nanobind::detail::raise_python_error();
        return nullptr;
    }
    if (Check(h)) {
        if (!stolen) Py_INCREF(h);
        return h;
    }
    PyObject* r = Convert(h);
    if (stolen) Py_DECREF(h);
    if (!r) nanobind::detail::raise_python_error();
    return r;
}

inline int is_str(PyObject* o) { return PyUnicode_Check(o); }
inline int is_bytes(PyObject* o) { return PyBytes_Check(o); }
inline int is_int(PyObject* o) { return PyLong_Check(o); }
inline int is_float(PyObject* o) { return PyFloat_Check(o); }
inline int is_bool(PyObject* o) { return PyBool_Check(o); }
inline int is_list(PyObject* o) { return PyList_Check(o); }
inline int is_tuple(PyObject* o) { return PyTuple_Check(o); }
inline int is_dict(PyObject* o) { return PyDict_Check(o); }
inline int is_set(PyObject* o) { return PySet_Check(o); }

KIT_API PyObject* to_bool(PyObject* o);    // bool(o)
KIT_API PyObject* to_dict(PyObject* o);    // dict(o)
KIT_API PyObject* not_bytes(PyObject* o);  // raises TypeError

/// Bounds-checked item access of lists and tuples.
struct list_item {
    static constexpr bool cache_dec_ref = false;
    using key_type = Py_ssize_t;
    static PyObject* get(PyObject* obj, Py_ssize_t i) {
        return nanobind::detail::raise_if_null(PyList_GetItem(obj, i));
    }
    static void set(PyObject* obj, Py_ssize_t i, PyObject* v) {
        Py_INCREF(v);
        if (PyList_SetItem(obj, i, v)) nanobind::detail::raise_python_error();
    }
    static void del(PyObject* obj, Py_ssize_t i) {
        if (PySequence_DelItem(obj, i)) nanobind::detail::raise_python_error();
    }
};
struct tuple_item {
    static constexpr bool cache_dec_ref = false;
    using key_type = Py_ssize_t;
    static PyObject* get(PyObject* obj, Py_ssize_t i) {
        return nanobind::detail::raise_if_null(PyTuple_GetItem(obj, i));
    }
    /// Fills a slot of a tuple still being built (py::tuple(n)).
    static void set(PyObject* obj, Py_ssize_t i, PyObject* v) {
        Py_INCREF(v);
        if (PyTuple_SetItem(obj, i, v)) nanobind::detail::raise_python_error();
    }
};
}  // namespace detail

// Note [converting wrappers] (top of file).
#define KIT_PY_WRAPPER(Type, Check, Convert)                                                  \
  public:                                                                                    \
    using Base = nanobind::Type;                                                             \
    Type(handle h, detail::borrow_t) : Base(adopt(h.ptr(), false), detail::steal_t{}) {}     \
    Type(handle h, detail::steal_t) : Base(adopt(h.ptr(), true), detail::steal_t{}) {}       \
    Type(const object& o) : Base(adopt(o.ptr(), false), detail::steal_t{}) {}                \
    Type(object&& o) : Base(adopt(o.release().ptr(), true), detail::steal_t{}) {}            \
    Type(const Base& o) : Base(o) {}                                                         \
    Type(Base&& o) : Base(std::move(o)) {}                                                   \
    static bool check_(handle h) { return Check(h.ptr()); }                                  \
                                                                                             \
  private:                                                                                   \
    static PyObject* adopt(PyObject* h, bool stolen) {                                       \
        return detail::adopt<Check, Convert>(h, stolen);                                     \
    }                                                                                        \
                                                                                             \
  public:

class str : public nanobind::str {
    KIT_PY_WRAPPER(str, detail::is_str, PyObject_Str)
    str() : Base("") {}
    /// str(h) of the interpreter.
    template <class H, std::enable_if_t<std::is_same_v<H, handle>, int> = 0>
    explicit str(H h) : Base(h) {}
    explicit str(PyObject* h) : Base(handle(h)) {}
    explicit str(const char* s) : Base(s) {}
    str(const char* s, size_t n) : Base(s, n) {}
    explicit str(const std::string& s) : Base(s.data(), s.size()) {}
    explicit str(std::string_view s) : Base(s.data(), s.size()) {}
    operator std::string() const {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(m_ptr, &n);
        if (!s) nanobind::detail::raise_python_error();
        return std::string(s, (size_t)n);
    }
};

class bytes : public nanobind::bytes {
    KIT_PY_WRAPPER(bytes, detail::is_bytes, detail::not_bytes)
    bytes() : Base("", 0) {}
    explicit bytes(const char* s) : Base(s) {}
    bytes(const void* s, size_t n) : Base(s, n) {}
    explicit bytes(const std::string& s) : Base(s.data(), s.size()) {}
    explicit bytes(std::string_view s) : Base(s.data(), s.size()) {}
    operator std::string() const {
        char* s = nullptr;
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(m_ptr, &s, &n)) nanobind::detail::raise_python_error();
        return std::string(s, (size_t)n);
    }
};

class int_ : public nanobind::int_ {
    KIT_PY_WRAPPER(int_, detail::is_int, PyNumber_Long)
    int_() : Base(0) {}
    template <class T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
    explicit int_(T v) : Base(v) {}
    /// The value as a C++ integer (OverflowError when it does not fit).
    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    operator T() const {
        return nanobind::cast<T>(static_cast<const handle&>(*this));
    }
};

class float_ : public nanobind::float_ {
    KIT_PY_WRAPPER(float_, detail::is_float, PyNumber_Float)
    float_() : Base(0.0) {}
    explicit float_(double v) : Base(v) {}
    operator double() const { return PyFloat_AS_DOUBLE(m_ptr); }
};

class bool_ : public nanobind::bool_ {
    KIT_PY_WRAPPER(bool_, detail::is_bool, detail::to_bool)
    bool_() : Base(false) {}
    explicit bool_(bool v) : Base(v) {}
};

class list : public nanobind::list {
    KIT_PY_WRAPPER(list, detail::is_list, PySequence_List)
    list() : Base() {}
    /// A list of `n` empty slots, to fill with l[i] = value before it is used.
    explicit list(size_t n) : Base(handle(PyList_New((Py_ssize_t)n)), detail::steal_t{}) {
        if (!m_ptr) nanobind::detail::raise_python_error();
    }
    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 1>
    nanobind::detail::accessor<detail::list_item> operator[](T i) const {
        return {*this, (Py_ssize_t)i};
    }
    using object::operator[];
};

class tuple : public nanobind::tuple {
    KIT_PY_WRAPPER(tuple, detail::is_tuple, PySequence_Tuple)
    tuple() : Base() {}
    /// A tuple of `n` empty slots, to fill with t[i] = value before it is used.
    explicit tuple(size_t n) : Base(handle(PyTuple_New((Py_ssize_t)n)), detail::steal_t{}) {
        if (!m_ptr) nanobind::detail::raise_python_error();
    }
    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 1>
    nanobind::detail::accessor<detail::tuple_item> operator[](T i) const {
        return {*this, (Py_ssize_t)i};
    }
    using object::operator[];
};

class dict : public nanobind::dict {
    KIT_PY_WRAPPER(dict, detail::is_dict, detail::to_dict)
    dict() : Base() {}
    /// dict(name=value, ...): py::dict(py::arg("extra") = "allow").
    template <class... A, std::enable_if_t<(sizeof...(A) > 0) &&
                                               (nanobind::detail::arg_traits<std::decay_t<A>>::has_default && ...),
                                           int> = 0>
    explicit dict(A&&... a) : Base() {
        (((*this)[a.name_] = a.value), ...);
    }
};

class set : public nanobind::set {
    KIT_PY_WRAPPER(set, detail::is_set, PySet_New)
    set() : Base() {}
};

#undef KIT_PY_WRAPPER

/// slice(start, stop, step) from integers of any kind, or from objects.
class slice : public nanobind::slice {
  public:
    using nanobind::slice::slice;
    slice(Py_ssize_t start, Py_ssize_t stop, Py_ssize_t step)
        : nanobind::slice(int_(start), int_(stop), int_(step)) {}
};

}  // namespace kit::pyobj

namespace kit::py {
using namespace nanobind;
namespace literals = nanobind::literals;
using pyobj::bool_;
using pyobj::bytes;
using pyobj::dict;
using pyobj::float_;
using pyobj::int_;
using pyobj::list;
using pyobj::set;
using pyobj::slice;
using pyobj::str;
using pyobj::tuple;
namespace detail = pyobj::detail;

using ssize_t = Py_ssize_t;
using type = nanobind::type_object;

/// Positional-only marker (the kit's own: the parameters before it cannot be given by keyword).
struct pos_only {};

/// bool(o) for True, False, None and objects with __bool__ (numpy.bool_ included); TypeError
/// for any other.
KIT_API bool to_cpp_bool(handle o);

/// py::cast<T>(o): the C++ value of a Python object (nanobind's casters, converting; bool as
/// to_cpp_bool). py::cast(v): the Python object of a C++ value.
template <class T, class H, std::enable_if_t<!std::is_same_v<std::decay_t<H>, PyObject*>, int> = 0>
T cast(const H& h) {
    if constexpr (std::is_same_v<T, bool>)
        return to_cpp_bool(h);
    else
        return nanobind::cast<T>(h);
}
template <class T>
T cast(PyObject* o) {
    return cast<T>(handle(o));
}
template <class T>
object cast(T&& value) {
    return nanobind::cast(std::forward<T>(value));
}

/// len(h), raising what __len__ raises.
inline constexpr struct {
    size_t operator()(handle h) const {
        Py_ssize_t n = PyObject_Length(h.ptr());
        if (n < 0) nanobind::detail::raise_python_error();
        return (size_t)n;
    }
} len{};

// The helpers below are function objects, so that argument-dependent lookup never offers them in
// place of a module's own functions of the same name.

/// `item in container` (__contains__, else iteration).
inline constexpr struct {
    bool operator()(handle container, handle item) const {
        int r = PySequence_Contains(container.ptr(), item.ptr());
        if (r < 0) nanobind::detail::raise_python_error();
        return r == 1;
    }
} contains{};

/// repr(h) as a kit string, raising what __repr__ raises.
inline constexpr struct {
    str operator()(handle h) const {
        PyObject* r = PyObject_Repr(h.ptr());
        if (!r) nanobind::detail::raise_python_error();
        return steal<str>(r);
    }
} repr{};

/// type(h), a new reference.
inline constexpr struct {
    object operator()(handle h) const {
        return borrow(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr())));
    }
} type_of{};

// Built-in exceptions with a std::string message too.
#define KIT_PY_EXCEPTION(name)                                                                \
    inline builtin_exception name(const char* what = nullptr) { return nanobind::name(what); } \
    inline builtin_exception name(const std::string& what) { return nanobind::name(what.c_str()); }
KIT_PY_EXCEPTION(stop_iteration)
KIT_PY_EXCEPTION(index_error)
KIT_PY_EXCEPTION(key_error)
KIT_PY_EXCEPTION(value_error)
KIT_PY_EXCEPTION(type_error)
KIT_PY_EXCEPTION(buffer_error)
KIT_PY_EXCEPTION(import_error)
KIT_PY_EXCEPTION(attribute_error)
#undef KIT_PY_EXCEPTION

/// Raises `type(message)` with `e` as its cause (raise ... from e): sets it as the pending error
/// and throws it as a python_error.
[[noreturn]] KIT_API void raise_from(python_error& e, PyObject* type, const char* message);

/// (a, b, ...) as a kit tuple.
template <class... A>
tuple make_tuple(A&&... a) {
    return tuple(nanobind::make_tuple(std::forward<A>(a)...));
}

}  // namespace kit::py
