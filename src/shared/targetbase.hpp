// What every deployment target shares: the strategy base, the constructor's id and port checks,
// the run environment written into containers and pods, and the line logger of log readers.
#pragma once
#include <kit/kit.hpp>

#include <string>
#include <string_view>

namespace targetbase {
namespace py = kit::py;
using namespace kit::literals;

inline py::object strategy() {
    return kit::import("tarvo_core.networking.strategy").attr("SimStrategy");
}

/// `id` exactly str, `port` a number (converted to int); returns the port.
inline py::object check_id_port(py::handle id, py::handle port) {
    kit::arg_str(id, "id");
    return kit::arg_int(port, "port");
}

/// The run environment of the settings: an enum member's value, else the entry itself.
inline py::object run_env() {
    py::object env = kit::lazy("tarvo_core.settings", "settings").get().attr("TARVO_ENV");
    return kit::getattr_or(env, "value", env);
}

/// Copies a log stream into `info`: every complete line (ended by "\n") as prefix + the line
/// stripped, blank lines included; a non-blank tail when the stream ends. Bytes are split before
/// decoding, so a character split across chunks survives; bad UTF-8 is replaced.
class LineLogger {
  public:
    LineLogger(py::object info, std::string prefix) : info_(std::move(info)), prefix_(std::move(prefix)) {}

    void feed(std::string_view chunk) {
        size_t start = 0;
        for (size_t nl; (nl = chunk.find('\n', start)) != std::string_view::npos; start = nl + 1) {
            if (buf_.empty()) {
                emit(chunk.substr(start, nl - start), true);
            } else {
                buf_.append(chunk.substr(start, nl - start));
                emit(buf_, true);
                buf_.clear();
            }
        }
        buf_.append(chunk.substr(start));
    }

    void finish() {
        if (!buf_.empty()) emit(buf_, false);
        buf_.clear();
    }

    /// Feeds every bytes chunk of `stream` (any iterable), then finishes.
    void feed_all(py::handle stream) {
        py::iterator it = py::iter(stream);
        for (; it != py::iterator::sentinel(); ++it) {
            py::handle chunk = *it;
            char* data;
            Py_ssize_t size;
            if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) < 0)
                throw py::python_error();
            feed(std::string_view(data, static_cast<size_t>(size)));
        }
        finish();
    }

  private:
    void emit(std::string_view line, bool blank_ok) {
        py::object text = py::steal<py::object>(
            PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace"));
        if (!text) throw py::python_error();
        Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
        if (n > 0 && (Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text.ptr(), 0)) ||
                      Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text.ptr(), n - 1)))) {
            text = py::steal<py::object>(
                PyObject_CallMethodNoArgs(text.ptr(), "strip"_n.ptr()));
            if (!text) throw py::python_error();
            n = PyUnicode_GET_LENGTH(text.ptr());
        }
        if (n == 0 && !blank_ok) return;
        py::object msg = py::steal<py::object>(
            PyUnicode_Concat(prefix_.ptr(), text.ptr()));
        if (!msg) throw py::python_error();
        PyObject* r = PyObject_CallOneArg(info_.ptr(), msg.ptr());
        if (!r) throw py::python_error();
        Py_DECREF(r);
    }

    py::object info_;
    py::str prefix_;
    std::string buf_;
};

}  // namespace targetbase
