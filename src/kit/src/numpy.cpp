// numpy's C API for kit/numpy.hpp: imported on first use (a module that never touches an array
// never imports numpy).
#define PY_ARRAY_UNIQUE_SYMBOL kit_numpy_api
#include "kit/numpy.hpp"

#include <numpy/arrayobject.h>

#include <stdexcept>

namespace kit::py {
namespace npy {

/// Imports numpy's C API once (with the GIL held; a failed import is retried next time).
static void ready() {
    if (PyArray_API) return;
    if (PyArray_ImportNumPyAPI() < 0) nanobind::detail::raise_python_error();
}

// The type objects are reached through numpy's API table, so even naming PyArray_Type needs
// `ready` first. The result is borrowed.
PyTypeObject* array_type() {
    ready();
    return &PyArray_Type;
}

PyTypeObject* dtype_type() {
    ready();
    return &PyArrayDescr_Type;
}

// Gives a new reference, which the caller must release or hand to a function that steals it, such
// as `view` or `make`.
PyObject* descr(int num) {
    ready();
    PyArray_Descr* d = PyArray_DescrFromType(num);
    if (!d) nanobind::detail::raise_python_error();
    return reinterpret_cast<PyObject*>(d);
}

// Steals the reference to `d`, even when the conversion fails; a null `d` lets numpy pick the
// dtype. The two zeros set no limit on the number of dimensions. A failure comes back as null with
// the Python error set, not as an exception.
PyObject* from_any(PyObject* obj, PyObject* d, int flags) {
    ready();
    return PyArray_FromAny(obj, reinterpret_cast<PyArray_Descr*>(d), 0, 0, flags, nullptr);
}

PyObject* descr_from(PyObject* dtype_like) {
    ready();
    PyArray_Descr* d = nullptr;
    if (!PyArray_DescrConverter(dtype_like, &d)) nanobind::detail::raise_python_error();
    return reinterpret_cast<PyObject*>(d);
}

// The result may share memory with `arr`, as numpy copies only when the layout requires it; `copy`
// is the one that always duplicates.
PyObject* reshape(PyObject* arr, int nd, const Py_ssize_t* shape) {
    ready();
    PyArray_Dims dims{const_cast<Py_ssize_t*>(shape), nd};
    return PyArray_Newshape(reinterpret_cast<PyArrayObject*>(arr), &dims, NPY_CORDER);
}

PyObject* copy(PyObject* arr) {
    ready();
    return PyArray_NewCopy(reinterpret_cast<PyArrayObject*>(arr), NPY_CORDER);
}

// Steals `d` but takes its own reference to `base`, which keeps `data` alive as long as the array.
// Failures return null with the Python error set, where `make` throws.
PyObject* view(PyObject* d, int nd, const Py_ssize_t* shape, const Py_ssize_t* strides,
               const void* data, int flags, PyObject* base) {
    ready();
    PyObject* r = PyArray_NewFromDescr(&PyArray_Type, reinterpret_cast<PyArray_Descr*>(d), nd,
                                       const_cast<Py_ssize_t*>(shape),
                                       const_cast<Py_ssize_t*>(strides),
                                       const_cast<void*>(data), flags, nullptr);
    if (!r) return nullptr;
    // PyArray_SetBaseObject steals this reference even when it fails, so the error path drops only
    // `r`.
    Py_INCREF(base);
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(r), base) < 0) {
        Py_DECREF(r);
        return nullptr;
    }
    return r;
}

// Three cases: without `data`, numpy allocates uninitialised memory and `base` is ignored; with
// `data` and `base`, the result is a view that holds `base`; with `data` alone, the values are
// copied. Steals `d` in each. A view of a read-only array stays read-only, since the flags come
// from that array.
PyObject* make(PyObject* d, int nd, const Py_ssize_t* shape, const Py_ssize_t* strides,
               const void* data, PyObject* base) {
    ready();
    int flags = 0;
    if (data && base) {
        // A view has its base's flags (but does not own the data); over any other buffer it is
        // writeable.
        flags = PyArray_Check(base)
                    ? PyArray_FLAGS(reinterpret_cast<PyArrayObject*>(base)) & ~NPY_ARRAY_OWNDATA
                    : NPY_ARRAY_WRITEABLE;
    }
    PyObject* r = PyArray_NewFromDescr(&PyArray_Type, reinterpret_cast<PyArray_Descr*>(d), nd,
                                       const_cast<Py_ssize_t*>(shape),
                                       const_cast<Py_ssize_t*>(strides),
                                       const_cast<void*>(data), flags, nullptr);
    if (!r) nanobind::detail::raise_python_error();
    if (data) {
        if (base) {
            Py_INCREF(base);
            if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(r), base) < 0) {
                Py_DECREF(r);
                nanobind::detail::raise_python_error();
            }
        } else {
            // Nothing keeps a buffer without a base alive, so the array over it serves only as the
            // source of a copy that owns its memory. NPY_ANYORDER keeps Fortran order for a
            // Fortran-contiguous source.
            PyObject* copy = PyArray_NewCopy(reinterpret_cast<PyArrayObject*>(r), NPY_ANYORDER);
            Py_DECREF(r);
            if (!copy) nanobind::detail::raise_python_error();
            r = copy;
        }
    }
    return r;
}

// Broadcasts and casts `src` to fit `dst`; returns -1 with the Python error set on failure.
int copy_into(PyObject* dst, PyObject* src) {
    ready();
    return PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(dst),
                            reinterpret_cast<PyArrayObject*>(src));
}

// Reads a plain descriptor field, so it needs no API table and no `ready`.
char kind(PyObject* d) { return reinterpret_cast<PyArray_Descr*>(d)->kind; }

Py_ssize_t itemsize(PyObject* d) {
    ready();
    return PyDataType_ELSIZE(reinterpret_cast<PyArray_Descr*>(d));
}

int type_num(PyObject* d) { return reinterpret_cast<PyArray_Descr*>(d)->type_num; }

}  // namespace npy

}  // namespace kit::py

namespace kit::pyobj {

// Throws before handing out the pointer, so a read-only array is never written through it;
// nanobind turns std::domain_error into ValueError.
void* array::mutable_data() const {
    if (!writeable()) throw std::domain_error("array is not writeable");
    return PyArray_DATA(arr());
}

}  // namespace kit::pyobj
