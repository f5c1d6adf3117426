// Wire-level codec of the DataType value message: values written straight to protobuf wire bytes
// (a size pass, then one write into a single bytes object) and wire bytes read straight back into
// values, numeric arrays sharing the bytes they came in (read-only, the bytes object as base).
//
// Note [codec and message path]: the codec takes the common values (plain scalars, numpy scalars
// and arrays, exact tuples, lists and dicts, None) and leaves the rest to its owner through hooks:
// a value it does not take is written by the owner as a DataType message whose bytes are spliced
// in, an array in a form it does not read is handed back to the owner. When it meets something it
// cannot write or read as the message path would (a message too deep to parse back, bytes not in
// the canonical form, a space member), it throws Decline and the owner runs the message path for
// the whole value. Output is byte-identical to the message library's serialization of the
// same message; map entries come in the dict's order.
#pragma once
#include <kit/numpy.hpp>
#include <kit/py.hpp>

#include <kit/kit.hpp>
#include <wiremsg.hpp>

#include <cstdint>
#include <cstring>
#include <vector>

namespace valuecodec {
namespace py = kit::py;
using namespace kit::literals;

/// The codec leaves the whole value to the message path. No Python error is pending.
struct Decline {};

/// DataType members and the fields of the messages they hold.
enum Field : uint8_t {
    kBool = 1, kUint32, kInt32, kInt64, kUint64, kFloat, kDouble, kString, kBytes,
    kNone, kTuple, kMap, kArray, kSpace
};
enum Wire : uint8_t { kVarint = 0, kI64 = 1, kLen = 2, kI32 = 5 };

/// Deeper messages are not parsed back by the message library: left to the message path.
inline constexpr int kMaxDepth = 60;
/// The message library's parser refuses messages nested deeper than this (every message held in
/// a field counts one level, the outermost none); the reader declines them so that the parser
/// reports it.
inline constexpr int kParseDepth = 100;

inline size_t varint_size(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) v >>= 7, ++n;
    return n;
}
inline char* put_varint(char* p, uint64_t v) {
    while (v >= 0x80) *p++ = static_cast<char>(v | 0x80), v >>= 7;
    *p++ = static_cast<char>(v);
    return p;
}

/// numpy objects both directions use (leaked: they live as long as numpy).
struct NumpyTypes {
    PyTypeObject* ndarray;
    PyTypeObject *bool_, *uint8, *uint16, *uint32, *uint64, *int8, *int16, *int32, *int64,
        *float32, *float64;
    PyObject* array;           // numpy.array
    PyObject* object_dtype;    // dtype('O')
    PyObject* numeric[wiremsg::kNumericCount];  // dtypes in wiremsg::kNumeric order
    int itemsize[wiremsg::kNumericCount];
    size_t name_len[wiremsg::kNumericCount];  // of wiremsg::kNumeric[i], at most 8
};
inline const NumpyTypes& numpy_types() {
    static const NumpyTypes* t = [] {
        py::module_ np = kit::import("numpy");
        auto type = [&](const char* n) {
            return reinterpret_cast<PyTypeObject*>(py::object(np.attr(n)).release().ptr());
        };
        auto* r = new NumpyTypes();
        r->ndarray = type("ndarray");
        r->bool_ = type("bool_");
        r->uint8 = type("uint8");
        r->uint16 = type("uint16");
        r->uint32 = type("uint32");
        r->uint64 = type("uint64");
        r->int8 = type("int8");
        r->int16 = type("int16");
        r->int32 = type("int32");
        r->int64 = type("int64");
        r->float32 = type("float32");
        r->float64 = type("float64");
        r->array = py::object(np.attr("array")).release().ptr();
        py::object dtype = np.attr("dtype");
        r->object_dtype = dtype("O").release().ptr();
        for (int i = 0; i < wiremsg::kNumericCount; ++i) {
            py::object d = dtype(wiremsg::kNumeric[i]);
            r->itemsize[i] = py::cast<int>(d.attr("itemsize"));
            r->name_len[i] = strlen(wiremsg::kNumeric[i]);
            r->numeric[i] = d.release().ptr();
        }
        return r;
    }();
    return *t;
}

/// The index in wiremsg::kNumeric of an array's element type, or -1 (matched by text like the
/// message path, so a non-native byte order is not numeric).
inline int numeric_index(py::handle dtype) {
    const NumpyTypes& T = numpy_types();
    for (int i = 0; i < wiremsg::kNumericCount; ++i)
        if (dtype.ptr() == T.numeric[i]) return i;
    if (dtype.ptr() == T.object_dtype) return -1;
    std::string text = py::cast<std::string>(py::str(dtype));
    for (int i = 0; i < wiremsg::kNumericCount; ++i)
        if (text == wiremsg::kNumeric[i]) return i;
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Writing

/// Writes values as DataType wire bytes. The first pass records the output as a tape of fields
/// and measures every nested message; the second writes the tape into one bytes object.
class Encoder {
  public:
    Encoder() {
        tape_.reserve(64);
        keep_.reserve(16);
    }
    virtual ~Encoder() {
        for (Py_buffer& b : views_) PyBuffer_Release(&b);
    }

    /// The DataType wire bytes of `v`; Decline for a value the codec does not take at the top.
    py::bytes encode(py::handle v) {
        value(v.ptr());
        py::bytes out = py::steal<py::bytes>(
            PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size_)));
        if (!out) throw py::python_error();
        char* p = PyBytes_AS_STRING(out.ptr());
        for (const Op& op : tape_) p = write(p, op);
        return out;
    }

  protected:
    // Hooks of the owner. Each may run Python code and raise.
    /// The DataType message for a value the codec does not take (spaces, objects with their own
    /// message, subclasses of the plain types); must be a DataType or its error is raised.
    virtual py::object other(py::handle v) = 0;
    /// The DataType message for a map value that is a space.
    virtual py::object space_entry(py::handle v) = 0;
    /// True while the owner's own writers of the array and map forms are in place.
    virtual bool own_array() = 0;
    virtual bool own_map() = 0;
    /// The replaced writers' DataType for an array (or the list it came from) and for a dict.
    virtual py::object array_override(py::handle a) = 0;
    virtual py::object map_override(py::handle d) = 0;
    /// Pickled plain values of an array whose element type is not numeric.
    virtual py::object custom_payload(py::handle arr) = 0;

  private:
    enum Kind : uint8_t { kVarintOp, kFixed32Op, kFixed64Op, kBytesOp, kRawOp, kOpenOp, kShortOp };
    struct Op {
        Kind kind;
        uint8_t field;
        uint64_t u = 0;             // number
        const char* ptr = nullptr;  // bytes
        size_t len = 0;             // bytes length, message body length
    };
    std::vector<Op> tape_;
    std::vector<uint64_t> packed_;  // dimensions of the array being written
    std::vector<py::object> keep_;  // objects whose buffers the tape points into
    std::vector<Py_buffer> views_;
    std::vector<std::pair<size_t, size_t>> open_;  // tape index, size_ at open
    size_t size_ = 0;

    static uint8_t tag(uint8_t field, Wire w) { return static_cast<uint8_t>(field << 3 | w); }

    void varint(uint8_t field, uint64_t v) {
        tape_.push_back({kVarintOp, field, v});
        size_ += 1 + varint_size(v);
    }
    void fixed32(uint8_t field, float f) {
        uint32_t u;
        memcpy(&u, &f, 4);
        tape_.push_back({kFixed32Op, field, u});
        size_ += 5;
    }
    void fixed64(uint8_t field, double d) {
        uint64_t u;
        memcpy(&u, &d, 8);
        tape_.push_back({kFixed64Op, field, u});
        size_ += 9;
    }
    /// A length-delimited field (written even when empty).
    void bytes(uint8_t field, const char* p, size_t n) {
        tape_.push_back({kBytesOp, field, 0, p, n});
        size_ += 1 + varint_size(n) + n;
    }
    /// A length-delimited field of at most 8 bytes, held in the tape itself.
    void short_bytes(uint8_t field, const char* p, size_t n) {
        Op op{kShortOp, field, 0, nullptr, n};
        memcpy(&op.u, p, n);
        tape_.push_back(op);
        size_ += 1 + varint_size(n) + n;
    }
    void raw(const char* p, size_t n) {
        tape_.push_back({kRawOp, 0, 0, p, n});
        size_ += n;
    }
    void open(uint8_t field) {
        if (open_.size() >= static_cast<size_t>(kMaxDepth)) throw Decline();
        open_.emplace_back(tape_.size(), size_);
        tape_.push_back({kOpenOp, field});
    }
    void close() {
        auto [at, start] = open_.back();
        open_.pop_back();
        size_t body = size_ - start;
        tape_[at].len = body;
        size_ += 1 + varint_size(body);
    }

    static char* write(char* p, const Op& op) {
        switch (op.kind) {
            case kVarintOp:
                *p++ = static_cast<char>(tag(op.field, kVarint));
                return put_varint(p, op.u);
            case kFixed32Op: {
                *p++ = static_cast<char>(tag(op.field, kI32));
                uint32_t u = static_cast<uint32_t>(op.u);
                memcpy(p, &u, 4);  // little-endian hosts only, as the array payloads
                return p + 4;
            }
            case kFixed64Op:
                *p++ = static_cast<char>(tag(op.field, kI64));
                memcpy(p, &op.u, 8);
                return p + 8;
            case kBytesOp:
                *p++ = static_cast<char>(tag(op.field, kLen));
                p = put_varint(p, op.len);
                if (op.len) memcpy(p, op.ptr, op.len);
                return p + op.len;
            case kRawOp:
                if (op.len) memcpy(p, op.ptr, op.len);
                return p + op.len;
            case kOpenOp:
                *p++ = static_cast<char>(tag(op.field, kLen));
                return put_varint(p, op.len);
            case kShortOp:
                *p++ = static_cast<char>(tag(op.field, kLen));
                p = put_varint(p, op.len);
                memcpy(p, &op.u, op.len);
                return p + op.len;
        }
        return p;
    }

    /// Bytes that live as long as the encoder.
    void keep(py::object o) { keep_.push_back(std::move(o)); }

    /// A DataType message from a hook, spliced in as this DataType's body.
    void splice(py::object msg) {
        if (Py_TYPE(msg.ptr()) != reinterpret_cast<PyTypeObject*>(wiremsg::protos().DataType.ptr()))
            throw Decline();  // the message path raises the copy's type error
        py::object b = wiremsg::steal(PyObject_CallMethodNoArgs(msg.ptr(),
                                                               "SerializeToString"_n.ptr()));
        raw(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
        keep(std::move(b));
    }
    void leave(PyObject* o) {
        if (open_.empty()) throw Decline();  // the top-level value is the message path's
        splice(other(o));
    }

    void text(uint8_t field, PyObject* s, PyObject* fallback) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(s, &n);
        if (!p) {
            PyErr_Clear();  // lone surrogates: the message path raises its own error
            leave(fallback);
            return;
        }
        keep(py::borrow<py::object>(s));
        bytes(field, p, static_cast<size_t>(n));
    }

    void integer(PyObject* o) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (x == -1 && PyErr_Occurred()) throw py::python_error();
        if (overflow == 0) {
            if (x >= INT32_MIN && x <= INT32_MAX)
                varint(kInt32, static_cast<uint64_t>(static_cast<int64_t>(x)));
            else
                varint(kInt64, static_cast<uint64_t>(x));
            return;
        }
        if (overflow > 0) {
            unsigned long long u = PyLong_AsUnsignedLongLong(o);
            if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
                varint(kUint64, u);
                return;
            }
            PyErr_Clear();
        }
        leave(o);  // out of range: the message path raises the range error
    }

    /// An integer numpy scalar's value.
    static py::object index_of(PyObject* o) { return wiremsg::steal(PyNumber_Index(o)); }

    void value(PyObject* o) {
        kit::RecursionGuard guard(" while serializing a nested value");
        const NumpyTypes& T = numpy_types();
        PyTypeObject* t = Py_TYPE(o);
        if (t == &PyFloat_Type) return fixed64(kDouble, PyFloat_AS_DOUBLE(o));
        if (t == &PyBool_Type) return varint(kBool, o == Py_True);
        if (t == &PyLong_Type) return integer(o);
        if (t == &PyUnicode_Type) return text(kString, o, o);
        if (t == &PyBytes_Type) {
            keep(py::borrow<py::object>(o));
            return bytes(kBytes, PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
        }
        if (t == &PyTuple_Type) return tuple(o);
        if (t == &PyList_Type) return list(o);
        if (t == &PyDict_Type) {
            if (own_map()) return map(o);
            return splice(map_override(o));
        }
        if (o == Py_None) {
            open(kNone);
            return close();
        }
        if (t == T.ndarray) {
            if (own_array()) return array(o);
            return splice(array_override(o));
        }
        if (t == T.float64) return fixed64(kDouble, PyFloat_AS_DOUBLE(o));
        if (t == T.float32) {
            double d = PyFloat_AsDouble(o);
            if (d == -1.0 && PyErr_Occurred()) throw py::python_error();
            return fixed32(kFloat, static_cast<float>(d));
        }
        if (t == T.bool_) return varint(kBool, PyObject_IsTrue(o) == 1);
        if (t == T.uint8 || t == T.uint16 || t == T.uint32 || t == T.uint64) {
            unsigned long long u = PyLong_AsUnsignedLongLong(index_of(o).ptr());
            if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred())
                throw py::python_error();
            return varint(t == T.uint64 ? kUint64 : kUint32, u);
        }
        if (t == T.int8 || t == T.int16 || t == T.int32 || t == T.int64) {
            long long x = PyLong_AsLongLong(index_of(o).ptr());
            if (x == -1 && PyErr_Occurred()) throw py::python_error();
            return varint(t == T.int64 ? kInt64 : kInt32, static_cast<uint64_t>(x));
        }
        leave(o);
    }

    void element(uint8_t field, PyObject* o) {
        open(field);
        value(o);
        close();
    }

    void tuple(PyObject* o) {
        open(kTuple);
        Py_ssize_t n = PyTuple_GET_SIZE(o);
        for (Py_ssize_t i = 0; i < n; ++i) element(1, PyTuple_GET_ITEM(o, i));
        close();
    }

    void list(PyObject* o) {
        if (PyList_GET_SIZE(o) == 0) {
            open(kTuple);
            return close();
        }
        const NumpyTypes& T = numpy_types();
        PyObject* converted = PyObject_CallOneArg(T.array, o);
        if (!converted) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::python_error();
            PyErr_Clear();  // ragged nesting
            return items(o);
        }
        py::object arr = py::steal<py::object>(converted);
        py::object dtype = wiremsg::get(arr, "dtype"_n.ptr());
        if (dtype.ptr() == T.object_dtype || py::cast<std::string>(py::str(dtype)) == "object")
            return items(o);
        if (own_array()) return array(arr.ptr());
        splice(array_override(o));
    }

    /// The list's elements as a tuple member; each is held, since its own code may change the list.
    void items(PyObject* o) {
        py::tuple snapshot = wiremsg::steal(PyList_AsTuple(o));
        keep(snapshot);
        tuple(snapshot.ptr());
    }

    void map(PyObject* o) {
        py::object pairs = wiremsg::steal(PyDict_Items(o));
        Py_ssize_t n = PyList_GET_SIZE(pairs.ptr());
        // A key the message library refuses: the message path writes and raises in its order.
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(pairs.ptr(), i), 0);
            if (!PyUnicode_Check(key) || !PyUnicode_AsUTF8AndSize(key, nullptr)) {
                PyErr_Clear();
                return leave(o);
            }
        }
        keep(pairs);
        static PyObject* space_base = wiremsg::gym("Space").release().ptr();
        open(kMap);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* pair = PyList_GET_ITEM(pairs.ptr(), i);
            PyObject* key = PyTuple_GET_ITEM(pair, 0);
            PyObject* v = PyTuple_GET_ITEM(pair, 1);
            open(1);
            Py_ssize_t kn = 0;
            const char* kp = PyUnicode_AsUTF8AndSize(key, &kn);
            bytes(1, kp, static_cast<size_t>(kn));
            open(2);
            if (!plain(Py_TYPE(v)) && wiremsg::is_a(v, space_base))
                splice(space_entry(v));
            else
                value(v);
            close();
            close();
        }
        close();
    }

    /// Types that are never spaces.
    static bool plain(PyTypeObject* t) {
        return t == &PyFloat_Type || t == &PyLong_Type || t == &PyUnicode_Type ||
               t == &PyBool_Type || t == &PyTuple_Type || t == &PyList_Type ||
               t == &PyDict_Type || t == Py_TYPE(Py_None) || t == numpy_types().ndarray;
    }

    void array(PyObject* a) {
        const NumpyTypes& T = numpy_types();
        // Subclasses (masked arrays, matrices) are written as plain arrays.
        py::object arr = Py_TYPE(a) == T.ndarray ? py::borrow<py::object>(a)
                                                  : wiremsg::steal(PyObject_CallOneArg(T.array, a));
        if (Py_TYPE(arr.ptr()) != T.ndarray) throw Decline();
        keep(arr);
        // Read from the array's own header (an exact ndarray): no shape tuple, no buffer export.
        auto* hdr = reinterpret_cast<PyArrayObject*>(arr.ptr());
        Py_ssize_t ndim = PyArray_NDIM(hdr);
        size_t start = packed_.size();
        size_t shape_bytes = 0;
        Py_ssize_t count = 1;
        for (Py_ssize_t i = 0; i < ndim; ++i) {
            Py_ssize_t d = PyArray_DIMS(hdr)[i];
            if (d < 0 || d > static_cast<Py_ssize_t>(UINT32_MAX)) {
                packed_.resize(start);
                return leave(a);  // the message path refuses the dimension
            }
            count *= d;
            packed_.push_back(static_cast<uint64_t>(d));
            shape_bytes += valuecodec::varint_size(static_cast<uint64_t>(d));
        }
        int idx = numeric_index(reinterpret_cast<PyObject*>(PyArray_DESCR(hdr)));
        open(kArray);
        if (idx >= 0) {
            if (PyArray_FLAGS(hdr) & NPY_ARRAY_C_CONTIGUOUS) {
                size_t n = static_cast<size_t>(count) * static_cast<size_t>(T.itemsize[idx]);
                if (n) bytes(1, static_cast<const char*>(PyArray_DATA(hdr)), n);
            } else {
                // strided: its row-major copy
                py::object b = wiremsg::steal(PyObject_CallMethodNoArgs(arr.ptr(),
                                                                       "tobytes"_n.ptr()));
                if (PyBytes_GET_SIZE(b.ptr()))
                    bytes(1, PyBytes_AS_STRING(b.ptr()), PyBytes_GET_SIZE(b.ptr()));
                keep(std::move(b));
            }
            short_bytes(2, wiremsg::kNumeric[idx], T.name_len[idx]);
        } else {
            py::object b = custom_payload(arr);
            if (!PyBytes_Check(b.ptr())) throw Decline();
            if (PyBytes_GET_SIZE(b.ptr()))
                bytes(1, PyBytes_AS_STRING(b.ptr()), PyBytes_GET_SIZE(b.ptr()));
            keep(std::move(b));
            bytes(2, "custom", 6);
        }
        if (ndim && shape_bytes <= 8) {
            char dims[8];
            char* p = dims;
            for (size_t i = start; i < packed_.size(); ++i) p = put_varint(p, packed_[i]);
            short_bytes(3, dims, shape_bytes);
        } else if (ndim) {
            // Packed dimensions: written from a small owned buffer.
            std::string dims;
            dims.resize(shape_bytes);
            char* p = dims.data();
            for (size_t i = start; i < packed_.size(); ++i) p = put_varint(p, packed_[i]);
            py::bytes owned(dims);
            bytes(3, PyBytes_AS_STRING(owned.ptr()), shape_bytes);
            keep(std::move(owned));
        }
        packed_.resize(start);
        close();
    }
};

// ---------------------------------------------------------------------------------------------
// Reading

/// Reads DataType wire bytes back into values. Numeric arrays are views of the bytes object.
class Decoder {
  public:
    virtual ~Decoder() = default;

    /// The value of the DataType wire bytes in `buf` (a bytes object); Decline for bytes not in
    /// the form the message library writes, nested deeper than its parser reads, or holding a
    /// space (the parser counts the space's own depth with the rest).
    py::object decode(py::handle buf) {
        owner_ = buf.ptr();
        const char* p = PyBytes_AS_STRING(owner_);
        return datatype(p, p + PyBytes_GET_SIZE(owner_), 0);
    }

  protected:
    /// An array in a form the codec does not read itself ("bool", "custom", sizes that do not
    /// match the shape): `values` bytes, `dtype` text, `shape` tuple.
    virtual py::object array_other(py::bytes values, py::str dtype, py::tuple shape) = 0;

  private:
    PyObject* owner_ = nullptr;

    static uint64_t varint(const char*& p, const char* end) {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p >= end) throw Decline();
            uint8_t b = static_cast<uint8_t>(*p++);
            v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
        throw Decline();
    }
    /// A length-delimited field's body.
    static std::pair<const char*, size_t> chunk(const char*& p, const char* end) {
        uint64_t n = varint(p, end);
        if (n > static_cast<uint64_t>(end - p)) throw Decline();
        const char* s = p;
        p += n;
        return {s, static_cast<size_t>(n)};
    }
    static py::object text(const char* p, size_t n) {
        PyObject* s = PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), nullptr);
        if (!s) {
            PyErr_Clear();
            throw Decline();
        }
        return py::steal<py::object>(s);
    }
    static py::object number(PyObject* o) { return wiremsg::steal(o); }

    /// One level deeper than `depth`: Decline beyond the parser's limit.
    static int nested(int depth) {
        if (depth >= kParseDepth) throw Decline();
        return depth + 1;
    }

    /// A DataType message `depth` levels down.
    py::object datatype(const char* p, const char* end, int depth) {
        kit::RecursionGuard guard(" while deserializing a nested value");
        int member = 0;
        uint64_t v = 0;
        const char* sp = nullptr;
        size_t sn = 0;
        while (p < end) {
            uint64_t tag = varint(p, end);
            uint64_t field = tag >> 3;
            unsigned wire = tag & 7;
            if (member || field < kBool || field > kSpace) throw Decline();
            unsigned expected = field <= kUint64   ? kVarint
                                : field == kFloat  ? kI32
                                : field == kDouble ? kI64
                                                   : kLen;
            if (wire != expected) throw Decline();
            member = static_cast<int>(field);
            if (wire == kVarint) {
                v = varint(p, end);
            } else if (wire == kI32) {
                if (end - p < 4) throw Decline();
                uint32_t u;
                memcpy(&u, p, 4);
                v = u;
                p += 4;
            } else if (wire == kI64) {
                if (end - p < 8) throw Decline();
                memcpy(&v, p, 8);
                p += 8;
            } else {
                std::tie(sp, sn) = chunk(p, end);
            }
        }
        switch (member) {
            case 0:
                return py::none();
            case kNone:
                // The none message has no fields: anything in it is the parser's to judge.
                nested(depth);
                if (sn) throw Decline();
                return py::none();
            case kBool:
                return py::bool_(v != 0);
            case kUint32:
                return number(PyLong_FromUnsignedLong(static_cast<uint32_t>(v)));
            case kInt32:
                return number(PyLong_FromLong(static_cast<int32_t>(static_cast<uint32_t>(v))));
            case kInt64:
                return number(PyLong_FromLongLong(static_cast<int64_t>(v)));
            case kUint64:
                return number(PyLong_FromUnsignedLongLong(v));
            case kFloat: {
                uint32_t u = static_cast<uint32_t>(v);
                float f;
                memcpy(&f, &u, 4);
                return number(PyFloat_FromDouble(f));
            }
            case kDouble: {
                double d;
                memcpy(&d, &v, 8);
                return number(PyFloat_FromDouble(d));
            }
            case kString:
                return text(sp, sn);
            case kBytes:
                return number(PyBytes_FromStringAndSize(sp, static_cast<Py_ssize_t>(sn)));
            case kTuple:
                return tuple(sp, sp + sn, nested(depth));
            case kMap:
                return map(sp, sp + sn, nested(depth));
            case kArray:
                nested(depth);
                return array(sp, sp + sn);
        }
        throw Decline();
    }

    py::object tuple(const char* p, const char* end, int depth) {
        std::vector<py::object> items;
        bool arrays = true;
        PyTypeObject* ndarray = numpy_types().ndarray;
        while (p < end) {
            if (varint(p, end) != (1 << 3 | kLen)) throw Decline();
            auto [sp, sn] = chunk(p, end);
            items.push_back(datatype(sp, sp + sn, nested(depth)));
            if (arrays && !PyObject_TypeCheck(items.back().ptr(), ndarray)) arrays = false;
        }
        Py_ssize_t n = static_cast<Py_ssize_t>(items.size());
        if (n && arrays) {
            py::list out(n);
            for (Py_ssize_t i = 0; i < n; ++i)
                PyList_SET_ITEM(out.ptr(), i, items[i].release().ptr());
            return std::move(out);
        }
        py::tuple out(n);
        for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(out.ptr(), i, items[i].release().ptr());
        return std::move(out);
    }

    py::object map(const char* p, const char* end, int depth) {
        py::dict out;
        while (p < end) {
            if (varint(p, end) != (1 << 3 | kLen)) throw Decline();
            auto [ep, en] = chunk(p, end);
            int entry_depth = nested(depth);
            const char* eend = ep + en;
            const char *kp = "", *vp = nullptr;
            size_t kn = 0, vn = 0;
            bool has_key = false;
            while (ep < eend) {
                uint64_t tag = varint(ep, eend);
                if (tag == (1 << 3 | kLen) && !has_key) {
                    std::tie(kp, kn) = chunk(ep, eend);
                    has_key = true;
                } else if (tag == (2 << 3 | kLen) && !vp) {
                    std::tie(vp, vn) = chunk(ep, eend);
                } else {
                    throw Decline();
                }
            }
            py::object key = text(kp, kn);
            py::object value = vp ? datatype(vp, vp + vn, nested(entry_depth)) : py::none();
            if (PyDict_Contains(out.ptr(), key.ptr())) throw Decline();  // repeated key
            if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) throw py::python_error();
        }
        return std::move(out);
    }

    py::object array(const char* p, const char* end) {
        const char *vp = "", *dp = "";
        size_t vn = 0, dn = 0;
        std::vector<Py_intptr_t> shape;
        bool seen[4] = {};
        while (p < end) {
            uint64_t tag = varint(p, end);
            uint64_t field = tag >> 3;
            if (field < 1 || field > 3 || (seen[field] && field != 3)) throw Decline();
            seen[field] = true;
            if (field == 3 && (tag & 7) == kVarint) {
                shape.push_back(static_cast<uint32_t>(varint(p, end)));
                continue;
            }
            if ((tag & 7) != kLen) throw Decline();
            auto [sp, sn] = chunk(p, end);
            if (field == 1) vp = sp, vn = sn;
            if (field == 2) dp = sp, dn = sn;
            if (field == 3)
                for (const char* q = sp; q < sp + sn;)
                    shape.push_back(static_cast<uint32_t>(varint(q, sp + sn)));
        }
        const NumpyTypes& T = numpy_types();
        for (int i = 0; i < wiremsg::kNumericCount; ++i) {
            if (dn != strlen(wiremsg::kNumeric[i]) || memcmp(dp, wiremsg::kNumeric[i], dn)) continue;
            // C strides, from the innermost axis out; any overflow leaves the sizes unmatched.
            std::vector<Py_intptr_t> strides(shape.size());
            size_t need = static_cast<size_t>(T.itemsize[i]);
            bool fits = true;
            for (size_t k = shape.size(); k-- > 0;) {
                strides[k] = static_cast<Py_intptr_t>(need);
                fits = fits && !__builtin_mul_overflow(need, static_cast<size_t>(shape[k]), &need);
            }
            if (!fits || need != vn) break;  // numpy's own error, from the message path's reader
            Py_INCREF(T.numeric[i]);  // the descriptor reference is stolen
            // Strides given, so numpy works out the aligned and contiguous flags itself.
            PyObject* arr = py::npy::view(T.numeric[i], static_cast<int>(shape.size()),
                                          shape.data(), strides.data(), vp, 0 /* read-only */,
                                          owner_);
            if (!arr) throw py::python_error();
            return py::steal<py::object>(arr);
        }
        py::tuple dims(static_cast<Py_ssize_t>(shape.size()));
        for (size_t i = 0; i < shape.size(); ++i)
            PyTuple_SET_ITEM(dims.ptr(), i, number(PyLong_FromSsize_t(shape[i])).release().ptr());
        return array_other(py::bytes(vp, vn), py::steal<py::str>(text(dp, dn).release()),
                           dims);
    }
};

}  // namespace valuecodec
