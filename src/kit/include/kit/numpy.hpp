// numpy arrays and dtypes for modules that read or fill array buffers (not part of kit.hpp).
//
//   py::array a = py::array::ensure(value);                 // an ndarray, or null (no error set)
//   auto v = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(x);
//   py::array_t<float> out({rows, cols});                    // a new C-ordered array
//   py::array view(a.dtype(), shape, strides, a.data(), a);  // a view of a's buffer
//
// Field reads (ndim, shape, strides, data, flags) are inline; everything that needs numpy's C API
// table (creation, conversion, dtypes) lives in the kit, which imports numpy's C API the first
// time it is needed.
#pragma once
#include <Python.h>

#ifndef NPY_NO_DEPRECATED_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#endif
#include <numpy/ndarraytypes.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "kit/py.hpp"

namespace kit::py {

namespace npy {
KIT_API PyTypeObject* array_type();  // numpy.ndarray
KIT_API PyTypeObject* dtype_type();  // numpy.dtype
/// The dtype of typenum `num`, a new reference.
KIT_API PyObject* descr(int num);
/// PyArray_FromAny(obj, descr (stolen, may be null), 0, 0, flags); null with the error set on
/// failure.
KIT_API PyObject* from_any(PyObject* obj, PyObject* descr, int flags);
/// The dtype numpy makes of `dtype_like` (PyArray_DescrConverter), a new reference.
KIT_API PyObject* descr_from(PyObject* dtype_like);
/// arr reshaped to `shape` (a view where numpy can), a new reference.
KIT_API PyObject* reshape(PyObject* arr, int nd, const Py_ssize_t* shape);
/// A copy of arr, a new reference.
KIT_API PyObject* copy(PyObject* arr);
/// An array of `descr` (stolen) over `data`, with exactly `flags` (0: read-only), kept alive by
/// `base` (a new reference is taken); numpy works out alignment and contiguity from the strides.
KIT_API PyObject* view(PyObject* descr, int nd, const Py_ssize_t* shape, const Py_ssize_t* strides,
                       const void* data, int flags, PyObject* base);
/// A new array of `descr` (stolen) and `shape`: over `data` (a view kept alive by `base` when
/// given, else a copy) or freshly allocated when data is null.
KIT_API PyObject* make(PyObject* descr, int nd, const Py_ssize_t* shape, const Py_ssize_t* strides,
               const void* data, PyObject* base);
/// dst[...] = src with numpy's casting; -1 with the error set on failure.
KIT_API int copy_into(PyObject* dst, PyObject* src);
KIT_API char kind(PyObject* descr);
KIT_API Py_ssize_t itemsize(PyObject* descr);
KIT_API int type_num(PyObject* descr);

template <class T>
constexpr int num_of() {
    if constexpr (std::is_same_v<T, bool>) return NPY_BOOL;
    else if constexpr (std::is_same_v<T, float>) return NPY_FLOAT;
    else if constexpr (std::is_same_v<T, double>) return NPY_DOUBLE;
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
        return sizeof(T) == 1 ? NPY_INT8 : sizeof(T) == 2 ? NPY_INT16
                                           : sizeof(T) == 4 ? NPY_INT32
                                                            : NPY_INT64;
    else if constexpr (std::is_integral_v<T>)
        return sizeof(T) == 1 ? NPY_UINT8 : sizeof(T) == 2 ? NPY_UINT16
                                            : sizeof(T) == 4 ? NPY_UINT32
                                                             : NPY_UINT64;
    else
        static_assert(sizeof(T) == 0, "no numpy dtype for this type");
}
}  // namespace npy
}  // namespace kit::py

namespace kit::pyobj {
namespace npy = kit::py::npy;

class dtype : public object {
  public:
    static constexpr auto Name = nanobind::detail::const_name("numpy.dtype");
    dtype() = default;
    dtype(handle h, detail::borrow_t) : object(h, detail::borrow_t{}) {}
    dtype(handle h, detail::steal_t) : object(h, detail::steal_t{}) {}
    static bool check_(handle h) { return PyObject_TypeCheck(h.ptr(), npy::dtype_type()); }

    static dtype of_num(int num) { return steal<dtype>(npy::descr(num)); }
    template <class T>
    static dtype of() {
        return of_num(npy::num_of<T>());
    }
    char kind() const { return npy::kind(m_ptr); }
    Py_ssize_t itemsize() const { return npy::itemsize(m_ptr); }
    int num() const { return npy::type_num(m_ptr); }
};

class array : public object {
  public:
    enum : int {
        c_style = NPY_ARRAY_C_CONTIGUOUS,
        f_style = NPY_ARRAY_F_CONTIGUOUS,
        forcecast = NPY_ARRAY_FORCECAST,
    };
    static constexpr auto Name = nanobind::detail::const_name("numpy.ndarray");
    array() = default;
    array(handle h, detail::borrow_t) : object(h, detail::borrow_t{}) {}
    array(handle h, detail::steal_t) : object(h, detail::steal_t{}) {}
    static bool check_(handle h) { return PyObject_TypeCheck(h.ptr(), npy::array_type()); }
    /// numpy.asarray(o): an ndarray stays as it is.
    array(const object& o) : object(asarray(o.ptr(), 0), detail::steal_t{}) {}

    /// A new array of `dt` and `shape` over `data` (see npy::make), or zero-filled storage
    /// left uninitialised when data is null.
    array(const dtype& dt, const std::vector<Py_ssize_t>& shape,
          const std::vector<Py_ssize_t>& strides = {}, const void* data = nullptr,
          handle base = handle())
        : object(make(dt, shape, strides, data, base), detail::steal_t{}) {}

    /// `obj` as an ndarray (numpy.asarray with `flags`), or null with no error set.
    static array ensure(handle obj, int flags = 0) {
        PyObject* r = npy::from_any(obj.ptr(), nullptr, flags | NPY_ARRAY_ENSUREARRAY);
        if (!r) PyErr_Clear();
        return steal<array>(r);
    }

    PyArrayObject* arr() const { return reinterpret_cast<PyArrayObject*>(m_ptr); }
    pyobj::dtype dtype() const {
        return borrow<pyobj::dtype>(reinterpret_cast<PyObject*>(PyArray_DESCR(arr())));
    }
    int flags() const { return PyArray_FLAGS(arr()); }
    Py_ssize_t ndim() const { return PyArray_NDIM(arr()); }
    const Py_ssize_t* shape() const { return PyArray_DIMS(arr()); }
    Py_ssize_t shape(Py_ssize_t i) const { return PyArray_DIMS(arr())[i]; }
    const Py_ssize_t* strides() const { return PyArray_STRIDES(arr()); }
    Py_ssize_t strides(Py_ssize_t i) const { return PyArray_STRIDES(arr())[i]; }
    Py_ssize_t size() const {
        Py_ssize_t n = 1;
        for (int i = 0; i < PyArray_NDIM(arr()); ++i) n *= PyArray_DIMS(arr())[i];
        return n;
    }
    Py_ssize_t itemsize() const { return dtype().itemsize(); }
    Py_ssize_t nbytes() const { return size() * itemsize(); }
    bool writeable() const { return (flags() & NPY_ARRAY_WRITEABLE) != 0; }
    const void* data() const { return PyArray_DATA(arr()); }
    /// The buffer for writing; std::domain_error when the array is read-only.
    KIT_API void* mutable_data() const;

  protected:
    static PyObject* asarray(PyObject* o, int flags, PyObject* descr = nullptr) {
        if (!o) return nullptr;
        if (!descr && !flags && PyObject_TypeCheck(o, npy::array_type())) return Py_NewRef(o);
        PyObject* r = npy::from_any(o, descr, flags | NPY_ARRAY_ENSUREARRAY);
        if (!r) nanobind::detail::raise_python_error();
        return r;
    }
    static PyObject* make(const pyobj::dtype& dt, const std::vector<Py_ssize_t>& shape,
                          const std::vector<Py_ssize_t>& strides, const void* data,
                          handle base) {
        return npy::make(dt.inc_ref().ptr(), (int)shape.size(), shape.data(),
                         strides.empty() ? nullptr : strides.data(), data, base.ptr());
    }
};

template <class T, int Flags = array::forcecast>
class array_t : public array {
  public:
    array_t() = default;
    array_t(handle h, detail::borrow_t) : array(h, detail::borrow_t{}) {}
    array_t(handle h, detail::steal_t) : array(h, detail::steal_t{}) {}
    explicit array_t(Py_ssize_t n) : array_t(std::vector<Py_ssize_t>{n}) {}
    array_t(std::initializer_list<Py_ssize_t> shape)
        : array_t(std::vector<Py_ssize_t>(shape)) {}
    explicit array_t(const std::vector<Py_ssize_t>& shape)
        : array(pyobj::dtype::of<T>(), shape) {}
    /// `o` converted to a `T` array with `Flags` (numpy casting rules; TypeError or ValueError
    /// when it does not convert).
    array_t(const object& o)
        : array(steal<array>(asarray(o.ptr(), Flags, npy::descr(npy::num_of<T>())))) {}

    /// `obj` converted to a `T` array with `Flags` (numpy casting rules), or null with no
    /// error set.
    static array_t ensure(handle obj) {
        PyObject* r =
            npy::from_any(obj.ptr(), npy::descr(npy::num_of<T>()), Flags | NPY_ARRAY_ENSUREARRAY);
        if (!r) PyErr_Clear();
        return steal<array_t>(r);
    }

    const T* data() const { return static_cast<const T*>(array::data()); }
    T* mutable_data() const { return static_cast<T*>(array::mutable_data()); }
};

}  // namespace kit::pyobj

namespace kit::py {
using pyobj::array;
using pyobj::array_t;
using pyobj::dtype;
}  // namespace kit::py
