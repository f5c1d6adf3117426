// Key-value pub/sub target: a simulator inside a Kubernetes cluster reached through the
// publish/subscribe channels of a Valkey or Redis server named by the environment.
#include <kit/kit.hpp>

#include <string>

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kModule = "tarvo_core.networking.targets.nextgensink";
constexpr const char* kAddressVar = "TARVO_VAL_KEY_ADDRESS";
constexpr const char* kPortVar = "TARVO_VAL_KEY_PORT";
constexpr const char* kNoAddress = "TARVO_VAL_KEY_ADDRESS environment variable not set";
constexpr const char* kNoPort = "TARVO_VAL_KEY_PORT environment variable not set";
constexpr const char* kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

[[noreturn]] void raise_exception(const char* msg) {
    PyErr_SetString(PyExc_Exception, msg);
    throw py::python_error();
}

void target_init(py::object self, py::object id, py::object config, py::object port) {
    kit::arg_int(port, "port");  // checked, not kept
    kit::arg_str(id, "id");
    kit::import("tarvo_core.networking.strategy").attr("SimStrategy").attr("__init__")(self);
    self.attr("id"_n) = id;
    self.attr("config"_n) = config;
    std::string sid = py::str(id);
    self.attr("read_topic"_n) = py::str("sim-" + sid + "-read");
    self.attr("write_topic"_n) = py::str("sim-" + sid + "-write");
    py::object environ = kit::import("os").attr("environ");
    py::object address = environ.attr("get")(kAddressVar);
    py::object value_port = environ.attr("get")(kPortVar);
    self.attr("address"_n) = address;
    self.attr("port"_n) = value_port;
    if (address.is_none()) raise_exception(kNoAddress);
    if (value_port.is_none()) raise_exception(kNoPort);
    std::string url = "redis://" + std::string(py::str(address)) + ":" +
                      std::string(py::str(value_port));
    py::object client = kit::import("redis").attr("Redis").attr("from_url")(
        url, py::arg("decode_responses") = true);
    self.attr("redis"_n) = client;
    self.attr("pubsub"_n) = client.attr("pubsub")(py::arg("ignore_subscribe_messages") = true);
}

void subscribe(py::object self, py::object topic) {
    kit::arg_str(topic, "topic");
    self.attr("pubsub"_n).attr("subscribe")(topic);
}

py::str random_string(py::object length) {
    py::object choice = kit::import("random").attr("choice");
    py::str alphabet(kAlphabet);
    py::object positions = kit::builtin("range")(length);
    std::string out;
    for (py::handle i : positions) {
        (void)i;
        out += std::string(py::str(choice(alphabet)));
    }
    return py::str(out);
}

}  // namespace

KIT_MODULE(nextgensink, m) {
    m.doc() = "Key-value pub/sub target for a simulator inside a Kubernetes cluster.";
    m.attr("logger") = kit::logger(kModule);
    py::object strategy = kit::import("tarvo_core.networking.strategy").attr("SimStrategy");

    kit::Class t(m, "BaseKuberenetesTarget", {strategy});
    t.attr("__doc__", py::none());
    t.def("__init__", &target_init, py::arg("id"), py::arg("config"), py::arg("port"));
    t.def("get_id", [](py::object self) { return self.attr("id"_n); },
          kit::doc("The resource id."));
    t.def(
        "start", [](py::object, py::object version) { kit::arg_str(version, "version"); },
        py::arg("version") = py::str("latest"),
        kit::doc("Start nothing: the simulator runs in the cluster already. `version` is "
                 "checked to be text."));
    t.def("stop", [](py::object) {},
          kit::doc("Stop nothing: subscriptions and the connection stay as they are."));
    t.def("subscribe", &subscribe, py::arg("topic"),
          kit::doc("Subscribe `pubsub` to the channel `topic` (the first subscription opens "
                   "its connection); raises the client's error when the server cannot be "
                   "reached."));
    t.finish();

    kit::def(m, "get_random_string", &random_string, py::arg("length") = py::int_(7),
             kit::doc("`length` letters and digits picked with the module `random`."));
}
