// Process-wide telemetry historian: events queued by any thread, published to an MQTT broker in
// batches by a background thread.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <shownurl.hpp>

#include <string>

namespace py = kit::py;

namespace {

constexpr const char* kModule = "tarvo_core.singletons.metricchronicle";
constexpr const char* kPlaceholder = "run `tarvo historian start`";
constexpr const char* kNoMoniker =
    "Could not enable the historian as the moniker_mqtt (None) was missing";
constexpr const char* kPlaceholderMoniker =
    "Could not enable the historian as the moniker_mqtt was not set, run `tarvo historian "
    "start` to start the historian before training.";
constexpr const char* kAlreadyEnabled =
    "The historian is already enabled; ignoring another enable call";
constexpr const char* kWaiting = "Waiting for MQTT Broker connection...";
constexpr int kBatchSize = 10;
constexpr double kPollBrokerS = 0.5;
constexpr double kPollQueueS = 0.1;
// At interpreter exit: how long the publisher may go on sending what is queued, and the bound of
// the wait for the client's last send, in seconds.
constexpr double kExitFlushS = 2.0;

constexpr kit::ModuleLogger logger{kModule};


using kit::truthy;

void sleep_s(double s) { kit::import("time").attr("sleep")(s); }
double monotonic() { return py::cast<double>(kit::import("time").attr("monotonic")()); }

bool connected(py::handle client) {
    return !client.is_none() && truthy(client.attr("is_connected")());
}

// The moniker as given, without user name and password, for log lines (which mask what is
// left as every line masks an address).
std::string without_credentials(py::handle moniker, py::handle parsed) {
    std::string text = py::str(moniker);
    std::string netloc = py::str(parsed.attr("netloc"));
    auto at = netloc.rfind('@');
    if (at == std::string::npos) return text;
    auto pos = text.find(netloc);
    if (pos != std::string::npos) return text.replace(pos, netloc.size(), netloc.substr(at + 1));
    // The parser dropped characters (tabs, line breaks) inside the authority: rebuild it.
    return py::str(parsed.attr("_replace")(py::arg("netloc") = netloc.substr(at + 1))
                       .attr("geturl")());
}

py::object unquoted(py::object v) {
    if (v.is_none()) return v;
    return kit::import("urllib.parse").attr("unquote")(v);
}

// Stops a client's network thread; errors here only mean there was nothing to stop.
void stop_client(py::handle client) {
    try {
        client.attr("disconnect")();
    } catch (py::python_error&) {
    }
    try {
        client.attr("loop_stop")();
    } catch (py::python_error&) {
    }
}

// Connects, waits (bounded by _connect_timeout_s) until the broker accepts, returns whether it
// did. Failures set _is_failed; the caller logs them.
bool mqtt_connect(py::object self, py::object hostname, py::object port, py::object username,
                  py::object password, py::object tls) {
    py::object client = py::none();
    try {
        py::module_ mqtt = kit::import("paho.mqtt.client");
        client = mqtt.attr("Client")(mqtt.attr("CallbackAPIVersion").attr("VERSION2"),
                                     self.attr("_client_id"));
        self.attr("_client") = client;
        if (!username.is_none()) client.attr("username_pw_set")(username, password);
        if (truthy(tls)) client.attr("tls_set")();
        // A refused CONNACK ends the wait at once instead of running out the time.
        py::list refusal;
        client.attr("on_connect") = kit::callable(
            "on_connect",
            [refusal](py::object, py::object, py::object, py::object reason, py::object) {
                if (truthy(reason.attr("is_failure"))) py::list(refusal).append(py::str(reason));
            },
            py::arg("client"), py::arg("userdata"), py::arg("flags"), py::arg("reason_code"),
            py::arg("properties"));
        client.attr("connect")(hostname, port);
        client.attr("loop_start")();
        double limit = py::float_(self.attr("_connect_timeout_s"));
        double deadline = monotonic() + limit;
        while (true) {
            if (connected(client)) return true;
            if (py::len(refusal) > 0) {
                logger().attr("warning")("The MQTT Broker refused the connection: " +
                                         std::string(py::str(refusal[0])));
                break;
            }
            if (monotonic() >= deadline) {
                logger().attr("warning")("Gave up waiting for the MQTT Broker to accept the "
                                         "connection after " +
                                         std::string(py::str(py::float_(limit))) + "s");
                break;
            }
            logger().attr("debug")(kWaiting);
            sleep_s(kPollBrokerS);
        }
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) {
            if (!client.is_none()) stop_client(client);
            throw;
        }
    }
    if (!client.is_none()) stop_client(client);
    self.attr("_is_failed") = py::bool_(true);
    return false;
}

void enable(py::object self, py::object run_id, py::object moniker, py::object topic,
            py::object source) {
    kit::arg_str(run_id, "run_id");
    kit::arg_str(moniker, "moniker_mqtt", true);
    kit::arg_str(topic, "topic", true);
    kit::arg_str(source, "source", true);
    if (truthy(self.attr("_is_failed"))) return;
    if (!self.attr("_thread").is_none()) {
        logger().attr("warning")(kAlreadyEnabled);
        return;
    }

    self.attr("_run_id") = run_id;
    self.attr("_moniker_mqtt") = moniker;
    self.attr("_topic") = topic.is_none() ? py::object(py::str("/job/") + run_id) : topic;
    self.attr("_source") = source;
    std::string hex = py::str(kit::import("uuid").attr("uuid4")().attr("hex"));
    self.attr("_client_id") = py::str(std::string(py::str(source)) + "-" + hex);

    if (moniker.is_none()) {
        logger().attr("warning")(kNoMoniker);
        return;
    }
    if (std::string(py::str(moniker)) == kPlaceholder) {
        logger().attr("warning")(kPlaceholderMoniker);
        return;
    }

    py::object parsed = kit::import("urllib.parse").attr("urlparse")(moniker);
    py::object host = parsed.attr("hostname");
    py::object port;
    try {
        port = parsed.attr("port");  // ValueError for a bad port, on purpose
    } catch (py::python_error& e) {
        // The parser quotes what it read as the port: the start of a password cut at a raw '?'.
        if (e.matches(PyExc_ValueError))
            shownurl::mask_error_texts(e.value().ptr(), py::str(moniker));
        throw;
    }
    std::string scheme = py::str(parsed.attr("scheme"));
    py::object ok = self.attr("_mqtt_connect")(
        host, port, py::arg("username") = unquoted(parsed.attr("username")),
        py::arg("password") = unquoted(parsed.attr("password")),
        py::arg("tls") = py::bool_(scheme == "mqtts"));
    if (!truthy(ok)) {
        logger().attr("warning")("Could not connect to the MQTT Broker at '" +
                                 shownurl::masked_url(without_credentials(moniker, parsed)) +
                                 "'");
        return;
    }

    // The encoder's module (numpy, protobuf) is imported here, not by the publisher's first
    // batch: on a loaded machine that import alone can outlast the flush at exit.
    kit::import("json");
    kit::import("tarvo_core.networking.textpacker");
    py::object thread_cls = kit::import("threading").attr("Thread");
    py::object publisher =
        thread_cls(py::arg("target") = self.attr("_run"), py::arg("daemon") = true);
    py::object stats =
        thread_cls(py::arg("target") = self.attr("_run_stats"), py::arg("daemon") = true);
    self.attr("_thread") = publisher;
    self.attr("_thread_stats") = stats;
    self.attr("_stop_event") = kit::import("threading").attr("Event")();
    publisher.attr("start")();
    stats.attr("start")();
    // Note [threads at exit]: the threads run native frames; left running into interpreter
    // finalization they would be unwound without the GIL. They are stopped before that, at exit:
    // the publisher sends what is queued for at most kExitFlushS, and the hook waits for both
    // threads to end.
    kit::import("atexit").attr("register")(self.attr("_shutdown"));
    logger().attr("debug")("Historian Started (MQTT Endpoint: '" + std::string(py::str(host)) +
                           ":" + std::string(py::str(port)) + "', Topic: '" +
                           std::string(py::str(self.attr("_topic"))) + "')");
}

void sink(py::object self, py::object category, py::object category_sub, py::object data,
          py::handle default_data) {
    kit::arg_str(category, "category");
    kit::arg_str(category_sub, "category_sub");
    if (!connected(self.attr("_client"))) return;
    // Nothing drains the queue once the publisher has ended.
    if (truthy(self.attr("_sender_stopped"))) return;
    py::dict event;
    event["run_id"] = self.attr("_run_id");
    event["source"] = self.attr("_source");
    event["category"] = category;
    event["category_sub"] = category_sub;
    event["data"] = data.is(default_data) ? py::dict() : data;
    self.attr("_items").attr("put_nowait")(event);
}

bool may_publish(py::handle self) {
    if (truthy(self.attr("_is_failed"))) return false;
    if (!connected(self.attr("_client"))) return false;
    return !self.attr("_moniker_mqtt").is_none() && !self.attr("_topic").is_none();
}

void publish_batch(py::handle self, py::list batch) {
    py::object dumps = kit::import("json").attr("dumps");
    py::object encoder = kit::lazy("tarvo_core.networking.textpacker", "JsonEncoder").get();
    py::dict envelope;
    envelope["data"] = dumps(batch, py::arg("cls") = encoder);
    envelope["datacontenttype"] = "application/json";
    py::object payload = dumps(envelope, py::arg("cls") = encoder);
    self.attr("_last_publish") = self.attr("_client").attr("publish")(self.attr("_topic"), payload);
}

bool stopping(py::handle self) {
    py::object event = self.attr("_stop_event");
    return !event.is_none() && truthy(event.attr("is_set")());
}

// Whether the flush at exit has run out of time.
bool flush_over(py::handle self) {
    py::object deadline = self.attr("_flush_deadline");
    return !deadline.is_none() && monotonic() >= py::cast<double>(deadline);
}

// Waits up to `seconds`, returning early when a stop is requested.
void wait_or_stop(py::handle self, py::handle seconds) {
    py::object event = self.attr("_stop_event");
    if (event.is_none())
        kit::import("time").attr("sleep")(seconds);
    else
        event.attr("wait")(seconds);
}

void shutdown(py::object self) {
    py::object event = self.attr("_stop_event");
    if (event.is_none()) return;
    self.attr("_flush_deadline") = py::float_(monotonic() + kExitFlushS);
    event.attr("set")();
    // No bound here: a thread given up on would still be in native frames at finalization. Once
    // the flush is over each loop ends after the step it is in (one batch, one log line).
    for (const char* name : {"_thread", "_thread_stats"}) {
        py::object t = self.attr(name);
        if (!t.is_none()) t.attr("join")();
    }
    // The client's network thread sends asynchronously: let the last batch leave the process.
    py::object last = self.attr("_last_publish");
    if (last.is_none()) return;
    try {
        last.attr("wait_for_publish")(py::arg("timeout") = kExitFlushS);
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void run(py::object self) {
    py::object empty = kit::import("queue").attr("Empty");
    try {
        while (may_publish(self)) {
            py::object items = self.attr("_items");
            if (truthy(items.attr("empty")())) {
                if (stopping(self)) break;  // everything queued has been sent
                wait_or_stop(self, py::float_(kPollQueueS));
                continue;
            }
            if (stopping(self) && flush_over(self)) {
                logger().attr("warning")("Telemetry events not sent before exit: " +
                                         std::string(py::str(py::int_(items.attr("qsize")()))));
                break;
            }
            py::list batch;
            while (py::len(batch) < kBatchSize) {
                try {
                    batch.append(items.attr("get_nowait")());
                } catch (py::python_error& e) {
                    if (!e.matches(empty)) throw;
                    break;
                }
            }
            // Read and write happen under the GIL with no Python code between: one exchange.
            self.attr("_stats_items_processed_counter") =
                py::object(self.attr("_stats_items_processed_counter")) + py::int_(py::len(batch));
            try {
                publish_batch(self, batch);
            } catch (py::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                logger().attr("error")("Could not send telemetry event to MQTT Broker (topic: " +
                                       std::string(py::str(self.attr("_topic"))) +
                                       "): " + std::string(py::str(kit::error_value(e))));
                self.attr("_is_failed") = py::bool_(true);
            }
        }
    } catch (py::python_error&) {
        self.attr("_sender_stopped") = py::bool_(true);
        throw;
    }
    self.attr("_sender_stopped") = py::bool_(true);
    // Events still queued can no longer be sent; let them go.
    py::object items = self.attr("_items");
    while (true) {
        try {
            items.attr("get_nowait")();
        } catch (py::python_error& e) {
            if (!e.matches(empty)) throw;
            break;
        }
    }
}

void run_stats(py::object self) {
    while (!stopping(self)) {
        py::object count = self.attr("_stats_items_processed_counter");
        self.attr("_stats_items_processed_counter") = py::int_(0);
        py::object delay = self.attr("_stats_delay_s");
        py::object rate = py::steal<py::object>(
            PyNumber_TrueDivide(count.ptr(), delay.ptr()));
        if (!rate) throw py::python_error();
        std::string topic = py::str(self.attr("_topic"));
        logger().attr("debug")("Items Sinked to topic '" + topic + "': " +
                               std::string(py::str(count)) + " (last " +
                               std::string(py::str(delay)) + "s - " +
                               std::string(py::repr(rate)) + " items/s)");
        wait_or_stop(self, delay);
    }
}

}  // namespace

KIT_MODULE(metricchronicle, m) {
    m.doc() = "The process-wide telemetry historian `metricchronicle`.";
    m.attr("logger") = kit::logger(kModule);
    py::object singleton_meta = kit::import("tarvo_core.utils.singleton").attr("SingletonMeta");

    kit::Class h(m, "TelemetryHistorian");
    h.kwarg("metaclass", singleton_meta);
    h.doc("Sends telemetry events to an MQTT broker in batches, from background threads.");
    h.attr("_client", py::none());
    h.attr("_run_id", py::none());
    h.attr("_moniker_mqtt", py::none());
    h.attr("_topic", py::none());
    h.attr("_source", py::none());
    h.attr("_client_id", py::none());
    h.attr("_items", kit::import("queue").attr("Queue")(py::arg("maxsize") = 0));
    h.attr("_thread", py::none());
    h.attr("_thread_stats", py::none());
    h.attr("_stats_items_processed_counter", py::int_(0));
    h.attr("_stats_delay_s", py::int_(60));
    h.attr("_is_failed", py::bool_(false));
    // Upper bound of the wait for the broker's acceptance, in seconds.
    h.attr("_connect_timeout_s", py::float_(10.0));
    // Set when the publisher thread has ended; sink then stops queueing.
    h.attr("_sender_stopped", py::bool_(false));
    // Set to stop both threads (at exit).
    h.attr("_stop_event", py::none());
    h.attr("_last_publish", py::none());
    // Set at exit: the time (monotonic) after which queued events are no longer sent.
    h.attr("_flush_deadline", py::none());

    h.def("enable", &enable, py::arg("run_id"), py::arg("moniker_mqtt") = py::none(),
          py::arg("topic") = py::none(), py::arg("source") = py::str("sdk"),
          kit::doc("Configures the broker connection, connects and starts the publisher and "
                   "statistics threads. Connection failures are logged, not raised."));
    py::dict default_data;  // the signature's {}; each call gets a fresh dict in its place
    h.def(
        "sink",
        [default_data](py::object self, py::object category, py::object category_sub,
                       py::object data) {
            sink(self, category, category_sub, data, default_data);
        },
        py::arg("category"), py::arg("category_sub") = py::str(""),
        py::arg("data") = default_data,
        kit::doc("Queues one telemetry event; drops it when the broker is not connected."));
    h.def("_mqtt_connect", &mqtt_connect, py::arg("hostname"), py::arg("port"),
          py::arg("username") = py::none(), py::arg("password") = py::none(),
          py::arg("tls") = py::bool_(false));
    h.def("_run", &run);
    h.def("_run_stats", &run_stats);
    h.def("_shutdown", &shutdown,
          kit::doc("Stops both threads after the queued events are sent (bounded wait)."));
    py::object cls = h.finish();
    m.attr("metricchronicle") = cls();
}
