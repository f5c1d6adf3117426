// Deserializer: the protobuf value, array and space messages read back into Python values,
// numpy arrays and gymnasium spaces.
#include <kit/kit.hpp>
#include <alloctune.hpp>
#include <kit/once.hpp>
#include <valuecodec.hpp>
#include <wiremsg.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace py = kit::py;
using namespace kit::literals;
using wiremsg::Dispatch;
using wiremsg::get;
using wiremsg::intern;
using wiremsg::is_a;
using wiremsg::MethodSpec;
using wiremsg::protos;
using wiremsg::steal;

namespace {

constexpr const char* kUnsupported = "[Deserializer] Unsupported Type: ";
constexpr const char* kBadArray =
    "Could not deserialize array, does the quorvanel_core version match for the sim and agent?";
constexpr const char* kBufferSize = "buffer size must be a multiple of element size";

// Built-in types a pickled array payload may name: plain data only, nothing that runs code.
constexpr const char* kPlainTypes[] = {"list", "tuple", "dict",  "set",     "str",
                                       "int",  "float", "bytes", "complex", "bool"};

struct State {
    py::object np;
    py::object frombuffer, unpackbits, uint8, np_array, np_dtype, ndarray;
    py::object numeric_dtypes[wiremsg::kNumericCount];
    py::object loads_json, bytes_io, unpickler;
    // What find_class hands out for each plain type: a function that calls it (never the type
    // itself, so the unpickler builds no instance through __new__).
    std::vector<std::pair<std::string, py::object>> plain_calls;
    py::object logger;
};
State* S = nullptr;  // leaked with the module

Dispatch D;
const Dispatch::Method *M_deserialize, *M_stringified, *M_datatype, *M_ndarray;
wiremsg::SpaceMethods M;

py::object deserialize_impl(py::handle data);

py::object deserialize(py::handle data) { return D.call(M_deserialize, data); }
py::object unwrap(py::handle space) { return D.call(M.unwrap, space); }

// ---------------------------------------------------------------------------------------------
// Arrays

/// Product of the dimensions; saturates instead of overflowing (such a shape then fails in
/// numpy's reshape).
Py_ssize_t element_count(py::handle shape) {
    Py_ssize_t n = 1;
    for (py::handle d : shape) {
        // TypeError for a non-integer, OverflowError beyond the C range.
        Py_ssize_t dim = PyNumber_AsSsize_t(d.ptr(), PyExc_OverflowError);
        if (dim == -1 && PyErr_Occurred()) throw py::python_error();
        if (__builtin_mul_overflow(n, dim, &n)) return PY_SSIZE_T_MAX;
    }
    return n;
}

[[noreturn]] void refuse_payload(const char* why) {
    wiremsg::raise(kit::import("pickle").attr("UnpicklingError").ptr(), why);
}

// Note [bounded payloads]: a "custom" payload is read with work and memory in proportion to its
// own size, whatever it holds. Before the unpickler runs, its opcodes are scanned: a memo slot
// beyond the payload (the unpickler would allocate up to it), a length beyond the payload, and
// the opcodes that build dictionaries, sets or instances (never part of a flat list of plain
// values; dictionary and set keys can be chosen to collide) are refused. While it runs, every
// call the payload makes (complex(re, im) and the like) takes plain scalars only, and the sizes
// of all arguments and results together are held to a budget in proportion to the payload.
// After it, the array the values would make is estimated from their count and widest text
// before numpy builds it: shared references to one long text would make each of its
// elements as wide.
// Conversions between integers and decimal text take time quadratic in the digits; the
// interpreter bounds them by its digit limit, which a process may lift. A payload's are held to
// the default limit (kDecimalDigits) whatever the process has set: integers written as text
// (protocol 0), memo indexes written as text, integers passed to a call and texts passed to int.

/// The interpreter's default limit on the digits of an integer converted from or to decimal
/// text (sys.int_info.default_max_str_digits).
constexpr Py_ssize_t kDecimalDigits = 4300;
/// Integers of at most this many bits have at most kDecimalDigits digits (4300 * log2(10) is
/// 14284.3).
constexpr int64_t kDecimalBits = 14284;

/// Work units the calls of one payload may spend: a few times the payload's size.
struct CallBudget {
    Py_ssize_t left;
};
thread_local CallBudget* t_budget = nullptr;

/// The budget of the payload read on this thread, for as long as it is read.
class BudgetScope {
  public:
    explicit BudgetScope(Py_ssize_t size) : budget_{4 * size + 64}, saved_(t_budget) {
        t_budget = &budget_;
    }
    ~BudgetScope() { t_budget = saved_; }
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;

  private:
    CallBudget budget_;
    CallBudget* saved_;
};

bool plain_scalar(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    return t == &PyBool_Type || t == &PyLong_Type || t == &PyFloat_Type ||
           t == &PyComplex_Type || t == &PyUnicode_Type || t == &PyBytes_Type ||
           v == Py_None;
}

/// int(v).bit_length() for an exact int `v`: the bits of its magnitude.
int64_t bit_length(PyObject* v) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (!overflow) {
        if (x == -1 && PyErr_Occurred()) throw py::python_error();
        unsigned long long m = x < 0 ? 0ULL - static_cast<unsigned long long>(x) : x;
        return std::bit_width(m);
    }
    py::object bits = py::steal<py::object>(PyObject_CallMethodNoArgs(v, "bit_length"_n.ptr()));
    if (!bits) throw py::python_error();
    long long r = PyLong_AsLongLong(bits.ptr());
    if (r == -1 && PyErr_Occurred()) throw py::python_error();
    return r;
}

/// The size a value counts for against the budget: its length for text and containers, its
/// byte count for an integer, one otherwise.
Py_ssize_t work_of(PyObject* v) {
    if (PyLong_CheckExact(v)) {
        return 1 + static_cast<Py_ssize_t>(bit_length(v) / 8);
    }
    if (PyUnicode_CheckExact(v) || PyBytes_CheckExact(v) || PyList_CheckExact(v) ||
        PyTuple_CheckExact(v) || PyDict_CheckExact(v) || PyAnySet_CheckExact(v))
        return 1 + PyObject_Length(v);
    return 1;
}

void spend(Py_ssize_t units) {
    if (!t_budget) refuse_payload("plain data calls are read only inside an array payload");
    t_budget->left -= units;
    if (t_budget->left < 0) refuse_payload("array payload does more work than its size allows");
}

/// One call a payload makes through a plain type (or the byte string decoder of old protocols).
py::object plain_call(const std::string& name, py::handle target, py::args args,
                      py::kwargs kwargs) {
    if (py::len(kwargs) > 0) refuse_payload("array payload calls take no keyword arguments");
    Py_ssize_t units = 1;
    const bool to_int = name == "builtins.int";
    for (py::handle a : args) {
        PyObject* v = a.ptr();
        if (!plain_scalar(v)) {
            std::string why = "arguments of " + name + " in an array payload must be plain scalars";
            refuse_payload(why.c_str());
        }
        // Note [bounded payloads]: the decimal conversions a call could make.
        if (PyLong_CheckExact(v)) {
            if (bit_length(v) > kDecimalBits)
                refuse_payload("integers in array payload calls hold at most 4300 digits");
        } else if (to_int) {
            Py_ssize_t len = PyUnicode_CheckExact(v) ? PyUnicode_GET_LENGTH(v)
                             : PyBytes_CheckExact(v) ? PyBytes_GET_SIZE(v)
                                                     : 0;
            if (len > kDecimalDigits)
                refuse_payload("texts read as integers in an array payload hold at most 4300 "
                               "characters");
        }
        units += work_of(v);
    }
    // bytes(n) allocates n bytes from a few bytes of payload.
    if (name == "builtins.bytes" && py::len(args) > 0 && PyIndex_Check(args[0].ptr()))
        refuse_payload("bytes of a given size are not plain data");
    // Old protocols write a byte string as its latin-1 text through the codec registry; no
    // other codec is looked up.
    if (name == "_codecs.encode" &&
        (py::len(args) != 2 || !PyUnicode_CheckExact(args[0].ptr()) ||
         !PyUnicode_CheckExact(args[1].ptr()) ||
         PyUnicode_CompareWithASCIIString(args[1].ptr(), "latin1")))
        refuse_payload("byte strings in an array payload are encoded as latin1 text only");
    spend(units);
    py::object out = steal(PyObject_Call(target.ptr(), args.ptr(), nullptr));
    spend(work_of(out.ptr()));
    return out;
}

/// The opcode scan of Note [bounded payloads].
void scan_payload(const char* p, Py_ssize_t n) {
    auto le = [&](Py_ssize_t at, int bytes) {
        uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[at + i]);
        return v;
    };
    Py_ssize_t at = 0;
    auto need = [&](Py_ssize_t bytes) {
        if (bytes < 0 || bytes > n - at) refuse_payload("array payload is truncated");
    };
    // The end of a text argument (a newline-terminated line).
    auto line = [&] {
        const void* nl = memchr(p + at, '\n', static_cast<size_t>(n - at));
        if (!nl) refuse_payload("array payload is truncated");
        Py_ssize_t end = static_cast<const char*>(nl) - p;
        std::string text(p + at, static_cast<size_t>(end - at));
        at = end + 1;
        return text;
    };
    // A line the unpickler reads as a decimal integer: at most `digits` characters besides a
    // sign and the "L" of a long.
    auto decimal_line = [&](Py_ssize_t digits, const char* why) {
        std::string text = line();
        if (static_cast<Py_ssize_t>(text.size()) > digits + 2) refuse_payload(why);
        return text;
    };
    // Memo indexes within the payload's size have a few digits.
    constexpr Py_ssize_t kIndexDigits = 20;
    auto memo_slot = [&](uint64_t slot) {
        if (slot > static_cast<uint64_t>(n)) refuse_payload("memo index beyond the payload");
    };
    // A counted argument: `width` bytes of length, then that many bytes.
    auto counted = [&](int width, bool is_signed) {
        need(width);
        uint64_t len = le(at, width);
        if (is_signed && width == 4 && (len & 0x80000000u)) refuse_payload("negative length");
        at += width;
        if (len > static_cast<uint64_t>(n - at)) refuse_payload("array payload is truncated");
        at += static_cast<Py_ssize_t>(len);
    };
    while (at < n) {
        unsigned char op = static_cast<unsigned char>(p[at++]);
        switch (op) {
            case '.':  // STOP
                return;
            // No argument.
            case '(': case '0': case '1': case '2': case 'N': case ')': case ']': case 'a':
            case 'e': case 'l': case 't': case 'R': case 0x85: case 0x86: case 0x87: case 0x88:
            case 0x89: case 0x93: case 0x94:
                break;
            // Dictionaries, sets, instances, persistent ids, extension codes, out-of-band
            // buffers.
            case '}': case 'd': case 's': case 'u': case 0x8f: case 0x90: case 0x91:
            case 'b': case 'o': case 'i': case 0x81: case 0x92: case 'P': case 'Q':
            case 0x82: case 0x83: case 0x84: case 0x97: case 0x98:
                refuse_payload("array payload holds more than a list of plain values");
            // A newline-terminated text.
            case 'S': case 'V': case 'F':
                line();
                break;
            case 'I': case 'L':  // INT, LONG
                decimal_line(kDecimalDigits,
                             "integers in an array payload hold at most 4300 digits");
                break;
            case 'g':  // GET
                decimal_line(kIndexDigits, "memo index beyond the payload");
                break;
            case 'c':  // GLOBAL: module and name lines
                line();
                line();
                break;
            case 'p': {  // PUT
                std::string text = decimal_line(kIndexDigits, "memo index beyond the payload");
                py::object slot = steal(PyLong_FromString(text.c_str(), nullptr, 10));
                int over = PyObject_RichCompareBool(slot.ptr(), py::int_(n).ptr(), Py_GT);
                if (over < 0) throw py::python_error();
                if (over) refuse_payload("memo index beyond the payload");
                break;
            }
            case 'K': case 'h': case 0x80:  // BININT1, BINGET, PROTO
                need(1);
                at += 1;
                break;
            case 'q':  // BINPUT
                need(1);
                memo_slot(le(at, 1));
                at += 1;
                break;
            case 'M':  // BININT2
                need(2);
                at += 2;
                break;
            case 'J': case 'j':  // BININT, LONG_BINGET
                need(4);
                at += 4;
                break;
            case 'r':  // LONG_BINPUT
                need(4);
                memo_slot(le(at, 4));
                at += 4;
                break;
            case 'G': case 0x95:  // BINFLOAT; FRAME (its opcodes follow in line)
                need(8);
                at += 8;
                break;
            case 'U': case 'C': case 0x8c: case 0x8a:  // short strings, bytes, LONG1
                counted(1, false);
                break;
            case 'X': case 'B':  // BINUNICODE, BINBYTES
                counted(4, false);
                break;
            case 'T': case 0x8b:  // BINSTRING, LONG4
                counted(4, true);
                break;
            case 0x8d: case 0x8e: case 0x96:  // BINUNICODE8, BINBYTES8, BYTEARRAY8
                counted(8, false);
                break;
            default:
                refuse_payload("array payload holds an unknown opcode");
        }
    }
}

/// The element values of a "custom" array: a pickled flat list of `count` plain scalars, as the
/// writer produces it, read within the bounds of Note [bounded payloads].
py::object load_plain(py::handle payload, Py_ssize_t count) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    py::object raw = PyBytes_CheckExact(payload.ptr())
                         ? py::borrow<py::object>(payload)
                         : steal(PyBytes_FromObject(payload.ptr()));
    if (PyBytes_AsStringAndSize(raw.ptr(), &data, &size) < 0) throw py::python_error();
    scan_payload(data, size);
    py::object values;
    {
        BudgetScope budget(size);
        py::object reader = S->unpickler(S->bytes_io(raw));
        values = reader.attr("load")();
    }
    if (!PyList_CheckExact(values.ptr())) refuse_payload("array values are not a flat list");
    if (PyList_GET_SIZE(values.ptr()) != count)
        refuse_payload("array values do not match the shape");
    // Numpy gives every element the width of the widest (four bytes a character; a number
    // shown as text takes at most 64).
    Py_ssize_t widest = 256;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* v = PyList_GET_ITEM(values.ptr(), i);
        if (!plain_scalar(v)) refuse_payload("array values must be plain scalars");
        Py_ssize_t len = PyUnicode_CheckExact(v) ? PyUnicode_GET_LENGTH(v)
                         : PyBytes_CheckExact(v) ? PyBytes_GET_SIZE(v)
                                                 : 0;
        widest = std::max(widest, 4 * len);
    }
    constexpr Py_ssize_t kArrayFloor = Py_ssize_t{32} << 20;
    Py_ssize_t estimate = 0, limit = 0;
    if (__builtin_mul_overflow(count, widest, &estimate)) estimate = PY_SSIZE_T_MAX;
    if (__builtin_mul_overflow(size, Py_ssize_t{256}, &limit)) limit = PY_SSIZE_T_MAX;
    if (estimate > std::max(limit, kArrayFloor))
        refuse_payload("array values would take far more memory than their payload");
    return values;
}

/// An array from its payload, form tag and dimensions (any sequence).
py::object read_array(py::handle values, py::handle dtype_text, py::handle shape_field) {
    static PyObject* k_reshape = intern("reshape");
    Py_ssize_t ndim = PyObject_Length(shape_field.ptr());
    if (ndim < 0) throw py::python_error();
    Py_ssize_t n_text = 0;
    const char* dtype = PyUnicode_AsUTF8AndSize(dtype_text.ptr(), &n_text);
    if (!dtype) throw py::python_error();
    auto is = [&](const char* name) {
        return static_cast<size_t>(n_text) == strlen(name) && memcmp(dtype, name, n_text) == 0;
    };
    for (int i = 0; i < wiremsg::kNumericCount; ++i) {
        if (!is(wiremsg::kNumeric[i])) continue;
        PyObject* args[] = {values.ptr(), S->numeric_dtypes[i].ptr()};
        py::object arr = steal(PyObject_Vectorcall(S->frombuffer.ptr(), args, 2, nullptr));
        if (ndim == 1) {
            // frombuffer already gives the one axis; reshape only to raise numpy's error.
            py::object dim = steal(PySequence_GetItem(shape_field.ptr(), 0));
            if (PyObject_Length(arr.ptr()) == PyLong_AsSsize_t(dim.ptr())) return arr;
        }
        py::object shape = steal(PySequence_Tuple(shape_field.ptr()));
        return steal(PyObject_CallMethodOneArg(arr.ptr(), k_reshape, shape.ptr()));
    }
    py::tuple shape = steal(PySequence_Tuple(shape_field.ptr()));
    if (is("bool")) {
        py::object bits = S->unpackbits(S->frombuffer(values, py::arg("dtype") = S->uint8));
        py::object first = bits[py::slice(0, element_count(shape), 1)];
        return first.attr("astype")(kit::builtin("bool")).attr("reshape")(shape);
    }
    try {
        return S->np_array(load_plain(values, element_count(shape))).attr("reshape")(shape);
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object cause = py::borrow(e.value());
        py::object err = py::steal<py::object>(
            PyObject_CallOneArg(PyExc_Exception, py::str(kBadArray).ptr()));
        PyException_SetContext(err.ptr(), cause.release().ptr());
        PyErr_SetObject(PyExc_Exception, err.ptr());
        throw py::python_error();
    }
}

py::object deserialize_ndarray(py::handle msg) {
    py::bytes data = msg.attr("values");
    py::tuple shape = py::tuple(msg.attr("shape"));
    py::object dtype =
        dtypetext::parse(msg.attr("dtype"), dtypetext::Accept::kFixedSize, "an array");
    Py_ssize_t count = element_count(shape);
    Py_ssize_t itemsize = py::cast<Py_ssize_t>(dtype.attr("itemsize"));
    Py_ssize_t len = PyBytes_GET_SIZE(data.ptr());
    if (itemsize > 0 && len % itemsize != 0) wiremsg::raise(PyExc_ValueError, kBufferSize);
    Py_ssize_t needed = 0;
    if (__builtin_mul_overflow(count, itemsize, &needed)) needed = PY_SSIZE_T_MAX;
    py::object arr = len > needed
                         ? S->frombuffer(data, py::arg("dtype") = dtype, py::arg("count") = count)
                         : S->frombuffer(data, py::arg("dtype") = dtype);
    return arr.attr("reshape")(shape);
}

py::object read_array(py::handle msg) {
    return read_array(get(msg, "values"_n.ptr()), get(msg, "dtype"_n.ptr()),
                      get(msg, "shape"_n.ptr()));
}

// ---------------------------------------------------------------------------------------------
// Values

/// The wire codec with this module's readers for spaces and the array forms it leaves (Note
/// [codec and message path]).
class Codec final : public valuecodec::Decoder {
    py::object array_other(py::bytes values, py::str dtype, py::tuple shape) override {
        return read_array(values, dtype, shape);
    }
};

/// The value of DataType wire bytes: through the codec while the class's value readers are its
/// own, else (and for bytes not in canonical form) through the message. The same bytes give
/// what the message path gives, value or error type: when the codec fails, the message path
/// runs again and reports (a message the parser refuses is its DecodeError, whatever value the
/// codec met first).
py::object from_wire(py::handle data) {
    py::object wire = PyBytes_CheckExact(data.ptr()) ? py::borrow<py::object>(data)
                                                     : steal(PyBytes_FromObject(data.ptr()));
    if (D.own(M_deserialize) && D.own(M_datatype)) {
        try {
            Codec codec;
            return codec.decode(wire);
        } catch (valuecodec::Decline&) {
        } catch (py::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    static PyObject* from_string = nullptr;
    kit::once(from_string, [] { return py::object(protos().DataType.attr("FromString"_n)); });
    return deserialize(steal(PyObject_CallOneArg(from_string, wire.ptr())));
}

/// The field values of a request or response message of class `cls` from its wire bytes, in
/// field order (Note [messages of values]): through the codec while the class's value readers
/// are its own, else (and for whatever the codec declines) from the message the class parses,
/// its values through `deserialize`, so the same bytes give the same values or error types.
py::object message_from_wire(py::handle cls, py::handle data) {
    const valuecodec::MessageLayout& layout = valuecodec::message_layout(cls);
    py::object wire = PyBytes_CheckExact(data.ptr()) ? py::borrow<py::object>(data)
                                                     : steal(PyBytes_FromObject(data.ptr()));
    if (D.own(M_deserialize) && D.own(M_datatype)) {
        try {
            Codec codec;
            return codec.decode_message(layout, wire);
        } catch (valuecodec::Decline&) {
        } catch (py::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    py::object msg = steal(PyObject_CallMethodOneArg(cls.ptr(), "FromString"_n.ptr(), wire.ptr()));
    py::tuple out(static_cast<Py_ssize_t>(layout.fields.size()));
    for (size_t i = 0; i < layout.fields.size(); ++i) {
        const valuecodec::FieldLayout& f = layout.fields[i];
        py::object v;
        using K = valuecodec::FieldKind;
        if (f.kind == K::kOptionalString && !wiremsg::has_field(msg, PyUnicode_AsUTF8(f.name)))
            v = py::none();
        else
            v = get(msg, f.name);
        if (f.kind == K::kValue || f.kind == K::kMessage) v = D.call(M_deserialize, v);
        PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), v.release().ptr());
    }
    return std::move(out);
}

/// Container levels a message may nest to be read through its wire bytes.
constexpr int kWireDepth = 20;

/// True when the DataType, whose set member is `member`, nests containers no deeper than `budget`
/// levels and holds no space: the message library's writer recurses without a limit (a deep
/// enough message overflows the C stack), and a nested space is read from its own message.
bool shallow(py::handle dt, py::handle member, int budget) {
    if (member.is_none()) return true;
    bool tuple = !PyUnicode_CompareWithASCIIString(member.ptr(), "tuple");
    bool map = !tuple && !PyUnicode_CompareWithASCIIString(member.ptr(), "map");
    if (!tuple && !map) return PyUnicode_CompareWithASCIIString(member.ptr(), "space") != 0;
    if (budget == 0) return false;
    py::object values = get(get(dt, member.ptr()), "values"_n.ptr());
    // A map is walked by its keys: the mapping's own views are generators written in Python.
    for (py::handle item : values) {
        py::object v = map ? steal(PyObject_GetItem(values.ptr(), item.ptr()))
                           : py::borrow<py::object>(item);
        py::object m =
            steal(PyObject_CallMethodOneArg(v.ptr(), "WhichOneof"_n.ptr(), "value"_n.ptr()));
        if (!shallow(v, m, budget - 1)) return false;
    }
    return true;
}

/// A tuple's or map's value through the codec, from the message's wire bytes; null when the
/// class's value readers are replaced, the message nests deep or holds a space, or the codec
/// leaves it. Other members are read from the message: one field, and a large array payload is
/// copied once rather than serialized and copied again.
py::object read_through_wire(py::handle data, py::handle member) {
    if ((PyUnicode_CompareWithASCIIString(member.ptr(), "tuple") &&
         PyUnicode_CompareWithASCIIString(member.ptr(), "map")) ||
        Py_TYPE(data.ptr()) != reinterpret_cast<PyTypeObject*>(protos().DataType.ptr()) ||
        !D.own(M_deserialize) || !D.own(M_datatype) || !shallow(data, member, kWireDepth))
        return py::object();
    py::object wire =
        steal(PyObject_CallMethodNoArgs(data.ptr(), "SerializeToString"_n.ptr()));
    try {
        Codec codec;
        return codec.decode(wire);
    } catch (valuecodec::Decline&) {
        return py::object();
    }
}

py::object deserialize_datatype(py::handle data) {
    py::object member_obj =
        steal(PyObject_CallMethodOneArg(data.ptr(), "WhichOneof"_n.ptr(), "value"_n.ptr()));
    if (member_obj.is_none()) {
        if (!(py::borrow<py::object>(data).equal(protos().DataType()))) {
            S->logger.attr("warning")("could not parse type '" + wiremsg::type_text(data) +
                                      "', is it support?");
        }
        return py::none();
    }
    if (py::object value = read_through_wire(data, member_obj)) return value;
    const char* m = PyUnicode_AsUTF8(member_obj.ptr());
    if (!m) throw py::python_error();
    if (!strcmp(m, "array")) return read_array(get(data, member_obj.ptr()));
    // Scalar members come out of the message as bool, int, float, str and bytes already.
    if (strcmp(m, "tuple") && strcmp(m, "map") && strcmp(m, "none") && strcmp(m, "space"))
        return get(data, member_obj.ptr());
    if (!strcmp(m, "tuple")) {
        py::object values = data.attr("tuple").attr("values");
        bool own = D.own(M_deserialize);
        Py_ssize_t n = py::len(values);
        py::tuple out(n);
        bool arrays = n > 0;
        Py_ssize_t i = 0;
        for (py::handle v : values) {
            py::object r = own ? deserialize_impl(v) : deserialize(v);
            if (arrays && !is_a(r, S->ndarray)) arrays = false;
            out[i++] = r;
        }
        if (arrays) return py::list(out);
        return out;
    }
    if (!strcmp(m, "map")) {
        bool own = D.own(M_deserialize);
        py::dict out;
        static PyObject *k_map = intern("map"), *k_values = intern("values"),
                        *k_items = intern("items");
        py::object items =
            steal(PyObject_CallMethodNoArgs(get(get(data, k_map), k_values).ptr(), k_items));
        for (py::handle item : items) {
            py::tuple kv = py::borrow<py::tuple>(item);
            out[kv[0]] = own ? deserialize_impl(kv[1]) : deserialize(kv[1]);
        }
        return out;
    }
    if (!strcmp(m, "none")) return py::none();
    if (!strcmp(m, "space")) return deserialize(data.attr("space"));
    return py::none();  // none
}

py::object deserialize_stringified(py::handle msg) { return S->loads_json(msg.attr("value")); }

// ---------------------------------------------------------------------------------------------
// Spaces

py::object deserialize_gym_unwrap_space(py::handle arg) {
    py::object space = py::borrow<py::object>(arg);
    const auto& p = protos();
    if (!is_a(space, p.Space)) {
        py::object to_bytes = kit::getattr_or(space, "SerializeToString", py::object());
        if (to_bytes) {
            try {
                py::object converted = p.Space();
                converted.attr("ParseFromString")(to_bytes());
                space = converted;
            } catch (py::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    }
    std::string member = is_a(space, p.Space) ? wiremsg::which(space, "kind")
                                              : wiremsg::envelope_member(space);
    return wiremsg::read_member(space, member, unwrap, deserialize);
}

py::object deserialize_impl(py::handle data) {
    const auto& p = protos();
    const std::pair<const py::object*, const Dispatch::Method*> table[] = {
        {&p.DataType, M_datatype}, {&p.NumpyArray, M_ndarray}, {&p.Stringified, M_stringified}};
    for (const auto& [cls, method] : table)
        if (is_a(data, *cls)) return D.call(method, data);
    if (py::object r = M.read(D, data)) return r;
    wiremsg::raise(PyExc_ValueError, kUnsupported + wiremsg::type_text(data));
}

/// The restricted loader of array payloads: a pickle.Unpickler that resolves only the built-in
/// plain data types.
py::object make_unpickler(py::module_& m) {
    py::module_ pickle = kit::import("pickle");
    kit::Class c(m, "_PlainUnpickler", {pickle.attr("Unpickler")});
    c.def(
        "find_class",
        [](py::object, py::object module, py::object name) -> py::object {
            // Pickles of protocols 0 to 2 name the module "__builtin__".
            if (PyUnicode_Check(module.ptr()) && PyUnicode_Check(name.ptr())) {
                std::string mod = py::cast<std::string>(module);
                std::string n = py::cast<std::string>(name);
                if (mod == "__builtin__") mod = "builtins";
                for (const auto& [qualified, call] : S->plain_calls)
                    if (qualified == mod + "." + n) return call;
            }
            py::object err = kit::import("pickle").attr("UnpicklingError");
            PyErr_SetObject(err.ptr(), py::str("global '{}.{}' is forbidden")
                                           .format(module, name)
                                           .ptr());
            throw py::python_error();
        },
        py::arg("module"), py::arg("name"));
    return c.finish(false);
}

void init_state(py::module_& m) {
    S = new State();
    S->np = kit::import("numpy");
    S->frombuffer = S->np.attr("frombuffer");
    S->unpackbits = S->np.attr("unpackbits");
    S->uint8 = S->np.attr("uint8");
    S->np_array = S->np.attr("array");
    S->np_dtype = S->np.attr("dtype");
    S->ndarray = S->np.attr("ndarray");
    for (int i = 0; i < wiremsg::kNumericCount; ++i)
        S->numeric_dtypes[i] = S->np_dtype(wiremsg::kNumeric[i]);
    S->loads_json = kit::import("json").attr("loads");
    S->bytes_io = kit::import("io").attr("BytesIO");
    S->unpickler = make_unpickler(m);
    auto add_call = [](std::string qualified, py::object target) {
        py::object call = kit::callable(
            qualified.c_str(), [qualified, target](py::args args, py::kwargs kwargs) {
                return plain_call(qualified, target, args, kwargs);
            });
        S->plain_calls.emplace_back(std::move(qualified), std::move(call));
    };
    for (const char* allowed : kPlainTypes)
        add_call(std::string("builtins.") + allowed, kit::builtin(allowed));
    add_call("_codecs.encode", kit::import("_codecs").attr("encode"));
}

}  // namespace

KIT_MODULE(deserializer, m) {
    alloctune::apply();  // Note [allocator settings]
    m.doc() = "The package's protobuf messages read back into values, arrays and spaces.";
    m.attr("json") = kit::import("json");
    m.attr("cloudpickle") = kit::import("cloudpickle");
    m.attr("gym_space") = kit::import("gymnasium.spaces");
    m.attr("np") = kit::import("numpy");
    m.attr("proto") = protos().mod;
    py::object logger = kit::logger(PyModule_GetName(m.ptr()));
    m.attr("logger") = logger;
    init_state(m);
    S->logger = logger;

    kit::Class c(m, "Deserializer");
    c.doc("Reads the package's protobuf messages back; every operation is a static method.");
    auto method = [&](const MethodSpec& s) {
        c.def_static(s.name, [f = s.impl](py::object v) { return f(v); }, py::arg(s.param),
                     kit::doc(s.doc));
    };
    const std::array<MethodSpec, 5> own = {{
        {"deserialize", deserialize_impl, "data", &M_deserialize,
         "The value a message holds: a DataType's value, a NumpyArray's array, a Stringified's "
         "JSON value, or the gymnasium space of a Space envelope or kind message.\n\n"
         "Raises ValueError \"[Deserializer] Unsupported Type: ...\" for anything else."},
        {"deserialize_stringified", deserialize_stringified, "msg", &M_stringified,
         "The value of a Stringified message's JSON text."},
        {"deserialize_datatype", deserialize_datatype, "data", &M_datatype,
         "The value a DataType message holds (containers, arrays and spaces decoded in "
         "turn)."},
        {"deserialize_ndarray", deserialize_ndarray, "msg", &M_ndarray,
         "The numpy array of a NumpyArray message."},
        {"deserialize_gym_unwrap_space", deserialize_gym_unwrap_space, "space", &M.unwrap,
         "The gymnasium space in a Space envelope. Raises ValueError \"Unsupported space type: "
         "...\" for an envelope with no member set."},
    }};
    const auto kinds = wiremsg::space_readers<unwrap, deserialize>(M);
    for (const MethodSpec& s : own) method(s);
    for (const MethodSpec& s : kinds) method(s);
    py::object cls = c.finish();
    // Internal: the value of DataType wire bytes, for transports that carry them as they are.
    kit::def(m, "_from_wire", [](py::object data) { return from_wire(data); }, py::arg("data"));
    // Internal: a simulator request or response message's field values from its wire bytes.
    kit::def(
        m, "_message_from_wire",
        [](py::object cls, py::object data) { return message_from_wire(cls, data); },
        py::arg("cls"), py::arg("data"));

    D.init(m.attr("__dict__"), "Deserializer");
    wiremsg::add_methods(D, cls, own);
    wiremsg::add_methods(D, cls, kinds);
}
