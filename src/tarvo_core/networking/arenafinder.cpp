// Service endpoints of a training environment, read from its `TrainingEnvironment` custom
// resource: the record extraction and a read-only, polling discovery.
//
// Deployment settings, read once at import: TARVO_TRAININGENV_GROUP (the resource's API group)
// and TARVO_CLUSTER_DNS_SUFFIX (the DNS domain of the cluster's services, no leading dot).
// Nothing of the kubernetes client is imported before the first read.
#include <kit/kit.hpp>

#include <string>
#include <unordered_map>

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kModule = "tarvo_core.networking.arenafinder";
constexpr const char* kGroupVar = "TARVO_TRAININGENV_GROUP";
constexpr const char* kDefaultGroup = "training.tarvo.dev";
constexpr const char* kSuffixVar = "TARVO_CLUSTER_DNS_SUFFIX";
constexpr const char* kDefaultSuffix = "svc.cluster.local";
constexpr const char* kVersion = "v1alpha1";
constexpr const char* kPlural = "trainingenvironments";
constexpr const char* kTimedOut =
    "[TrainingEnvironmentEndpointDiscovery] endpoint discovery timed out for %s/%s";

// as_dns reads this copy, so rebinding the module's CLUSTER_DNS_SUFFIX after import changes no
// address.
std::string g_suffix;  // cluster service DNS suffix, settled at import

// Interned key of a literal, created once and kept for the process.
PyObject* intern(const char* literal) {
    PyObject* k = PyUnicode_InternFromString(literal);
    if (!k) throw py::python_error();
    return k;
}

// The cache compares pointers, not text, so pass only strings with static storage. A reused buffer
// address would return the key of its earlier text. The returned handle is borrowed from a
// reference that is not released.
py::handle key(const char* literal) {
    static std::unordered_map<const char*, PyObject*> cache;
    auto it = cache.find(literal);
    if (it != cache.end()) return it->second;
    return cache.emplace(literal, intern(literal)).first->second;
}

// The order is the search priority in first_endpoint, which also treats positions 2 and 3 as bare
// service names. Moving or adding an entry means changing those indexes, the array size below and
// the loops that count to 8.
constexpr const char* kEndpointKeys[] = {"dns",  "serviceDns", "service", "service_name",
                                         "host", "address",    "url",     "ip"};
PyObject* g_endpoint_keys[8];  // interned, set at import

// Takes over a new reference; null means that a Python error is already set. A borrowed reference
// passed here would be released once too often.
py::object obj(PyObject* p) {
    if (!p) throw py::python_error();
    return py::steal<py::object>(p);
}

bool nonempty_text(py::handle v) { return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0; }

// The common JSON types are answered directly. Other objects go through Python's own truth test,
// which can run code and raise.
bool truthy(py::handle v) {
    PyObject* p = v.ptr();
    if (p == Py_None) return false;
    if (PyUnicode_Check(p)) return PyUnicode_GET_LENGTH(p) > 0;
    if (PyDict_Check(p)) return PyDict_GET_SIZE(p) > 0;
    if (PyList_Check(p)) return PyList_GET_SIZE(p) > 0;
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::python_error();
    return r == 1;
}

// The entry under `key`, or an empty handle when absent.
py::object entry(py::handle dict, py::handle key) {
    // The lookup returns null both for a missing key and for a failed one, so the error state has
    // to tell them apart. The result is borrowed, hence the new reference taken below.
    PyObject* v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::python_error();
        return py::object();
    }
    return py::borrow<py::object>(v);
}

struct Extraction {
    py::str ns;

    // Cluster service address of a non-empty service name.
    py::object as_dns(py::handle service) const {
        // With namespace "lab" and the default suffix, the service "arm" becomes
        // "arm.lab.svc.cluster.local".
        return obj(PyUnicode_FromFormat("%U.%U.%s", service.ptr(), ns.ptr(), g_suffix.c_str()));
    }

    // Depth-first search for the first usable text in a description of any shape. A string is
    // returned as it stands, even when empty, and a search that finds nothing gives None, so
    // callers test the result with nonempty_text. The handle must not be null.
    py::object first_endpoint(py::handle o) const {
        PyObject* p = o.ptr();
        if (PyUnicode_Check(p)) return py::borrow<py::object>(o);
        if (PyList_Check(p) || PyTuple_Check(p)) {
            kit::RecursionGuard guard(" while searching an endpoint description");
            // Each element is held while searched and the size read afresh: the search itself
            // never changes the list.
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(p); ++i) {
                py::object item = py::borrow<py::object>(PySequence_Fast_GET_ITEM(p, i));
                py::object r = first_endpoint(item);
                if (nonempty_text(r)) return r;
            }
            return py::none();
        }
        if (PyDict_Check(p)) {
            kit::RecursionGuard guard(" while searching an endpoint description");
            // The known keys are tried before any nested value, in table order and not in the
            // dict's own: {"url": "a", "host": "b"} gives "b". Absent and falsy entries are passed
            // over.
            for (int k = 0; k < 8; ++k) {
                py::object v = entry(o, g_endpoint_keys[k]);
                if (!v || !truthy(v)) continue;
                // A truthy value of another type stops the search with an error instead of being
                // skipped, so {"service": {"name": "arm"}} raises.
                if (!PyUnicode_Check(v.ptr()))
                    throw py::type_error(std::string("endpoint under '") + kEndpointKeys[k] +
                                         "' must be a str, got " + Py_TYPE(v.ptr())->tp_name);
                // Only "service" and "service_name" hold bare names that need the namespace and
                // suffix; the other keys already hold an address.
                return (k == 2 || k == 3) ? as_dns(v) : v;
            }
            // With no known key set, every value is searched in insertion order, whatever its key:
            // {"grpc": {"host": "h"}} gives "h", and a plain non-empty string is taken too.
            py::object values = obj(PyDict_Values(p));  // snapshot
            for (Py_ssize_t i = 0, n = PyList_GET_SIZE(values.ptr()); i < n; ++i) {
                py::object r = first_endpoint(PyList_GET_ITEM(values.ptr(), i));
                if (nonempty_text(r)) return r;
            }
            return py::none();
        }
        return py::none();
    }
};

// The entry under `key` as a mapping: empty when absent or empty, an error when not a mapping.
py::object section(py::handle parent, const char* name, const char* what) {
    py::object v = entry(parent, key(name));
    // None, "" and other falsy values count as an absent section. The empty dict lets callers
    // chain lookups through missing levels without checks.
    if (!v || !truthy(v)) return py::dict();
    if (!PyDict_Check(v.ptr()))
        throw py::type_error(std::string(what) + " must be a mapping, got " + Py_TYPE(v.ptr())->tp_name);
    return v;
}

// Turns the empty handle of a missing entry into None, since first_endpoint inspects the object's
// type at once.
py::object or_none(py::object v) { return v ? v : py::none(); }

// Fills each of the four record keys from the first source that gives text: the status entry, its
// alternative key, an address derived from the resource's name, then the metadata of the
// component's template in the spec.
py::object extract_connection_urls(py::object resource, py::object namespace_) {
    kit::arg_dict(resource, "resource");
    kit::arg_str(namespace_, "namespace");
    Extraction x{py::borrow<py::str>(namespace_)};

    py::object status = section(resource, "status", "status");
    py::object name = py::str("");
    if (py::object meta = entry(resource, "metadata"_n)) {
        if (!PyDict_Check(meta.ptr()))
            throw py::type_error(std::string("metadata must be a mapping, got ") + Py_TYPE(meta.ptr())->tp_name);
        py::object n = entry(meta, "name"_n);
        // A null name is treated like a missing one and leaves the empty string, which turns off
        // the derived addresses below.
        if (n && !n.is_none()) {
            if (!PyUnicode_Check(n.ptr()))
                throw py::type_error(std::string("metadata.name must be a str, got ") + Py_TYPE(n.ptr())->tp_name);
            name = n;
        }
    }

    // One row per record key: two keys to try under status (the second may be null), the ending
    // added to the resource name, and the component's key under spec.
    struct Slot {
        const char* first;
        const char* second;
        const char* service;
        const char* component;
    };
    static const Slot slots[] = {{"simulator", "sim", "-simulator", "simulator"},
                                 {"perceptor", nullptr, "-perceptor", "perceptor"},
                                 {"skill", "teacher", "-skill", "skill"},
                                 {"controller", nullptr, "-controller", "controller"}};
    // Paired with the rows above by index, so the "skill" row, with its "teacher" alternative,
    // fills "remote_teacher". A new row needs an entry here and a higher loop bound.
    static const char* const out_keys[] = {"sim", "remote_perceptor", "remote_teacher", "remote_controller"};

    auto search = [&](const char* name) { return x.first_endpoint(or_none(entry(status, key(name)))); };
    bool named = PyUnicode_GET_LENGTH(name.ptr()) > 0;
    py::object spec;
    py::dict record;
    for (int i = 0; i < 4; ++i) {
        const Slot& s = slots[i];
        py::object v = search(s.first);
        if (!nonempty_text(v) && s.second) v = search(s.second);
        // A resource "arena7" in namespace "lab" gets "arena7-perceptor.lab.svc.cluster.local"
        // under the default suffix. The name is only composed, not looked up. This always yields
        // text, so the spec below is consulted only for a resource without a name.
        if (!nonempty_text(v) && named)
            v = x.as_dns(obj(PyUnicode_FromFormat("%U%s", name.ptr(), s.service)));
        if (!nonempty_text(v)) {
            // Read on first need and kept for later rows, so a malformed spec raises only when
            // some row gets this far.
            if (!spec) spec = section(resource, "spec", "spec");
            py::object component = section(spec, s.component, "spec component");
            py::object tmpl = section(component, "template", "spec template");
            v = x.first_endpoint(or_none(entry(tmpl, "metadata"_n)));
        }
        // The key is set even when nothing was found, so a record always has all four keys, some
        // possibly None or empty.
        record[key(out_keys[i])] = v;
    }
    return record;
}

// ---- discovery ---------------------------------------------------------------------------------

py::object module_attr(const char* name) { return kit::import(kModule).attr(name); }

void init(py::object self, py::object environment_name, py::object namespace_) {
    kit::arg_str(environment_name, "environment_name");
    kit::arg_str(namespace_, "namespace", true);
    self.attr("environment_name"_n) = environment_name;
    // None and "" both fall back to the NAMESPACE variable, then to "default". The second fallback
    // covers only an unset variable: one set to an empty string is kept.
    if (namespace_.is_none() || PyUnicode_GET_LENGTH(namespace_.ptr()) == 0) {
        py::object env = kit::import("os").attr("environ"_n);
        namespace_ = env.attr("get"_n)("NAMESPACE", "default");
    }
    self.attr("namespace"_n) = namespace_;
    // None marks the client as not built yet; ensure_api replaces it on first use.
    self.attr("_custom_api"_n) = py::none();
}

// Builds the API client once per discovery object. It is stored only after configuration and
// construction succeed, so a failed attempt leaves None and the next call starts over.
py::object ensure_api(py::object self) {
    py::object api = self.attr("_custom_api"_n);
    if (!api.is_none()) return api;
    try {
        kit::lazy("kubernetes.config", "load_incluster_config")();
    } catch (py::python_error& e) {
        // KeyboardInterrupt and SystemExit are not Exception subclasses and pass through; any
        // other failure leads to the local kubeconfig.
        if (!e.matches(PyExc_Exception)) throw;
        kit::lazy("kubernetes.config", "load_kube_config")();
    }
    api = kit::lazy("kubernetes.client", "CustomObjectsApi")();
    self.attr("_custom_api"_n) = api;
    return api;
}

py::object get_resource(py::object self) {
    py::object api = ensure_api(self);
    // The group is read from the module on each call, so rebinding GROUP takes effect. Version and
    // plural come from the constants, whatever the module attributes hold.
    return api.attr("get_namespaced_custom_object"_n)(
        py::arg("group") = module_attr("GROUP"), py::arg("version") = kVersion,
        py::arg("namespace") = self.attr("namespace"_n), py::arg("plural") = kPlural,
        py::arg("name") = self.attr("environment_name"_n));
}

bool any_endpoint(py::handle record) {
    if (!PyDict_Check(record.ptr())) return false;
    py::object values = obj(PyDict_Values(record.ptr()));
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(values.ptr()); i < n; ++i)
        if (nonempty_text(PyList_GET_ITEM(values.ptr(), i))) return true;
    return false;
}

// Accepts int and float, and so also bool, but no numeric text. An int too large for a double
// raises.
double seconds(py::handle v, const char* name) {
    if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr()))
        throw py::type_error(std::string("Argument '") + name + "' must be a number, got " +
                             Py_TYPE(v.ptr())->tp_name);
    double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is also a valid input, so only a pending error marks a failed conversion.
    if (d == -1.0 && PyErr_Occurred()) throw py::python_error();
    return d;
}

// Parameters are taken by value so that the coroutine's frame keeps its own reference to self
// across each suspension.
kit::Async discover_body(py::object self, double timeout_s, double poll_s) {
    kit::Held loop = kit::import("asyncio").attr("get_running_loop"_n)();
    kit::Held clock = loop.attr("time"_n);
    double deadline = py::cast<double>(clock()) + timeout_s;
    // Returned as it is when the time-out is zero or negative: the loop then makes no read and the
    // result is an empty dict.
    kit::Held record = py::dict();
    // Looked up on the object, so an override of _get_resource in a subclass or on the instance is
    // used.
    kit::Held self_get = self.attr("_get_resource"_n);
    // The deadline is tested only before a read. With 60 and 2 seconds, a read that starts at 59
    // is still followed by a full sleep, so the call ends after 61.
    while (py::cast<double>(clock()) < deadline) {
        // An error from the read, such as a resource that does not exist, is not caught and ends
        // the discovery instead of being retried.
        kit::Held resource = self_get();
        record = extract_connection_urls(resource, self.attr("namespace"_n));
        // One endpoint out of four is enough. A resource with a metadata.name fills every slot, so
        // its first successful read ends the loop.
        if (any_endpoint(record)) co_return record;
        co_await kit::await(kit::lazy("asyncio", "sleep")(poll_s));
    }
    module_attr("logger").attr("warning"_n)(kTimedOut, self.attr("namespace"_n),
                                            self.attr("environment_name"_n));
    co_return record;
}

}  // namespace

KIT_MODULE(arenafinder, m) {
    m.doc() = "Service endpoints of a training environment, read from its TrainingEnvironment "
              "custom resource.";
    m.attr("logger") = kit::logger(kModule);
    py::object environ = kit::import("os").attr("environ");
    m.attr("GROUP") = environ.attr("get")(kGroupVar, kDefaultGroup);
    m.attr("VERSION") = kVersion;
    m.attr("PLURAL") = kPlural;
    py::object suffix = environ.attr("get")(kSuffixVar, kDefaultSuffix);
    g_suffix = py::cast<std::string>(suffix);
    // first_endpoint uses these without a null check, so they must be set before extraction can be
    // called.
    for (int k = 0; k < 8; ++k) g_endpoint_keys[k] = intern(kEndpointKeys[k]);
    m.attr("CLUSTER_DNS_SUFFIX") = suffix;

    kit::def(m, "extract_connection_urls", &extract_connection_urls, py::arg("resource"),
             py::arg("namespace"),
             kit::doc("The connection record (sim, remote_perceptor, remote_teacher, "
                      "remote_controller) of a TrainingEnvironment resource."));

    kit::Class c(m, "TrainingEnvironmentEndpointDiscovery");
    c.doc("Read-only TrainingEnvironment endpoint discovery for runtime nodes.");
    c.def("__init__", &init, py::arg("environment_name"), py::arg("namespace") = py::none());
    c.def("_ensure_api", &ensure_api);
    c.def("_get_resource", &get_resource);
    c.def(
        "discover_connection_urls",
        [](py::object self, py::object timeout_s, py::object poll_s) -> kit::Async {
            // Both numbers are checked in this plain function, so a bad type raises at the call
            // and not at the first await.
            return discover_body(self, seconds(timeout_s, "timeout_s"), seconds(poll_s, "poll_s"));
        },
        py::arg("timeout_s") = py::float_(60.0), py::arg("poll_s") = py::float_(2.0),
        kit::doc("Poll the TrainingEnvironment resource every `poll_s` seconds until its "
                 "connection record names an endpoint, for at most `timeout_s` seconds.\n\n"
                 "Returns the record; after the time-out, the last record read (logged as a "
                 "warning)."));
    c.finish();

    kit::def(
        m, "discover_training_environment_connection_urls",
        [](py::object environment_name, py::object namespace_, py::object timeout_s,
           py::object poll_s) -> kit::Async {
            double t = seconds(timeout_s, "timeout_s"), p = seconds(poll_s, "poll_s");
            // The class comes from the module, so a replacement there is used. The loop is then
            // entered directly, which bypasses an overridden discover_connection_urls but still
            // honours _get_resource.
            py::object d = module_attr("TrainingEnvironmentEndpointDiscovery")(environment_name, namespace_);
            return discover_body(d, t, p);
        },
        py::kw_only(), py::arg("environment_name"), py::arg("namespace") = py::none(),
        py::arg("timeout_s") = py::float_(60.0), py::arg("poll_s") = py::float_(2.0),
        kit::doc("Discovers the connection record of a training environment with a fresh "
                 "discovery object."));
}
