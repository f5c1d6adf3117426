// JSON text exactly as the standard `json` encoder writes it with its default settings
// (ensure_ascii, allow_nan, check_circular, separators ", " and ": ", keys in dict order), written
// natively.
//
//   std::string text = jsonwrite::Writer(default_fn, jsonwrite::kArraysAsLists).dump(obj);
//
// `default_fn(obj)` is called, as JSONEncoder.default, for a value plain JSON cannot hold, and
// its result is written in its place. With kArraysAsLists the caller promises that default_fn
// turns a numpy array into its `tolist()`; arrays of bool, integer and float32/float64 items are
// then written straight from their buffer, others still go through default_fn.
//
// Floats are written as repr() writes them (shortest text that reads back to the same double,
// exponent outside 1e-4 <= |x| < 1e16). Errors are the encoder's: TypeError for a bad key,
// ValueError "Circular reference detected", RecursionError for deep nesting.
#pragma once
#include <Python.h>
#include <kit/py.hpp>
#include <kit/recursion.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace jsonwrite {
namespace py = kit::py;

inline constexpr bool kArraysAsLists = true;

/// Raises the Python error `type(message)` as py::python_error.
[[noreturn]] inline void fail(PyObject* type, const std::string& message) {
    // The error indicator has to be set first: the python_error built on the next line takes its
    // type and message from it.
    PyErr_SetString(type, message.c_str());
    throw py::python_error();
}

/// Appends repr(v) of a finite double.
inline void append_float_repr(std::string& out, double v) {
    // Takes a finite value only: append_double has already dealt with NaN and the infinities, so
    // the text scanned below always has an exponent part. The shortest digits and the exponent are
    // taken apart and laid out again by repr's rules. For example 1234.5 arrives as 1.2345e+03,
    // which gives the digits 12345 and the exponent 3.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    const char* end = res.ptr;
    // The sign is written at once, so the layout below deals with the magnitude alone. Negative
    // zero keeps its sign this way and comes out as -0.0.
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[32];
    int nd = 0;
    const char* e = p;
    while (e < end && *e != 'e') {
        if (*e != '.') digits[nd++] = *e;
        ++e;
    }
    int exp10 = 0;
    // from_chars accepts a minus sign but not a plus sign, so a plus after the e is stepped over.
    std::from_chars(e + 1 + (e[1] == '+'), end, exp10);
    // decpt is the number of digits that stand before the decimal point; zero or less means zeros
    // follow the point first. For 1234.5 it is 4.
    int decpt = exp10 + 1;
    // 0.0001 has decpt -3 and stays positional, while 0.00001 has decpt -4 and becomes 1e-05. At
    // the other end 1e16 has decpt 17 and becomes 1e+16.
    if (decpt <= -4 || decpt > 16) {
        out.push_back(digits[0]);
        if (nd > 1) {
            out.push_back('.');
            out.append(digits + 1, nd - 1);
        }
        out.push_back('e');
        int x = decpt - 1;
        out.push_back(x < 0 ? '-' : '+');
        if (x < 0) x = -x;
        // The exponent has at least two digits, as in 1.5e-07; a longer one such as 1e+100 is left
        // as it is.
        if (x < 10) out.push_back('0');
        out += std::to_string(x);
    } else if (decpt <= 0) {
        // 0.00123 has the digits 123 and decpt -2: two zeros follow the point, then the digits.
        out.append("0.");
        out.append(-decpt, '0');
        out.append(digits, nd);
    } else if (decpt < nd) {
        out.append(digits, decpt);
        out.push_back('.');
        out.append(digits + decpt, nd - decpt);
    } else {
        out.append(digits, nd);
        // A whole number is padded up to its decimal point and keeps a fraction part, so it reads
        // back as a float: 1500 has the digits 15 and decpt 4, which gives 1500.0.
        out.append(decpt - nd, '0');
        out.append(".0");
    }
}

inline void append_double(std::string& out, double v) {
    if (std::isnan(v))
        out.append("NaN");
    else if (std::isinf(v))
        out.append(v > 0 ? "Infinity" : "-Infinity");
    else
        append_float_repr(out, v);
}

// Walks a value recursively, value() choosing the form and the other methods appending to one
// shared buffer. The buffer and the marker stack belong to the object, so default_fn must not call
// dump on the Writer that is calling it.
class Writer {
  public:
    Writer(py::handle default_fn, bool arrays_as_lists = false)
        : default_(default_fn), arrays_(arrays_as_lists) {}

    std::string dump(py::handle obj) {
        // A dump that threw leaves half a text behind, and one that returned leaves a moved-from
        // string; both are reset here. The marker stack needs no reset, because each Mark pops its
        // entry as the exception unwinds.
        out_.clear();
        value(obj.ptr());
        return std::move(out_);
    }

  private:
    // check_circular: containers (and values handed to default) being written.
    struct Mark {
        std::vector<PyObject*>& stack;
        Mark(std::vector<PyObject*>& s, PyObject* o) : stack(s) {
            // Only the containers now open are on the stack, so the search costs time in
            // proportion to the nesting depth. The same list twice side by side, as in [a, a], is
            // accepted, since the first Mark is gone before the second is made. When the check
            // fails nothing has been pushed, and no destructor runs to pop.
            for (PyObject* seen : stack)
                if (seen == o) fail(PyExc_ValueError, "Circular reference detected");
            stack.push_back(o);
        }
        ~Mark() { stack.pop_back(); }
    };

    void string(PyObject* s) {
        if (PyUnicode_READY(s) < 0) throw py::python_error();
        static const char hex[] = "0123456789abcdef";
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        int kind = PyUnicode_KIND(s);
        const void* data = PyUnicode_DATA(s);
        out_.push_back('"');
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            // Printable ASCII other than the backslash and the double quote passes unchanged.
            // Everything else is escaped, DEL (0x7f) included, so the output is pure ASCII.
            if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
                out_.push_back((char)c);
                continue;
            }
            out_.push_back('\\');
            switch (c) {
                case '\\': out_.push_back('\\'); continue;
                case '"': out_.push_back('"'); continue;
                case '\b': out_.push_back('b'); continue;
                case '\f': out_.push_back('f'); continue;
                case '\n': out_.push_back('n'); continue;
                case '\r': out_.push_back('r'); continue;
                case '\t': out_.push_back('t'); continue;
                default: break;
            }
            if (c >= 0x10000) {
                Py_UCS4 v = c - 0x10000;
                Py_UCS4 hi = 0xd800 | ((v >> 10) & 0x3ff);
                out_.append("ud");
                out_.push_back(hex[(hi >> 8) & 0xf]);
                out_.push_back(hex[(hi >> 4) & 0xf]);
                out_.push_back(hex[hi & 0xf]);
                out_.push_back('\\');
                c = 0xdc00 | (v & 0x3ff);
            }
            out_.push_back('u');
            out_.push_back(hex[(c >> 12) & 0xf]);
            out_.push_back(hex[(c >> 8) & 0xf]);
            out_.push_back(hex[(c >> 4) & 0xf]);
            out_.push_back(hex[c & 0xf]);
        }
        out_.push_back('"');
    }

    void integer(PyObject* o) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        // -1 is also a valid value and the result on overflow, so only a pending exception marks a
        // failure.
        if (v == -1 && PyErr_Occurred()) throw py::python_error();
        if (!overflow) {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v);
            out_.append(buf, r.ptr);
            return;
        }
        // Beyond the range of long long, int's own repr is called rather than the object's, so a
        // subclass with its own __repr__ still gives plain digits.
        PyObject* s = PyLong_Type.tp_repr(o);
        if (!s) throw py::python_error();
        py::object keep = py::steal<py::object>(s);
        Py_ssize_t len;
        const char* u = PyUnicode_AsUTF8AndSize(s, &len);
        if (!u) throw py::python_error();
        out_.append(u, len);
    }

    // Keys that are not strings are quoted here, while string() adds its own quotes. True and
    // False are compared before the integer test because bool is a subclass of int.
    void key(PyObject* k) {
        if (PyUnicode_Check(k)) return string(k);
        out_.push_back('"');
        if (PyFloat_Check(k))
            append_double(out_, PyFloat_AS_DOUBLE(k));
        else if (k == Py_True)
            out_.append("true");
        else if (k == Py_False)
            out_.append("false");
        else if (k == Py_None)
            out_.append("null");
        else if (PyLong_Check(k))
            integer(k);
        else
            fail(PyExc_TypeError, std::string("keys must be str, int, float, bool or None, not ") +
                                      Py_TYPE(k)->tp_name);
        out_.push_back('"');
    }

    void dict(PyObject* d) {
        // An empty dict cannot contain itself, so it needs neither a marker nor a recursion guard.
        if (PyDict_GET_SIZE(d) == 0) {
            out_.append("{}");
            return;
        }
        Mark mark(markers_, d);
        kit::RecursionGuard guard(" while encoding a JSON object");
        // A snapshot of the items: writing may call back into Python.
        py::list items = py::steal<py::list>(PyMapping_Items(d));
        if (!items) throw py::python_error();
        out_.push_back('{');
        bool first = true;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
            // A dict subclass may override items() and return anything, so the shape of each entry
            // is checked before it is read as a pair.
            if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2)
                fail(PyExc_ValueError, "items must return 2-tuples");
            if (!first) out_.append(", ");
            first = false;
            key(PyTuple_GET_ITEM(pair, 0));
            out_.append(": ");
            value(PyTuple_GET_ITEM(pair, 1));
        }
        out_.push_back('}');
    }

    void sequence(PyObject* seq) {
        py::object fast = py::steal<py::object>(PySequence_Fast(seq, ""));
        if (!fast) throw py::python_error();
        Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
        if (n == 0) {
            out_.append("[]");
            return;
        }
        Mark mark(markers_, seq);
        kit::RecursionGuard guard(" while encoding a JSON object");
        out_.push_back('[');
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) out_.append(", ");
            value(PySequence_Fast_GET_ITEM(fast.ptr(), i));
        }
        out_.push_back(']');
    }

    // A numpy array from its buffer, as tolist() then the encoder would write it. False when the
    // item kind is not one handled here.
    bool array(PyObject* a) {
        Py_buffer view;
        if (PyObject_GetBuffer(a, &view, PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear();
            return false;
        }
        // Gives the buffer back on every way out from here, exceptions included.
        struct Release {
            Py_buffer* v;
            ~Release() { PyBuffer_Release(v); }
        } release{&view};
        const char* f = view.format ? view.format : "B";
        // A big-endian prefix is not skipped, so a format such as >d still has two characters and
        // is turned down below.
        if (*f == '<' || *f == '=' || *f == '@') ++f;
        // The empty format must go first: strchr also finds the terminating null and would accept
        // it as a code. Every return of false comes before anything is written, so value() can
        // hand the array to default_ without leftover text.
        if (f[0] == '\0' || f[1] != '\0') return false;
        char code = f[0];
        if (!std::strchr("?bBhHiIlLqQfd", code)) return false;
        // An array without dimensions is written as a bare scalar, without brackets, as its
        // tolist() would give.
        if (view.ndim == 0) {
            item(code, (const char*)view.buf);
            return true;
        }
        dims(view, code, 0, (const char*)view.buf);
        return true;
    }

    // Writes dimension d from address p and recurses until the last one, where the items are. An
    // empty dimension ends the descent: shape (2, 0) gives [[], []].
    void dims(const Py_buffer& v, char code, int d, const char* p) {
        Py_ssize_t n = v.shape[d];
        if (n == 0) {
            out_.append("[]");
            return;
        }
        out_.push_back('[');
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) out_.append(", ");
            // Stepping by the stride rather than by the item size lets transposed, sliced and
            // reversed views come out in logical order without a copy.
            const char* q = p + i * v.strides[d];
            if (d + 1 < v.ndim)
                dims(v, code, d + 1, q);
            else
                item(code, q);
        }
        out_.push_back(']');
    }

    template <class T>
    static T load(const char* p) {
        T v;
        // Copied byte by byte because a strided item need not be aligned for T.
        std::memcpy(&v, p, sizeof v);
        return v;
    }

    template <class T>
    void whole(T v) {
        // The longest 64-bit integers take 20 characters, sign included, so 24 are enough.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }

    void item(char code, const char* p) {
        switch (code) {
            case '?': out_.append(load<bool>(p) ? "true" : "false"); break;
            case 'b': whole((int)load<signed char>(p)); break;
            case 'B': whole((unsigned)load<unsigned char>(p)); break;
            case 'h': whole((int)load<short>(p)); break;
            case 'H': whole((unsigned)load<unsigned short>(p)); break;
            case 'i': whole(load<int>(p)); break;
            case 'I': whole(load<unsigned>(p)); break;
            case 'l': whole(load<long>(p)); break;
            case 'L': whole(load<unsigned long>(p)); break;
            case 'q': whole(load<long long>(p)); break;
            case 'Q': whole(load<unsigned long long>(p)); break;
            // float32 is widened before it is written, as tolist() does, so 0.1 held as float32
            // appears as 0.10000000149011612.
            case 'f': append_double(out_, (double)load<float>(p)); break;
            case 'd': append_double(out_, load<double>(p)); break;
        }
    }

    bool is_ndarray(PyObject* o) {
        // numpy.ndarray itself (subclasses keep going through default_fn).
        static PyObject* nd = [] {
            PyObject* np = PyImport_ImportModule("numpy");
            if (!np) throw py::python_error();
            PyObject* t = PyObject_GetAttrString(np, "ndarray");
            Py_DECREF(np);
            if (!t) throw py::python_error();
            return t;
        }();
        // The type is looked up once and its reference kept for good. If the import throws, the
        // static stays uninitialised and the next call tries again.
        return (PyObject*)Py_TYPE(o) == nd;
    }

    // The order matters: True and False are tested by identity before the integer test, which they
    // would also pass. The array branch has an empty body because array() has already written the
    // text when it returns true.
    void value(PyObject* o) {
        if (o == Py_None) {
            out_.append("null");
        } else if (o == Py_True) {
            out_.append("true");
        } else if (o == Py_False) {
            out_.append("false");
        } else if (PyUnicode_Check(o)) {
            string(o);
        } else if (PyLong_Check(o)) {
            integer(o);
        } else if (PyFloat_Check(o)) {
            append_double(out_, PyFloat_AS_DOUBLE(o));
        } else if (PyList_Check(o) || PyTuple_Check(o)) {
            sequence(o);
        } else if (PyDict_Check(o)) {
            dict(o);
        } else if (arrays_ && is_ndarray(o) && array(o)) {
        } else {
            // Marking the value catches a default_fn that returns its own argument, or a chain of
            // results that leads back to it; either ends in the circular reference error instead
            // of endless recursion.
            Mark mark(markers_, o);
            kit::RecursionGuard guard(" while encoding a JSON object");
            py::object r = default_(py::handle(o));
            // The result may itself need default_ again. r keeps it alive while it is written, so
            // the addresses on the marker stack stay valid.
            value(r.ptr());
        }
    }

    // A handle owns no reference, so the caller keeps the callback alive while dump runs, as
    // jsontext::dumps does with its local.
    py::handle default_;
    bool arrays_;
    std::string out_;
    std::vector<PyObject*> markers_;
};

}  // namespace jsonwrite
