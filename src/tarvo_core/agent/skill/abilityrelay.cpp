// Remote implementation proxies: a teacher, controller, selector or coach that runs in another
// process behind an HTTP endpoint, called as if it were local. Every operation is one blocking
// exchange through RemoteRPCMixin._rpc: arguments as Base64 texts of their value messages in a
// JSON body, the result as Base64 text of one DataType message.
#include <kit/kit.hpp>

#include <jsontext.hpp>
#include <jsonwrite.hpp>
#include <shownurl.hpp>
#include <wiremsg.hpp>

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kRpcPrefix = "[RPC Error] ";
constexpr const char* kUnknownError = "Unknown RPC error";
// Bounds of one exchange in seconds, read from the module's globals at each call.
constexpr double kConnectTimeout = 10.0;
constexpr double kReplyTimeout = 60.0;  // sending the request and reading the whole reply
// The largest reply body read, also read from the module's globals at each call.
constexpr long long kMaxReplyBytes = 64LL << 20;
constexpr long long kReadChunk = 64 << 10;

PyObject* g_module = nullptr;  // strong, for the life of the process

constexpr const char* kMixinDoc = "Mixin that provides RPC communication logic for skill proxies.";

// ---- Base64 (standard alphabet, padded) ------------------------------------------------------

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void append_base64(std::string& out, std::string_view in) {
    std::size_t i = 0, n = in.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    for (; i + 3 <= n; i += 3) {
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    if (n - i == 1) {
        unsigned v = byte(i) << 16;
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += "==";
    } else if (n - i == 2) {
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += '=';
    }
}

[[noreturn]] void raise(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw py::python_error();
}

/// Base64 decoding: line breaks and other white space are skipped, a complete pad ends the
/// input; any other character outside the alphabet and an incomplete final group are errors.
std::string decode_base64(std::string_view in) {
    static const auto table = [] {
        std::array<unsigned char, 256> t{};
        t.fill(255);
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = i;
        return t;
    }();
    std::string out;
    out.reserve(in.size() / 4 * 3 + 3);
    int quad = 0, pads = 0;
    unsigned left = 0;
    for (std::size_t at = 0; at < in.size(); ++at) {
        char ch = in[at];
        if (ch == '=') {
            if (quad >= 2 && quad + ++pads >= 4) return out;
            continue;
        }
        unsigned v = table[static_cast<unsigned char>(ch)];
        if (v >= 64) {
            if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f')
                continue;
            unsigned char c = static_cast<unsigned char>(ch);
            std::string shown = c >= 0x20 && c < 0x7f ? std::string("'") + ch + "'"
                                                       : "byte " + std::to_string(c);
            raise(PyExc_ValueError, "result is not Base64 text: " + shown + " at offset " +
                                        std::to_string(at));
        }
        pads = 0;
        switch (quad) {
            case 0: left = v; quad = 1; break;
            case 1: out += static_cast<char>((left << 2) | (v >> 4)); left = v & 0x0f; quad = 2; break;
            case 2: out += static_cast<char>((left << 4) | (v >> 2)); left = v & 0x03; quad = 3; break;
            default: out += static_cast<char>((left << 6) | v); left = 0; quad = 0; break;
        }
    }
    if (quad == 1)
        raise(PyExc_ValueError, "Invalid base64-encoded string: number of data characters (" +
                                    std::to_string(out.size() / 3 * 4 + 1) +
                                    ") cannot be 1 more than a multiple of 4");
    if (quad != 0) raise(PyExc_ValueError, "Incorrect padding");
    return out;
}

// ---- the exchange ----------------------------------------------------------------------------

py::object steal(PyObject* o) {
    if (!o) throw py::python_error();
    return py::steal<py::object>(o);
}

std::string_view bytes_view(py::handle b) {
    char* p;
    Py_ssize_t n;
    if (PyBytes_AsStringAndSize(b.ptr(), &p, &n) < 0) throw py::python_error();
    return {p, static_cast<std::size_t>(n)};
}

/// The JSON request body: {"method": method, "params": [Base64 of each argument's message]}.
/// Every argument is encoded before anything is sent; encoder errors reach the caller unchanged.
/// The serializer's wire entry gives the bytes of Serializer.serialize(argument) without
/// building the message when it can.
std::string request_body(py::handle method, py::handle params) {
    py::tuple args = steal(PySequence_Tuple(params.ptr()));  // the serializer may call back
    py::object to_wire =
        jsontext::cached_import<"tarvo_core.networking.serializer">().attr("_to_wire"_n);
    std::string body = "{\"method\": ";
    body += jsonwrite::Writer(py::none()).dump(method);
    body += ", \"params\": [";
    for (std::size_t i = 0; i < args.size(); ++i) {
        py::object raw = to_wire(args[i]);
        if (i) body += ", ";
        body += '"';
        append_base64(body, bytes_view(raw));
        body += '"';
    }
    body += "]}";
    return body;
}

double monotonic() {
    return py::cast<double>(py::float_(jsontext::cached_import<"time">().attr("monotonic"_n)()));
}

/// The seconds left before `deadline`; TimeoutError "timed out" when none are.
double remaining(double deadline) {
    double left = deadline - monotonic();
    if (left <= 0) raise(PyExc_TimeoutError, "timed out");
    return left;
}

PyObject* g_reader_cls = nullptr;  // strong, for the life of the process

/// The raw stream the reply is read from: each read waits at most until the exchange's deadline,
/// however the server spaces its bytes. It stands in for the socket too (`makefile`), so the
/// HTTP response parser reads through it.
py::object make_reader_class(py::module_& m) {
    kit::Class c(m, "_DeadlineReader", {jsontext::cached_import<"io">().attr("RawIOBase"_n)});
    c.def(
        "__init__",
        [](py::object self, py::object sock, double deadline) {
            self.attr("_sock"_n) = sock;
            self.attr("_deadline"_n) = deadline;
        },
        py::arg("sock"), py::arg("deadline"));
    c.def("readable", [](py::object) { return true; });
    c.def(
        "readinto",
        [](py::object self, py::object buffer) {
            py::object sock = self.attr("_sock"_n);
            sock.attr("settimeout"_n)(remaining(py::cast<double>(self.attr("_deadline"_n))));
            return sock.attr("recv_into"_n)(buffer);
        },
        py::arg("buffer"));
    c.def(
        "makefile",
        [](py::object self, py::object) {
            return jsontext::cached_import<"io">().attr("BufferedReader"_n)(self);
        },
        py::arg("mode"));
    return c.finish(false);
}

/// True when the declared length `declared` (the response's `length`: None, or what the parser
/// read from Content-Length) is more than `limit`. Any size is compared, past what a C++ integer
/// holds; anything but a non-negative integer declares nothing, and the reading bounds it.
bool declares_more(py::handle declared, long long limit) {
    if (!PyLong_Check(declared.ptr())) return false;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(declared.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::python_error();
    return overflow > 0 || (overflow == 0 && n > limit);
}

/// The whole body of `response`, refused by its declared length before reading and by what has
/// arrived while reading (a chunked reply declares none) once it passes `limit` bytes.
py::bytes read_bounded(py::handle response, long long limit) {
    py::object declared = response.attr("length"_n);
    if (declares_more(declared, limit))
        raise(PyExc_ValueError, "reply declares " + std::string(py::str(declared)) +
                                    " bytes, more than the " + std::to_string(limit) +
                                    " accepted");
    py::list parts;
    long long size = 0;
    py::object read = response.attr("read"_n);
    py::int_ chunk(kReadChunk);
    while (true) {
        py::bytes part = read(chunk);
        Py_ssize_t n = PyBytes_GET_SIZE(part.ptr());
        if (n == 0) break;
        size += n;
        if (size > limit)
            raise(PyExc_ValueError,
                  "reply exceeds the " + std::to_string(limit) + " bytes accepted");
        parts.append(part);
    }
    return py::bytes(py::bytes().attr("join"_n)(parts));
}

/// POSTs `body` to `url` as application/json and returns the reply body (whatever the status).
/// Connecting may take _CONNECT_TIMEOUT seconds; sending the request and reading the whole reply
/// together _REPLY_TIMEOUT: a hung or trickling server must not hold the caller (and its event
/// loop) for longer.
py::bytes post(py::handle url, const std::string& body) {
    py::object parts = jsontext::cached_import<"urllib.parse">().attr("urlsplit"_n)(url);
    std::string scheme = py::str(parts.attr("scheme"_n));
    py::handle client = jsontext::cached_import<"http.client">();
    py::object connection_cls;
    if (scheme == "http")
        connection_cls = client.attr("HTTPConnection"_n);
    else if (scheme == "https")
        connection_cls = client.attr("HTTPSConnection"_n);
    else
        raise(PyExc_ValueError, "Unsupported URL scheme: '" + scheme + "'");
    py::object host = parts.attr("hostname"_n);
    if (host.is_none()) raise(PyExc_ValueError, "No host in URL");
    py::object port = parts.attr("port"_n);
    std::string target = py::str(parts.attr("path"_n));
    if (target.empty()) target = "/";
    std::string query = py::str(parts.attr("query"_n));
    if (!query.empty()) target += "?" + query;

    py::handle m = g_module;
    py::object conn =
        connection_cls(host, port, py::arg("timeout") = m.attr("_CONNECT_TIMEOUT"_n));
    try {
        conn.attr("connect"_n)();
        double deadline = monotonic() + py::cast<double>(m.attr("_REPLY_TIMEOUT"_n));
        py::object sock = conn.attr("sock"_n);
        // A timed-out send takes the whole wait, however slowly the server reads.
        sock.attr("settimeout"_n)(remaining(deadline));
        py::dict headers;
        headers["Content-Type"] = "application/json";
        conn.attr("request"_n)("POST", py::str(target),
                               py::arg("body") = py::bytes(body.data(), body.size()),
                               py::arg("headers") = headers);
        py::object reader = py::handle(g_reader_cls)(sock, deadline);
        py::object response = conn.attr("response_class"_n)(reader, py::arg("method") = "POST");
        response.attr("begin"_n)();
        py::bytes reply = read_bounded(response, py::cast<long long>(m.attr("_MAX_REPLY_BYTES"_n)));
        conn.attr("close"_n)();
        return reply;
    } catch (...) {
        conn.attr("close"_n)();
        throw;
    }
}

/// The value of a parsed reply: its "result" decoded, else a RuntimeError of its "error".
py::object reply_value(py::object reply) {
    int has = PySequence_Contains(reply.ptr(), "result"_n.ptr());  // `"result" in reply`
    if (has < 0) throw py::python_error();
    if (!has) {
        py::object error = reply.attr("get"_n)("error", kUnknownError);
        PyErr_SetObject(PyExc_RuntimeError, error.ptr());
        throw py::python_error();
    }
    py::object text = reply["result"];
    if (!PyUnicode_Check(text.ptr()))
        raise(PyExc_TypeError, std::string("result must be Base64 text, got ") +
                                   Py_TYPE(text.ptr())->tp_name);
    Py_ssize_t n;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!utf8) throw py::python_error();
    std::string raw = decode_base64({utf8, static_cast<std::size_t>(n)});
    // DataType wire bytes -> Deserializer.deserialize of the parsed message.
    return jsontext::cached_import<"tarvo_core.networking.deserializer">().attr("_from_wire"_n)(
        py::bytes(raw.data(), raw.size()));
}

/// str(v) as UTF-8, a lone surrogate (a remote error text may hold one) written as its
/// backslash escape (\udc80).
std::string shown_text(py::handle v) {
    py::object utf8 = steal(PyUnicode_AsEncodedString(py::str(v).ptr(), "utf-8",
                                                      "backslashreplace"));
    return std::string(bytes_view(utf8));
}

py::object rpc(py::object self, py::object method, py::object params) {
    kit::arg_str(method, "method");
    kit::arg_list(params, "params");
    std::string body = request_body(method, params);
    py::object url = self.attr("url"_n);
    try {
        py::bytes reply = post(url, body);
        return reply_value(jsontext::loads(reply));
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A cause without text (MemoryError, a bare TimeoutError) is named by its type. The
        // cause stays chained, its text masked as this one's (http.client quotes the target).
        // A parser that cuts a password at a raw '?' quotes its first part as a port: the
        // pieces of the user information are masked wherever they stand.
        std::string address = py::str(url);
        py::object cause = py::borrow(e.value());
        shownurl::mask_error_texts(cause.ptr(), address);
        std::string why = shown_text(cause);
        if (why.empty()) why = Py_TYPE(cause.ptr())->tp_name;
        // The address is masked as one, a token holding a space included.
        std::string text = kRpcPrefix + shownurl::masked_url(address) + " " +
                           std::string(py::str(method)) + ": " +
                           shownurl::masked_secrets(why, address);
        py::raise_from(e, PyExc_RuntimeError, text.c_str());
        throw py::python_error();
    }
}

// ---- the proxies -----------------------------------------------------------------------------

/// One remote operation: `self._rpc(name, [arguments])`, run when first resumed.
kit::Async remote(py::object self, py::handle name, py::tuple args) {
    py::list params(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) params[i] = args[i];
    co_return self.attr("_rpc"_n)(name, params);
}

struct Op {
    const char* name;
    std::initializer_list<const char*> params;
    // Documentation: the summary, the argument lines (null: no arguments) and the result.
    const char* summary;
    const char* args;
    const char* result;
};

constexpr const char* kTS = "transformed_sensors";
constexpr const char* kSensorsAndAction =
    "    transformed_sensors: the transformed sensor values by name.\n"
    "    action: the action taken.";
const Op kReward{"compute_reward", {kTS, "action", "sim_reward"},
             "The remote implementation's reward for an action.",
             "    transformed_sensors: the transformed sensor values by name.\n"
             "    action: the action taken.\n"
             "    sim_reward: the simulator's reward.",
             "The remote reward."};
const Op kSuccess{"compute_success_criteria", {kTS, "action"},
             "Whether the remote implementation's success criteria are met.",
             kSensorsAndAction,
             "The remote answer (normally a bool)."};
const Op kTermination{"compute_termination", {kTS, "action"},
             "Whether the remote implementation ends the episode.",
             kSensorsAndAction,
             "The remote answer (normally a bool)."};
const Op kMask{"compute_action_mask", {kTS, "action"},
             "The remote implementation's action mask.",
             kSensorsAndAction,
             "The remote mask, or None."};
const Op kTransformAction{"transform_action", {kTS, "action"},
             "The action as the remote implementation adjusts it.",
             "    transformed_sensors: the transformed sensor values by name.\n"
             "    action: the proposed action.",
             "The remote action."};
const Op kTransformSensors{"transform_sensors", {"sensors", "action"},
             "The sensors as the remote implementation transforms them.",
             "    sensors: the raw sensor values.\n"
             "    action: the current action (sent also to a remote controller).",
             "The remote transformed sensors."};
const Op kFiltered{"filtered_sensor_space", {},
             "The sensor names the remote implementation needs.",
             nullptr,
             "The remote list of sensor names."};
const Op kDone{"is_compute_done", {kTS, "action"},
             "Whether the remote implementation is done: one remote call of its own.",
             kSensorsAndAction,
             "The remote answer (normally a bool)."};
const Op kAction{"compute_action", {kTS},
             "The action the remote controller computes.",
             "    transformed_sensors: the transformed sensor values by name.",
             "The remote action."};
const Op kSelection{"compute_selection", {kTS},
             "The child skill the remote selector chooses.",
             "    transformed_sensors: the transformed sensor values by name.",
             "The remote selection."};

/// An operation's documentation: its summary, how the call travels, its arguments, its result
/// and the failures every remote call shares.
std::string op_doc(const Op& op) {
    std::string text = std::string(op.summary) + "\n\nAwaiting sends one call \"" + op.name +
                       "\" with the arguments, in parameter order, as its params, and completes "
                       "with the decoded remote result, unchanged. The HTTP exchange runs when "
                       "the coroutine is first resumed and blocks the event loop until it ends; a "
                       "coroutine that is never awaited sends nothing.\n\n";
    text += op.args ? std::string("Args:\n") + op.args + "\n\n" : "Sends an empty params list.\n\n";
    text += std::string("Returns:\n    ") + op.result +
            "\n\nRaises:\n"
            "    ValueError: when an argument cannot be encoded.\n"
            "    RuntimeError: \"[RPC Error] ...\" when the exchange fails or the remote "
            "implementation reports an error.";
    return text;
}

void add_op(kit::Class& c, const Op& op) {
    const std::string doc = op_doc(op);
    PyObject* interned = PyUnicode_InternFromString(op.name);  // kept for the process
    if (!interned) throw py::python_error();
    py::handle name = interned;
    auto p = op.params.begin();
    switch (op.params.size()) {
        case 0:
            c.def(
                op.name,
                [name](py::object self) -> kit::Async {
                    return remote(std::move(self), name, py::tuple());
                },
                kit::doc(doc.c_str()));
            break;
        case 1:
            c.def(
                op.name,
                [name](py::object self, py::object a) -> kit::Async {
                    return remote(std::move(self), name, py::make_tuple(a));
                },
                py::arg(p[0]), kit::doc(doc.c_str()));
            break;
        case 2:
            c.def(
                op.name,
                [name](py::object self, py::object a, py::object b) -> kit::Async {
                    return remote(std::move(self), name, py::make_tuple(a, b));
                },
                py::arg(p[0]), py::arg(p[1]), kit::doc(doc.c_str()));
            break;
        default:
            c.def(
                op.name,
                [name](py::object self, py::object a, py::object b, py::object d) -> kit::Async {
                    return remote(std::move(self), name, py::make_tuple(a, b, d));
                },
                py::arg(p[0]), py::arg(p[1]), py::arg(p[2]), kit::doc(doc.c_str()));
            break;
    }
}

void add_proxy(py::module_& m, py::handle mixin, const char* name, const char* doc,
               std::initializer_list<const Op*> ops) {
    kit::Class c(m, name, {py::borrow<py::object>(mixin)});
    c.doc(doc);
    py::object mixin_init = mixin.attr("__init__");
    c.def(
        "__init__",
        [mixin_init](py::object self, py::object url) {
            kit::arg_str(url, "url");
            mixin_init(self, url);
        },
        py::arg("url"));
    for (const Op* op : ops) add_op(c, *op);
    c.finish();
}

}  // namespace

KIT_MODULE(abilityrelay, m) {
    m.doc() = "Proxies that call a teacher, controller, selector or coach served over HTTP.";
    m.attr("_CONNECT_TIMEOUT") = kConnectTimeout;
    m.attr("_REPLY_TIMEOUT") = kReplyTimeout;
    m.attr("_MAX_REPLY_BYTES") = kMaxReplyBytes;
    g_module = m.ptr();
    Py_INCREF(g_module);
    g_reader_cls = make_reader_class(m).release().ptr();

    kit::Class mixin(m, "RemoteRPCMixin");
    mixin.doc(kMixinDoc);
    mixin.def(
        "__init__",
        [](py::object self, py::object url) {
            kit::arg_str(url, "url");
            self.attr("url"_n) = url;
        },
        py::arg("url"));
    mixin.def(
        "__getstate__",
        [](py::object self) { return steal(PyDict_Copy(self.attr("__dict__"_n).ptr())); });
    mixin.def("_rpc", &rpc, py::arg("method"), py::arg("params"),
              kit::doc("Call `method` of the remote implementation with `params` and return "
                       "its decoded result (blocking)."));
    py::object mixin_cls = mixin.finish();
    // The two halves of an exchange without the transport (benchmarks and tests).
    kit::def(
        m, "_request_body",
        [](py::object method, py::object params) {
            kit::arg_str(method, "method");
            kit::arg_list(params, "params");
            std::string body = request_body(method, params);
            return py::bytes(body.data(), body.size());
        },
        py::arg("method"), py::arg("params"));
    kit::def(
        m, "_reply_value",
        [](py::object reply) { return reply_value(jsontext::loads(reply)); },
        py::arg("reply"));

    add_proxy(m, mixin_cls, "RemoteProxySkillTeacher",
              "Proxy class for a remote SkillTeacher implementation.",
              {&kReward, &kSuccess, &kTermination, &kMask, &kTransformAction, &kTransformSensors,
               &kFiltered, &kDone});
    add_proxy(m, mixin_cls, "RemoteProxySkillController",
              "Proxy class for a remote SkillController implementation.",
              {&kAction, &kSuccess, &kTermination, &kTransformSensors, &kFiltered});
    add_proxy(m, mixin_cls, "RemoteProxySkillSelector",
              "Proxy class for a remote SkillSelector implementation.",
              {&kSelection, &kFiltered});
    add_proxy(m, mixin_cls, "RemoteProxySkillCoach",
              "Proxy class for a remote SkillCoach implementation.",
              {&kReward, &kSuccess, &kTermination, &kTransformAction, &kTransformSensors, &kDone});
}
