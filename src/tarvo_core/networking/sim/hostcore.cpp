// The transport-independent simulator server: builds the simulator from its class, checks it,
// and answers each request message with one awaited call of the simulator. Each handler also has
// a form from the request's wire bytes to the response's (ServerBase._handle_wire), which the
// transports use while their handlers are the base's own: the values go through the wire codec
// and no message object is built.
#include <kit/fastcall.hpp>
#include <kit/kit.hpp>

#include "abstractbody.hpp"

#include <initializer_list>

namespace py = kit::py;
using abstractbody::unimplemented;
using namespace kit::literals;

namespace {

// Used both to create the logger and to import this module again when an init failure is logged,
// so it must stay the module's real import path.
constexpr const char* kModule = "tarvo_core.networking.sim.hostcore";
// Shared by two refusals in construct: a missing class (None) and a class that is not a subclass
// of ServerTarvo.
constexpr const char* kNotServerTarvo = "hostbody must be an instance of ServerTarvo";
constexpr const char* kDefaultSimId = "sim-unknown";
constexpr const char* kInitFailed = "Server initialisation failed: %s";

const auto server_tarvo = kit::lazy("tarvo_core.networking.sim.hostbridge", "ServerTarvo");
const auto is_coroutine = kit::lazy("tarvo_core.utils.compiledtools", "is_coroutine");
const auto chronicle = kit::lazy("tarvo_core.singletons.metricchronicle", "metricchronicle");
const auto scenario_cls = kit::lazy("tarvo_core.agent.scenario.scenario", "Scenario");

// Imported modules are kept for the process; their attributes are read at each call.
py::handle cached(PyObject*& slot, const char* name) {
    // release() gives the reference to the slot and nothing drops it later, which is what lets
    // callers receive a plain borrowed handle. The slot is filled only after the import has
    // returned.
    if (!slot) slot = kit::import(name).release().ptr();
    return slot;
}
py::handle messages() {
    static PyObject* m = nullptr;
    return cached(m, "tarvo_core.proto.quorvanel.v1.main_pb2");
}
py::handle serializer() {
    static PyObject* m = nullptr;
    return cached(m, "tarvo_core.networking.serializer");
}
py::handle deserializer() {
    static PyObject* m = nullptr;
    return cached(m, "tarvo_core.networking.deserializer");
}

// f(arg) through vectorcall (the binding library's call operator builds an argument tuple).
py::object call1(py::handle f, py::handle arg) {
    PyObject* r = PyObject_CallOneArg(f.ptr(), arg.ptr());
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

// Serializer.serialize, read once per request.
py::object serialize_fn() {
    return kit::module_attr(serializer(), "Serializer"_n).attr("serialize"_n);
}
py::object serialize(py::handle v) { return call1(serialize_fn(), v); }
py::object deserialize(py::handle v) {
    return call1(kit::module_attr(deserializer(), "Deserializer"_n).attr("deserialize"_n), v);
}
// Expects a space that has already gone through serialize; both space handlers apply the two steps
// in that order.
py::object wrap_space(py::handle v) {
    return call1(serializer().attr("Serializer"_n).attr("serialize_space_wrap_in_space"_n), v);
}

// result[i], as Python indexes it.
py::object item(py::handle seq, Py_ssize_t i) {
    // Shortcut for exact tuples; the item is borrowed and turned into an owned reference. Lists,
    // tuple subclasses and an index past the end take the general path below, which honours an
    // overridden `__getitem__` and raises Python's own IndexError. Only the upper bound is tested,
    // so `i` must not be negative.
    if (PyTuple_CheckExact(seq.ptr()) && i < PyTuple_GET_SIZE(seq.ptr()))
        return py::borrow<py::object>(PyTuple_GET_ITEM(seq.ptr(), i));
    py::object key = py::int_(i);
    PyObject* r = PyObject_GetItem(seq.ptr(), key.ptr());
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

// The result of `op` that a handler reads by position: a tuple or list of at least `n` items.
// Anything else is refused with an error that names the form `op` must return and what it gave.
void check_items(py::handle r, const char* op, Py_ssize_t n, const char* form) {
    // Subclasses such as named tuples pass, and so do longer results, whose extra items the
    // handlers ignore. For example, a `step` that returns four items in a tuple gives an
    // IndexError ending in "got a tuple of 4", while one that returns a dict gives a TypeError
    // ending in "got a dict".
    PyObject* o = r.ptr();
    if (PyTuple_Check(o) || PyList_Check(o)) {
        Py_ssize_t size = PyTuple_Check(o) ? PyTuple_GET_SIZE(o) : PyList_GET_SIZE(o);
        if (size >= n) return;
        PyErr_Format(PyExc_IndexError, "%s() must return %s; got a %s of %zd", op, form,
                     Py_TYPE(o)->tp_name, size);
        throw py::python_error();
    }
    PyErr_Format(PyExc_TypeError, "%s() must return %s; got a %s", op, form, Py_TYPE(o)->tp_name);
    throw py::python_error();
}

constexpr const char* kResetForm = "(obs, info)";
constexpr const char* kStepForm = "(obs, reward, terminated, truncated, info)";

const auto gym_space = kit::lazy("gymnasium.spaces", "Space");

// The space that `op` returned, or the serializer's refusal naming what came instead: a value
// that is neither a gymnasium space nor an object with its own `to_proto`.
void check_space(py::handle r, py::handle op) {
    // -1 means that the instance check itself raised; that error is passed on instead of being
    // read as a yes.
    int is_space = PyObject_IsInstance(r.ptr(), gym_space.get().ptr());
    if (is_space < 0) throw py::python_error();
    if (is_space) return;
    // Only the presence of the attribute counts, so the new reference is dropped at once and
    // `to_proto` is not called here.
    PyObject* own = PyObject_GetAttr(r.ptr(), py::handle("to_proto"_n).ptr());
    if (own) {
        Py_DECREF(own);
        return;
    }
    // Only an AttributeError means that the object has no `to_proto`. Any other error raised while
    // looking it up, for instance by a property, reaches the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::python_error();
    PyErr_Clear();
    // %U takes a Python string object, so `op` must be a str handle, not a C string as in
    // check_items.
    PyErr_Format(PyExc_ValueError,
                 "Unsupported action space type: %R; %U() must return a gymnasium space "
                 "(gymnasium.spaces.Space)",
                 reinterpret_cast<PyObject*>(Py_TYPE(r.ptr())), op.ptr());
    throw py::python_error();
}

// messages().<cls>(**dict(zip(names, values)))
py::object message(py::handle cls, py::handle names, std::initializer_list<py::handle> values) {
    py::object type = kit::module_attr(messages(), cls);
    PyObject* args[8];
    // Tested before the loop because `args` has a fixed size of 8; the largest message built here,
    // StepResponse, uses five.
    if (values.size() > 8) throw std::length_error("too many message fields");
    std::size_t n = 0;
    for (py::handle v : values) args[n++] = v.ptr();
    PyObject* r = PyObject_Vectorcall(type.ptr(), args, 0, names ? names.ptr() : nullptr);
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

// Looked up on the server for each request, so a simulator object put in its place is used from
// the next request on.
py::object hostbody(py::handle self) { return self.attr("hostbody"_n); }


// Declared early because written_response needs it, while its definition stands with the wire
// handlers below.
py::object write_wire(py::handle response, std::initializer_list<py::handle> values);

// The response message `response` holding `values` (value fields as Serializer.serialize gives
// them), parsed from the bytes the wire writer gives for them: the writer's bytes and errors are
// those of serializing each value and building the message, without the values' messages being
// built and then copied into the response.
py::object written_response(py::handle response, std::initializer_list<py::handle> values) {
    py::object wire = write_wire(response, values);
    return kit::call_method(kit::module_attr(messages(), response), "FromString"_n, wire);
}

// ---- request handlers ----------------------------------------------------------------------

kit::Async make_body(py::object self, py::object req) {
    kit::Held env_id = req.attr("envId"_n);
    kit::Held env_init = deserialize(req.attr("envInit"_n));
    py::object r =
        co_await kit::await([&] { return hostbody(self).attr("make"_n)(env_id, env_init); });
    py::object spec = serialize(r);
    co_return message("MakeResponse"_n, kit::kwnames<"spec">(), {spec});
}

// Shared by both space operations; `op` names the simulator method and `response` the message
// class. Both are handles that own nothing yet are read again after the await, so a caller must
// pass objects that outlive the request, as the name literals used here do.
kit::Async space_body(py::object self, py::handle op, py::handle response) {
    kit::Held pending = kit::call_method(hostbody(self), op);
    py::object r = co_await kit::await(std::move(pending));
    // Comes before serialize so that a wrong return value is reported with the name of the
    // operation that produced it.
    check_space(r, op);
    py::object wrapped = wrap_space(serialize(r));
    co_return message(response, kit::kwnames<"result">(), {wrapped});
}

kit::Async sample_body(py::object self) {
    kit::Held pending = kit::call_method(hostbody(self), "action_space_sample"_n);
    py::object r = co_await kit::await(std::move(pending));
    // The response carries a list, so a single sample is put into one: 3 becomes [3], and a tuple
    // (1, 2) becomes [(1, 2)] because only lists count as lists here. A list is passed on as it
    // is, without another level.
    if (!PyList_Check(r.ptr())) {
        py::list one;
        one.append(r);
        r = std::move(one);
    }
    py::object action = serialize(r);
    co_return message("ActionSpaceSampleResponse"_n, kit::kwnames<"action">(), {action});
}

kit::Async reset_body(py::object self) {
    kit::Held pending = kit::call_method(hostbody(self), "reset"_n);
    py::object r = co_await kit::await(std::move(pending));
    // Guards the two reads by position below; without it a wrong result would surface as a bare
    // indexing error that does not name `reset`.
    check_items(r, "reset", 2, kResetForm);
    // Looked up once and used for both values, which spares a second pair of attribute reads.
    py::object ser = serialize_fn();
    py::object sensors = call1(ser, item(r, 0));
    py::object info = call1(ser, item(r, 1));
    co_return message("ResetResponse"_n, kit::kwnames<"sensors", "info">(), {sensors, info});
}

// Runs once per simulator step: nothing is logged or kept here.
kit::Async step_body(py::object self, py::object req) {
    // The decoded action is needed only to make the call: nothing of it is held across the await.
    py::object r = co_await kit::await([&] {
        py::object action = deserialize(req.attr("action"_n));
        return kit::call_method(hostbody(self), "step"_n, action);
    });
    // The usual result, an exact tuple of five or more items, skips the separate serialize calls
    // and goes to the wire writer. Lists, tuple subclasses and tuples that are too short fall
    // through to the general path.
    if (PyTuple_CheckExact(r.ptr()) && PyTuple_GET_SIZE(r.ptr()) >= 5) {
        // These pointers are borrowed from the tuple, and `r` keeps it alive until the response
        // has been built. Only the first five items are read.
        PyObject* const* t = &PyTuple_GET_ITEM(r.ptr(), 0);
        co_return written_response("StepResponse"_n, {t[0], t[1], t[2], t[3], t[4]});
    }
    // A short exact tuple also lands here and is refused; a list of five items passes and is read
    // item by item.
    check_items(r, "step", 5, kStepForm);
    py::object ser = serialize_fn();
    py::object sensors = call1(ser, item(r, 0));
    // Reward and the two flags go into the message as the simulator gave them; only the
    // observation and the info are value fields that need serialize.
    py::object reward = item(r, 1);
    py::object terminated = item(r, 2);
    py::object truncated = item(r, 3);
    py::object info = call1(ser, item(r, 4));
    co_return message("StepResponse"_n,
                      kit::kwnames<"sensors", "reward", "terminated", "truncated", "info">(),
                      {sensors, reward, terminated, truncated, info});
}

kit::Async close_body(py::object self) {
    kit::Held pending = kit::call_method(hostbody(self), "close"_n);
    // Whatever `close` returns is dropped, since the response has no fields, but the await still
    // matters: the reply is sent only after the simulator has finished closing, and an error in it
    // fails the request.
    co_await kit::await(std::move(pending));
    co_return message("CloseResponse"_n, py::handle(), {});
}

// Three steps have to succeed in order: decode the field, build a Scenario from it with
// `from_json`, hand that to the simulator. A failure in the first two leaves the simulator
// uncalled. The simulator therefore receives a Scenario object and not the decoded data.
kit::Async set_scenario_body(py::object self, py::object req) {
    kit::Held data = deserialize(req.attr("scenario"_n));
    kit::Held scenario = kit::call_method(scenario_cls.get(), "from_json"_n, data);
    kit::Held pending = kit::call_method(hostbody(self), "set_scenario"_n, scenario);
    co_await kit::await(std::move(pending));
    co_return message("SetScenarioResponse"_n, py::handle(), {});
}

// One simulator call whose result fills one value field of the response.
template <kit::Lit Field>
kit::Async value_body(py::object self, py::handle op, py::handle response, py::tuple args) {
    py::object r = co_await kit::await([&] { return hostbody(self).attr(op)(*args); });
    py::object value = serialize(r);
    co_return message(response, kit::kwnames<Field>(), {value});
}

// Turns an optional field into exactly one argument. None is tested first because it has no
// HasField. HasField tells an unset mode from one that was set to the field's default value, which
// reading the attribute alone would not show; only the unset one becomes None.
py::tuple render_args(py::handle req) {
    if (req.is_none() || !kit::truthy(req.attr("HasField"_n)("render_mode"))) 
        return py::make_tuple(py::none());
    return py::make_tuple(req.attr("render_mode"_n));
}

// ---- wire handlers -------------------------------------------------------------------------
// The handlers above from request bytes to response bytes: the request's field values come from
// the wire codec (deserializer._message_from_wire), the response's bytes from its writer
// (serializer._message_to_wire), with what the codec leaves converted by the message classes, so
// the values, the errors and what a message-built peer reads are those of the handlers above.

py::tuple read_wire(py::handle request, py::handle data) {
    py::object cls = kit::module_attr(messages(), request);
    PyObject* args[] = {cls.ptr(), data.ptr()};
    py::object f = kit::module_attr(deserializer(), "_message_from_wire"_n);
    PyObject* r = PyObject_Vectorcall(f.ptr(), args, 2, nullptr);
    if (!r) throw py::python_error();
    return py::steal<py::tuple>(r);
}

// Encodes `values` as the bytes of the message class named `response`. Values are matched to
// fields by position, not by name as in message(), so their order in each call is part of the
// contract. An empty list gives an empty tuple, as for CloseResponse.
py::object write_wire(py::handle response, std::initializer_list<py::handle> values) {
    py::tuple fields(static_cast<Py_ssize_t>(values.size()));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over a reference, while the handles only borrow theirs, so each value
    // needs a new one; without it the tuple would release references it never owned. The tuple has
    // exactly one slot per value, so none stays unset.
    for (py::handle v : values) PyTuple_SET_ITEM(fields.ptr(), i++, Py_NewRef(v.ptr()));
    py::object cls = kit::module_attr(messages(), response);
    PyObject* args[] = {cls.ptr(), fields.ptr()};
    py::object f = kit::module_attr(serializer(), "_message_to_wire"_n);
    PyObject* r = PyObject_Vectorcall(f.ptr(), args, 2, nullptr);
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

// Returns an owned reference without any bounds check: `i` must be below the tuple's size.
py::object field(const py::tuple& t, Py_ssize_t i) {
    return py::borrow<py::object>(PyTuple_GET_ITEM(t.ptr(), i));
}

// The request tuple is local to the lambda, so it is released before the simulator's coroutine is
// awaited and does not stay alive for the length of a slow `make`. Position 0 is the environment
// ID and position 1 its initialization, the order in which `make` takes them.
kit::Async make_wire(py::object self, py::object data) {
    py::object r = co_await kit::await([&] {
        py::tuple req = read_wire("MakeRequest"_n, data);
        return hostbody(self).attr("make"_n)(field(req, 0), field(req, 1));
    });
    co_return write_wire("MakeResponse"_n, {r});
}

kit::Async space_wire(py::object self, py::object data, py::handle op, py::handle request,
                      py::handle response) {
    // The decoded values are not needed, but the decoding is: bytes that the codec refuses fail
    // the request before the simulator is called. The other handlers without arguments do the
    // same.
    read_wire(request, data);
    py::object pending = kit::call_method(hostbody(self), op);
    py::object r = co_await kit::await(std::move(pending));
    check_space(r, op);
    // Unlike the other wire handlers, this one serializes before writing, because the response
    // field holds the wrapped form of the space and not the plain value.
    py::object wrapped = wrap_space(serialize(r));
    co_return write_wire(response, {wrapped});
}

kit::Async sample_wire(py::object self, py::object data) {
    read_wire("ActionSpaceSampleRequest"_n, data);
    py::object pending = kit::call_method(hostbody(self), "action_space_sample"_n);
    py::object r = co_await kit::await(std::move(pending));
    // Same rule as in sample_body: whatever is not a list becomes a list of one. The list goes to
    // the writer unserialized, since the writer does the encoding.
    if (!PyList_Check(r.ptr())) {
        py::list one;
        one.append(r);
        r = std::move(one);
    }
    co_return write_wire("ActionSpaceSampleResponse"_n, {r});
}

kit::Async reset_wire(py::object self, py::object data) {
    read_wire("ResetRequest"_n, data);
    py::object pending = kit::call_method(hostbody(self), "reset"_n);
    py::object r = co_await kit::await(std::move(pending));
    // Needed before the positional reads, so that a short or wrong result is reported under the
    // name of `reset`.
    check_items(r, "reset", 2, kResetForm);
    // The objects that item() returns are temporaries; they live until this whole expression ends,
    // and write_wire takes its own references meanwhile.
    co_return write_wire("ResetResponse"_n, {item(r, 0), item(r, 1)});
}

// Runs once per simulator step: nothing is logged or kept here.
kit::Async step_wire(py::object self, py::object data) {
    py::object r = co_await kit::await([&] {
        // Decoding and the call to the simulator both happen inside the lambda, so the request
        // tuple and the action are not kept by this coroutine while the step runs.
        py::tuple req = read_wire("StepRequest"_n, data);
        return kit::call_method(hostbody(self), "step"_n, field(req, 0));
    });
    // An exact tuple with at least five items needs no check, so the common case costs two tests.
    // Everything else goes through check_items, which either throws or confirms a list or tuple
    // subclass that is long enough.
    if (!PyTuple_CheckExact(r.ptr()) || PyTuple_GET_SIZE(r.ptr()) < 5)
        check_items(r, "step", 5, kStepForm);
    // From a longer result only the first five items are sent, in the field order of StepResponse.
    co_return write_wire("StepResponse"_n,
                         {item(r, 0), item(r, 1), item(r, 2), item(r, 3), item(r, 4)});
}

// Decodes the request only to validate it, waits for the simulator to close and then answers with
// a message that has no fields.
kit::Async close_wire(py::object self, py::object data) {
    read_wire("CloseRequest"_n, data);
    py::object pending = kit::call_method(hostbody(self), "close"_n);
    co_await kit::await(std::move(pending));
    co_return write_wire("CloseResponse"_n, {});
}

// The wire form of set_scenario_body. All intermediate values, from the decoded field to the
// Scenario, belong to the lambda, and the simulator's return value is discarded.
kit::Async set_scenario_wire(py::object self, py::object data) {
    co_await kit::await([&] {
        py::tuple req = read_wire("SetScenarioRequest"_n, data);
        py::object scenario = kit::call_method(scenario_cls.get(), "from_json"_n, field(req, 0));
        return kit::call_method(hostbody(self), "set_scenario"_n, scenario);
    });
    co_return write_wire("SetScenarioResponse"_n, {});
}

kit::Async value_wire(py::object self, py::object data, py::handle op, py::handle request,
                      py::handle response) {
    // The render mode is the one request field an operation takes (None when not set).
    py::object r = co_await kit::await([&] {
        py::tuple req = read_wire(request, data);
        // The whole decoded tuple is unpacked into the call: each value becomes one positional
        // argument. A field added to one of these three request messages would therefore also
        // change the arguments the simulator receives.
        return hostbody(self).attr(op)(*req);
    });
    co_return write_wire(response, {r});
}

// Identity settles the usual case, where the caller passes the same interned string, without
// comparing any text. Both arguments must be str objects, which handle_wire makes sure of first.
bool is(py::handle name, py::handle interned) {
    if (name.ptr() == interned.ptr()) return true;
    int r = PyUnicode_Compare(name.ptr(), interned.ptr());
    // PyUnicode_Compare returns -1 both for "sorts before" and for an error, so only the error
    // indicator tells the two apart.
    if (r == -1 && PyErr_Occurred()) throw py::python_error();
    return r == 0;
}

// The wire handler of the request kind `name` (a handler's name) for the request bytes `data`.
kit::Async handle_wire(py::object self, py::object name, py::object data) {
    if (!PyUnicode_Check(name.ptr())) throw py::type_error("name must be a handler's name");
    // With `step` first, the request that comes most often is settled by a single comparison. The
    // names are all different, so the order affects only the cost.
    if (is(name, "step"_n)) return step_wire(self, data);
    if (is(name, "reset"_n)) return reset_wire(self, data);
    if (is(name, "make"_n)) return make_wire(self, data);
    if (is(name, "sensor_space_info"_n))
        return space_wire(self, data, "sensor_space_info"_n, "SensorSpaceInfoRequest"_n,
                          "SensorSpaceInfoResponse"_n);
    if (is(name, "action_space_info"_n))
        return space_wire(self, data, "action_space_info"_n, "ActionSpaceInfoRequest"_n,
                          "ActionSpaceInfoResponse"_n);
    if (is(name, "action_space_sample"_n)) return sample_wire(self, data);
    if (is(name, "close"_n)) return close_wire(self, data);
    if (is(name, "set_scenario"_n)) return set_scenario_wire(self, data);
    if (is(name, "get_scenario"_n))
        return value_wire(self, data, "get_scenario"_n, "GetScenarioRequest"_n,
                          "GetScenarioResponse"_n);
    if (is(name, "get_render"_n))
        return value_wire(self, data, "get_render"_n, "GetRenderRequest"_n,
                          "GetRenderResponse"_n);
    if (is(name, "get_mappings"_n))
        return value_wire(self, data, "get_mappings"_n, "GetMappingsRequest"_n,
                          "GetMappingsResponse"_n);
    PyErr_Format(PyExc_ValueError, "No request handler named %R", name.ptr());
    throw py::python_error();
}

// ---- construction --------------------------------------------------------------------------

void log_init_failure(py::object task) {
    // Must come first: on a cancelled task, `exception()` raises CancelledError instead of
    // returning a value. Cancellation is not logged as a failure.
    if (kit::truthy(task.attr("cancelled")())) return;
    // Reading the exception also marks it as retrieved, so asyncio does not report it a second
    // time when the task is destroyed.
    py::object exc = task.attr("exception")();
    if (!exc.is_none())
        kit::import(kModule).attr("logger").attr("error")(kInitFailed, exc,
                                                          py::arg("exc_info") = exc);
}

// An init that returns a coroutine gets it run: to completion when no loop runs in this thread,
// else as a task of the running loop, kept on the server.
void finish_init(py::object self, py::object r) {
    // A synchronous `init` has already done its work when it returns, so its result is ignored.
    if (!kit::truthy(kit::import("inspect").attr("isawaitable")(r))) return;
    py::module_ asyncio = kit::import("asyncio");
    // Returns None when no loop is running, where `get_running_loop` would raise, so the choice
    // needs no exception handling.
    py::object loop = asyncio.attr("_get_running_loop")();
    if (loop.is_none()) {
        py::object own = asyncio.attr("new_event_loop")();
        try {
            own.attr("run_until_complete")(r);
        } catch (py::python_error&) {
            // The private loop is closed on failure too, then the error goes on. Without a running
            // loop, a failing `init` therefore makes the constructor raise.
            own.attr("close")();
            throw;
        }
        own.attr("close")();
        return;
    }
    // In this branch the constructor returns before `init` has finished, and a failure does not
    // reach the caller; it is only logged by the callback. Code that needs the transport to be
    // ready has to await `_init_task`.
    py::object task = asyncio.attr("ensure_future")(r, py::arg("loop") = loop);
    // The event loop holds only weak references to its tasks, so without this attribute the task
    // could be collected before it is done.
    self.attr("_init_task") = task;
    task.attr("add_done_callback")(kit::function(py::str(kModule), "_log_init_failure",
                                                 "ServerBase._log_init_failure",
                                                 &log_init_failure, py::arg("task")));
}

// Runs in a fixed order: check the arguments, check the class, build the simulator, set the
// server's attributes, enable telemetry if asked for, check the simulator's operations, and call
// `init` last. The further positional and keyword arguments go to the simulator's constructor
// untouched.
void construct(py::object self, py::object hostbody_cls, py::object host, py::object port,
               py::object config, py::object moniker, py::args args, py::kwargs kwargs,
               py::handle no_config) {
    py::object port_v = kit::arg_int(port, "port");
    kit::arg_str(host, "host");
    kit::arg_dict(config, "config");
    kit::arg_str(moniker, "historian_moniker_mqtt", true);
    if (hostbody_cls.is_none()) {
        PyErr_SetString(PyExc_Exception, kNotServerTarvo);
        throw py::python_error();
    }
    // Catches the likely mistake of passing a finished simulator instead of its class, and says
    // so, before the subclass test, which would answer a non-class with a less helpful TypeError.
    if (!PyType_Check(hostbody_cls.ptr())) {
        PyErr_Format(PyExc_TypeError,
                     "hostbody must be the simulator's class (a subclass of ServerTarvo), which "
                     "the server builds itself; got an instance of %s",
                     Py_TYPE(hostbody_cls.ptr())->tp_name);
        throw py::python_error();
    }
    int sub = PyObject_IsSubclass(hostbody_cls.ptr(), server_tarvo.get().ptr());
    // -1 means that the subclass test itself raised, so its own error is passed on instead of the
    // generic message.
    if (sub < 0) throw py::python_error();
    if (sub == 0) {
        PyErr_SetString(PyExc_Exception, kNotServerTarvo);
        throw py::python_error();
    }
    self.attr("id") = py::str(kit::import("uuid").attr("uuid4")());
    self.attr("host") = host;
    self.attr("port") = port_v;
    py::dict named = kit::builtin("dict")(kwargs);
    py::object body = hostbody_cls(*args, **named);
    self.attr("hostbody") = body;
    // Compared by identity, not by content: only an omitted `config` is replaced. A dict that the
    // caller passes, even an empty one, is stored as that same object, so later changes to it are
    // visible on the server.
    self.attr("config") = config.is(no_config) ? py::dict() : config;
    self.attr("_server") = py::none();
    // Set before telemetry is enabled, because both the simulator ID and the run ID are read back
    // from the server for that call.
    self.attr("sim_id") =
        kit::import("os").attr("environ").attr("get")("TARVO_SIM_ID", kDefaultSimId);
    self.attr("run_id") = py::str("unknown");
    self.attr("_historian") = py::tuple();
    if (!moniker.is_none())
        chronicle.get().attr("enable")(py::arg("run_id") = self.attr("run_id"),
                                   py::arg("moniker_mqtt") = moniker,
                                   py::arg("source") = self.attr("sim_id"));
    // dir() is taken on the built object, so inherited members and attributes set by its
    // constructor are included. Sorting makes the error predictable: with two synchronous methods,
    // the alphabetically first one is named.
    py::list names = kit::builtin("sorted")(kit::builtin("dir")(body));
    py::object test = is_coroutine.get();
    for (py::handle name : names) {
        std::string n = py::str(name);
        // Names with a leading underscore are exempt, so private helpers may be synchronous.
        if (n.starts_with("_")) continue;
        py::object member = body.attr(name);
        // Plain data attributes pass. Any public callable is tested, however, so a callback or
        // class stored under a public name is refused as well unless the coroutine test accepts
        // it.
        if (!PyCallable_Check(member.ptr())) continue;
        if (!kit::truthy(test(member))) {
            PyErr_SetString(PyExc_Exception,
                            ("Method '" + n + "' in hostbody must be async").c_str());
            throw py::python_error();
        }
    }
    // Comes last so that a transport's `init` finds every attribute above in place and runs only
    // for a simulator that has passed the check.
    finish_init(self, self.attr("init")());
}

}  // namespace

KIT_MODULE(hostcore, m) {
    m.doc() = "The core of the simulator servers.";
    // log_init_failure reads this attribute when it runs, so a logger put in its place later is
    // the one used.
    m.attr("logger") = kit::logger(kModule);
    m.attr("ServerTarvo") = server_tarvo.get();

    // The request handlers defined below are marked abstract and yet have working bodies: a
    // transport has to override each one, and can then delegate to the base version for the actual
    // work.
    kit::Class c(m, "ServerBase", {kit::import("abc").attr("ABC")});
    c.doc("Transport-independent core of a V1 simulator server.\n\n"
          "Builds the simulator implementation itself: `hostbody` is a ServerTarvo subclass, "
          "constructed with the further arguments and kept as `hostbody`; every public "
          "operation of it must be a coroutine. `host`, `port` and `config` describe where "
          "and how the transport serves; `historian_moniker_mqtt` is the telemetry broker's "
          "URL. A transport subclass implements `init`, `start`, `stop` and the eleven "
          "request handlers, reaching each handler's shared body through the base operation.\n"
          "\nRaises Exception when `hostbody` is not a ServerTarvo class or has a synchronous "
          "public operation, and TypeError for arguments of the wrong kind.");
    py::dict no_config;  // the signature's {}; each server gets a fresh dict in its place
    c.def(
        "__init__",
        [no_config](py::object self, py::object hostbody, py::object host, py::object port,
                    py::object config, py::object moniker, py::args args, py::kwargs kwargs) {
            // The lambda captures the same dict object that serves as the default argument, which
            // is what makes the identity test in construct work.
            construct(self, hostbody, host, port, config, moniker, args, kwargs, no_config);
        },
        py::arg("hostbody"), py::arg("host"), py::arg("port"), py::arg("config") = no_config,
        py::arg("historian_moniker_mqtt") = py::none());
    c.def(
        "_handle_log",
        [](py::object, py::object category, py::object category_sub,
           py::object obj) -> kit::Async {
            // The outer lambda is not a coroutine, so a wrong category type is reported when the
            // method is called, even if the result is never awaited.
            kit::arg_str(category, "category");
            kit::arg_str(category_sub, "category_sub");
            // The inner lambda is the coroutine. It captures nothing and takes its values as
            // parameters, because a coroutine copies its parameters into its frame but not the
            // captures of a closure that is gone after this statement.
            return [](py::object category, py::object category_sub,
                      py::object obj) -> kit::Async {
                chronicle.get().attr("sink")(py::arg("category") = category,
                                         py::arg("category_sub") = category_sub,
                                         py::arg("data") = obj);
                co_return py::none();
            }(category, category_sub, obj);
        },
        py::arg("category"), py::arg("category_sub"), py::arg("obj"),
        kit::doc("Hands a telemetry event to the historian without waiting."));
    auto hook = [](py::object) -> kit::Async { return unimplemented(); };
    c.def("init", hook, kit::abstract,
          kit::doc("Set up the transport; called once by the constructor. Abstract."));
    c.def("start", hook, kit::abstract,
          kit::doc("Begin serving. Abstract: the transport implements it."));
    c.def("stop", hook, kit::abstract,
          kit::doc("Stop serving. Abstract: the transport implements it."));

    c.def(
        "make", [](py::object self, py::object req) -> kit::Async { return make_body(self, req); },
        py::arg("req"), kit::abstract,
        kit::doc("Await the implementation's `make` with the MakeRequest's `envId` and "
                 "decoded `envInit`; return a MakeResponse with the encoded specification.\n\n"
                 "Abstract: a transport overrides it and may call this base body."));
    c.def(
        "sensor_space_info",
        [](py::object self, py::object) -> kit::Async {
            return space_body(self, "sensor_space_info"_n, "SensorSpaceInfoResponse"_n);
        },
        py::arg("req") = py::none(), kit::abstract,
        kit::doc("Await the implementation's `sensor_space_info`; return a "
                 "SensorSpaceInfoResponse with the encoded space. `req` is not read.\n\n"
                 "Abstract: a transport overrides it and may call this base body."));
    c.def(
        "action_space_info",
        [](py::object self, py::object) -> kit::Async {
            return space_body(self, "action_space_info"_n, "ActionSpaceInfoResponse"_n);
        },
        py::arg("req") = py::none(), kit::abstract,
        kit::doc("Await the implementation's `action_space_info`; return an "
                 "ActionSpaceInfoResponse with the encoded space. `req` is not read.\n\n"
                 "Abstract: a transport overrides it and may call this base body."));
    c.def(
        "action_space_sample",
        [](py::object self, py::object) -> kit::Async { return sample_body(self); },
        py::arg("req") = py::none(), kit::abstract,
        kit::doc("Await the implementation's `action_space_sample`; return an "
                 "ActionSpaceSampleResponse with the sample as an encoded list. `req` is not "
                 "read.\n\n"
                 "Abstract: a transport overrides it and may call this base body."));
    c.def(
        "reset", [](py::object self, py::object) -> kit::Async { return reset_body(self); },
        py::arg("req") = py::none(), kit::abstract,
        kit::doc("Await the implementation's `reset`; return a ResetResponse with the encoded "
                 "observation and info. `req` is not read.\n\n"
                 "Abstract: a transport overrides it and may call this base body."));
    c.def(
        "step", [](py::object self, py::object req) -> kit::Async { return step_body(self, req); },
        py::arg("req"), kit::abstract,
        kit::doc("Await the implementation's `step` with the StepRequest's decoded action; "
                 "return a StepResponse with observation, reward, terminated, truncated and "
                 "info.\n\n"
                 "Abstract: a transport overrides it and may call this base body."));
    c.def(
        "close", [](py::object self, py::object) -> kit::Async { return close_body(self); },
        py::arg("req") = py::none(), kit::abstract,
        kit::doc("Await the implementation's `close`; return an empty CloseResponse. `req` is "
                 "not read.\n\n"
                 "Abstract: a transport overrides it and may call this base body."));
    c.def(
        "set_scenario",
        [](py::object self, py::object req) -> kit::Async { return set_scenario_body(self, req); },
        py::arg("req"), kit::abstract,
        kit::doc("Await the implementation's `set_scenario` with a Scenario built from the "
                 "SetScenarioRequest's decoded scenario; return an empty "
                 "SetScenarioResponse.\n\n"
                 "Abstract: a transport overrides it and may call this base body."));
    c.def(
        "get_scenario",
        [](py::object self, py::object) -> kit::Async {
            // The template argument is the field name in GetScenarioResponse; the empty tuple
            // means that the simulator's method is called without arguments.
            return value_body<"scenario">(self, "get_scenario"_n, "GetScenarioResponse"_n,
                                          py::tuple());
        },
        py::arg("req") = py::none(), kit::abstract,
        kit::doc("Await the implementation's `get_scenario`; return a GetScenarioResponse "
                 "with the encoded result. `req` is not read.\n\n"
                 "Abstract: a transport overrides it and may call this base body."));
    c.def(
        "get_render",
        [](py::object self, py::object req) -> kit::Async {
            // render_args runs at the call, before the coroutine is created, so the request object
            // itself is not kept while the image is rendered.
            return value_body<"image">(self, "get_render"_n, "GetRenderResponse"_n,
                                       render_args(req));
        },
        py::arg("req") = py::none(), kit::abstract,
        kit::doc("Await the implementation's `get_render` with the GetRenderRequest's "
                 "`render_mode` (None when unset or without a request); return a "
                 "GetRenderResponse with the encoded image.\n\n"
                 "Abstract: a transport overrides it and may call this base body."));
    c.def(
        "get_mappings",
        [](py::object self, py::object) -> kit::Async {
            return value_body<"mappings">(self, "get_mappings"_n, "GetMappingsResponse"_n,
                                          py::tuple());
        },
        py::arg("req") = py::none(), kit::abstract,
        kit::doc("Await the implementation's `get_mappings`; return a GetMappingsResponse "
                 "with the encoded mappings. `req` is not read.\n\n"
                 "Abstract: a transport overrides it and may call this base body."));
    // Not abstract, so transports inherit it as it is. Its result is the awaitable of the chosen
    // wire handler.
    c.def(
        "_handle_wire",
        [](py::object self, py::object name, py::object data) -> kit::Async {
            return handle_wire(self, name, data);
        },
        py::arg("name"), py::arg("data"),
        kit::doc("The response bytes of the handler `name` for the request bytes `data`."));
    c.finish();
}
