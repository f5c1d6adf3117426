// Episode manager client: pause messages read from a Redis stream through a consumer group,
// resume acknowledgments and statistics requests added to streams; and the inference node that
// answers every pause with a resume acknowledgment.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <optional>
#include <string>

#include "jsontext.hpp"
#include "redisstream.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

// A client object keeps its state in Python attributes: `connect` stores `_redis_client` and sets
// `_connected`, and the listening and sending methods raise RuntimeError while that flag is false.
// On the receiving side `listen` loops over `listen_once`, which reads an entry and passes it to
// `handle_entry`, which decodes it, awaits the callback and acknowledges it to the group. On the
// sending side `send_resume` and `request_stats` build a dict that `add_entry` writes to a stream.
// The inference node joins the two: its pause handler is the listener's callback and ends by
// sending a resume. Ordinary Python exceptions are mostly logged where they occur, while
// cancellation and KeyboardInterrupt pass through.
constexpr const char* kModule = "tarvo_core.networking.haltdesk";
constexpr const char* kDefaultUrl = "redis://localhost:6379";
constexpr const char* kDefaultPause = "tarvo.pause";
constexpr const char* kDefaultResume = "tarvo.resume";
// Redis delivers a new entry to one consumer of a group, not to each of them. Clients that listen
// under this default therefore share the pauses between them; a client that must see every pause
// needs a group of its own.
constexpr const char* kDefaultGroup = "tarvo-inference-client-group";
constexpr const char* kDefaultStats = "tarvo.episode_manager.stats";
constexpr const char* kNoRedis = "redis package not available. Install with: pip install redis";
constexpr const char* kNotConnected = "Client not connected";
// How long one read waits on an idle stream, in milliseconds. It also limits how late the loop in
// `listen` gets back to its `_connected` test, about 1 s when nothing arrives. A 0 would make
// Redis block without limit.
constexpr int kBlockMs = 1000;
constexpr double kReadErrorWaitS = 1.0;
// `handle_pause` sleeps this long before it acknowledges. The listener awaits its callback before
// it reads again, so three pauses waiting in the stream take at least 3 s to answer.
constexpr double kPolicyUpdateS = 1.0;

// Module globals are read at call time (tests patch them).
py::object global(py::handle name) { return kit::import(kModule).attr(name); }
// `level` is the name of the logger method to call, such as "info" or "error".
void log(py::handle level, const std::string& msg) { global("logger"_n).attr(level)(msg); }

// Separates failures to log and absorb from those that must go on. asyncio.CancelledError,
// KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so handlers
// that test this let them through and a listening task can still be cancelled.
bool ordinary(const py::python_error& e) { return e.matches(PyExc_Exception); }
using kit::str_text;
std::string err_text(const py::python_error& e) { return py::str(kit::error_value(e)); }
py::object sleep(double s) { return kit::import("asyncio").attr("sleep"_n)(s); }

[[noreturn]] void not_connected() {
    PyErr_SetString(PyExc_RuntimeError, kNotConnected);
    throw py::python_error();
}

// Looks at the flag alone and sends nothing to the server. A connection that broke after `connect`
// still passes here and shows up as a failure of the next Redis command.
void check_connected(py::handle self) {
    if (!kit::truthy(self.attr("_connected"_n))) not_connected();
}

// ---------------------------------------------------------------- EpisodeManagerClient

void client_init(py::object self, py::object client_id, py::object redis_url,
                 py::object pause_topic, py::object resume_topic) {
    kit::arg_str(client_id, "client_id");
    kit::arg_str(redis_url, "redis_url");
    kit::arg_str(pause_topic, "pause_topic");
    kit::arg_str(resume_topic, "resume_topic");
    self.attr("client_id"_n) = client_id;
    self.attr("redis_url"_n) = redis_url;
    self.attr("pause_topic"_n) = pause_topic;
    self.attr("resume_topic"_n) = resume_topic;
    // Both attributes must exist before any other method runs: `disconnect` reads the client and
    // returns early on None, and `check_connected` reads the flag.
    self.attr("_redis_client"_n) = py::none();
    self.attr("_connected"_n) = py::bool_(false);
}

kit::Async connect(py::object self) {
    if (!kit::truthy(global("REDIS_AVAILABLE"_n))) {
        PyErr_SetString(PyExc_ImportError, kNoRedis);
        throw py::python_error();
    }
    try {
        kit::Held client = global("redis"_n).attr("from_url")(self.attr("redis_url"_n));
        // Stored before the ping, so that after a failed ping `disconnect` still finds a client to
        // close; it tests this attribute and not `_connected`.
        self.attr("_redis_client"_n) = client;
        // `from_url` only builds the client; the ping is the first command that reaches the
        // server. The flag is set after it, so a wrong address or a refused login leaves the
        // client unconnected.
        co_await kit::await(client.attr("ping")());
        self.attr("_connected"_n) = py::bool_(true);
        log("info"_n, "Episode manager client " + str_text(self.attr("client_id"_n)) +
                          " connected to Redis");
    } catch (py::python_error& e) {
        if (ordinary(e))
            log("error"_n, "Failed to connect episode manager client to Redis: " + err_text(e));
        throw;
    }
    co_return py::none();
}

kit::Async disconnect(py::object self) {
    kit::Held client = self.attr("_redis_client"_n);
    if (client.is_none()) co_return py::none();
    co_await kit::await(redisstream::close_client(client));
    // This also ends a running `listen`, whose loop tests the flag before each turn.
    self.attr("_connected"_n) = py::bool_(false);
    log("info"_n, "Episode manager client " + str_text(self.attr("client_id"_n)) +
                      " disconnected from Redis");
    co_return py::none();
}

// Takes the entry off the group's pending list. Acknowledging the same id twice does no harm,
// since Redis then just reports 0 entries removed.
kit::Async xack(py::handle self, py::handle group, py::handle entry_id) {
    co_await kit::await([&] {
        return self.attr("_redis_client"_n).attr("xack"_n)(self.attr("pause_topic"_n), group,
                                                            entry_id);
    });
    co_return py::none();
}

// One pause entry: decode, hand to the callback, acknowledge (also after a failure).
kit::Async handle_entry(py::object self, py::object task, py::object callback, py::object group,
                        py::object entry_id, py::object fields) {
    std::optional<py::python_error> failure;  // never kept across an await
    try {
        // The client is created without decode_responses, so redis-py returns field names and
        // values as bytes. With decoded replies the key b"data" would not match and each entry
        // would be read as an empty object. An entry that has no data field reaches the callback
        // as {}.
        kit::Held raw = fields.attr("get")(py::bytes("data"), py::bytes("{}"));
        kit::Held value = jsontext::loads(raw.attr("decode")("utf-8"));
        // The read loop stands still until the callback is done, so pauses are handled one after
        // another in stream order.
        co_await kit::await(callback(value));
        redisstream::raise_if_cancelling(task);
        co_await kit::await(xack(self, group, entry_id));
        redisstream::raise_if_cancelling(task);
    } catch (py::python_error& e) {
        // A cancellation leaves here without the acknowledgment below, so an entry whose callback
        // was cut short stays on the group's pending list.
        if (!ordinary(e)) throw;
        failure.emplace(e);
    }
    // C++ does not allow co_await inside a catch handler, so the handler only copies the error out
    // and the acknowledgment is awaited here.
    if (failure) {
        log("error"_n, "Error processing pause message: " + err_text(*failure));
        failure.reset();
        // Reads ask for new entries only, so an entry left pending would not come back to this
        // listener; a failed pause is logged once and dropped. This call stands outside the try:
        // if it fails too, the error goes through `listen_once` to `listen`, which logs it and
        // waits.
        co_await kit::await(xack(self, group, entry_id));
        redisstream::raise_if_cancelling(task);
    }
    co_return py::none();
}

// One read of the pause stream and the handling of what it gave.
kit::Async listen_once(py::object self, py::object task, py::object callback, py::object group) {
    kit::Held topic = self.attr("pause_topic"_n);
    kit::Held streams = py::dict();
    // ">" asks for entries that no consumer of the group has been given yet.
    streams[topic] = py::str(">");
    kit::Held kw = py::dict();
    // One entry per read: while a slow callback runs, the later pauses stay undelivered and
    // another consumer of the group can take them.
    kw["count"_n] = py::int_(1);
    kw["block"_n] = py::int_(kBlockMs);
    // Client "node-1" reads as consumer "node-1-consumer". Redis keeps pending entries per
    // consumer name, so clients with equal ids in one group share one pending list.
    kit::Held consumer = py::str(str_text(self.attr("client_id"_n)) + "-consumer");
    kit::Held reply = co_await kit::await([&] {
        return self.attr("_redis_client"_n).attr("xreadgroup"_n)(group, consumer, streams, **kw);
    });
    redisstream::raise_if_cancelling(task);
    // Nothing arrived within the block time; the caller's loop tests `_connected` and reads again.
    if (!kit::truthy(reply)) co_return py::none();
    kit::Held per_stream = py::list(reply);  // snapshot: the callback runs other code
    for (py::handle s : kit::by_index(per_stream)) {
        // The reply is a list of [stream, entries] pairs and each entry is an (id, fields) pair,
        // for example [[b"tarvo.pause", [(b"1-0", {b"data": b"{}"})]]]. Hence `pair[1]` and,
        // below, `entry[0]` and `entry[1]`.
        kit::Held pair = py::tuple(py::borrow<py::object>(s));
        kit::Held entries = py::list(pair[1]);
        for (py::handle en : kit::by_index(entries)) {
            kit::Held entry = py::tuple(py::borrow<py::object>(en));
            co_await kit::await(handle_entry(self, task, callback, group, entry[0], entry[1]));
        }
    }
    co_return py::none();
}

kit::Async listen(py::object self, py::object callback, py::object group) {
    check_connected(self);
    // Taken once and handed down, so that `listen_once` and `handle_entry` make their cancellation
    // checks against the task that runs this loop.
    kit::Held task = redisstream::current_task();
    kit::Held topic = self.attr("pause_topic"_n);
    try {
        // The group must exist before the first read. An error here lies outside the loop's own
        // try, so it is logged and ends the listener, whereas the same call inside the loop is
        // retried.
        co_await kit::await(redisstream::ensure_group(self.attr("_redis_client"_n), topic, group));
        redisstream::raise_if_cancelling(task);
        log("info"_n, "Listening for pause messages on topic " + str_text(topic));
        bool need_group = false;
        while (kit::truthy(self.attr("_connected"_n))) {
            std::optional<py::python_error> failure;  // never kept across an await
            try {
                // A server restarted without persistence has lost the group: re-create it.
                if (need_group) {
                    log("warning"_n,
                        redisstream::missing_group_text(str_text(group), str_text(topic)));
                    co_await kit::await(
                        redisstream::ensure_group(self.attr("_redis_client"_n), topic, group));
                    redisstream::raise_if_cancelling(task);
                    // Cleared only after the group has been created; if `ensure_group` raises, the
                    // flag stays set and the next turn tries again.
                    need_group = false;
                }
                co_await kit::await(listen_once(self, task, callback, group));
            } catch (py::python_error& e) {
                if (!ordinary(e)) throw;
                failure.emplace(e);
            }
            if (failure) {
                log("error"_n, "Error reading pause messages: " + err_text(*failure));
                // The `||` keeps an earlier request alive. Say a read fails for want of the group
                // (true) and then the re-creation fails on a lost connection, which by itself
                // would give false: the flag stays true and the third turn tries to create the
                // group again.
                need_group = need_group || redisstream::is_nogroup(*failure);
                failure.reset();
                // Without this wait a server that is down would have the loop fail and log without
                // a break. With it, a lasting fault gives at most about one error line per second.
                co_await kit::await(sleep(kReadErrorWaitS));
                redisstream::raise_if_cancelling(task);
            }
        }
    } catch (py::python_error& e) {
        if (ordinary(e)) log("error"_n, "Error in pause message listener: " + err_text(e));
        throw;
    }
    co_return py::none();
}

// The event loop's clock is monotonic and has no fixed starting point, so its values are no dates
// and cannot be compared between machines. It needs a running loop, which is why it is called from
// coroutines.
double loop_time() {
    return py::cast<double>(kit::import("asyncio").attr("get_running_loop")().attr("time")());
}

// Adds the entry {"data": JSON of body, "timestamp", "correlation_id"} to `topic`; the entry's
// timestamp is a later clock reading than the one inside `body`.
py::object add_entry(py::handle self, py::handle topic, py::dict body,
                     const std::string& correlation_id) {
    py::dict fields;
    // Stream entries are flat maps of field to value, so the nested record travels as JSON text in
    // one field, the same field `handle_entry` reads from pause entries.
    fields["data"_n] = jsontext::dumps(body);
    fields["timestamp"_n] = jsontext::float_text(loop_time());
    fields["correlation_id"_n] = py::str(correlation_id);
    // Returns what `xadd` gives, to be awaited by the caller; a failed write is raised there,
    // inside the caller's try.
    return self.attr("_redis_client"_n).attr("xadd"_n)(topic, fields);
}

kit::Async send_resume(py::object self, py::object episode_id, py::object manager_id) {
    // Outside the try, so a client that is not connected raises RuntimeError instead of returning
    // False.
    check_connected(self);
    try {
        std::string cid = str_text(self.attr("client_id"_n));
        kit::Held ack = py::dict();
        ack["episode_id"_n] = episode_id;
        ack["inference_node_id"_n] = self.attr("client_id"_n);
        // The key is present even when no manager was named; its value is then None.
        ack["episode_manager_id"_n] = manager_id;
        ack["timestamp"_n] = py::float_(loop_time());
        ack["message"_n] = py::str("Resume acknowledgment from " + cid);
        co_await kit::await([&] {
            // Episode "ep7" acknowledged by client "node-1" gets the correlation id
            // "resume-ack-ep7-node-1".
            return add_entry(self, self.attr("resume_topic"_n), ack,
                             "resume-ack-" + str_text(episode_id) + "-" + cid);
        });
        log("info"_n, "Sent resume acknowledgment for episode " + str_text(episode_id));
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        log("error"_n, "Failed to send resume acknowledgment: " + err_text(e));
        co_return py::bool_(false);
    }
    co_return py::bool_(true);
}

kit::Async request_stats(py::object self, py::object manager_id, py::object stats_topic) {
    check_connected(self);
    try {
        kit::Held req = py::dict();
        req["request_type"_n] = py::str("get_stats");
        req["episode_manager_id"_n] = manager_id;
        req["client_id"_n] = self.attr("client_id"_n);
        req["timestamp"_n] = py::float_(loop_time());
        co_await kit::await([&] {
            return add_entry(self, stats_topic, req,
                             "stats-request-" + str_text(self.attr("client_id"_n)));
        });
        log("info"_n, "Requested stats from episode manager " + str_text(manager_id));
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        log("error"_n, "Failed to request episode manager stats: " + err_text(e));
        // A failed request gives None, where `send_resume` gives False; success is True in both,
        // so callers can test either for truth.
        co_return py::none();
    }
    co_return py::bool_(true);
}

// ---------------------------------------------------------------- InferenceNodeClient

void node_init(py::object self, py::object node_id, py::object redis_url, py::object pause_topic,
               py::object resume_topic) {
    // Checked here first under the name callers of this class use; the base initializer checks the
    // same value as "client_id".
    kit::arg_str(node_id, "inference_node_id");
    kit::arg_str(redis_url, "redis_url");
    kit::arg_str(pause_topic, "pause_topic");
    kit::arg_str(resume_topic, "resume_topic");
    global("EpisodeManagerClient"_n)
        .attr("__init__")(self, py::arg("client_id") = node_id, py::arg("redis_url") = redis_url,
                          py::arg("pause_topic") = pause_topic,
                          py::arg("resume_topic") = resume_topic);
    // A second copy of `client_id`. The log lines of `handle_pause` use this one, while the
    // acknowledgment and the consumer name are built from `client_id`, so the two must stay equal.
    self.attr("inference_node_id"_n) = node_id;
}

kit::Async handle_pause(py::object self, py::object pause_data) {
    // Declared outside the try because the handler below puts it in its message.
    std::string node;
    try {
        node = str_text(self.attr("inference_node_id"_n));
        // A missing key gives None here and raises nothing.
        kit::Held episode_id = pause_data.attr("get")("episode_id");
        kit::Held manager_id = pause_data.attr("get")("episode_manager_id");
        log("info"_n,
            "Inference node " + node + " received pause for episode " + str_text(episode_id));
        co_await kit::await(sleep(kPolicyUpdateS));
        // Goes through the Python attribute, so an override in a subclass is honoured.
        co_await kit::await(
            self.attr("send_resume_acknowledgment")(episode_id, manager_id));
        log("info"_n, "Inference node " + node + " completed policy update for episode " +
                          str_text(episode_id));
    } catch (py::python_error& e) {
        // Since ordinary failures end here, `handle_entry` sees a callback that succeeded and
        // acknowledges the pause in the usual way.
        if (!ordinary(e)) throw;
        log("error"_n, "Error handling pause message in inference node " + node + ": " +
                           err_text(e));
    }
    co_return py::none();
}

kit::Async start_listener(py::object self) {
    co_await kit::await([&] {
        // No group is passed, so nodes started this way listen under the default group and a pause
        // is answered by one of them. The handler is looked up on `self`, which lets a subclass
        // replace it.
        return self.attr("listen_for_pause_messages")(self.attr("handle_pause_message"));
    });
    co_return py::none();
}

}  // namespace

KIT_MODULE(haltdesk, m) {
    m.doc() = "Episode manager client: pause and resume coordination over Redis streams.";
    py::object redis = py::none();
    bool available = true;
    try {
        redis = kit::import("redis.asyncio");
    } catch (py::python_error& e) {
        // Only a missing package is tolerated: the module still loads and `connect` reports it.
        // Any other error during the import makes the loading of this module fail.
        if (!e.matches(PyExc_ImportError)) throw;
        available = false;
    }
    // `connect` looks up these names on the module each time it runs, so they must keep their
    // spelling.
    m.attr("REDIS_AVAILABLE") = py::bool_(available);
    m.attr("redis") = redis;
    m.attr("logger") = kit::import("logging").attr("getLogger")(kModule);

    kit::Class c(m, "EpisodeManagerClient");
    c.doc("Takes part in pause and resume coordination with an episode manager.");
    c.def("__init__", &client_init, py::arg("client_id"),
          py::arg("redis_url") = py::str(kDefaultUrl),
          py::arg("pause_topic") = py::str(kDefaultPause),
          py::arg("resume_topic") = py::str(kDefaultResume));
    c.def("connect", [](py::object self) -> kit::Async { return connect(self); },
          kit::doc("Connect to Redis at `redis_url` and check it with PING.\n\n"
                   "Raises ImportError when the redis package is missing; a connection "
                   "failure is logged and re-raised."));
    c.def("disconnect", [](py::object self) -> kit::Async { return disconnect(self); },
          kit::doc("Close the Redis connection, if any."));
    c.def(
        "listen_for_pause_messages",
        [](py::object self, py::object callback, py::object group) -> kit::Async {
            // The lambda is a plain function that returns the coroutine, so a wrong argument is
            // raised by the call itself and not later at the await. The other async methods with
            // argument checks work the same way.
            kit::arg_str(group, "consumer_group");
            return listen(self, callback, group);
        },
        py::arg("callback"), py::arg("consumer_group") = py::str(kDefaultGroup),
        kit::doc("Hands every pause message to `callback` until the client disconnects."));
    c.def(
        "send_resume_acknowledgment",
        [](py::object self, py::object episode_id, py::object manager_id) -> kit::Async {
            kit::arg_str(episode_id, "episode_id");
            kit::arg_str(manager_id, "episode_manager_id", true);
            return send_resume(self, episode_id, manager_id);
        },
        py::arg("episode_id"), py::arg("episode_manager_id") = py::none(),
        kit::doc("Add a resume acknowledgment for `episode_id` (to `episode_manager_id`, when "
                 "given) to the resume stream.\n\n"
                 "Returns True when it was written, False when writing failed (logged). "
                 "Raises RuntimeError when not connected."));
    c.def(
        "get_episode_manager_stats",
        [](py::object self, py::object manager_id, py::object stats_topic) -> kit::Async {
            kit::arg_str(manager_id, "episode_manager_id");
            kit::arg_str(stats_topic, "stats_topic");
            return request_stats(self, manager_id, stats_topic);
        },
        py::arg("episode_manager_id"), py::arg("stats_topic") = py::str(kDefaultStats),
        kit::doc("Adds a statistics request for the episode manager; reads nothing back."));
    c.def("get_client_id", [](py::object self) { return self.attr("client_id"_n); },
          kit::doc("The id this client takes part under."));
    c.def("is_connected", [](py::object self) { return self.attr("_connected"_n); },
          kit::doc("Whether `connect` has succeeded and `disconnect` has not run since."));
    // The base class has to be finished first, because its class object is passed as the base of
    // the next one.
    py::object base = c.finish();

    kit::Class n(m, "InferenceNodeClient", {base});
    n.doc("An inference node: answers every pause with a resume acknowledgment.");
    n.def("__init__", &node_init, py::arg("inference_node_id"),
          py::arg("redis_url") = py::str(kDefaultUrl),
          py::arg("pause_topic") = py::str(kDefaultPause),
          py::arg("resume_topic") = py::str(kDefaultResume));
    n.def(
        "handle_pause_message",
        [](py::object self, py::object pause_data) -> kit::Async {
            // Runs when the listener calls the callback, inside the try of `handle_entry`; a
            // payload rejected here is logged there and its entry still acknowledged.
            kit::arg_dict(pause_data, "pause_data");
            return handle_pause(self, pause_data);
        },
        py::arg("pause_data"),
        kit::doc("Answer one pause: wait for the policy update, then acknowledge the resume "
                 "of the pause's episode; a failure is logged, not raised."));
    n.def("start_pause_listener",
          [](py::object self) -> kit::Async { return start_listener(self); },
          kit::doc("Listen for pause messages and answer each with `handle_pause_message`, "
                   "until the client disconnects."));
    n.def(
        "get_inference_node_id",
        [](py::object self) { return self.attr("inference_node_id"_n); },
        kit::doc("The id of this inference node."));
    n.finish();
}
