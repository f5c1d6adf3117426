// Stream-backed simulator target: a worker thread with its own event loop reads one request at a
// time from a Redis stream, hands it to the subclass's process_message and writes the reply.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <optional>
#include <string>

#include "jsontext.hpp"
#include "pyerrors.hpp"
#include "redisstream.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kModule = "tarvo_core.networking.targets.duplexsink";
constexpr const char* kDefaultUrl = "redis://localhost:6379";
constexpr const char* kUrlVar = "TARVO_REDIS_URL";
constexpr const char* kDefaultGroup = "tarvo-consumer-group";
// Pause after a read that returned no record. Since read_message also returns None when a read
// fails, this keeps a read that fails at once from turning the worker into a busy loop.
constexpr double kIdleWaitS = 0.1;
constexpr double kErrorWaitS = 1.0;
// An idle pass of the worker takes about 1.1 s at most: a read blocking 1000 ms plus the 0.1 s
// pause. The limit leaves room for that and for a request being finished. When it runs out, stop
// carries on without the thread.
constexpr double kStopJoinS = 5.0;
// Bound of the wait for all workers at interpreter exit, in seconds: one blocked read and more.
constexpr double kExitJoinS = 2.0;
constexpr int kDebug = 10;

// This module, kept from its initialisation; its globals are read at call time (tests patch them).
PyObject* g_module = nullptr;
// Holds the address of g_module, not its value, because the pointer is still null when this
// constant is built and is filled in by the module initialiser.
constexpr kit::ModuleLogger logger{&g_module};
py::object global(py::handle name) { return py::handle(g_module).attr(name); }
py::object redis_pkg() { return global("redis"_n); }
py::object status(const char* member) {
    return kit::import("tarvo_core.networking.status_enum").attr("SimStatus").attr(member);
}

// True for errors a handler may log and absorb. KeyboardInterrupt, SystemExit and
// asyncio.CancelledError derive from BaseException directly, so they give false, and the handlers
// below pass them on. Absorbing them would make the worker ignore cancellation.
bool ordinary(const py::python_error& e) { return e.matches(PyExc_Exception); }
using kit::str_text;
std::string err_text(const py::python_error& e) { return py::str(kit::error_value(e)); }

std::string tag(py::handle self) { return "[" + str_text(self.attr("id"_n)) + "] "; }
// `level` is the name of the logger method to call, such as "info". The message is built before
// the logger can filter it, which is why write_message tests the level itself on its frequent
// debug line.
void log(py::handle self, py::handle level, const std::string& msg) {
    logger().attr(level)(tag(self) + msg);
}

py::object sleep(double s) { return jsontext::cached_import<"asyncio">().attr("sleep"_n)(s); }

// client.<method>(*args, **kwargs) without the binding library's argument collector (hot path).
template <class... A>
py::object call(py::handle client, py::handle method, py::dict kwargs, A&&... args) {
    // The positional arguments go into a fresh tuple and the keywords are passed as the dict
    // itself. PyObject_Call returns a new reference, which the result takes over, or null with a
    // Python error set, which becomes the C++ exception.
    py::tuple targs = py::make_tuple(std::forward<A>(args)...);
    py::object fn = client.attr(method);
    PyObject* r = PyObject_Call(fn.ptr(), targs.ptr(), kwargs.ptr());
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

// ---------------------------------------------------------------- ReadWriteDestination

void destination_init(py::object self, py::object redis_url, py::object read_topic,
                      py::object write_topic, py::object consumer_group,
                      py::object consumer_name) {
    kit::arg_str(redis_url, "redis_url");
    kit::arg_str(read_topic, "read_topic");
    kit::arg_str(write_topic, "write_topic");
    kit::arg_str(consumer_group, "consumer_group");
    kit::arg_str(consumer_name, "consumer_name", true);
    self.attr("redis_url"_n) = redis_url;
    self.attr("read_topic"_n) = read_topic;
    self.attr("write_topic"_n) = write_topic;
    self.attr("consumer_group"_n) = consumer_group;
    // None and the empty string both ask for a generated name. It uses the object's address in
    // decimal, so an object at address 4096 gets "consumer-4096", and two destinations alive in
    // one process get different names. The None test must come first, as the length macro requires
    // a str.
    if (consumer_name.is_none() || PyUnicode_GET_LENGTH(consumer_name.ptr()) == 0)
        consumer_name = py::str("consumer-" + std::to_string(reinterpret_cast<uintptr_t>(self.ptr())));
    self.attr("consumer_name"_n) = consumer_name;
}

// ---------------------------------------------------------------- construction, status

py::object env_url() {
    // Read from the environment on each call, so a change affects destinations created later. The
    // default applies only when the variable is unset; a variable set to empty text is returned as
    // it is.
    return kit::import("os").attr("environ").attr("get")(kUrlVar, kDefaultUrl);
}

// Builds one destination whose names all start with "sim-<id>". For id "7" the default read side
// has topics sim-7-read and sim-7-write, and the default write side has sim-7-write and
// sim-7-response. The worker reads the read side's read topic and writes the write side's write
// topic, so requests arrive on sim-7-read and replies go to sim-7-response.
py::object default_destination(py::handle self, const char* read_sfx, const char* write_sfx,
                               const char* group_sfx, const char* consumer_sfx) {
    py::object url = env_url();
    std::string base = "sim-" + str_text(self.attr("id"_n));
    return global("ReadWriteDestination"_n)(
        py::arg("redis_url") = url, py::arg("read_topic") = base + read_sfx,
        py::arg("write_topic") = base + write_sfx, py::arg("consumer_group") = base + group_sfx,
        py::arg("consumer_name") = base + consumer_sfx);
}

void target_init(py::object self, py::object id, py::object config, py::object port,
                 py::object read_destination, py::object write_destination) {
    kit::arg_str(id, "id");
    port = kit::arg_int(port, "port");
    kit::import("tarvo_core.networking.strategy").attr("SimStrategy").attr("__init__")(self);
    // The id has to be stored before the default destinations are made below, because their names
    // are built from it.
    self.attr("id"_n) = id;
    self.attr("config"_n) = config;
    self.attr("port"_n) = port;
    // The factory is looked up on the object, so a subclass can override it to change the default
    // names. It runs only when the caller gave no destination.
    if (read_destination.is_none())
        read_destination = self.attr("_create_default_read_destination")();
    if (write_destination.is_none())
        write_destination = self.attr("_create_default_write_destination")();
    self.attr("read_destination"_n) = read_destination;
    self.attr("write_destination"_n) = write_destination;
    // None marks "not connected yet": disconnect and stop test for it before they close a client.
    self.attr("redis_client"_n) = py::none();
    self.attr("sync_redis_client"_n) = py::none();
    self.attr("_event_loop"_n) = py::none();
    self.attr("_event_thread"_n) = py::none();
    self.attr("_is_running"_n) = py::bool_(false);
    self.attr("_status"_n) = status("SIM_INITIALIZING");
    // Set by stop, cleared by start: a worker still starting up then never begins serving.
    self.attr("_stop_requested"_n) = py::bool_(false);
}

void set_status(py::object self, py::object st) {
    self.attr("_status"_n) = st;
    // The watchdog times a disconnected target from this stamp; time.time is looked up per call
    // so a replaced clock is seen.
    self.attr("_status_ts"_n) = kit::module<"time">().attr("time"_n)();
    log(self, "debug"_n, "Status changed to " + str_text(st));
}

// Probes the server with a throwaway synchronous client. An ordinary failure, whether in building
// the client or in the ping, is logged and raised again as a plain Exception with a readable
// message. On success the URL is masked before it is logged, since a Redis URL can carry a
// password.
bool ensure_is_available() {
    std::string url;
    try {
        py::object u = env_url();
        url = str_text(u);
        redis_pkg().attr("from_url")(u).attr("ping")();
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        std::string msg = "Redis is not available: " + err_text(e);
        logger().attr("error")(msg);
        pyerrors::raise_in_context(e, PyExc_Exception, msg);
    }
    logger().attr("info")("Redis is available at " + redisstream::mask_url(url));
    return true;
}

void print_logs(py::object self) {
    py::object info = logger().attr("info");
    info(tag(self) + "Logs for read/write target:");
    info("  Read topic: " + str_text(self.attr("read_destination"_n).attr("read_topic"_n)));
    info("  Write topic: " + str_text(self.attr("write_destination"_n).attr("write_topic"_n)));
    info("  Status: " + str_text(self.attr("_status"_n)));
    info("  Running: " + str_text(self.attr("_is_running"_n)));
}

// ---------------------------------------------------------------- connection, streams

kit::Async connect_async(py::object self) {
    kit::Held url = self.attr("read_destination"_n).attr("redis_url"_n);
    try {
        kit::Held client = redis_pkg().attr("asyncio").attr("from_url")(url);
        // Stored before the ping, which is the first real traffic: from_url only prepares a
        // client. A failed ping is logged and re-raised, so async_start ends before it creates
        // groups or reports SIM_STARTED.
        self.attr("redis_client"_n) = client;
        co_await kit::await(client.attr("ping")());
        log(self, "info"_n, "Connected to Redis at " + redisstream::mask_url(str_text(url)));
    } catch (py::python_error& e) {
        if (ordinary(e)) log(self, "error"_n, "Failed to connect to Redis: " + err_text(e));
        throw;
    }
    co_return py::none();
}

// Closes the asynchronous client, and must run on the worker's event loop, where that client was
// used. The attribute keeps pointing at the closed client until the next _connect_async replaces
// it.
kit::Async disconnect(py::object self) {
    kit::Held client = self.attr("redis_client"_n);
    if (client.is_none()) co_return py::none();
    co_await kit::await(redisstream::close_client(client));
    log(self, "debug"_n, "Disconnected from Redis");
    co_return py::none();
}

// Needs redis_client, so it can run only after _connect_async. The group is made on the
// destination's read topic, for the write destination too: with default names and id "7" that is
// group sim-7-response-group on sim-7-write.
kit::Async create_group(py::object self, py::object destination) {
    kit::Held topic = destination.attr("read_topic"_n);
    kit::Held group = destination.attr("consumer_group"_n);
    py::object made = co_await kit::await(
        redisstream::ensure_group(self.attr("redis_client"_n), topic, group));
    if (kit::truthy(made))
        log(self, "info"_n,
            "Created consumer group '" + str_text(group) + "' for topic '" + str_text(topic) +
                "'");
    else
        log(self, "debug"_n, "Consumer group '" + str_text(group) + "' already exists");
    co_return py::none();
}

// b"data", b"timestamp", b"correlation_id": the field names as the client hands them over.
py::handle field(const char* name) {
    return py::handle(PyBytes_FromString(name));  // callers keep the result for the process
}
py::handle f_data() {
    static py::handle h = field("data");
    return h;
}
py::handle f_timestamp() {
    static py::handle h = field("timestamp");
    return h;
}
py::handle f_correlation() {
    static py::handle h = field("correlation_id");
    return h;
}

// bytes.decode("utf-8") (other values through their own decode, as Python would call it).
py::object utf8(py::handle v) {
    // Direct route for exact bytes, which skips a Python method call. Decoding is strict: invalid
    // UTF-8 raises, and read_message then treats the entry as unreadable. Subclasses of bytes take
    // the general route below, so their own decode is respected.
    if (PyBytes_CheckExact(v.ptr())) {
        PyObject* s = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(v.ptr()), PyBytes_GET_SIZE(v.ptr()),
                                           "strict");
        if (!s) throw py::python_error();
        return py::steal<py::object>(s);
    }
    return v.attr("decode")("utf-8");
}

// fields.get(key) or null, through the mapping's own get (a plain dict from the client).
py::object get_field(py::handle fields, py::handle key) {
    if (PyDict_CheckExact(fields.ptr())) {
        // Returns a borrowed reference, or null both for a missing key and for a failed lookup.
        // Only the error indicator tells the two apart, hence the check before null is taken to
        // mean "absent".
        PyObject* v = PyDict_GetItemWithError(fields.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw py::python_error();
        return py::borrow<py::object>(v);
    }
    py::object v = fields.attr("get")(key);
    return v.is_none() ? py::object() : v;
}

// One request entry as the request record.
py::dict decode_entry(py::handle entry_id, py::handle fields, py::handle stream) {
    py::object raw = get_field(fields, f_data());
    // An entry without a data field decodes to an empty dict, not an error, so it still reaches
    // process_message. Malformed JSON raises.
    py::object data = raw ? jsontext::loads(utf8(raw)) : py::object(py::dict());
    py::object ts_raw = get_field(fields, f_timestamp());
    py::object ts;
    if (ts_raw) {
        // Yields one owned reference in either branch: an existing float gets an extra count,
        // anything else is converted. Client values arrive as bytes, so b"12.5" becomes 12.5. Text
        // that is no number raises, while a missing field gives 0.0.
        PyObject* f = PyFloat_Check(ts_raw.ptr()) ? (Py_INCREF(ts_raw.ptr()), ts_raw.ptr())
                                                  : PyNumber_Float(ts_raw.ptr());
        if (!f && (PyBytes_Check(ts_raw.ptr()) || PyUnicode_Check(ts_raw.ptr()))) {
            PyErr_Clear();
            f = PyFloat_FromString(ts_raw.ptr());
        }
        if (!f) throw py::python_error();
        ts = py::steal<py::object>(f);
    } else {
        ts = py::float_(0.0);
    }
    py::object cid_raw = get_field(fields, f_correlation());
    py::object cid = py::none();
    if (cid_raw) {
        py::object c = utf8(cid_raw);
        // An empty correlation id is stored as None, the same as a missing one. This matches
        // write_message, which leaves out the field in both cases.
        if (PyObject_IsTrue(c.ptr()) == 1) cid = c;
    }
    py::dict record;
    record["message_id"_n] = utf8(entry_id);
    record["timestamp"_n] = ts;
    record["data"_n] = data;
    record["correlation_id"_n] = cid;
    record["topic"_n] = utf8(stream);
    return record;
}

py::object xack(py::handle self, py::handle destination, py::handle entry_id) {
    return self.attr("redis_client"_n).attr("xack"_n)(
        destination.attr("read_topic"_n), destination.attr("consumer_group"_n), entry_id);
}

kit::Async read_message(py::object self, py::object destination, py::object timeout) {
    bool nogroup = false;
    try {
        kit::Held streams = py::dict();
        // ">" asks Redis for entries not yet delivered to any consumer of the group. Entries that
        // were delivered earlier but never acknowledged are therefore not read again here.
        streams[destination.attr("read_topic"_n)] = py::str(">");
        kit::Held kw = py::dict();
        kw["count"_n] = py::int_(1);
        // Milliseconds the server may hold the call. The worker sees a cleared _is_running only
        // between reads, so this bounds how late it notices a stop. Redis takes 0 as "wait without
        // limit", which would leave an idle worker blocked.
        kw["block"_n] = timeout;
        kit::Held reply = co_await kit::await([&] {
            return call(self.attr("redis_client"_n), "xreadgroup"_n, kw,
                        destination.attr("consumer_group"_n),
                        destination.attr("consumer_name"_n), streams);
        });
        if (!kit::truthy(reply)) co_return py::none();
        kit::Held per_stream = py::list(reply);  // snapshot: awaits below run other code
        for (py::handle s : kit::by_index(per_stream)) {
            kit::Held pair = py::tuple(py::borrow<py::object>(s));
            kit::Held stream = pair[0];
            kit::Held entries = py::list(pair[1]);
            for (py::handle en : kit::by_index(entries)) {
                kit::Held entry = py::tuple(py::borrow<py::object>(en));
                kit::Held entry_id = entry[0];
                bool bad = false;
                try {
                    kit::Held record = py::dict(decode_entry(entry_id, entry[1], stream));
                    // Acknowledged before the record is returned, and so before it is processed.
                    // If process_message then fails, the request is not left pending and this
                    // worker does not read it again. An error in the acknowledgement itself counts
                    // as a bad entry.
                    co_await kit::await(xack(self, destination, entry_id));
                    co_return record;
                } catch (py::python_error& e) {
                    if (!ordinary(e)) throw;
                    log(self, "error"_n, "Error parsing message " + std::string(py::repr(entry_id)) +
                                             ": " + err_text(e));
                    bad = true;
                }
                // C++ forbids co_await inside a catch handler, so the handler only sets a flag and
                // the acknowledgement happens here. Without it an undecodable entry would stay in
                // the group's pending list. If this call fails, the outer handler logs it and the
                // read returns None.
                if (bad) co_await kit::await(xack(self, destination, entry_id));
            }
        }
        co_return py::none();
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        log(self, "error"_n, "Error reading message: " + err_text(e));
        // Only noted here, since creating the group needs an await and that is not allowed in a
        // handler. The current read still returns None; the following one can use the new group.
        nogroup = redisstream::is_nogroup(e);
    }
    // A server restarted without persistence has lost the group: re-create it for the next read.
    if (nogroup) {
        kit::Held topic = destination.attr("read_topic"_n);
        kit::Held group = destination.attr("consumer_group"_n);
        log(self, "warning"_n, redisstream::missing_group_text(str_text(group), str_text(topic)));
        try {
            co_await kit::await(
                redisstream::ensure_group(self.attr("redis_client"_n), topic, group));
        } catch (py::python_error& e) {
            if (!ordinary(e)) throw;
            log(self, "error"_n, "Error reading message: " + err_text(e));
        }
    }
    co_return py::none();
}

kit::Async write_message(py::object self, py::object destination, py::object data,
                         py::object correlation_id) {
    try {
        kit::Held fields = py::dict();
        // Serialising happens inside the try, so data that cannot be written as JSON is logged and
        // re-raised like a failed write, and nothing is added to the stream.
        fields["data"_n] = jsontext::dumps(data);
        // Stream fields hold text or bytes, so the time is written as text. decode_entry parses
        // the same field back to a float.
        fields["timestamp"_n] = jsontext::float_text(jsontext::epoch_now());
        if (!correlation_id.is_none() && PyUnicode_GET_LENGTH(correlation_id.ptr()) > 0)
            fields["correlation_id"_n] = correlation_id;
        kit::Held topic = destination.attr("write_topic"_n);
        py::object entry_id = co_await kit::await(
            [&] { return self.attr("redis_client"_n).attr("xadd"_n)(topic, fields); });
        py::object lg = logger();
        if (kit::truthy(lg.attr("isEnabledFor"_n)(kDebug)))
            lg.attr("debug"_n)(tag(self) + "Wrote message " + std::string(py::repr(entry_id)) +
                               " to topic '" + str_text(topic) + "'");
        co_return utf8(entry_id);
    } catch (py::python_error& e) {
        if (ordinary(e)) log(self, "error"_n, "Error writing message: " + err_text(e));
        throw;
    }
}

// ---------------------------------------------------------------- worker life cycle

void connect_sync(py::object self) {
    py::object url = self.attr("read_destination"_n).attr("redis_url"_n);
    try {
        py::object client = redis_pkg().attr("from_url")(url);
        self.attr("sync_redis_client"_n) = client;
        client.attr("ping")();  // socket waits release the GIL
        log(self, "info"_n,
            "Connected to Redis (sync) at " + redisstream::mask_url(str_text(url)));
    } catch (py::python_error& e) {
        if (ordinary(e)) log(self, "error"_n, "Failed to connect to Redis (sync): " + err_text(e));
        throw;
    }
}

// Note [threads at exit]: the workers of started targets, stopped and joined (bounded) at exit.
py::object live_targets() { return global("_live_targets"_n); }

void stop_workers_at_exit() {
    // The set holds its targets weakly and can shrink at any moment. The list keeps them alive and
    // fixed for both loops.
    py::list targets(live_targets());  // snapshot
    for (py::handle t : targets) {
        // All targets are told to stop before the first join, so the workers wind down side by
        // side while this thread waits.
        t.attr("_stop_requested"_n) = py::bool_(true);
        t.attr("_is_running"_n) = py::bool_(false);
    }
    py::object monotonic = kit::import("time").attr("monotonic");
    double deadline = py::cast<double>(monotonic()) + kExitJoinS;
    for (py::handle t : targets) {
        py::object thread = t.attr("_event_thread"_n);
        if (thread.is_none() || !kit::truthy(thread.attr("is_alive")())) continue;
        // The limit is shared, not per thread. If the first worker takes 0.5 s of the 2.0 s, the
        // others have 1.5 s left together; once nothing is left, the remaining threads are not
        // waited for.
        double left = deadline - py::cast<double>(monotonic());
        if (left <= 0) break;
        thread.attr("join")(py::arg("timeout") = left);
    }
}

// Body of the worker thread. It creates its own loop, because asyncio provides none outside the
// main thread, and runs _async_start to its end. An ordinary error is logged and ends the thread
// quietly; any other is re-raised. The loop is closed on both routes.
void run_event_loop(py::object self) {
    py::module_ asyncio = kit::import("asyncio");
    py::object loop = asyncio.attr("new_event_loop")();
    self.attr("_event_loop"_n) = loop;
    asyncio.attr("set_event_loop")(loop);
    try {
        loop.attr("run_until_complete")(self.attr("_async_start")());
    } catch (py::python_error& e) {
        if (!ordinary(e)) {
            self.attr("_event_loop"_n).attr("close")();
            throw;
        }
        log(self, "error"_n, "Error in event loop: " + err_text(e));
    }
    self.attr("_event_loop"_n).attr("close")();
}

void start_event_loop(py::object self) {
    std::string qual = "BaseReadWriteTarget._start_event_loop.<locals>.run_event_loop";
    // The function holds a counted reference to the target, so a target stays alive, and stays in
    // the weak set, while its worker runs.
    py::object body = kit::function(py::str(kModule), "run_event_loop", qual,
                                    [self]() { run_event_loop(self); });
    py::object thread = kit::import("threading").attr("Thread")(py::arg("target") = body,
                                                                py::arg("daemon") = true);
    self.attr("_event_thread"_n) = thread;
    // Registered before the thread starts, so there is no moment when a running worker is unknown
    // to the exit handler. The thread is a daemon: the interpreter does not wait for it, and that
    // handler supplies the bounded wait instead.
    live_targets().attr("add")(self);
    thread.attr("start")();
}

// The order matters: the groups need the connected client, and reading needs the group.
// SIM_STARTED is set only after all three steps, so start has usually returned before the status
// changes.
kit::Async async_start(py::object self) {
    co_await kit::await(self.attr("_connect_async")());
    co_await kit::await(
        [&] { return self.attr("_create_consumer_group")(self.attr("read_destination"_n)); });
    co_await kit::await(
        [&] { return self.attr("_create_consumer_group")(self.attr("write_destination"_n)); });
    // This test must come before _is_running is set. stop clears that flag from another thread,
    // and setting it here afterwards would undo the stop and begin serving.
    if (kit::truthy(self.attr("_stop_requested"_n))) {
        // Stopped while starting: never serve.
        co_await kit::await(self.attr("_disconnect")());
        co_return py::none();
    }
    self.attr("_is_running"_n) = py::bool_(true);
    self.attr("set_status")(status("SIM_STARTED"));
    log(self, "info"_n, "Started read/write target");
    kit::HeldError failure;
    try {
        co_await kit::await(self.attr("_event_loop_main")());
    } catch (py::python_error& e) {
        // Any error is kept, cancellation included, because the disconnect below needs an await
        // and cannot run in the handler. It is raised again once the client is closed.
        failure.keep(e);
    }
    co_await kit::await(self.attr("_disconnect")());
    if (failure) failure.rethrow();
    co_return py::none();
}

kit::Async event_loop_main(py::object self) {
    kit::Held task = redisstream::current_task();
    while (kit::truthy(self.attr("_is_running"_n))) {
        double wait = 0;
        try {
            kit::Held message = co_await kit::await(
                [&] { return self.attr("read_message"_n)(self.attr("read_destination"_n)); });
            // The same check follows each await in this loop, so that a cancelled task does not go
            // on to the next step with a result it already has.
            redisstream::raise_if_cancelling(task);
            if (kit::truthy(message)) {
                kit::Held reply = co_await kit::await(self.attr("process_message"_n)(message));
                redisstream::raise_if_cancelling(task);
                if (!reply.is_none()) {
                    kit::Held kw = py::dict();
                    // The request's id is copied to the reply so the sender can match the two. It
                    // is None when the request had none, and write_message then omits the field.
                    kw["correlation_id"_n] = message.attr("get"_n)("correlation_id"_n);
                    co_await kit::await([&] {
                        return call(self, "write_message"_n, kw,
                                    self.attr("write_destination"_n), reply);
                    });
                    redisstream::raise_if_cancelling(task);
                }
            } else {
                wait = kIdleWaitS;
            }
        } catch (py::python_error& e) {
            if (!ordinary(e)) throw;
            log(self, "error"_n, "Error in event loop main: " + err_text(e));
            wait = kErrorWaitS;
        }
        if (wait > 0) {
            // Sleeping is done outside the try, as an await is not allowed in the handler that
            // chose the longer wait.
            co_await kit::await(sleep(wait));
            redisstream::raise_if_cancelling(task);
        }
    }
    co_return py::none();
}

void start(py::object self, py::object version) {
    kit::arg_str(version, "version");
    log(self, "info"_n, "Starting read/write target");
    // Cleared before the worker is created. Clearing it later could erase a stop that arrived in
    // between.
    self.attr("_stop_requested"_n) = py::bool_(false);
    self.attr("set_status")(status("SIM_INITIALIZING"));
    self.attr("_connect_sync")();
    self.attr("_start_event_loop")();
}

// Must be called from a thread other than the worker, for instance not from process_message, since
// Python refuses to let a thread join itself.
void stop(py::object self) {
    log(self, "info"_n, "Stopping read/write target");
    // Two flags cover two phases: _stop_requested halts a worker that is still connecting,
    // _is_running ends one that is already serving. Both are set before the join, which would
    // otherwise just use up its timeout.
    self.attr("_stop_requested"_n) = py::bool_(true);
    self.attr("_is_running"_n) = py::bool_(false);
    self.attr("set_status")(status("SIM_STOPPING"));
    py::object sync_client = self.attr("sync_redis_client"_n);
    // Only the synchronous client is closed here. The asynchronous one belongs to the worker's
    // loop, and the worker closes it through _disconnect on its way out.
    if (!sync_client.is_none()) sync_client.attr("close")();
    py::object thread = self.attr("_event_thread"_n);
    if (!thread.is_none() && kit::truthy(thread.attr("is_alive")()))
        thread.attr("join")(py::arg("timeout") = kStopJoinS);  // waits with the GIL released
    self.attr("set_status")(status("SIM_STOPPED"));
    log(self, "info"_n, "Read/write target stopped");
}

}  // namespace

KIT_MODULE(duplexsink, m) {
    // Has to come first: the logger and the global lookups go through this pointer. release hands
    // over a counted reference, so the module object cannot be freed while the pointer is in use.
    g_module = py::object(m).release().ptr();  // kept for the life of the process
    m.doc() = "Stream-backed simulator target: requests and replies over Redis streams.";
    m.attr("logger") = kit::logger(kModule);
    py::module_ redis = kit::import("redis");
    // Importing the submodule makes it available as redis.asyncio on the package object, which is
    // how connect_async reaches it.
    kit::import("redis.asyncio");
    m.attr("redis") = redis;
    m.attr("TrainerConfig") = kit::import("tarvo_core.config.runbook").attr("TrainerConfig");
    m.attr("SimStatus") = kit::import("tarvo_core.networking.status_enum").attr("SimStatus");
    py::object strategy = kit::import("tarvo_core.networking.strategy").attr("SimStrategy");
    m.attr("SimStrategy") = strategy;
    m.attr("_live_targets") = kit::import("weakref").attr("WeakSet")();

    kit::Class d(m, "ReadWriteDestination");
    d.doc("One side of a stream-backed target's exchange: Redis URL, streams, group, consumer.");
    d.def("__init__", &destination_init, py::arg("redis_url"), py::arg("read_topic"),
          py::arg("write_topic"), py::arg("consumer_group") = py::str(kDefaultGroup),
          py::arg("consumer_name") = py::none());
    d.finish();

    kit::Class t(m, "BaseReadWriteTarget", {strategy, kit::import("abc").attr("ABC")});
    t.doc("Base of targets that exchange messages with their simulator over Redis streams; "
          "subclasses implement process_message.");
    t.def("__init__", &target_init, py::arg("id"), py::arg("config"), py::arg("port"),
          py::arg("read_destination") = py::none(), py::arg("write_destination") = py::none());
    t.def("_create_default_read_destination", [](py::object self) {
        return default_destination(self, "-read", "-write", "-group", "-consumer");
    });
    t.def("_create_default_write_destination", [](py::object self) {
        return default_destination(self, "-write", "-response", "-response-group",
                                   "-response-consumer");
    });
    t.def("get_id", [](py::object self) { return self.attr("id"_n); },
          kit::doc("The resource id."));
    t.def("get_address",
          [](py::object self) { return self.attr("read_destination"_n).attr("redis_url"_n); },
          kit::doc("The Redis URL of the read destination."));
    t.def("get_status", [](py::object self) { return self.attr("_status"_n); },
          kit::doc("The target's current SimStatus."));
    t.def("set_status", &set_status, py::arg("status"),
          kit::doc("Set the target's status and stamp the time of the change."));
    t.def("get_status_ts", [](py::object) { return jsontext::epoch_now(); },
          kit::doc("The wall-clock time of the call, in seconds since the epoch."));
    t.def_static("ensure_is_available", &ensure_is_available,
                 kit::doc("True when Redis at TARVO_REDIS_URL answers; raises otherwise."));
    t.def("_connect_async", [](py::object self) -> kit::Async { return connect_async(self); },
          kit::doc("Connect to Redis asynchronously."));
    t.def("_connect_sync", &connect_sync);
    t.def("_disconnect", [](py::object self) -> kit::Async { return disconnect(self); },
          kit::doc("Disconnect from Redis."));
    t.def(
        "_create_consumer_group",
        [](py::object self, py::object destination) -> kit::Async {
            return create_group(self, destination);
        },
        py::arg("destination"), kit::doc("Create the consumer group for the given destination."));
    t.def(
        "read_message",
        [](py::object self, py::object destination, py::object timeout) -> kit::Async {
            // This lambda has no co_await or co_return, so it is an ordinary function: the timeout
            // is checked before the coroutine is created, outside read_message's own error
            // handling. write_message below checks its arguments the same way.
            return read_message(self, destination, kit::arg_int(timeout, "timeout"));
        },
        py::arg("destination"), py::arg("timeout") = py::int_(1000),
        kit::doc("Read and acknowledge the next entry of `destination`'s read stream, waiting "
                 "at most `timeout` milliseconds.\n\n"
                 "Returns the decoded record, or None when nothing arrived or the read failed "
                 "(logged)."));
    t.def(
        "write_message",
        [](py::object self, py::object destination, py::object data,
           py::object correlation_id) -> kit::Async {
            kit::arg_dict(data, "data");
            kit::arg_str(correlation_id, "correlation_id", true);
            return write_message(self, destination, data, correlation_id);
        },
        py::arg("destination"), py::arg("data"), py::arg("correlation_id") = py::none(),
        kit::doc("Add `data` (written as JSON) with a timestamp and the non-empty "
                 "`correlation_id` to `destination`'s write stream; returns the entry id.\n\n"
                 "A failed write is logged and re-raised."));
    t.def("_start_event_loop", &start_event_loop);
    t.def("_async_start", [](py::object self) -> kit::Async { return async_start(self); });
    t.def("_event_loop_main", [](py::object self) -> kit::Async { return event_loop_main(self); });
    t.def(
        "process_message",
        [](py::object, py::object message) -> kit::Async {
            kit::arg_dict(message, "message");
            // A small coroutine that yields None, so the base method gives an awaitable like an
            // override does. The outer lambda stays an ordinary function and checks the argument
            // first.
            return [](py::object) -> kit::Async { co_return py::none(); }(message);
        },
        py::arg("message"), kit::abstract,
        kit::doc("Answers one request: the reply to write, or None for no reply."));
    t.def("start", &start, py::arg("version") = py::str("latest"),
          kit::doc("Connect and start the worker thread that serves requests; the status goes "
                   "to SIM_INITIALIZING. `version` is checked to be text and otherwise unused."));
    t.def("stop", &stop,
          kit::doc("Ask the worker to stop, close the connection and wait briefly for the "
                   "thread; the status ends SIM_STOPPED."));
    t.def("print_logs", &print_logs,
          kit::doc("Log the target's streams, status and running flag at info level."));
    t.finish();

    kit::def(m, "_stop_workers_at_exit", &stop_workers_at_exit);
    // Exit handlers run while the interpreter is still usable, so workers can finish their Python
    // code before it is torn down. The function object is fetched now; replacing the module
    // attribute later does not change what runs.
    kit::import("atexit").attr("register")(m.attr("_stop_workers_at_exit"));
}
