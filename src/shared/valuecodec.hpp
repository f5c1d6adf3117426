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
//
// Note [messages of values]: the simulator's request and response messages hold DataType values
// and a few scalars. The codec writes and reads such a message whole (its layout is read once from
// the generated class's descriptor), so a transport carries bytes without building or parsing
// message objects: each value field is written as `encode` writes a value, and what the codec
// leaves is converted as the message class would convert it (a one-field message built by the
// class, whose bytes are spliced in). A reader meeting anything the message library might read
// otherwise (a field repeated, another wire type, a value the codec leaves) declines the whole
// message and its owner parses it with the message class.
#pragma once
#include <kit/numpy.hpp>
#include <kit/py.hpp>

#include <kit/kit.hpp>
#include <wiremsg.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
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
// Message layouts (Note [messages of values])

/// How a field of a request or response message travels.
enum class FieldKind : uint8_t {
    kValue,           // a DataType: any value, written as Serializer.serialize writes it
    kMessage,         // any other message (a space): the message object
    kDouble,
    kBool,
    kString,
    kOptionalString,  // a string with presence: None when absent
};

struct FieldLayout {
    uint8_t number;      // 1 to 15: the tag is one byte
    FieldKind kind;
    PyObject* name;      // interned field name
    PyObject* kwnames;   // (name,), for a message of this field alone
};

struct MessageLayout {
    PyObject* cls;                    // the generated message class (held for good)
    std::vector<FieldLayout> fields;  // by field number
    bool values_only;                 // no kMessage field: the codec reads the message itself
};

/// The layout of a generated message class, read from its descriptor at the first call and kept.
/// TypeError for anything else, and for fields the codec does not carry (repeated, oneof
/// members, other scalar kinds, numbers beyond 15).
inline const MessageLayout& message_layout(py::handle cls) {
    static std::vector<const MessageLayout*>* cache = new std::vector<const MessageLayout*>();
    for (const MessageLayout* l : *cache)
        if (l->cls == cls.ptr()) return *l;
    static PyObject* message_base =
        py::object(kit::import("google.protobuf.message").attr("Message")).release().ptr();
    int sub = PyType_Check(cls.ptr()) ? PyObject_IsSubclass(cls.ptr(), message_base) : 0;
    if (sub < 0) throw py::python_error();
    if (!sub)
        wiremsg::raise(PyExc_TypeError, "expected a generated message class, got " +
                                            py::cast<std::string>(py::repr(cls)));
    py::object datatype_desc = wiremsg::protos().DataType.attr("DESCRIPTOR");
    auto* l = new MessageLayout{cls.ptr(), {}, true};
    std::unique_ptr<MessageLayout> owned(l);
    for (py::handle f : cls.attr("DESCRIPTOR").attr("fields")) {
        std::string name = py::cast<std::string>(f.attr("name"));
        long number = py::cast<long>(f.attr("number"));
        long type = py::cast<long>(f.attr("type"));
        py::object message_type = f.attr("message_type");
        // A oneof of one member is how an optional field is declared: the field alone.
        py::object oneof = f.attr("containing_oneof");
        bool plain = !py::cast<bool>(f.attr("is_repeated")) &&
                     (oneof.is_none() || py::len(oneof.attr("fields")) == 1) && number >= 1 &&
                     number <= 15;
        FieldKind kind = FieldKind::kValue;
        if (plain && type == 11)  // TYPE_MESSAGE
            kind = message_type.ptr() == datatype_desc.ptr() ? FieldKind::kValue
                                                             : FieldKind::kMessage;
        else if (plain && type == 1)  // TYPE_DOUBLE
            kind = FieldKind::kDouble;
        else if (plain && type == 8)  // TYPE_BOOL
            kind = FieldKind::kBool;
        else if (plain && type == 9)  // TYPE_STRING
            kind = py::cast<bool>(f.attr("has_presence")) ? FieldKind::kOptionalString
                                                          : FieldKind::kString;
        else
            wiremsg::raise(PyExc_TypeError, "field '" + name + "' of " +
                                                py::cast<std::string>(py::str(cls)) +
                                                " is not one the wire codec carries");
        PyObject* interned = wiremsg::intern(name.c_str());
        if (!interned) throw py::python_error();
        PyObject* kw = PyTuple_Pack(1, interned);
        if (!kw) throw py::python_error();
        l->fields.push_back({static_cast<uint8_t>(number), kind, interned, kw});
        if (kind == FieldKind::kMessage) l->values_only = false;
    }
    std::sort(l->fields.begin(), l->fields.end(),
              [](const FieldLayout& a, const FieldLayout& b) { return a.number < b.number; });
    // Another thread may have built it while this one ran Python code: the first one stays.
    for (const MessageLayout* other : *cache)
        if (other->cls == cls.ptr()) return *other;
    Py_INCREF(cls.ptr());
    cache->push_back(owned.release());
    return *l;
}

/// The bytes of a message of `layout`'s class holding only `f` set to `v`, converted by the class
/// (its own error for a value the field refuses).
inline py::object one_field(const MessageLayout& layout, const FieldLayout& f, py::handle v) {
    PyObject* args[] = {v.ptr()};
    py::object msg = wiremsg::steal(PyObject_Vectorcall(layout.cls, args, 0, f.kwnames));
    return wiremsg::steal(PyObject_CallMethodNoArgs(msg.ptr(), "SerializeToString"_n.ptr()));
}

// ---------------------------------------------------------------------------------------------
// Writing

/// A vector of trivially copyable items that keeps its first N items in itself and moves to the
/// heap past them: an encoder lives for one call, and most values fit.
template <class T, size_t N>
class SmallVec {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    SmallVec() = default;
    SmallVec(const SmallVec&) = delete;
    SmallVec& operator=(const SmallVec&) = delete;
    ~SmallVec() {
        if (data_ != local()) std::free(data_);
    }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    T& operator[](size_t i) { return data_[i]; }
    T* data() { return data_; }
    T& back() { return data_[n_ - 1]; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + n_; }
    void push_back(const T& v) {
        if (n_ == cap_) grow();
        data_[n_++] = v;
    }
    void pop_back() { --n_; }
    void shrink(size_t n) { n_ = n; }  // to a size it had

  private:
    alignas(T) unsigned char storage_[N * sizeof(T)];  // left uninitialised
    T* data_ = local();
    size_t n_ = 0, cap_ = N;

    T* local() { return reinterpret_cast<T*>(storage_); }
    void grow() {
        size_t cap = cap_ * 2;
        T* d = static_cast<T*>(std::malloc(cap * sizeof(T)));
        if (!d) throw std::bad_alloc();
        std::memcpy(d, data_, n_ * sizeof(T));
        if (data_ != local()) std::free(data_);
        data_ = d;
        cap_ = cap;
    }
};

/// Writes values as DataType wire bytes. The first pass records the output as a tape of fields
/// and measures every nested message; the second writes the tape into one bytes object.
class Encoder {
  public:
    Encoder() = default;
    virtual ~Encoder() {
        for (PyObject* o : keep_) Py_DECREF(o);
    }

    /// The DataType wire bytes of `v`; Decline for a value the codec does not take at the top.
    py::bytes encode(py::handle v) {
        value(v.ptr());
        return encode_tape();
    }

    /// The wire bytes of a message of `layout` holding `values` (a tuple, one per field in field
    /// order), as the message library writes the message built from them: each value field
    /// through the codec (with `codec` false, or for a value it leaves, through the owner's
    /// `serialize_value`), every other field as the class converts it. As with the message's
    /// constructor, conversion errors come after every value was serialized.
    py::bytes encode_message(const MessageLayout& layout, py::handle values, bool codec) {
        if (!PyTuple_CheckExact(values.ptr()) ||
            PyTuple_GET_SIZE(values.ptr()) != static_cast<Py_ssize_t>(layout.fields.size()))
            wiremsg::raise(PyExc_TypeError, "expected a tuple of " +
                                                std::to_string(layout.fields.size()) + " values");
        struct Pending {
            size_t op;
            const FieldLayout* field;
            py::object value;
        };
        std::vector<Pending> pending;
        for (size_t i = 0; i < layout.fields.size(); ++i) {
            const FieldLayout& f = layout.fields[i];
            PyObject* v = PyTuple_GET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i));
            if (f.kind == FieldKind::kValue && codec && value_field(f.number, v)) continue;
            if (f.kind == FieldKind::kValue) {
                pending.push_back({tape_.size(), &f, serialize_value(v)});
                tape_.push_back({kRawOp, 0});
                continue;
            }
            if (scalar_field(f, v)) continue;
            pending.push_back({tape_.size(), &f, py::borrow<py::object>(v)});
            tape_.push_back({kRawOp, 0});
        }
        for (Pending& p : pending) {
            Op& op = tape_[p.op];
            py::object b;
            if (p.field->kind == FieldKind::kValue &&
                Py_TYPE(p.value.ptr()) ==
                    reinterpret_cast<PyTypeObject*>(wiremsg::protos().DataType.ptr())) {
                b = wiremsg::steal(
                    PyObject_CallMethodNoArgs(p.value.ptr(), "SerializeToString"_n.ptr()));
                op.kind = kBytesOp;
                op.field = p.field->number;
                op.len = static_cast<size_t>(PyBytes_GET_SIZE(b.ptr()));
                size_ += 1 + varint_size(op.len);
            } else {
                b = one_field(layout, *p.field, p.value);  // tag and length included
                op.len = static_cast<size_t>(PyBytes_GET_SIZE(b.ptr()));
            }
            op.ptr = PyBytes_AS_STRING(b.ptr());
            size_ += op.len;
            keep(std::move(b));
        }
        return encode_tape();
    }

  protected:
    // Hooks of the owner. Each may run Python code and raise.
    /// The DataType message for a value the codec does not take (spaces, objects with their own
    /// message, subclasses of the plain types); must be a DataType or its error is raised.
    virtual py::object other(py::handle v) = 0;
    /// The DataType message for a map value that is a space.
    virtual py::object space_entry(py::handle v) = 0;
    /// True while the owner's own writers of the array and map forms are in place (the owner may
    /// answer once for a whole call).
    virtual bool own_array() = 0;
    virtual bool own_map() = 0;
    /// The replaced writers' DataType for an array (or the list it came from) and for a dict.
    virtual py::object array_override(py::handle a) = 0;
    virtual py::object map_override(py::handle d) = 0;
    /// Pickled plain values of an array whose element type is not numeric.
    virtual py::object custom_payload(py::handle arr) = 0;
    /// The owner's DataType (as its serializer gives it) for a message's value field that the
    /// codec leaves.
    virtual py::object serialize_value(py::handle v) = 0;

  private:
    enum Kind : uint8_t { kVarintOp, kFixed32Op, kFixed64Op, kBytesOp, kRawOp, kOpenOp, kShortOp };
    struct Op {
        Kind kind;
        uint8_t field;
        uint64_t u = 0;             // number
        const char* ptr = nullptr;  // bytes
        size_t len = 0;             // bytes length, message body length
    };
    struct Open {
        size_t at, size;  // tape index, size_ at open
    };
    SmallVec<Op, 32> tape_;
    SmallVec<PyObject*, 16> keep_;  // objects whose buffers the tape points into (owned)
    SmallVec<Open, 8> open_;
    size_t size_ = 0;
    size_t base_ = 0;  // open messages around the value being written (a message's field: 1)

    py::bytes encode_tape() {
        py::bytes out = py::steal<py::bytes>(
            PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size_)));
        if (!out) throw py::python_error();
        char* p = PyBytes_AS_STRING(out.ptr());
        for (const Op& op : tape_) p = write(p, op);
        return out;
    }

    /// Writes a message's value field through the codec; false (nothing written) when the codec
    /// leaves the value to the message path.
    bool value_field(uint8_t number, PyObject* v) {
        size_t tape = tape_.size(), size = size_, open = open_.size();
        try {
            this->open(number);
            base_ = 1;
            value(v);
            close();
            base_ = 0;
            return true;
        } catch (Decline&) {
            tape_.shrink(tape);
            size_ = size;
            open_.shrink(open);
            base_ = 0;
            return false;
        }
    }

    /// Writes a scalar field of a plain type as the message library writes it (proto3: a value
    /// without presence is left out when it is the default); false for anything the field's
    /// class must convert.
    bool scalar_field(const FieldLayout& f, PyObject* v) {
        switch (f.kind) {
            case FieldKind::kDouble: {
                if (!PyFloat_Check(v)) return false;
                double d = PyFloat_AS_DOUBLE(v);
                uint64_t bits;
                memcpy(&bits, &d, 8);
                if (bits) fixed64(f.number, d);  // -0.0 is written
                return true;
            }
            case FieldKind::kBool:
                if (v == Py_True) varint(f.number, 1);
                return v == Py_True || v == Py_False;
            case FieldKind::kOptionalString:
                if (v == Py_None) return true;
                [[fallthrough]];
            case FieldKind::kString: {
                if (!PyUnicode_CheckExact(v)) return false;
                Py_ssize_t n = 0;
                const char* p = PyUnicode_AsUTF8AndSize(v, &n);
                if (!p) {
                    PyErr_Clear();  // lone surrogates: the class raises its own error
                    return false;
                }
                if (n || f.kind == FieldKind::kOptionalString) {
                    keep(py::borrow<py::object>(v));
                    bytes(f.number, p, static_cast<size_t>(n));
                }
                return true;
            }
            default:
                return false;
        }
    }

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
        if (open_.size() >= static_cast<size_t>(kMaxDepth) + base_) throw Decline();
        open_.push_back({tape_.size(), size_});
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
    void keep(py::object o) {
        keep_.push_back(o.ptr());
        o.release();
    }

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
        if (open_.size() <= base_) throw Decline();  // the top-level value is the message path's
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
        // The dimensions as read now: a payload writer below may run code that reshapes it.
        uint64_t dims[64];
        if (ndim > 64) return leave(a);
        size_t shape_bytes = 0;
        Py_ssize_t count = 1;
        for (Py_ssize_t i = 0; i < ndim; ++i) {
            Py_ssize_t d = PyArray_DIMS(hdr)[i];
            if (d < 0 || d > static_cast<Py_ssize_t>(UINT32_MAX))
                return leave(a);  // the message path refuses the dimension
            count *= d;
            dims[i] = static_cast<uint64_t>(d);
            shape_bytes += valuecodec::varint_size(dims[i]);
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
            char packed[8];
            char* p = packed;
            for (Py_ssize_t i = 0; i < ndim; ++i) p = put_varint(p, dims[i]);
            short_bytes(3, packed, shape_bytes);
        } else if (ndim) {
            // Packed dimensions: written from a small owned buffer.
            py::bytes owned = py::steal<py::bytes>(
                PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(shape_bytes)));
            if (!owned) throw py::python_error();
            char* p = PyBytes_AS_STRING(owned.ptr());
            for (Py_ssize_t i = 0; i < ndim; ++i) p = put_varint(p, dims[i]);
            bytes(3, PyBytes_AS_STRING(owned.ptr()), shape_bytes);
            keep(std::move(owned));
        }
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

    /// The values of a message of `layout` from its wire bytes in `buf` (a bytes object), one per
    /// field in field order, as the message class gives them: value fields read as `decode`
    /// reads a value (None when absent), scalars with their defaults when absent. Unknown fields
    /// are skipped as the message library skips them. Decline for a layout with another message
    /// field, a field repeated or of another wire type, a group, and for any value `decode`
    /// declines.
    py::tuple decode_message(const MessageLayout& layout, py::handle buf) {
        if (!layout.values_only) throw Decline();
        owner_ = buf.ptr();
        const char* p = PyBytes_AS_STRING(owner_);
        const char* end = p + PyBytes_GET_SIZE(owner_);
        struct Seen {
            bool set = false;
            uint64_t v = 0;
            const char* p = nullptr;
            size_t n = 0;
        };
        std::array<Seen, 15> seen;  // field numbers are 1 to 15
        while (p < end) {
            uint64_t tag = tag_of(p, end);
            uint64_t number = tag >> 3;
            unsigned wire = tag & 7;
            if (number == 0 || number > 0x1fffffff) throw Decline();
            size_t i = 0;
            while (i < layout.fields.size() && layout.fields[i].number != number) ++i;
            if (i == layout.fields.size()) {
                skip(p, end, wire);
                continue;
            }
            Seen& s = seen[i];
            if (s.set) throw Decline();  // merged or overwritten by the parser
            s.set = true;
            switch (layout.fields[i].kind) {
                case FieldKind::kDouble:
                    if (wire != kI64 || end - p < 8) throw Decline();
                    memcpy(&s.v, p, 8);
                    p += 8;
                    break;
                case FieldKind::kBool:
                    if (wire != kVarint) throw Decline();
                    s.v = varint(p, end);
                    break;
                default:
                    if (wire != kLen) throw Decline();
                    std::tie(s.p, s.n) = chunk(p, end);
            }
        }
        py::tuple out(static_cast<Py_ssize_t>(layout.fields.size()));
        for (size_t i = 0; i < layout.fields.size(); ++i) {
            const Seen& s = seen[i];
            py::object v;
            switch (layout.fields[i].kind) {
                case FieldKind::kValue:
                    v = s.set ? datatype(s.p, s.p + s.n, nested(0)) : py::none();
                    break;
                case FieldKind::kDouble: {
                    double d = 0;
                    memcpy(&d, &s.v, 8);
                    v = number(PyFloat_FromDouble(d));
                    break;
                }
                case FieldKind::kBool:
                    v = py::bool_(s.v != 0);
                    break;
                case FieldKind::kString:
                    v = text(s.p ? s.p : "", s.n);
                    break;
                case FieldKind::kOptionalString:
                    v = s.set ? text(s.p, s.n) : py::none();
                    break;
                case FieldKind::kMessage:
                    throw Decline();
            }
            PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), v.release().ptr());
        }
        return out;
    }

  protected:
    /// An array in a form the codec does not read itself ("bool", "custom", sizes that do not
    /// match the shape): `values` bytes, `dtype` text, `shape` tuple.
    virtual py::object array_other(py::bytes values, py::str dtype, py::tuple shape) = 0;

  private:
    PyObject* owner_ = nullptr;

    /// A varint of at most `max_bytes` bytes: ten for values; five for tags and lengths, which
    /// the parser reads as 32-bit numbers and refuses in longer encodings.
    static uint64_t varint(const char*& p, const char* end, int max_bytes = 10) {
        uint64_t v = 0;
        for (int i = 0, shift = 0; i < max_bytes; ++i, shift += 7) {
            if (p >= end) throw Decline();
            uint8_t b = static_cast<uint8_t>(*p++);
            v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
        throw Decline();
    }
    static uint64_t tag_of(const char*& p, const char* end) { return varint(p, end, 5); }
    /// A length-delimited field's body.
    static std::pair<const char*, size_t> chunk(const char*& p, const char* end) {
        uint64_t n = varint(p, end, 5);
        if (n > static_cast<uint64_t>(end - p)) throw Decline();
        const char* s = p;
        p += n;
        return {s, static_cast<size_t>(n)};
    }
    /// Past an unknown field's value.
    static void skip(const char*& p, const char* end, unsigned wire) {
        switch (wire) {
            case kVarint:
                varint(p, end);
                return;
            case kI64:
            case kI32: {
                size_t n = wire == kI64 ? 8 : 4;
                if (static_cast<size_t>(end - p) < n) throw Decline();
                p += n;
                return;
            }
            case kLen:
                chunk(p, end);
                return;
        }
        throw Decline();  // groups and invalid wire types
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
            uint64_t tag = tag_of(p, end);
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
            if (tag_of(p, end) != (1 << 3 | kLen)) throw Decline();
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
            if (tag_of(p, end) != (1 << 3 | kLen)) throw Decline();
            auto [ep, en] = chunk(p, end);
            int entry_depth = nested(depth);
            const char* eend = ep + en;
            const char *kp = "", *vp = nullptr;
            size_t kn = 0, vn = 0;
            bool has_key = false;
            while (ep < eend) {
                uint64_t tag = tag_of(ep, eend);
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
        SmallVec<Py_intptr_t, 8> shape;
        bool seen[4] = {};
        while (p < end) {
            uint64_t tag = tag_of(p, end);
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
            SmallVec<Py_intptr_t, 8> strides;
            for (size_t k = 0; k < shape.size(); ++k) strides.push_back(0);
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
