// Remote policy service: RemotePolicyEventBase reads compute requests and model-update requests
// from two Redis streams through consumer groups, computes actions with an ONNX model and
// publishes every reply on one output stream.
//
// Module globals (logger, ort, np, requests, time, _DOWNLOAD_DIR) are read through the module at
// call time, so patching them is seen.
//
// Note [model swap]: a load reads everything it needs from the new session (both names) before
// it assigns the four model fields, with no suspension in between, so they always describe one
// model. A download runs in a worker thread awaited before `model_lock` is taken; building and
// swapping then run under the lock. Inference runs on the loop under the lock.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <cxxabi.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <kit/numpy.hpp>

#include "redisstream.hpp"
#include "servicemodule.hpp"
#include "threadexit.hpp"
#include "privatedir.hpp"
#include "pyerrors.hpp"
#include "shownurl.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

using namespace servicemodule;

constexpr const char* kModule = "tarvo_core.networking.remote_policy.decisionhub";
constexpr const char* kComputeFailed = "Failed to compute action - model not loaded or error occurred";
constexpr double kCyclePause = 0.01;
constexpr double kErrorPause = 1.0;
constexpr double kExitJoinBudget = 2.0;

py::object now() { return M().attr("time"_n).attr("time"_n)(); }
py::handle event_base() {
    static PyObject* const cls =
        py::object(kit::import("tarvo_core.networking.streamhub").attr("EventBase")).release().ptr();
    return cls;
}
py::handle event_message() {
    static PyObject* const cls =
        py::object(kit::import("tarvo_core.networking.streamhub").attr("EventMessage"))
            .release()
            .ptr();
    return cls;
}

py::str update_group(py::handle self) {
    return py::str(str_text(self.attr("consumer_group"_n)) + "-update");
}

// ---- construction ----------------------------------------------------------------------------

void init(py::object self, py::object policy_id, py::object redis_url, py::object compute_topic,
          py::object update_topic, py::object output_topic, py::object consumer_group) {
    kit::arg_str(policy_id, "policy_id");
    kit::arg_str(redis_url, "redis_url");
    kit::arg_str(compute_topic, "compute_action_topic");
    kit::arg_str(update_topic, "update_policy_topic");
    kit::arg_str(output_topic, "output_topic");
    kit::arg_str(consumer_group, "consumer_group");
    event_base().attr("__init__")(self, py::arg("redis_url") = redis_url,
                                  py::arg("input_topic") = compute_topic,
                                  py::arg("output_topic") = output_topic,
                                  py::arg("consumer_group") = consumer_group);
    self.attr("policy_id") = policy_id;
    self.attr("compute_action_topic") = compute_topic;
    self.attr("update_policy_topic") = update_topic;
    self.attr("output_topic") = output_topic;
    self.attr("model") = py::none();
    self.attr("model_lock") = kit::import("threading").attr("RLock")();
    self.attr("model_path") = py::none();
    self.attr("input_name") = py::none();
    self.attr("output_name") = py::none();
    self.attr("compute_action_client") = py::none();
    self.attr("update_policy_client") = py::none();
}

// ---- connection and streams ------------------------------------------------------------------

kit::Async connect_op(py::object self) {
    std::optional<py::python_error> failed;
    try {
        co_await kit::await([&] { return event_base().attr("connect")(self); });
        py::object client = self.attr("redis_client");
        self.attr("compute_action_client") = client;
        self.attr("update_policy_client") = client;
        log_info("Connected to Redis for remote policy " + str_text(self.attr("policy_id")));
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    if (failed) {
        log_error("Failed to connect to Redis for remote policy: " + err_text(*failed));
        throw *failed;
    }
    co_return py::none();
}

// XGROUP CREATE for one stream; logs the creation, or the failure before raising it again.
kit::Async create_group(py::object self, py::object topic, py::object group, std::string kind) {
    std::optional<py::python_error> failed;
    bool made = false;
    try {
        kit::Held client = self.attr("redis_client"_n);
        if (client.is_none()) throw py::attribute_error("'NoneType' object has no attribute 'xgroup_create'");
        made = kit::truthy(co_await kit::await(redisstream::ensure_group(client, topic, group)));
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    if (failed) {
        log_error("Error creating consumer group for " + kind + ": " + err_text(*failed));
        throw *failed;
    }
    if (made) log_info("Created consumer group for " + kind + " topic: " + str_text(topic));
    co_return py::none();
}

kit::Async create_consumer_groups(py::object self) {
    co_await kit::await(create_group(self, self.attr("compute_action_topic"),
                                     self.attr("consumer_group"), "compute_action"));
    co_await kit::await(create_group(self, self.attr("update_policy_topic"), update_group(self),
                                     "update_policy"));
    co_return py::none();
}

// The entry id as received, for the parse error line (a bytes id in its b'...' form).
std::string raw_id(py::object id) {
    return PyBytes_Check(id.ptr()) ? str_text(py::repr(id)) : str_text(id);
}

kit::Async read_body(py::object self, py::object topic, py::object group, py::object count,
                     py::object block) {
    kit::Held client = require_client(self);
    kit::Held result = py::list();
    std::optional<py::python_error> failed;
    try {
        py::object reply = co_await kit::await([&] {
            return redisstream::xreadgroup(client, group, self.attr("consumer_name"_n), topic,
                                           count, block);
        });
        result = topic_messages(redisstream::reply_topics(reply), event_message(), raw_id,
                                [](const py::tuple&, const py::list&) {});
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    if (failed) {
        log_error("Error reading messages from topic " + str_text(topic) + ": " +
                  err_text(*failed));
        redisstream::note_read_failure(self, redisstream::is_nogroup(*failed));
        co_return py::list();
    }
    co_return result;
}

kit::Async read_messages_from_topic(py::object self, py::object topic, py::object group,
                                    py::object count, py::object block) {
    kit::arg_str(topic, "topic");
    kit::arg_str(group, "consumer_group");
    py::object c = kit::arg_int(count, "count");
    py::object b = kit::arg_int(block, "block");
    return read_body(self, topic, group, c, b);
}

kit::Async ack_body(py::object self, py::object message_id, py::object topic, py::object group) {
    kit::Held client = require_client(self);
    std::optional<py::python_error> failed;
    try {
        co_await kit::await(client.attr("xack"_n)(topic, group, message_id));
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    if (failed)
        log_error("Error acknowledging message " + str_text(message_id) + " from topic " +
                  str_text(topic) + ": " + err_text(*failed));
    co_return py::none();
}

kit::Async acknowledge_message_from_topic(py::object self, py::object message_id, py::object topic,
                                          py::object group) {
    kit::arg_str(message_id, "message_id");
    kit::arg_str(topic, "topic");
    kit::arg_str(group, "consumer_group");
    return ack_body(self, message_id, topic, group);
}

// ---- the model -------------------------------------------------------------------------------

std::atomic<bool> g_exiting{false};
threadexit::Registry g_threads;  // download threads

void track_thread(py::object thread) { g_threads.track(std::move(thread)); }

void at_exit() {
    g_exiting = true;
    g_threads.join_all(kExitJoinBudget);
}

// The download folder, made 0700; an existing one must be a real directory owned by us and
// writable by nobody else.
void ensure_private_dir(const std::string& dir) {
    py::module_ os = kit::import("os");
    try {
        os.attr("mkdir")(dir, 0700);
        return;
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_FileExistsError)) throw;
    }
    privatedir::check(dir);
}

// Note [download bounds]: the address comes from an update request, so what it serves is outside
// input. The body is streamed to a temp file in the download folder and renamed onto the model's
// name once complete; it may hold at most TARVO_POLICY_MODEL_MAX_BYTES bytes, counted as written
// (after content decoding, which the HTTP library bounds by the size asked of each read), and the
// whole download at most TARVO_POLICY_MODEL_DOWNLOAD_TIMEOUT_S seconds, besides the 30 s bound on
// each wait. The total bound is kept by the awaiting coroutine, as the worker may be inside a read
// that a peer feeding one byte at a time keeps alive: it gives the transfer up (`abandon`),
// removing the temp file itself and shutting the connection, so the worker wakes and ends. The
// temp file's name and the rename are guarded by `mu`, so the file is either removed or renamed
// into place before the transfer is given up (then it is the result when the time ran out while
// the result was on its way, and removed when the wait was cancelled); nothing in those sections
// releases the GIL.
//
// Note [connections given up]: before the response's headers are in, the HTTP library holds the
// connection where the worker cannot reach it, and a peer dripping the headers, or a connect
// left unanswered, keeps the worker waiting long after the answer. So each download runs in a
// session of its own whose adapter hands the transfer to every connection pool it makes, and its
// pools to every connection; such a connection makes its socket itself (the library's own steps:
// each address in turn, the socket options, the time bound, the source address) and gives the
// transfer a duplicate of the socket's descriptor before it connects. Giving the transfer up
// shuts each of them down, which wakes a connect, a TLS handshake or a read of whichever phase
// the worker is in, and closes the duplicates. A transfer given up connects no more (not for a
// redirect's next hop either): the socket is refused before its connect and closed when the
// connect ends after the transfer was given up. The worker closes the session and what is left
// when it ends. Nothing of this is seen outside the download's own session.
//
// Note [shared file name]: URLs whose hashes leave the same remainder share the model's file
// name, and loads of one URL at once each download it, so another download may rename its file
// onto the name between this download's rename and the building of its model. The worker keeps
// the complete file open (`kept`), and a load builds its model from what that descriptor reads,
// never from the name: each load whose download completed installs the model it downloaded,
// whatever has been put at the name meanwhile or taken from it. The name is the model's path
// all the same; a failed load removes the file only while the name still holds its own.
struct Transfer {
    std::mutex mu;
    bool cancelled = false;  // guarded by mu
    bool complete = false;   // renamed into place; guarded by mu
    std::string tmp;         // the partial file while it exists; guarded by mu
    int kept = -1;           // the complete file, open, until taken; guarded by mu
    std::vector<int> socks;  // duplicates of the connected sockets; guarded by mu
    std::atomic<bool> stop{false};

    // Shuts the sockets down and closes the duplicates (with mu held).
    void drop_socks(bool shut) {
        for (int fd : socks) {
            if (shut) ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
        socks.clear();
    }
    // Closes the duplicate `fd` unless giving the transfer up closed it (with mu held).
    void forget_sock(int fd) {
        for (auto it = socks.begin(); it != socks.end(); ++it)
            if (*it == fd) {
                ::close(fd);
                socks.erase(it);
                return;
            }
    }
    ~Transfer() {
        drop_socks(false);
        if (kept >= 0) ::close(kept);
    }
};

using TransferPtr = std::shared_ptr<Transfer>;

// An open descriptor of a downloaded file, closed with its holder.
struct KeptFile {
    int fd = -1;
    KeptFile() = default;
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;
    ~KeptFile() {
        if (fd >= 0) ::close(fd);
    }
    // Takes the transfer's complete file, if any.
    void take(Transfer& t) {
        std::lock_guard<std::mutex> g(t.mu);
        if (t.kept < 0) return;
        if (fd >= 0) ::close(fd);
        fd = t.kept;
        t.kept = -1;
    }
};

using KeptPtr = std::shared_ptr<KeptFile>;

// True when `path` names the file open as `fd`.
bool same_file(int fd, const std::string& path) {
    struct stat a, b;
    if (fd < 0 || ::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes `path` while it still names the file of `kept` (Note [shared file name]).
void unlink_own(const KeptFile& kept, const std::string& path) {
    if (same_file(kept.fd, path)) ::unlink(path.c_str());
}

// The UTF-8 text of `s`, with a character that has none (a lone surrogate) shown as an escape.
std::string shown_text(py::handle s) {
    PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace");
    if (!b) throw py::python_error();
    std::string out(PyBytes_AS_STRING(b), (std::size_t)PyBytes_GET_SIZE(b));
    Py_DECREF(b);
    return out;
}

// The UTF-8 text of `s`; UnicodeEncodeError where it has none.
std::string utf8_text(py::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw py::python_error();
    return std::string(p, (std::size_t)n);
}

// The file-system form of the path `s`, or nothing where it has none.
std::optional<std::string> fs_path(py::handle s) {
    PyObject* b = PyUnicode_EncodeFSDefault(s.ptr());
    if (!b) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::python_error();
        PyErr_Clear();
        return std::nullopt;
    }
    std::string out(PyBytes_AS_STRING(b), (std::size_t)PyBytes_GET_SIZE(b));
    Py_DECREF(b);
    if (out.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

[[noreturn]] void cancelled_error() { throw std::runtime_error("download cancelled"); }

std::string too_large_text(long long limit) {
    return "the model exceeds the " + std::to_string(limit) +
           " bytes a download may have (TARVO_POLICY_MODEL_MAX_BYTES)";
}

[[noreturn]] void too_large(long long limit) { throw std::runtime_error(too_large_text(limit)); }

// The `size` bytes of the file open as `fd`.
py::object file_bytes(int fd, off_t size) {
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)size);
    if (!raw) throw py::python_error();
    py::object out = py::steal<py::object>(raw);
    char* data = PyBytes_AS_STRING(raw);
    off_t at = 0;
    int err = 0;
    {
        kit::nogil unlocked;
        while (at < size) {
            ssize_t n = ::pread(fd, data + at, (std::size_t)(size - at), at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                err = n < 0 ? errno : 0;
                break;
            }
            at += n;
        }
    }
    if (err) {
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::python_error();
    }
    if (at != size)
        pyerrors::raise(PyExc_RuntimeError, "the downloaded file shrank as it was read");
    return out;
}

// Note [model read from its file]: a session built from bytes keeps them for its whole life,
// beside the model it made of them, so a downloaded model would be held twice. Instead the
// runtime is given a path naming the very file the download keeps open: the system's name of a
// duplicate of that descriptor, checked to be the file. The session keeps the path to build
// itself again (with other providers), so the duplicate is closed only when the session goes;
// until then the name is that file, whatever is put at the model's name or taken from it (Note
// [shared file name]). Where the system names no open descriptor, the session is built from the
// file's bytes, and holds them.

// Where the runtime can read the downloaded file `kept` holds open, at most `limit` bytes: a path
// naming the file by the descriptor `own` receives, or else its bytes (Note [model read from its
// file]).
py::object kept_source(const KeptFile& kept, long long limit, KeptFile& own) {
    struct stat st;
    if (kept.fd < 0) pyerrors::raise(PyExc_RuntimeError, "the downloaded file is not held");
    if (::fstat(kept.fd, &st) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::python_error();
    }
    if (st.st_size > limit) pyerrors::raise(PyExc_RuntimeError, too_large_text(limit));
    own.fd = ::fcntl(kept.fd, F_DUPFD_CLOEXEC, 0);
    if (own.fd >= 0) {
        std::string named = "/proc/self/fd/" + std::to_string(own.fd);
        struct stat at;
        if (::stat(named.c_str(), &at) == 0 && at.st_dev == st.st_dev && at.st_ino == st.st_ino)
            return py::str(named);
        ::close(own.fd);
        own.fd = -1;
    }
    return file_bytes(kept.fd, st.st_size);
}

void unlink_quietly(const std::string& file) {
    if (!file.empty()) ::unlink(file.c_str());
}

// Gives the transfer up (the coroutine's side): later steps of the worker stop, the temp file
// goes and the connection, once the worker holds one (the first item of `conn`), is shut.
// True when the file was already complete (its result not yet delivered).
bool abandon(const TransferPtr& t, py::handle conn) {
    std::string tmp;
    bool complete;
    {
        std::lock_guard<std::mutex> g(t->mu);
        t->cancelled = true;
        t->stop = true;
        complete = t->complete;
        tmp.swap(t->tmp);
        t->drop_socks(true);  // Note [connections given up]
    }
    unlink_quietly(tmp);
    py::list held = py::borrow<py::list>(conn);
    if (complete || held.size() == 0) return complete;
    try {
        // Wakes a read the worker is blocked in (the library's call for another thread).
        py::object raw = held[0].attr("raw");
        if (py::hasattr(raw, "shutdown")) raw.attr("shutdown")();
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
    }
    return false;
}

// The Content-Length a plain (not content-encoded) reply declares (saturated), or -1.
long long declared_length(py::handle resp) {
    py::object headers = resp.attr("headers");
    if (kit::truthy(headers.attr("get")("Content-Encoding", ""))) return -1;
    py::object value = headers.attr("get")("Content-Length");
    if (value.is_none()) return -1;
    std::string text = str_text(value);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    long long n = 0;
    for (char c : text) {
        if (n > (LLONG_MAX - 9) / 10) return LLONG_MAX;
        n = n * 10 + (c - '0');
    }
    return n;
}

// ---- the download's connections (Note [connections given up]) ---------------------------------

constexpr const char* kTransferCapsule = "tarvo_core.networking.remote_policy.decisionhub.transfer";

void free_transfer(PyObject* cap) {
    delete static_cast<TransferPtr*>(PyCapsule_GetPointer(cap, kTransferCapsule));
}

// The transfer as an object its session's pools and connections carry.
py::object transfer_object(const TransferPtr& t) {
    auto* held = new TransferPtr(t);
    PyObject* cap = PyCapsule_New(held, kTransferCapsule, free_transfer);
    if (!cap) {
        delete held;
        throw py::python_error();
    }
    return py::steal<py::object>(cap);
}

Transfer& transfer_in(py::handle cap) {
    void* held = PyCapsule_GetPointer(cap.ptr(), kTransferCapsule);
    if (!held) throw py::python_error();
    return **static_cast<TransferPtr*>(held);
}

[[noreturn]] void connect_refused() { pyerrors::raise(PyExc_RuntimeError, "download cancelled"); }

// Gives the transfer a duplicate of `sock`'s descriptor, which is returned; a transfer given up
// takes none (RuntimeError).
int watch_socket(Transfer& t, py::handle sock) {
    int fd = PyObject_AsFileDescriptor(sock.ptr());
    if (fd < 0) throw py::python_error();
    int mine = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (mine < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::python_error();
    }
    bool refused;
    {
        std::lock_guard<std::mutex> g(t.mu);
        refused = t.cancelled;
        if (!refused) t.socks.push_back(mine);
    }
    if (refused) {
        ::close(mine);
        connect_refused();
    }
    return mine;
}

// `seq` as a new tuple.
py::tuple as_tuple(py::handle seq) {
    PyObject* tup = PySequence_Tuple(seq.ptr());
    if (!tup) throw py::python_error();
    return py::steal<py::tuple>(tup);
}

// The connected socket of the HTTP connection `conn`, made as the HTTP library makes it (each
// address of its host in turn), each one watched by the transfer before it connects.
py::object open_socket(Transfer& t, py::handle conn) {
    py::module_ socket = kit::import("socket");
    py::module_ util = kit::import("urllib3.util.connection");
    py::object host = conn.attr("_dns_host");
    py::object port = conn.attr("port");
    py::object timeout = conn.attr("timeout");
    py::object source = conn.attr("source_address");
    py::object options = conn.attr("socket_options");
    if (kit::truthy(host.attr("startswith")("["))) host = host.attr("strip")("[]");
    py::object family = util.attr("allowed_gai_family")();
    try {
        host.attr("encode")("idna");
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_UnicodeError)) throw;
        py::object err = kit::import("urllib3.exceptions").attr("LocationParseError")(
            py::str("'{}', label empty or too long").attr("format")(host));
        PyException_SetCause(err.ptr(), nullptr);  // from None
        PyErr_SetObject(py::type_of(err).ptr(), err.ptr());
        throw py::python_error();
    }
    py::object default_timeout = kit::import("urllib3.util.timeout").attr("_DEFAULT_TIMEOUT");
    py::tuple addresses =
        as_tuple(socket.attr("getaddrinfo")(host, port, family, socket.attr("SOCK_STREAM")));
    std::optional<py::python_error> last;
    for (py::handle item : kit::by_index(addresses)) {
        py::tuple res = as_tuple(item);
        if (res.size() != 5)
            pyerrors::raise(PyExc_ValueError, "getaddrinfo gave an entry of " +
                                                  std::to_string(res.size()) +
                                                  " items, expected 5");
        py::object sock;
        int mine = -1;
        try {
            sock = socket.attr("socket")(res[0], res[1], res[2]);
            mine = watch_socket(t, sock);
            if (!options.is_none()) {
                py::object setsockopt = sock.attr("setsockopt");
                py::tuple opts = as_tuple(options);
                for (py::handle opt : kit::by_index(opts)) {
                    PyObject* r = PyObject_Call(setsockopt.ptr(), as_tuple(opt).ptr(), nullptr);
                    if (!r) throw py::python_error();
                    Py_DECREF(r);
                }
            }
            if (!timeout.is(default_timeout)) sock.attr("settimeout")(timeout);
            if (kit::truthy(source)) sock.attr("bind")(source);
            sock.attr("connect")(res[4]);
            {
                std::lock_guard<std::mutex> g(t.mu);
                if (t.cancelled) connect_refused();
            }
            return sock;
        } catch (py::python_error& e) {
            kit::close_quietly(sock, kit::Swallow::everything);
            if (mine >= 0) {
                std::lock_guard<std::mutex> g(t.mu);
                t.forget_sock(mine);
            }
            if (!e.matches(PyExc_OSError)) throw;
            last.emplace(e);
        }
    }
    if (last) throw *last;
    pyerrors::raise(PyExc_OSError, "getaddrinfo returns an empty list");
}

// Raises `err` from the caught error `cause` (its __cause__, as `raise err from cause`).
[[noreturn]] void raise_from(py::python_error& cause, py::handle err) {
    PyException_SetCause(err.ptr(), pyerrors::caught(cause).release().ptr());  // steals
    pyerrors::raise_object_in_context(cause, err);
}

// HTTPConnection._new_conn of a download's connection: the library's, with the socket made by
// `open_socket`, and its errors given as the library gives them.
py::object watched_new_conn(py::object self, py::handle base) {
    py::object held = kit::getattr_or(self, "_tarvo_transfer", py::object());
    if (!held) return base.attr("_new_conn")(self);
    Transfer& t = transfer_in(held);
    py::object sock;
    try {
        sock = open_socket(t, self);
    } catch (py::python_error& e) {
        py::module_ errors = kit::import("urllib3.exceptions");
        if (e.matches(kit::import("socket").attr("gaierror").ptr()))
            raise_from(e, errors.attr("NameResolutionError")(self.attr("host"), self,
                                                             kit::error_value(e)));
        if (e.matches(kit::import("socket").attr("timeout").ptr()))
            raise_from(e, errors.attr("ConnectTimeoutError")(
                              self, py::str("Connection to {} timed out. (connect timeout={})")
                                        .attr("format")(self.attr("host"), self.attr("timeout"))));
        if (e.matches(PyExc_OSError))
            raise_from(e, errors.attr("NewConnectionError")(
                              self, py::str("Failed to establish a new connection: {}")
                                        .attr("format")(kit::error_value(e))));
        throw;
    }
    if (PySys_Audit("http.client.connect", "OOO", self.ptr(), self.attr("host").ptr(),
                    self.attr("port").ptr()) < 0)
        throw py::python_error();
    return sock;
}

// `fn(*args, **kwargs)` with `self` first.
py::object call_with(py::handle fn, py::handle self, py::handle args, py::handle kwargs) {
    py::list all;
    all.append(self);
    for (py::handle a : kit::by_index(args)) all.append(a);
    PyObject* r = PyObject_Call(fn.ptr(), as_tuple(all).ptr(), kwargs.ptr());
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

struct PoolKinds {
    py::object stock_http, stock_https;  // the library's pool classes
    py::object http, https;              // the download's
};

// Makes the pools of `manager` (a pool or proxy manager) the download's, where it uses the
// library's own; a pool made then carries the transfer `held`.
void watch_manager(py::handle manager, py::handle held, const PoolKinds& kinds) {
    py::object classes = manager.attr("pool_classes_by_scheme");
    if (!PyDict_Check(classes.ptr())) return;
    py::dict mine = pyerrors::copy_dict(classes);
    bool changed = false;
    for (auto [scheme, stock, ours] : {std::tuple{"http", &kinds.stock_http, &kinds.http},
                                       std::tuple{"https", &kinds.stock_https, &kinds.https}}) {
        PyObject* cur = PyDict_GetItemWithError(classes.ptr(), py::str(scheme).ptr());
        if (!cur && PyErr_Occurred()) throw py::python_error();
        if (cur != stock->ptr()) continue;  // another kind of pool (a SOCKS proxy's)
        py::object cls = *ours;
        py::object carried = py::borrow<py::object>(held);
        mine[scheme] = kit::callable(
            "pool",
            [cls, carried](py::object host, py::object port, py::kwargs kw) {
                PyObject* r = PyObject_Call(cls.ptr(), py::make_tuple(host, port).ptr(), kw.ptr());
                if (!r) throw py::python_error();
                py::object pool = py::steal<py::object>(r);
                pool.attr("_tarvo_transfer") = carried;
                return pool;
            },
            py::arg("host"), py::arg("port"));
        changed = true;
    }
    if (changed) manager.attr("pool_classes_by_scheme") = mine;
}

// The adapter class of a download's session, made at the first download: an HTTPAdapter whose
// pools (its proxies' too) make connections that the transfer it is given watches. The pool
// and connection classes keep the library's names, which its messages show.
PyObject* g_adapter_cls = nullptr;  // strong, for the life of the process

py::handle adapter_class() {
    return kit::once(g_adapter_cls, [] {
        py::object scope = py::borrow<py::object>(M());
        py::module_ connection = kit::import("urllib3.connection");
        py::module_ pools = kit::import("urllib3.connectionpool");
        auto conn_class = [&](const char* name) {
            py::object base = connection.attr(name);
            kit::Class c(scope, name, {base});
            c.def("_new_conn", [base](py::object self) { return watched_new_conn(self, base); });
            return c.finish(false);
        };
        auto pool_class = [&](const char* name, py::object conn_cls) {
            py::object base = pools.attr(name);
            kit::Class c(scope, name, {base});
            c.attr("ConnectionCls", conn_cls);
            c.def("_new_conn", [base](py::object self) {
                py::object conn = base.attr("_new_conn")(self);
                py::object held = kit::getattr_or(self, "_tarvo_transfer", py::object());
                if (held) conn.attr("_tarvo_transfer") = held;
                return conn;
            });
            return c.finish(false);
        };
        auto kinds = std::make_shared<PoolKinds>();
        kinds->stock_http = pools.attr("HTTPConnectionPool");
        kinds->stock_https = pools.attr("HTTPSConnectionPool");
        kinds->http = pool_class("HTTPConnectionPool", conn_class("HTTPConnection"));
        kinds->https = pool_class("HTTPSConnectionPool", conn_class("HTTPSConnection"));

        py::object base = kit::import("requests.adapters").attr("HTTPAdapter");
        kit::Class c(scope, "_DownloadAdapter", {base});
        c.def(
            "__init__",
            [base](py::object self, py::object transfer) {
                self.attr("_tarvo_transfer") = transfer;
                base.attr("__init__")(self);
            },
            py::arg("transfer"));
        c.def("init_poolmanager", [base, kinds](py::object self, py::args args, py::kwargs kw) {
            call_with(base.attr("init_poolmanager"), self, args, kw);
            watch_manager(self.attr("poolmanager"), self.attr("_tarvo_transfer"), *kinds);
        });
        c.def(
            "proxy_manager_for",
            [base, kinds](py::object self, py::object proxy, py::kwargs kw) {
                py::object manager =
                    call_with(base.attr("proxy_manager_for"), self, py::make_tuple(proxy), kw);
                watch_manager(manager, self.attr("_tarvo_transfer"), *kinds);
                return manager;
            },
            py::arg("proxy"));
        return c.finish(false);
    });
}

// A session of the module's `requests` for one download, its connections watched by `t`.
py::object download_session(const TransferPtr& t) {
    py::object session = M().attr("requests"_n).attr("Session")();
    try {
        py::object adapter = py::borrow<py::object>(adapter_class())(transfer_object(t));
        session.attr("mount")("http://", adapter);
        session.attr("mount")("https://", adapter);
    } catch (...) {
        kit::close_quietly(session, kit::Swallow::everything);
        throw;
    }
    return session;
}

// Worker thread body: streams `url` into a unique temp file in `dir` and renames it onto
// `path` (Note [download bounds]); `conn` receives the response once its headers are in.
py::object download_to(const std::string& url, const std::string& dir, const std::string& path,
                       long long limit, const TransferPtr& t, py::handle conn) {
    ensure_private_dir(dir);
    py::module_ os = kit::import("os");
    py::object session = download_session(t);
    py::object resp;
    std::string own;  // the temp file while only this thread knows it
    std::exception_ptr failed;
    try {
        resp = session.attr("get")(url, py::arg("timeout") = 30, py::arg("stream") = true);
        // Seen before the check below, so a transfer given up from here on shuts it.
        py::borrow<py::list>(conn).append(resp);
        {
            std::lock_guard<std::mutex> g(t->mu);
            if (t->cancelled) cancelled_error();
        }
        resp.attr("raise_for_status")();
        if (declared_length(resp) > limit) too_large(limit);
        py::tuple made = kit::import("tempfile").attr("mkstemp")(
            py::arg("prefix") = ".model_", py::arg("suffix") = ".part", py::arg("dir") = dir);
        py::object fd = made[0];
        own = str_text(made[1]);
        bool handed = false;  // the descriptor is the transfer's (Note [shared file name])
        try {
            {
                std::lock_guard<std::mutex> g(t->mu);
                if (t->cancelled) cancelled_error();
                t->tmp.swap(own);  // from here whoever gives the transfer up removes it
            }
            // read1 returns what has arrived, so a cancel is seen at the next piece of data;
            // it is never asked for more than the limit leaves room for (plus one, to see it
            // passed).
            py::object read1 = resp.attr("raw").attr("read1");
            long long written = 0;
            for (;;) {
                long long room = limit - written;
                long long want = room < (1 << 16) ? room + 1 : (1 << 16);
                py::object data = read1(want, py::arg("decode_content") = true);
                if (t->stop.load() || g_exiting) cancelled_error();
                Py_ssize_t off = 0, n = py::len(data);
                if (n == 0) break;
                if (n > limit - written) too_large(limit);
                written += n;
                while (off < n) {
                    py::object part = off ? py::object(data[py::slice(off, n, 1)]) : data;
                    off += py::cast<Py_ssize_t>(os.attr("write")(fd, part));
                }
            }
            int fdn = py::cast<int>(fd);
            std::string from;
            int err = 0;
            {
                std::lock_guard<std::mutex> g(t->mu);
                if (t->cancelled) cancelled_error();
                if (::rename(t->tmp.c_str(), path.c_str()) == 0) {
                    t->tmp.clear();
                    t->complete = true;
                    t->kept = fdn;
                    handed = true;
                } else {
                    err = errno;
                    from = t->tmp;
                }
            }
            if (err) {
                errno = err;
                PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, py::str(from).ptr(),
                                                      py::str(path).ptr());
                throw py::python_error();
            }
        } catch (...) {
            if (!handed) os.attr("close")(fd);
            throw;
        }
    } catch (...) {
        failed = std::current_exception();
    }
    kit::close_quietly(resp, kit::Swallow::everything);
    kit::close_quietly(session, kit::Swallow::everything);
    {
        std::lock_guard<std::mutex> g(t->mu);
        if (own.empty()) own.swap(t->tmp);
        t->drop_socks(false);
    }
    unlink_quietly(own);
    if (failed) std::rethrow_exception(failed);
    return py::str(path);
}

// Settles `fut` from the worker thread, unless its awaiter has gone.
void settle(py::object fut, bool ok, py::object value) {
    if (kit::truthy(fut.attr("done")())) return;
    if (ok)
        fut.attr("set_result")(value);
    else
        fut.attr("set_exception")(value);
}

// `text` with every occurrence of `url` replaced by its masked form.
std::string masked_in(std::string text, const std::string& url, const std::string& shown) {
    if (url == shown || url.empty()) return text;
    return shownurl::replaced_all(text, {url}, shown);
}

py::object setting(py::handle name) {
    return kit::lazy("tarvo_core.settings", "settings").get().attr(name);
}

// The download limits, read at each download: the size in bytes and the total time in seconds.
long long size_limit() {
    py::object v = setting("TARVO_POLICY_MODEL_MAX_BYTES"_n);
    long long n = PyLong_AsLongLong(v.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::python_error();
    if (n <= 0)
        pyerrors::raise(PyExc_ValueError,
                        "TARVO_POLICY_MODEL_MAX_BYTES must be positive, got " + std::to_string(n));
    return n;
}

double time_limit() {
    py::object v = setting("TARVO_POLICY_MODEL_DOWNLOAD_TIMEOUT_S"_n);
    double secs = PyFloat_AsDouble(v.ptr());
    if (secs == -1.0 && PyErr_Occurred()) throw py::python_error();
    if (!(secs > 0))
        pyerrors::raise(PyExc_ValueError,
                        "TARVO_POLICY_MODEL_DOWNLOAD_TIMEOUT_S must be positive, got " +
                            str_text(v));
    return secs;
}

// `kept` receives the downloaded file, open (Note [shared file name]).
kit::Async download_body(py::object self, py::object url, KeptPtr kept) {
    std::string u = shown_text(url);
    std::string shown = redisstream::mask_url(u);
    std::optional<py::python_error> failed;
    kit::Held local;
    auto transfer = std::make_shared<Transfer>();
    kit::Held conn = py::list();
    try {
        std::string fetch = utf8_text(url);  // an address without one cannot be asked for
        long long limit = size_limit();
        double total = time_limit();
        std::string dir = str_text(M().attr("_DOWNLOAD_DIR"_n));
        Py_hash_t h = PyObject_Hash(url.ptr());
        if (h == -1) throw py::python_error();
        long long n = ((long long)(h % 100000) + 100000) % 100000;
        std::string path = str_text(
            kit::import("os.path").attr("join")(dir, "model_" + std::to_string(n) + ".pt"));
        kit::Held loop = kit::import("asyncio").attr("get_running_loop")();
        kit::Held fut = loop.attr("create_future")();
        kit::Held settle_fn = kit::callable("settle", &settle);
        kit::Held work = kit::callable(
            "download", [fetch, dir, path, limit, transfer, conn = py::object(conn),
                         loop = py::object(loop), fut = py::object(fut),
                         settle_fn = py::object(settle_fn)]() {
                py::object value;
                bool ok = true;
                try {
                    value = download_to(fetch, dir, path, limit, transfer, conn);
                } catch (py::python_error& e) {
                    ok = false;
                    value = kit::error_value(e);
                } catch (std::exception& e) {
                    ok = false;
                    value = kit::builtin("RuntimeError")(e.what());
                }
                try {
                    loop.attr("call_soon_threadsafe")(settle_fn, fut, ok, value);
                } catch (py::python_error&) {  // the loop has closed
                }
            });
        kit::Held thread = kit::import("threading").attr("Thread")(
            py::arg("target") = work, py::arg("daemon") = true, py::arg("name") = "policy-download");
        thread.attr("start")();
        track_thread(thread);
        try {
            // wait_for cancels `fut` when the time is up, so a late result is dropped.
            local = co_await kit::await(
                [&] { return kit::import("asyncio").attr("wait_for")(fut, total); });
        } catch (py::python_error& e) {
            bool complete = abandon(transfer, conn);
            kept->take(*transfer);
            bool late = e.matches(PyExc_TimeoutError) && kit::truthy(fut.attr("cancelled")());
            if (!late) {
                if (complete) unlink_own(*kept, path);  // cancelled with the file just in place
                throw;
            }
            if (!complete) {
                char secs[32];
                std::snprintf(secs, sizeof secs, "%g", total);
                PyErr_SetString(PyExc_TimeoutError,
                                (std::string("the download took longer than the ") + secs +
                                 " s allowed (TARVO_POLICY_MODEL_DOWNLOAD_TIMEOUT_S)")
                                    .c_str());
                throw py::python_error();
            }
            local = py::str(path);  // complete in time, only its result was still on the way
        } catch (...) {
            bool complete = abandon(transfer, conn);
            kept->take(*transfer);
            if (complete) unlink_own(*kept, path);
            throw;
        }
        kept->take(*transfer);
        log_info("Downloaded model from " + shown + " to " + str_text(local));
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    if (failed) {
        // The download library's text quotes the address, its request target or a redirect's.
        log_error("Error downloading model from " + shown + ": " +
                  shownurl::masked_secrets(masked_in(err_text(*failed), u, shown), u));
        co_return py::none();
    }
    co_return local;
}

kit::Async download_model(py::object self, py::object url) {
    kit::arg_str(url, "url");
    return download_body(self, url, std::make_shared<KeptFile>());
}

// True when a file-system entry exists at `p` (a path with no file-system form names none).
bool path_exists(py::handle p) {
    std::optional<std::string> fs = fs_path(p);
    struct stat st;
    return fs && stat(fs->c_str(), &st) == 0;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

kit::Async load_body(py::object self, py::object model_path) {
    std::string path = shown_text(model_path);
    // The path as the runtime is given it and the field holds it (a plain str).
    PyObject* plain = PyUnicode_FromObject(model_path.ptr());
    if (!plain) throw py::python_error();
    kit::Held file = py::steal<py::object>(plain);
    std::optional<py::python_error> failed;
    bool downloaded = false;
    auto kept = std::make_shared<KeptFile>();
    std::string read_as;  // the name the runtime read a download by, where not `path`
    try {
        if (starts_with(path, "http://") || starts_with(path, "https://")) {
            py::object local = co_await kit::await(download_body(self, model_path, kept));
            if (local.is_none() || !kit::truthy(local)) co_return false;
            path = str_text(local);
            file = local;
            downloaded = true;
        }
        LockHeld held(self.attr("model_lock"));
        // Any other text is a path (a scheme in capitals too), shown with its secrets masked as
        // an address would be. A download's model is the file it holds (Note [shared file name]).
        if (!downloaded && !path_exists(file)) {
            log_error("Model path does not exist: " + redisstream::mask_url(path));
            co_return false;
        }
        py::object ort = M().attr("ort"_n);
        py::object options = ort.attr("SessionOptions")();
        options.attr("graph_optimization_level") =
            ort.attr("GraphOptimizationLevel").attr("ORT_ENABLE_ALL");
        KeptFile own;  // the session's descriptor of a download (Note [model read from its file])
        py::object source = downloaded ? kept_source(*kept, size_limit(), own) : py::object(file);
        if (own.fd >= 0) read_as = str_text(source);
        py::object session = ort.attr("InferenceSession")(source, options);
        source = py::object();
        if (own.fd >= 0) {
            kit::import("weakref").attr("finalize")(session, kit::import("os").attr("close"),
                                                    own.fd);
            own.fd = -1;
        }
        py::object inputs = session.attr("get_inputs")();
        py::object outputs = session.attr("get_outputs")();
        // Both names first: a model without inputs or outputs leaves the old one installed.
        py::object input_name = inputs[py::int_(0)].attr("name");
        py::object output_name = outputs[py::int_(0)].attr("name");
        self.attr("model") = session;
        downloaded = false;  // installed: the file is the model's now
        self.attr("model_path") = file;
        self.attr("input_name") = input_name;
        self.attr("output_name") = output_name;
        log_info("Successfully loaded ONNX model from: " + redisstream::mask_url(path));
        log_info("Input name: " + str_text(input_name) +
                 ", Output name: " + str_text(output_name));
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    if (failed) {
        // A download that gives no model leaves no file behind.
        if (downloaded) unlink_own(*kept, path);
        // The runtime's text quotes the path, or the name it read a download by.
        std::string shown = redisstream::mask_url(path);
        std::string text = masked_in(err_text(*failed), read_as, path);
        log_error("Error loading ONNX model from " + shown + ": " +
                  shownurl::masked_secrets(masked_in(text, path, shown), path));
        co_return false;
    }
    co_return true;
}

kit::Async load_model(py::object self, py::object model_path) {
    kit::arg_str(model_path, "model_path");
    return load_body(self, model_path);
}

// A flat list of plain ints and floats that fit float32, as a 1 x n float32 array; else null.
py::object flat_row(py::handle v) {
    if (!PyList_CheckExact(v.ptr())) return py::object();
    Py_ssize_t n = PyList_GET_SIZE(v.ptr());
    py::array_t<float> arr({(Py_ssize_t)1, n});
    float* out = arr.mutable_data();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* x = PyList_GET_ITEM(v.ptr(), i);
        double d;
        if (PyFloat_CheckExact(x)) {
            d = PyFloat_AS_DOUBLE(x);
        } else if (PyLong_CheckExact(x)) {
            d = PyLong_AsDouble(x);
            if (d == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return py::object();
            }
        } else {
            return py::object();
        }
        if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return py::object();
        out[i] = (float)d;
    }
    return std::move(arr);
}

py::object sensor_array(py::handle sensors) {
    if (py::object fast = flat_row(sensors)) return fast;
    py::object np = M().attr("np"_n);
    py::object src = PyList_Check(sensors.ptr()) ? py::borrow<py::object>(sensors)
                                                  : py::object(py::list(py::make_tuple(sensors)));
    py::object arr = np.attr("array")(src, py::arg("dtype") = np.attr("float32"));
    if (py::cast<int>(arr.attr("ndim")) == 1) arr = arr.attr("reshape")(1, -1);
    return arr;
}

kit::Async compute_body(py::object self, py::object inputs) {
    LockHeld held(self.attr("model_lock"));
    py::object model = self.attr("model");
    if (model.is_none()) {
        log_warning("No model loaded, cannot compute action");
        co_return py::none();
    }
    std::optional<py::python_error> failed;
    py::dict record;
    try {
        PyObject* s = PyDict_GetItemWithError(inputs.ptr(), "sensors"_n.ptr());
        if (!s && PyErr_Occurred()) throw py::python_error();
        py::object sensors = s ? py::borrow<py::object>(s) : inputs;
        py::object arr = sensor_array(sensors);
        py::dict feed;
        feed[self.attr("input_name")] = arr;
        py::list names;
        names.append(self.attr("output_name"));
        py::object outs = model.attr("run")(names, feed);
        py::object action = outs[py::int_(0)];
        if (py::isinstance(action, M().attr("np"_n).attr("ndarray"))) action = action.attr("tolist")();
        if (PyList_Check(action.ptr()) && PyList_GET_SIZE(action.ptr()) == 1)
            action = py::borrow<py::object>(PyList_GET_ITEM(action.ptr(), 0));
        record["action"_n] = action;
        record["model_path"_n] = self.attr("model_path");
        record["timestamp"_n] = now();
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    if (failed) {
        log_error("Error computing action: " + err_text(*failed));
        co_return py::none();
    }
    co_return record;
}

kit::Async compute_action(py::object self, py::object inputs) {
    kit::arg_dict(inputs, "inputs");
    return compute_body(self, inputs);
}

// ---- requests and the loop -------------------------------------------------------------------

py::dict error_reply(py::object error, py::handle message) {
    py::dict r;
    r["error"_n] = error;
    r["message_id"_n] = message.attr("message_id"_n);
    r["timestamp"_n] = now();
    return r;
}

kit::Async process_message(py::object self, py::object message) {
    std::optional<py::python_error> failed;
    kit::Held reply = py::dict();
    try {
        kit::Held data = message.attr("data"_n);
        kit::Held inputs = data;
        if (PyDict_Check(data.ptr())) {
            PyObject* v = PyDict_GetItemWithError(data.ptr(), "inputs"_n.ptr());
            if (!v && PyErr_Occurred()) throw py::python_error();
            if (v) inputs = py::borrow<py::object>(v);
        }
        py::object result = co_await kit::await(self.attr("compute_action"_n)(inputs));
        if (result.is_none()) {
            reply = error_reply(py::str(kComputeFailed), message);
        } else {
            reply = py::dict(result);
            reply["message_id"_n] = message.attr("message_id"_n);
            reply["correlation_id"_n] = message.attr("correlation_id"_n);
            reply["unique_id"_n] = message.attr("unique_id"_n);
        }
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    if (failed) {
        log_error("Error processing compute_action message: " + err_text(*failed));
        co_return error_reply(py::str(err_text(*failed)), message);
    }
    co_return reply;
}

// Reads one batch; after a read that failed on a missing group the group is made again.
kit::Async read_batch(py::object self, py::object topic, py::object group, int count,
                      py::object task) {
    redisstream::LoopRegistration reads(self);
    kit::Held got = co_await kit::await(self.attr("read_messages_from_topic"_n)(
        topic, group, py::arg("count") = count, py::arg("block") = 100));
    redisstream::raise_if_cancelling(task);
    redisstream::ReadState state = reads.take();
    if (state.nogroup) {
        log_warning(redisstream::missing_group_text(str_text(group), str_text(topic)));
        co_await kit::await(redisstream::ensure_group(require_client(self), topic, group));
        redisstream::raise_if_cancelling(task);
    }
    co_return py::list(got);
}

kit::Async compute_batch(py::object self) {
    kit::Held task = redisstream::current_task();
    kit::Held topic = self.attr("compute_action_topic");
    kit::Held group = self.attr("consumer_group");
    std::optional<py::python_error> failed;
    try {
        kit::Held batch = py::list(co_await kit::await(read_batch(self, topic, group, 10, task)));
        for (py::handle item : kit::by_index(batch)) {
            kit::Held message = py::borrow<py::object>(item);
            kit::Held id = message.attr("message_id"_n);
            std::optional<py::python_error> entry_error;  // never kept across an await
            try {
                kit::Held reply = co_await kit::await(self.attr("process_message"_n)(message));
                redisstream::raise_if_cancelling(task);
                if (!reply.is_none()) {
                    co_await kit::await([&] {
                        return self.attr("publish_message"_n)(
                            reply, py::arg("correlation_id") = message.attr("correlation_id"_n));
                    });
                    redisstream::raise_if_cancelling(task);
                }
            } catch (py::python_error& e) {
                if (!is_exception(e)) throw;
                entry_error.emplace(e);
            }
            if (entry_error) {
                log_error("Error processing compute_action message " + str_text(id) + ": " +
                          err_text(*entry_error));
                entry_error.reset();
            }
            co_await kit::await(self.attr("acknowledge_message_from_topic"_n)(id, topic, group));
            redisstream::raise_if_cancelling(task);
        }
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    if (failed) log_error("Error reading compute_action messages: " + err_text(*failed));
    co_return py::none();
}

kit::Async update_batch(py::object self) {
    kit::Held task = redisstream::current_task();
    kit::Held topic = self.attr("update_policy_topic");
    kit::Held group = update_group(self);
    std::optional<py::python_error> failed;
    try {
        kit::Held batch = py::list(co_await kit::await(read_batch(self, topic, group, 5, task)));
        for (py::handle item : kit::by_index(batch)) {
            kit::Held message = py::borrow<py::object>(item);
            kit::Held id = message.attr("message_id"_n);
            std::optional<py::python_error> entry_error;  // never kept across an await
            try {
                kit::Held data = message.attr("data"_n);
                kit::Held model_path = data.attr("get")("model_path"_n);
                if (!kit::truthy(model_path)) {
                    log_warning("Update policy message missing model_path");
                    continue;
                }
                kit::Held success = co_await kit::await(self.attr("load_model"_n)(model_path));
                bool ok = kit::truthy(success);
                std::string shown = redisstream::mask_url(str_text(model_path));
                kit::Held reply = py::dict();
                reply["success"_n] = success;
                reply["model_path"_n] = model_path;
                reply["message_id"_n] = id;
                reply["timestamp"_n] = now();
                reply["message"_n] = ok ? "Successfully updated policy model from " + shown
                                        : "Failed to update policy model from " + shown;
                co_await kit::await([&] {
                    return self.attr("publish_message"_n)(
                        reply, py::arg("correlation_id") = message.attr("correlation_id"_n));
                });
                redisstream::raise_if_cancelling(task);
            } catch (py::python_error& e) {
                if (!is_exception(e)) throw;
                entry_error.emplace(e);
            }
            if (entry_error) {
                log_error("Error processing update_policy message " + str_text(id) + ": " +
                          err_text(*entry_error));
                entry_error.reset();
            }
            co_await kit::await(self.attr("acknowledge_message_from_topic"_n)(id, topic, group));
            redisstream::raise_if_cancelling(task);
        }
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    if (failed) log_error("Error reading update_policy messages: " + err_text(*failed));
    co_return py::none();
}

kit::Async start(py::object self, py::object stops_at_call) {
    kit::Held task = redisstream::current_task();
    kit::Held started = co_await kit::await(start_up(self, "create_consumer_groups"_n, task,
                                                     stops_at_call));
    if (!kit::truthy(started)) co_return py::none();  // Note [stop before start]
    log_info("Started remote policy event processing for " + str_text(self.attr("policy_id")));
    self.attr("_start_cleanup_thread")();

    redisstream::LoopRegistration reads(self);
    kit::HeldError leaving;
    try {
        while (kit::truthy(self.attr("_is_running"_n))) {
            std::optional<py::python_error> loop_error;  // never kept across an await
            try {
                co_await kit::await(self.attr("_process_compute_action_messages"_n)());
                co_await kit::await(self.attr("_process_update_policy_messages"_n)());
                // After a failed read the cycle pauses longer, so a server that is down is
                // not hammered.
                double pause = reads.take_cycle_failed() ? kErrorPause : kCyclePause;
                co_await kit::await(async_sleep(pause));
            } catch (py::python_error& e) {
                if (!is_exception(e)) throw;
                loop_error.emplace(e);
            }
            if (loop_error) {
                log_error("Error in remote policy event loop: " + err_text(*loop_error));
                loop_error.reset();
                co_await kit::await(async_sleep(kErrorPause));
            }
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        leaving.keep_current();
    }
    // A closed coroutine (GeneratorExit) must not await again.
    if (!leaving.matches(PyExc_GeneratorExit)) co_await kit::await(self.attr("disconnect")());
    if (leaving) leaving.rethrow();
    co_return py::none();
}

}  // namespace

KIT_MODULE(decisionhub, m) {
    m.doc() = "Remote policy service: an ONNX policy served over two Redis streams.";
    keep_module(m);

    py::module_::import_("numpy");
    m.attr("logger") = kit::import("tarvo_core.utils.logger").attr("get_logger")(kModule);
    m.attr("ort") = kit::import("onnxruntime");
    m.attr("np") = kit::import("numpy");
    m.attr("requests") = kit::import("requests");
    m.attr("time") = kit::import("time");
    m.attr("_DOWNLOAD_DIR") = "/tmp/tarvo_policy_models";
    m.attr("EventBase") = event_base();
    m.attr("EventMessage") = event_message();

    kit::Class c(m, "RemotePolicyEventBase", {py::borrow<py::object>(event_base())});
    c.doc("Remote policy service `policy_id`: computes actions with an ONNX model for the "
          "requests of `compute_action_topic` and loads the models named by the requests of "
          "`update_policy_topic`, publishing every reply to `output_topic`.\n\n"
          "Compute requests are read by `consumer_group`, update requests by `consumer_group` "
          "+ \"-update\". Call `load_model` (or send an update) before the first compute "
          "request; `start` runs the loop, `stop` ends it.");
    c.def("__init__", &init, py::arg("policy_id"), py::arg("redis_url") = "redis://localhost:6379",
          py::arg("compute_action_topic") = "tarvo.compute_action",
          py::arg("update_policy_topic") = "tarvo.update_policy",
          py::arg("output_topic") = "tarvo.policy_output",
          py::arg("consumer_group") = "tarvo-policy-consumer-group");
    c.def("get_policy_id", [](py::object self) -> py::object { return self.attr("policy_id"); },
          kit::doc("The id of the policy this service serves."));
    c.def("connect", &connect_op,
          kit::doc("Connect to Redis (as EventBase.connect) and use that client for both "
                   "streams; a failure is logged and re-raised."));
    c.def("create_consumer_groups", &create_consumer_groups,
          kit::doc("Create the compute and update consumer groups on their streams unless "
                   "they exist; a failure is logged and re-raised."));
    c.def("read_messages_from_topic", &read_messages_from_topic, py::arg("topic"),
          py::arg("consumer_group"), py::arg("count") = 10, py::arg("block") = 1000,
          kit::doc("Read up to `count` new entries of `topic` for `consumer_group`, waiting "
                   "at most `block` milliseconds.\n\n"
                   "Returns a list of EventMessage; undecodable entries are logged and "
                   "skipped, a failed read is logged and gives []. Raises RuntimeError when "
                   "not connected."));
    c.def("acknowledge_message_from_topic", &acknowledge_message_from_topic,
          py::arg("message_id"), py::arg("topic"), py::arg("consumer_group"),
          kit::doc("Acknowledge entry `message_id` of `topic` for `consumer_group`; a failure "
                   "is logged. Raises RuntimeError when not connected."));
    c.def("load_model", &load_model, py::arg("model_path"),
          kit::doc("Load the ONNX model at `model_path` (a local path, or an http(s) URL "
                   "downloaded first) and swap it in.\n\n"
                   "Returns True on success; on any failure the previous model stays in use, "
                   "the failure is logged and the result is False. A download may take at most "
                   "the settings' TARVO_POLICY_MODEL_MAX_BYTES bytes and "
                   "TARVO_POLICY_MODEL_DOWNLOAD_TIMEOUT_S seconds; one that fails, or whose "
                   "model does not load, leaves no file."));
    c.def("_download_model", &download_model, py::arg("url"));
    c.def("compute_action", &compute_action, py::arg("inputs"),
          kit::doc("Run the model on `inputs[\"sensors\"]` (or on `inputs` itself) as one "
                   "float32 row.\n\n"
                   "Returns {\"action\", \"model_path\", \"timestamp\"}, or None when no "
                   "model is loaded or the inference fails (logged)."));
    c.def("process_message", &process_message, py::arg("message"),
          kit::doc("Answer one compute request: the `compute_action` result of its \"inputs\" "
                   "with the message's ids, or an error reply (\"error\", \"message_id\", "
                   "\"timestamp\")."));
    c.def("_process_compute_action_messages", &compute_batch);
    c.def("_process_update_policy_messages", &update_batch);
    c.def("start",
          &start_at_call<&start>,  // Note [stop before start]
          kit::doc("Connect, create both consumer groups and serve compute and update "
                   "requests until `stop` is called; disconnects when the loop ends. A `stop` "
                   "that comes at any time after the call ends it: when it comes before the "
                   "loop began, the loop does not begin (a connect or group creation in "
                   "progress is given up) and `start` returns. A failed cycle is logged and "
                   "retried after a pause."));
    c.finish();

    kit::import("atexit").attr("register")(kit::callable("at_exit", &at_exit));
}
