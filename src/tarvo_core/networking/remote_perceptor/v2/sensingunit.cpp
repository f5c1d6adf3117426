// PerceptorComponent: the perceptors of one session, run concurrently on one observation; remote
// perceptors are reached through RemotePerceptorWrapper at a cluster endpoint or in a local
// container started through the docker command line program.
//
// Looked up when used (tests patch them): the settings object, PerceptorOptions, the client
// factory of sensinghosttools, subprocess and os (docker commands), asyncio.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>
#include <kit/private_api.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "eventworker.hpp"
#include "safekeys.hpp"
#include "shownurl.hpp"

namespace py = kit::py;
using namespace kit::literals;
using namespace nanobind::literals;

namespace {

using eventworker::err_text;
using eventworker::is_exception;
using eventworker::raise;
using kit::str_text;
using pyerrors::copy_dict;
using pyerrors::type_name;

constexpr const char* kModule = "tarvo_core.networking.remote_perceptor.v2.sensingunit";
constexpr const char* kHostTools = "tarvo_core.networking.remote_perceptor.sensinghosttools";
constexpr const char* kImage = "tarvoinc/remote-perceptor:latest";
constexpr const char* kNamePrefix = "tarvo-remote-perceptor-";
constexpr const char* kNoDocker =
    "Docker is not available. Please install Docker to use remote perceptors.";
constexpr const char* kRunFailed = "Failed to start remote perceptor container: ";
constexpr const char* kProdApp = "https://app.tarvo.invalid";
constexpr const char* kProdApi = "https://api.tarvo.invalid";
constexpr const char* kStagingApp = "https://app.stg.tarvo.invalid";
constexpr const char* kStagingApi = "https://api.stg.tarvo.invalid";
// In seconds, as asyncio.sleep takes them. docker run -d returns once the container has started,
// which does not mean that its server is listening.
constexpr double kStartSettle = 2.0;

// Holds a reference taken in the module's init and not given back, so it stays valid for the
// lifetime of the functions that use it.
PyObject* g_module = nullptr;

py::handle M() { return g_module; }
// Built at the first call from g_module, so nothing may log before the module's init has set that
// pointer.
const eventworker::Log& wlog() {
    static const eventworker::Log l{g_module};
    return l;
}
// Copies the keys into a new list, so a later change to the mapping does not affect what is
// logged. A null result means that a Python error is pending.
py::list keys_of(py::handle d) {
    PyObject* l = PySequence_List(d.attr("keys"_n)().ptr());
    if (!l) throw py::python_error();
    return py::steal<py::list>(l);
}
py::object name_of(py::handle perceptor) { return perceptor.attr("get_name"_n)(); }
// The perceptors as they are now, to walk while calling back into Python.
py::list snapshot(py::handle self) {
    return eventworker::list_snapshot(self.attr("perceptors"_n));
}

// ---- RemotePerceptorWrapper ------------------------------------------------------------------

void wrapper_init(py::object self, py::object client, py::object name) {
    kit::arg_str(name, "name");
    self.attr("client"_n) = client;
    self.attr("name"_n) = name;
}

// The reply is checked inside the try block, so a reply of the wrong type is logged in the same
// way as a failed call. The error then goes on to process_perceptor, which turns it into that
// perceptor's result.
kit::Async wrapper_perceive(py::object self, py::object obs_spec, py::object obs) {
    kit::Held name = self.attr("name"_n);
    std::optional<py::python_error> failed;
    try {
        bool dbg = wlog().debug_on();
        if (dbg)
            wlog().debug(
                "[RemotePerceptorWrapper] calling remote perceptor %s with obs keys=%s", name,
                keys_of(obs));
        py::object result = co_await kit::await(
            [&] { return self.attr("client"_n).attr("perceive"_n)(obs_spec, obs); });
        bool is_dict = PyDict_Check(result.ptr());
        if (dbg)
            wlog().debug(
                "[RemotePerceptorWrapper] remote perceptor %s returned: type=%s, keys=%s", name,
                pyerrors::type_name(result), is_dict ? py::object(keys_of(result)) : py::object(py::str("?")));
        // None is let through on purpose: component_perceive treats it as "no output" and skips
        // the perceptor with a warning.
        if (!is_dict && !result.is_none())
            raise(PyExc_TypeError, "remote perceptor returned " +
                                       str_text(pyerrors::type_name(result)) +
                                       ", expected dict or None");
        co_return result;
    } catch (py::python_error& e) {
        // Errors that is_exception turns down leave at once, without a log entry.
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    wlog().error("Error calling remote perceptor '" + str_text(name) + "': " + err_text(*failed),
                 "exc_info"_a = kit::error_value(*failed));
    // Puts the saved error back as the pending one, so the new python_error carries the original
    // type, value and traceback.
    failed->restore();
    throw py::python_error();
}

// Works like wrapper_perceive. PerceptorComponent's reset turns the re-raised error into a warning
// and carries on with the next perceptor.
kit::Async wrapper_reset(py::object self) {
    std::optional<py::python_error> failed;
    try {
        co_await kit::await([&] { return self.attr("client"_n).attr("reset"_n)(); });
        co_return py::none();
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    wlog().error("Error resetting remote perceptor '" + str_text(self.attr("name"_n)) +
                 "': " + err_text(*failed));
    failed->restore();
    throw py::python_error();
}

// ---- construction ----------------------------------------------------------------------------

void component_init(py::object self, py::object perceptors, py::object sensingbodys,
                    py::object sensors, py::object unique_id, py::object connection_urls,
                    py::object scale_via_cluster) {
    kit::arg_list(perceptors, "perceptors", true);
    kit::arg_list(sensingbodys, "sensingbodys", true);
    kit::arg_list(sensors, "sensors", true);
    kit::arg_str(unique_id, "unique_id");
    kit::arg_dict(connection_urls, "connection_urls", true);
    py::list working;
    py::object schema = M().attr("PerceptorSchema"_n);
    // The list order is fixed here: sensingbodys first, then perceptors. It decides which
    // perceptor get_impl returns for None and in which order steps start and outputs are merged.
    // Entries given in both arguments are kept twice.
    for (py::handle source : {sensingbodys, perceptors}) {
        if (!kit::truthy(source)) continue;
        for (py::handle entry : eventworker::list_snapshot(source)) {
            // Entries with model_dump are rebuilt as new PerceptorSchema objects from their dumped
            // fields; others are kept as the very objects passed in.
            if (kit::has_attr(entry, "model_dump"_n))
                working.append(schema.attr("from_json"_n)(entry.attr("model_dump"_n)()));
            else
                working.append(entry);
        }
    }
    self.attr("perceptors"_n) = working;
    // A non-empty list is stored as passed, not copied, so the caller's later changes to it show
    // up in the next perceive call.
    self.attr("sensors"_n) = kit::truthy(sensors) ? sensors : py::list();
    self.attr("unique_id"_n) = unique_id;
    self.attr("connection_urls"_n) = eventworker::dict_or_empty(connection_urls, true);
    self.attr("scale_via_cluster"_n) = py::bool_(kit::truthy(scale_via_cluster));
    self.attr("_is_initialized"_n) = false;
}

// The flag is set only after every perceptor is set up. If one fails, the error leaves here and
// is_initialized stays false.
kit::Async component_ready(py::object self) {
    co_await kit::await(self.attr("_init_perceptors"_n)());
    self.attr("_is_initialized"_n) = true;
    if (wlog().debug_on())
        wlog().debug("PerceptorComponent initialized with %d perceptors",
                     py::len(self.attr("perceptors"_n)));
    co_return py::none();
}

// ---- set-up ----------------------------------------------------------------------------------

py::object port_for_perceptor(py::object self, py::object perceptor_name) {
    kit::arg_str(perceptor_name, "perceptor_name");
    // Both parts matter: the id separates components that run perceptors of the same name, and the
    // name separates perceptors within one component.
    py::str hashed(str_text(perceptor_name) + ":" + str_text(self.attr("unique_id"_n)));
    // Python salts text hashes per process unless PYTHONHASHSEED is fixed, so the port is
    // repeatable within one process but may differ in the next.
    Py_hash_t h = PyObject_Hash(hashed.ptr());
    // -1 is the error return of PyObject_Hash, and the pending error confirms it.
    if (h == -1 && PyErr_Occurred()) throw py::python_error();
    long long r = static_cast<long long>(h % 1000);
    // The C++ remainder keeps the sign of the hash. A hash of -1234 leaves -234, which becomes 766
    // and gives port 8766, so results stay within 8000 to 8999.
    if (r < 0) r += 1000;
    return py::int_(8000 + r);
}

// The cluster endpoint recorded for `name`, when it is a non-empty text.
py::object cluster_endpoint(py::handle self, py::handle name) {
    py::object by_name = py::dict(self.attr("connection_urls"_n)).attr("get"_n)(
        "remote_perceptor_by_name");
    // A missing table, one of another type, and a blank or non-text entry all end in None.
    // init_remote then takes the local container path, even with scale_via_cluster set.
    if (!kit::truthy(by_name) || !PyDict_Check(by_name.ptr())) return py::none();
    py::object ep = by_name.attr("get"_n)(name);
    if (PyUnicode_Check(ep.ptr()) && PyUnicode_GET_LENGTH(ep.ptr()) > 0) return ep;
    return py::none();
}

// Set-up of one remote perceptor; returns its wrapper.
kit::Async init_remote(py::object self, py::object perceptor, py::object name) {
    kit::Held tools = kit::import(kHostTools);
    // For a remote perceptor the implementation is a URL. It goes to the client factory and, on
    // the local path, to the container as well.
    kit::Held remote_url = perceptor.attr("get_impl_cls"_n)();
    bool dbg = wlog().debug_on();
    if (dbg) {
        // Only the length is logged, which shows whether a URL was found without writing it out.
        Py_ssize_t n = kit::truthy(remote_url) ? py::len(py::str(remote_url)) : 0;
        wlog().debug(
            "[PerceptorComponent] remote init step 1/4: got remote_url for %s (len=%d)", name, n);
    }
    kit::Held endpoint = cluster_endpoint(self, name);
    // Both conditions are needed: an endpoint recorded while scaling is off is ignored, and a
    // local container is started instead.
    if (kit::truthy(self.attr("scale_via_cluster"_n)) && !endpoint.is_none()) {
        // A cluster endpoint is always an address: never a local server script.
        py::object client = co_await kit::await([&] {
            return tools.attr("_get_client_by_address"_n)(endpoint, "protocol"_a = "grpc",
                                                          "remote_url"_a = remote_url);
        });
        if (dbg)
            wlog().debug("[PerceptorComponent] cluster remote client for %s at %s",
                         name, shownurl::masked_url(str_text(endpoint)));
        co_return M().attr("RemotePerceptorWrapper"_n)(client, name);
    }
    kit::Held port = self.attr("_port_for_perceptor"_n)(name);
    if (dbg)
        wlog().debug("[PerceptorComponent] remote init step 2/4: port=%s for %s",
                     port, name);
    // The container must be up before the client is made, because the client's address is the host
    // port published by this start: port 8766 gives "localhost:8766".
    co_await kit::await([&] {
        return self.attr("_start_remote_perceptor_container"_n)(name, remote_url, port,
                                                                self.attr("unique_id"_n));
    });
    if (dbg)
        wlog().debug("[PerceptorComponent] remote init step 3/4: container started for %s",
                     name);
    py::object client = co_await kit::await([&] {
        return tools.attr("get_client"_n)(py::str("localhost:" + str_text(port)),
                                          "protocol"_a = "grpc", "remote_url"_a = remote_url);
    });
    if (dbg)
        wlog().debug("[PerceptorComponent] remote init step 4/4: client created for %s",
                     name);
    // The wrapper has the get_name, perceive and reset methods that the component calls, so from
    // here on it stands in the list like a local perceptor.
    py::object wrapper = M().attr("RemotePerceptorWrapper"_n)(client, name);
    if (dbg)
        wlog().debug("Initialized remote perceptor '" + str_text(name) +
                     "' at localhost:" + str_text(port));
    co_return wrapper;
}

// Builds a new list beside the old one and stores it only at the end. If a set-up fails,
// self.perceptors still holds the original entries and no half-converted list is seen.
kit::Async init_perceptors(py::object self) {
    // The result is dropped; the import is made for its effect, so that a failure to load the
    // launch tools shows before any perceptor has been initialised.
    kit::import(kHostTools);
    kit::Held initialized = py::list();
    kit::Held current = py::list(snapshot(self));
    for (py::handle h : kit::by_index(current)) {
        kit::Held perceptor = py::borrow<py::object>(h);
        // Each perceptor's own init is awaited before its name and is_remote() are read, so the
        // choice below rests on its state after init.
        co_await kit::await(perceptor.attr("init"_n)());
        kit::Held name = name_of(perceptor);
        bool is_remote = kit::truthy(perceptor.attr("is_remote"_n)());
        kit::Held impl_cls = kit::getattr_or(perceptor, "impl_cls", py::none());
        if (wlog().debug_on())
            wlog().debug(
                "[PerceptorComponent] perceptor %s: is_remote=%s, impl_cls type=%s", name,
                py::bool_(is_remote), pyerrors::type_name(impl_cls));
        if (!is_remote) {
            // Local perceptors are kept as they are, and remote ones are replaced by their wrapper
            // at the same position, so the list order survives.
            py::list(initialized).append(perceptor);
            continue;
        }
        std::optional<py::python_error> failed;
        try {
            // Remote perceptors are set up one after another. Each local container start ends in a
            // pause of kStartSettle, so three of them take at least 6 seconds.
            py::object wrapper = co_await kit::await(init_remote(self, perceptor, name));
            py::list(initialized).append(wrapper);
        } catch (py::python_error& e) {
            if (!is_exception(e)) throw;
            failed.emplace(e);
        }
        if (failed) {
            wlog().error("Failed to initialize remote perceptor '%s': %s\nFull traceback:\n%s",
                         name, py::str(kit::error_value(*failed)),
                         pyerrors::format_trace(kit::error_value(*failed)));
            // One failed remote perceptor fails the whole set-up; later entries are not tried.
            failed->restore();
            throw py::python_error();
        }
    }
    self.attr("perceptors"_n) = initialized;
    co_return py::none();
}

py::object get_impl(py::object self, py::object perceptor_name) {
    kit::arg_str(perceptor_name, "perceptor_name", true);
    py::list current = snapshot(self);
    if (py::len(current) == 0) return py::none();
    // Without a name the first entry is returned. With one, the first match wins if names repeat,
    // and no match gives None. After init a remote perceptor is found as its wrapper.
    if (perceptor_name.is_none()) return current[0];
    for (py::handle p : current)
        if (name_of(p).equal(perceptor_name)) return py::borrow<py::object>(p);
    return py::none();
}

// ---- perceive and reset ----------------------------------------------------------------------

bool is_url_impl(py::handle perceptor) {
    PyObject* impl = nullptr;
    // A negative return is a real error from the lookup. A missing attribute leaves impl null,
    // which the test below counts as "not a URL".
    if (kit::lookup_attr(perceptor.ptr(), "impl_cls"_n.ptr(), &impl) < 0)
        throw py::python_error();
    py::object held = py::steal<py::object>(impl);
    if (!impl || !PyUnicode_Check(impl)) return false;
    // Direction -1 compares at the start of the text, so "http" covers "https" addresses too. The
    // comparison is case-sensitive.
    return PyUnicode_Tailmatch(impl, "http"_n.ptr(), 0, PY_SSIZE_T_MAX, -1) == 1;
}

// One perceptor on the shared sensor dictionary: (name, output, error).
kit::Async process_perceptor(py::object perceptor, py::object obs_spec, py::object sensed,
                             bool dbg) {
    // Raised outside the try block, so it does not become a result tuple: it ends the step with an
    // exception, which component_perceive logs before skipping the perceptor. Wrappers pass this
    // test because they have no impl_cls attribute.
    if (is_url_impl(perceptor))
        raise(PyExc_RuntimeError,
              "Perceptor '" + str_text(name_of(perceptor)) +
                  "' has impl_cls as URL but was not wrapped by remote init. Ensure is_remote() "
                  "returns True for URL-based perceptors (config.remote_address must be set).");
    std::optional<py::python_error> failed;
    try {
        // Every perceptor gets the same dictionary object, not a copy. Outputs are merged into it
        // only after all steps have ended, so perceptors do not see one another's results.
        py::object output =
            co_await kit::await(perceptor.attr("perceive"_n)(obs_spec, sensed));
        if (dbg)
            wlog().debug(
                "[PerceptorComponent] perceptor %s returned: type=%s, keys=%s",
                name_of(perceptor), pyerrors::type_name(output),
                output.is_none() ? py::object(py::none()) : py::object(safekeys::safe_keys(output)));
        co_return py::make_tuple(name_of(perceptor), output, py::none());
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        failed.emplace(e);
    }
    py::object name = name_of(perceptor);
    wlog().error("[PerceptorComponent] Error processing perceptor %s: %s", name,
                 py::str(kit::error_value(*failed)), "exc_info"_a = kit::error_value(*failed));
    // The failure is returned as data in the third slot, so an error in one perceptor leaves the
    // results of the others usable.
    co_return py::make_tuple(name, py::none(), kit::error_value(*failed));
}

// ---- eager start of the per-perceptor steps ---------------------------------------------------
//
// Each step starts at once, in list order and in a copy of the current context; a step that
// finishes without suspending has its result right away. Steps that suspend continue as tasks
// under one gather. The outcome is that of gathering all steps with return_exceptions, without
// a task and a loop round per perceptor when nothing suspends.

// The rest of a started coroutine: first yields what the coroutine yielded when it was started,
// then forwards send/throw/close to it, in the context it started in.
py::object started_init(py::object self, py::object coro, py::object first, py::object context) {
    self.attr("_coro"_n) = coro;
    self.attr("_context"_n) = context;
    // This is what the coroutine yielded when start_step ran it, for asyncio normally the future
    // it waits for. The task that takes over must receive that object, or nothing would wake the
    // step again.
    self.attr("_first"_n) = first;
    self.attr("_fresh"_n) = true;
    return py::none();
}
py::object started_send(py::object self, py::object value) {
    // The first send only hands over the saved value and does not advance the coroutine, which is
    // already waiting at that point. The value passed in is ignored; a task begins by sending
    // None.
    if (kit::truthy(self.attr("_fresh"_n))) {
        self.attr("_fresh"_n) = false;
        py::object first = self.attr("_first"_n);
        self.attr("_first"_n) = py::none();
        return first;
    }
    // Resuming in the starting context keeps context variables set before the suspension visible
    // after it, and keeps later changes out of the caller's context.
    return self.attr("_context"_n).attr("run"_n)(self.attr("_coro"_n).attr("send"_n), value);
}
py::object started_throw(py::object self, py::object typ, py::object val, py::object tb) {
    // A throw may arrive before the saved value was handed over, for example when the task is
    // cancelled early. The value is then dropped, because the coroutine takes the exception at its
    // waiting point and moves on.
    self.attr("_fresh"_n) = false;
    self.attr("_first"_n) = py::none();
    py::object run = self.attr("_context"_n).attr("run"_n);
    py::object target = self.attr("_coro"_n).attr("throw"_n);
    // With a lone exception the one-argument form is used; newer Python versions deprecate passing
    // type, value and traceback separately.
    if (val.is_none() && tb.is_none()) return run(target, typ);
    return run(target, typ, val, tb);
}

// KeyboardInterrupt and SystemExit leave the loop as they would from a task; anything else
// becomes the step's result.
bool is_result_error(const py::python_error& e) {
    return !e.matches(PyExc_KeyboardInterrupt) && !e.matches(PyExc_SystemExit);
}

// Starts one step in `ctx`, a copy of the current context. Returns PYGEN_RETURN (result in
// *out), PYGEN_NEXT (the value it yielded in *out) or PYGEN_ERROR (error set).
PySendResult start_step(PyObject* step, PyObject* ctx, PyObject** out) {
    // If the context cannot be entered, the step has not run and *out is left as the caller set
    // it.
    if (PyContext_Enter(ctx) < 0) return PYGEN_ERROR;
    // Sending None starts a fresh coroutine and runs it to its first suspension, its return or its
    // error; the return code tells which.
    PySendResult r = PyIter_Send(step, Py_None, out);
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);  // PyContext_Exit must run with no error set
    int exited = PyContext_Exit(ctx);
    PyErr_Restore(t, v, tb);
    if (exited < 0 && r != PYGEN_ERROR) {
        Py_XDECREF(*out);
        return PYGEN_ERROR;
    }
    return r;
}

// Gives one result per perceptor, in list order: the tuple from process_perceptor, or the
// exception that ended the step. Slots are addressed by index, so steps that finish late still
// land in their own place.
kit::Async run_steps(py::list perceptors, py::object obs_spec, py::object sensed, bool dbg) {
    Py_ssize_t n = py::len(perceptors);
    kit::Held results = py::list(n);  // slots filled below (a list's own l[i] = v)
    kit::Held pending_at = py::list(), pending = py::list();
    {
        py::list slots(results);
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object step = process_perceptor(py::borrow<py::object>(perceptors[i]),
                                                obs_spec, sensed, dbg)
                                  .to_python();
            // Each step has its own copy, as an asyncio task would, so a context variable set by
            // one perceptor is not seen by the next.
            PyObject* ctx_raw = PyContext_CopyCurrent();
            if (!ctx_raw) throw py::python_error();
            py::object ctx = py::steal<py::object>(ctx_raw);
            PyObject* out = nullptr;
            PySendResult r = start_step(step.ptr(), ctx.ptr(), &out);
            // Finished without suspending: the returned reference is owned here and moves straight
            // into the slot.
            if (r == PYGEN_RETURN) {
                slots[i] = py::steal<py::object>(out);
            } else if (r == PYGEN_NEXT) {
                // Remembers the slot of each suspended step, since gather numbers only the steps
                // it is given.
                py::list(pending_at).append(py::int_(i));
                py::list(pending).append(
                    M().attr("_StartedStep"_n)(step, py::steal<py::object>(out), ctx));
            } else {
                // These two end the whole call at once. Any other exception is stored as the
                // step's result, which matches what gather returns below for the suspended steps.
                if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) ||
                    PyErr_ExceptionMatches(PyExc_SystemExit))
                    throw py::python_error();
                slots[i] = py::steal<py::object>(pyerrors::fetch_exception());
            }
        }
    }
    // If only the second of three steps suspended, pending_at is [1] and gather returns one
    // result, so done[0] goes to slot 1. When nothing suspended, the results are already complete.
    if (py::len(pending) > 0) {
        py::list done = co_await kit::await([&] {
            // With return_exceptions a failing step comes back as a value in its place, so it does
            // not end the gather for the others.
            return M().attr("asyncio"_n).attr("gather"_n)(*pending, "return_exceptions"_a = true);
        });
        py::list slots(results), at(pending_at);
        for (Py_ssize_t j = 0; j < static_cast<Py_ssize_t>(py::len(done)); ++j)
            slots[py::cast<Py_ssize_t>(at[j])] = done[j];
    }
    co_return results;
}

kit::Async component_perceive(py::object self, py::object obs, py::object obs_spec) {
    kit::Held sensors = py::list(self.attr("sensors"_n));
    bool dbg = wlog().debug_on();
    if (dbg)
        wlog().debug(
            "[PerceptorComponent] perceive input: obs type=%s, obs keys=%s, sensors count=%s",
            pyerrors::type_name(obs), safekeys::safe_keys(obs), py::len(sensors));
    kit::Held sensed;
    if (py::len(sensors) > 0) {
        // obs_spec describes the simulator's side and the sensors list the agent's. The mapped
        // result, not obs, is what perceptors see and what is returned.
        sensed = M().attr("domaintools"_n).attr("map_sim_sensors_to_tarvo_sensors"_n)(
            obs, sensors, "sim_sensors_spec"_a = obs_spec);
        if (dbg)
            wlog().debug(
                "[PerceptorComponent] after sensor mapping: tarvo_sensors keys=%s",
                PyDict_Check(sensed.ptr()) ? py::object(keys_of(sensed)) : py::object(py::str("?")));
    } else {
        // A copy, because perceptor outputs are added to this dictionary and must not appear in
        // the caller's observation. An obs that is not a dict counts as empty.
        sensed = PyDict_Check(obs.ptr()) ? copy_dict(obs) : py::dict();
        if (dbg)
            wlog().debug(
                "[PerceptorComponent] no sensors configured, tarvo_sensors = obs (keys=%s)",
                keys_of(sensed));
    }
    // Works on the list as it is now, so a perceptor added while the steps are waiting takes part
    // from the next call.
    kit::Held current = py::list(snapshot(self));
    Py_ssize_t n = py::len(current);
    // Without perceptors the sensed dictionary is already the answer.
    if (n == 0) co_return sensed;
    py::list results = co_await kit::await(run_steps(current, obs_spec, sensed, dbg));
    for (py::handle r : results) {
        if (PyExceptionInstance_Check(r.ptr())) {
            // Any exception of a step, a step's own cancellation included, skips that perceptor.
            wlog().error("[PerceptorComponent] gather raised: %s", r,
                         "exc_info"_a = r);
            continue;
        }
        // Exceptions were sorted out above, so what remains is the three-part tuple built by
        // process_perceptor, and it can be taken apart without a type test.
        py::tuple t = py::borrow<py::tuple>(r);
        py::object name = t[0], output = t[1], error = t[2];
        // The error itself was logged in process_perceptor, so this line only records that the
        // output is left out.
        if (!error.is_none()) {
            wlog().warning("[PerceptorComponent] skipping perceptor %s due to error",
                           name);
            continue;
        }
        if (output.is_none()) {
            wlog().warning("[PerceptorComponent] perceptor %s returned None, skipping",
                           name);
            continue;
        }
        if (!PyDict_Check(output.ptr())) {
            wlog().warning(
                "[PerceptorComponent] perceptor %s returned non-dict (type=%s), skipping", name,
                pyerrors::type_name(output));
            continue;
        }
        // A list of the pairs, so the walk does not depend on the output dict staying unchanged
        // while logging calls into Python.
        py::list items(output.attr("items"_n)());
        for (py::handle item : items) {
            // Borrowed references: the pair in items keeps key and value alive during this round.
            py::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
            py::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
            int present = PyDict_Contains(sensed.ptr(), key.ptr());
            if (present < 0) throw py::python_error();
            // A clash ends the call instead of overwriting or skipping. It covers sensor keys as
            // well as keys of earlier perceptors: if two perceptors both return "depth", the one
            // later in the list raises.
            if (present)
                raise(PyExc_Exception, "Perceptor " + str_text(name) + " has a key " +
                                           str_text(key) +
                                           " that already exists in the observation dictionary!");
            if (PyDict_SetItem(sensed.ptr(), key.ptr(), value.ptr()) < 0)
                throw py::python_error();
            if (dbg)
                wlog().debug("[PerceptorComponent] added %s=%s from perceptor %s", key,
                             value, name);
        }
    }
    co_return sensed;
}

kit::Async component_reset(py::object self) {
    kit::Held current = py::list(snapshot(self));
    // Resets run one after another. A failure becomes a warning, so the remaining perceptors still
    // start the new episode reset.
    for (py::handle p : kit::by_index(current)) {
        std::optional<py::python_error> failed;
        try {
            co_await kit::await(p.attr("reset"_n)());
        } catch (py::python_error& e) {
            if (!is_exception(e)) throw;
            failed.emplace(e);
        }
        if (failed)
            wlog().warning("Error resetting perceptor " + str_text(name_of(p)) + ": " +
                           err_text(*failed));
    }
    co_return py::none();
}

// ---- local containers ------------------------------------------------------------------------

// Container name: prefix, perceptor name, and the unique id with every character outside
// [a-zA-Z0-9_-] replaced by "-". Ids that differ only in replaced characters get distinct names:
// a changed id carries 8 hex digits of the original's SHA-256.
std::string container_name(const std::string& perceptor_name, py::handle unique_id) {
    std::string uid = str_text(unique_id);
    std::string safe = str_text(kit::import("re").attr("sub"_n)("[^a-zA-Z0-9_-]", "-", unique_id));
    // For perceptor "cam", the id "run-1" gives "tarvo-remote-perceptor-cam-run-1". The id "run/1"
    // has the same replaced form and gets a dash and 8 hex digits added, so the two do not share a
    // container.
    std::string name = kNamePrefix + perceptor_name + "-" + safe;
    if (safe != uid) {
        // surrogatepass lets an id with lone surrogates be encoded; plain UTF-8 encoding would
        // raise on it.
        py::object digest = kit::import("hashlib").attr("sha256"_n)(
            py::borrow<py::str>(unique_id).attr("encode"_n)("utf-8", "surrogatepass"));
        name += "-" + str_text(digest.attr("hexdigest"_n)()).substr(0, 8);
    }
    return name;
}

// Runs the arguments as a list, without a shell, and waits for docker to exit. With check set, a
// non-zero exit raises CalledProcessError carrying the captured output; without it, the exit code
// is left to the caller.
py::object run_docker(py::list argv, bool check, py::object env = py::none()) {
    py::object subprocess = M().attr("subprocess"_n);
    // With no env given, the argument is left out and the child inherits this process's
    // environment.
    if (env.is_none())
        return subprocess.attr("run"_n)(argv, "capture_output"_a = true, "text"_a = true,
                                         "check"_a = check);
    return subprocess.attr("run"_n)(argv, "capture_output"_a = true, "text"_a = true,
                                     "check"_a = check, "env"_a = env);
}

py::list docker_args(std::initializer_list<std::string> parts) {
    py::list l;
    for (const auto& p : parts) l.append(py::str(p));
    return l;
}

// The exception class is read from the module's subprocess attribute at the time of the test, the
// same object that run_docker calls, so a replaced subprocess stays consistent in both places.
bool is_called_process_error(const py::python_error& e) {
    return e.matches(M().attr("subprocess"_n).attr("CalledProcessError"_n));
}

std::string env_name(py::handle settings) {
    py::object v = kit::getattr_or(settings, "TARVO_ENV", py::none());
    // An enum member is recognised by its value attribute and must be tested before the plain text
    // case. A missing or empty setting means "stg".
    if (kit::has_attr(v, "value"_n)) return str_text(v.attr("value"_n));
    if (!kit::truthy(v)) return "stg";
    return str_text(v);
}

std::string setting_url(py::handle settings, const char* attr, const std::string& env,
                        const char* prod, const char* staging) {
    py::object v = kit::getattr_or(settings, attr, py::none());
    if (kit::truthy(v)) return str_text(v);
    // A configured URL wins. Otherwise only the exact text "prod" selects the production address;
    // "dev", for example, gets staging.
    return env == "prod" ? prod : staging;
}

kit::Async start_container(py::object self, py::object perceptor_name, py::object remote_url,
                           py::object port, py::object unique_id) {
    std::optional<py::python_error> unavailable;
    try {
        // Asking for the version tests two things at once: FileNotFoundError means there is no
        // docker program, and CalledProcessError means that it ran but failed. Both become one
        // readable error; anything else goes on unchanged.
        run_docker(docker_args({"docker", "--version"}), true);
    } catch (py::python_error& e) {
        if (!(e.matches(PyExc_FileNotFoundError) || is_called_process_error(e))) throw;
        unavailable.emplace(e);
    }
    if (unavailable) raise(PyExc_RuntimeError, kNoDocker);
    std::string name = container_name(str_text(perceptor_name), unique_id);
    // Clears a container left under the same name, because docker run refuses a name already in
    // use. Usually there is none, so the exit code is not checked.
    run_docker(docker_args({"docker", "rm", "-f", name}), false);
    kit::Held settings = kit::import("tarvo_core.settings").attr("settings"_n);
    std::string env = env_name(settings);
    std::string app = setting_url(settings, "URL_APP", env, kProdApp, kStagingApp);
    std::string api = setting_url(settings, "URL_API", env, kProdApi, kStagingApi);
    if (wlog().debug_on())
        wlog().debug(
            "[PerceptorComponent] starting remote perceptor container TARVO_ENV=%s API=%s", env,
            api);
    // The same number is used on the host, inside the container and in PORT, so the server listens
    // where the mapping points: port 8766 gives "8766:8766".
    std::string p = str_text(port);
    // The perceptor URL goes by name only: its value reaches the container through the docker
    // child's environment, never the command line.
    kit::Held argv = docker_args({"docker", "run", "-d", "--name", name, "-p", p + ":" + p, "-e",
                                  "TARVO_ENV=" + env, "-e", "TARVO_APP_URL=" + app, "-e",
                                  "TARVO_API_URL=" + api, "-e", "HOST=0.0.0.0", "-e",
                                  "PORT=" + p, "-e", "REMOTE_URL", kImage});
    // A full copy of the environment, because docker itself still needs entries such as PATH.
    // Setting REMOTE_URL in the copy leaves this process's environment alone.
    kit::Held child_env = py::dict(M().attr("os"_n).attr("environ"_n));
    child_env["REMOTE_URL"_n] = remote_url;
    kit::Held completed;
    std::optional<py::python_error> run_failed;
    try {
        // With -d docker returns once the container has started and prints its id; a failed start
        // raises because check is set.
        completed = run_docker(argv, true, child_env);
    } catch (py::python_error& e) {
        if (!is_called_process_error(e)) throw;
        run_failed.emplace(e);
    }
    if (run_failed) {
        // Only a non-zero exit reaches this point, so the exception has the captured stderr and
        // stdout. The caller's error carries docker's own message, or nothing after the colon when
        // stderr is None.
        py::object err = kit::error_value(*run_failed);
        py::object stderr_text = err.attr("stderr"_n), stdout_text = err.attr("stdout"_n);
        wlog().error("Docker run failed for perceptor container: stderr=%s stdout=%s",
                     stderr_text, stdout_text);
        raise(PyExc_RuntimeError,
              kRunFailed + (stderr_text.is_none() ? std::string() : str_text(stderr_text)));
    }
    // docker prints the id followed by a newline, which must not end up in the record.
    kit::Held container_id = py::str(py::str(completed.attr("stdout"_n)).attr("strip"_n)());
    if (wlog().debug_on())
        wlog().debug("Started remote perceptor container '" + name + "' with ID: " +
                     str_text(container_id));
    // Created with the first container, so a component that started none lacks the attribute, and
    // both clean-up paths take that as nothing to do.
    if (!kit::has_attr(self, "_remote_containers"_n)) self.attr("_remote_containers"_n) = py::dict();
    kit::Held record = py::dict();
    record["container_id"_n] = container_id;
    record["container_name"_n] = name;
    record["port"_n] = port;
    // Keyed by perceptor name, so a second start for the same name replaces its record. Clean-up
    // uses the container_name stored here.
    py::dict(self.attr("_remote_containers"_n))[perceptor_name] = record;
    co_await kit::await([&] { return M().attr("asyncio"_n).attr("sleep"_n)(kStartSettle); });
    co_return py::none();
}

// An ordinary function, not a coroutine: the argument checks run at the call itself, and only the
// returned start_container waits to be awaited.
kit::Async checked_start(py::object self, py::object perceptor_name, py::object remote_url,
                         py::object port, py::object unique_id) {
    kit::arg_str(perceptor_name, "perceptor_name");
    kit::arg_str(remote_url, "remote_url");
    eventworker::arg_strict_int(port, "port");
    kit::arg_str(unique_id, "unique_id");
    return start_container(self, perceptor_name, remote_url, port, unique_id);
}

// Copies the records into a list, so the walk does not depend on the dictionary staying unchanged.
py::list records_snapshot(py::handle containers) {
    return py::list(py::dict(py::borrow<py::object>(containers)).attr("values"_n)());
}

kit::Async cleanup_remote_containers(py::object self) {
    if (!kit::has_attr(self, "_remote_containers"_n)) co_return py::none();
    for (py::handle record : records_snapshot(self.attr("_remote_containers"_n))) {
        py::object name = record[py::str("container_name")];
        std::optional<py::python_error> failed;
        try {
            // The stop has to come first, because docker rm without -f refuses a running
            // container. If the stop fails, the rm is not tried for that container.
            run_docker(docker_args({"docker", "stop", str_text(name)}), true);
            run_docker(docker_args({"docker", "rm", str_text(name)}), true);
        } catch (py::python_error& e) {
            // Another kind of error, such as a missing docker program, ends the clean-up here. The
            // records are then still in place for a later call.
            if (!is_called_process_error(e)) throw;
            failed.emplace(e);
        }
        if (failed) {
            wlog().warning("Failed to clean up container '" + str_text(name) +
                           "': " + err_text(*failed));
            continue;
        }
        if (wlog().debug_on())
            wlog().debug("Cleaned up remote perceptor container '" + str_text(name) + "'");
    }
    // Emptied after the walk, including the containers that only gave a warning, so neither a
    // second call nor __del__ goes through them again.
    self.attr("_remote_containers"_n) = py::dict();
    co_return py::none();
}

// Runs as __del__, where an error has no caller to go to, so errors accepted by is_exception are
// dropped without a log entry. After cleanup_remote_containers the record is empty, and this
// returns at once.
void finalize(py::object self) {
    py::object containers;
    try {
        // The default covers objects that never started a container and objects whose __init__ did
        // not complete.
        containers = kit::getattr_or(self, "_remote_containers", py::none());
        if (!kit::truthy(containers)) return;
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        return;
    }
    py::list records;
    try {
        records = records_snapshot(containers);
    } catch (py::python_error& e) {
        if (!is_exception(e)) throw;
        return;
    }
    for (py::handle record : records) {
        // One try per record, so a failure with one container does not keep the others from being
        // stopped.
        try {
            std::string name = str_text(record[py::str("container_name")]);
            run_docker(docker_args({"docker", "stop", name}), false);
            run_docker(docker_args({"docker", "rm", name}), false);
        } catch (py::python_error& e) {
            if (!is_exception(e)) throw;
        }
    }
}

py::object spawn_perceptor(py::object self, py::object perceptor_name, py::object impl_cls,
                           py::object description, py::object options) {
    kit::arg_str(perceptor_name, "perceptor_name");
    kit::arg_str(description, "description", true);
    kit::arg_dict(options, "options", true);
    py::object options_cls =
        kit::lazy("tarvo_core.agent.perceptor.perceptor_options", "PerceptorOptions").get();
    // The dictionary's entries become keyword arguments of PerceptorOptions; None and {} both give
    // the default options.
    py::object opts = kit::truthy(options) ? options_cls(**py::borrow<py::dict>(options))
                                           : options_cls();
    py::object perceptor = kit::lazy("tarvo_core.agent.perceptor.perceptor", "Perceptor")(
        "perceptor_name"_a = perceptor_name, "impl_cls"_a = impl_cls,
        "description"_a = description, "config"_a = opts);
    // Appends to the component's list without running the perceptor's init. A perceptor added
    // before the component's init is set up with the rest; a URL implementation added later has no
    // wrapper, and process_perceptor turns it down.
    py::list(self.attr("perceptors"_n)).append(perceptor);
    return perceptor;
}

}  // namespace

KIT_MODULE(sensingunit, m) {
    m.doc() = "Perceptor component of the event-driven perceptor worker.";
    // Must come before anything that uses M() or wlog(), since both read g_module.
    g_module = m.ptr();
    Py_INCREF(g_module);
    m.attr("logger"_n) = kit::logger(kModule);
    py::object perceptor_mod = kit::import("tarvo_core.agent.perceptor.perceptor");
    // Published as module attributes because the functions above look these names up on the module
    // each time they need them.
    m.attr("Perceptor"_n) = perceptor_mod.attr("Perceptor"_n);
    m.attr("PerceptorSchema"_n) = perceptor_mod.attr("PerceptorSchema"_n);
    m.attr("domaintools"_n) = kit::import("tarvo_core.utils.domaintools");
    py::object guard =
        kit::import("tarvo_core.decorators.readyguard").attr("ensure_cls_is_initialized"_n);
    m.attr("ensure_cls_is_initialized"_n) = guard;
    m.attr("asyncio"_n) = kit::import("asyncio");
    m.attr("subprocess"_n) = kit::import("subprocess");
    m.attr("os"_n) = kit::import("os");
    m.attr("contextvars"_n) = kit::import("contextvars");
    kit::def(m, "_safe_keys", [](py::object obj) { return safekeys::safe_keys(obj); },
             py::arg("obj"), kit::doc("Short key summary of a value, for diagnostics."));

    kit::Class st(m, "_StartedStep");
    st.doc("The rest of a perceptor step that suspended when it was started.");
    st.def("__init__", &started_init, py::arg("coro"), py::arg("first"), py::arg("context"));
    // Returning itself is enough for await, which needs an iterator here: __next__ then drives the
    // step as send(None).
    st.def("__await__", [](py::object self) { return self; });
    st.def("__iter__", [](py::object self) { return self; });
    st.def("__next__", [](py::object self) { return started_send(self, py::none()); });
    st.def("send", &started_send, py::arg("value"));
    st.def("throw", &started_throw, py::arg("typ"), py::arg("val") = py::none(),
           py::arg("tb") = py::none());
    // Goes straight to the coroutine, so its pending finally blocks run even if the step was not
    // resumed.
    st.def("close", [](py::object self) { return self.attr("_coro"_n).attr("close"_n)(); });
    st.finish();

    kit::Class w(m, "RemotePerceptorWrapper");
    w.doc("Wrapper for remote perceptor that implements the perceptor interface.");
    w.def("__init__", &wrapper_init, py::arg("client"), py::arg("name"));
    w.def("perceive", &wrapper_perceive, py::arg("obs_spec"), py::arg("obs"),
          kit::doc("Ask the remote perceptor's client to perceive `obs` (described by "
                   "`obs_spec`); returns its dict (or None).\n\n"
                   "Raises TypeError for a reply of another type; a failure is logged and "
                   "re-raised."));
    w.def("reset", &wrapper_reset,
          kit::doc("Reset the remote perceptor through its client; a failure is logged and "
                   "re-raised."));
    w.def("get_name", [](py::object self) { return self.attr("name"_n); },
          kit::doc("The perceptor's name."));
    w.finish();

    kit::Class c(m, "PerceptorComponent");
    c.doc("Perceptor Component that provides perceptor processing functionality.");
    c.def("__init__", &component_init, py::arg("perceptors") = py::none(),
          py::arg("sensingbodys") = py::none(), py::arg("sensors") = py::none(),
          py::arg("unique_id") = "default", py::arg("connection_urls") = py::none(),
          py::arg("scale_via_cluster") = false);
    c.def("init", &component_ready,
          kit::doc("Set up the perceptors (starting the remote perceptor containers of URL "
                   "implementations) and mark the component initialised."));
    c.def("_port_for_perceptor", &port_for_perceptor, py::arg("perceptor_name"));
    c.def("_init_perceptors", &init_perceptors);
    c.def("_start_remote_perceptor_container", &checked_start, py::arg("perceptor_name"),
          py::arg("remote_url"), py::arg("port"), py::arg("unique_id"));
    c.def("perceive", &component_perceive, py::arg("obs"), py::arg("obs_spec") = py::none(),
          kit::doc("Map `obs` to the agent's sensors (when sensors are set; `obs_spec` "
                   "describes the simulator's sensors) and add what every perceptor computes "
                   "from it.\n\n"
                   "Returns the sensed dict. Raises Exception when a perceptor produces a key "
                   "the observation already holds."));
    c.def("reset", &component_reset, kit::doc("Reset all perceptors for a new episode."));
    // Callers get their own list, so adding to or removing from it does not change the component;
    // the perceptor objects in it are shared.
    c.def("get_perceptors", [](py::object self) { return snapshot(self); },
          kit::doc("A snapshot of the perceptor list."));
    c.def(
        "get_perceptor_count",
        [](py::object self) { return py::len(self.attr("perceptors"_n)); },
        kit::doc("The number of perceptors."));
    c.def("get_perceptor_names", [](py::object self) {
        py::list out;
        for (py::handle p : snapshot(self)) out.append(name_of(p));
        return out;
    },
          kit::doc("The names of the perceptors, in list order."));
    c.def("get_impl", &get_impl, py::arg("perceptor_name") = py::none(),
          kit::doc("The perceptor named `perceptor_name` (the first one when None), or None."));
    c.def("spawn_perceptor", &spawn_perceptor, py::arg("perceptor_name"), py::arg("impl_cls"),
          py::arg("description") = py::none(), py::arg("options") = py::none(),
          kit::doc("Create a Perceptor `perceptor_name` of `impl_cls` with `description` and "
                   "`options` (PerceptorOptions fields), append it to the list and return it."));
    c.def("is_initialized", [](py::object self) { return self.attr("_is_initialized"_n); },
          kit::doc("Whether `init` has completed."));
    c.def("cleanup_remote_containers", &cleanup_remote_containers,
          kit::doc("Stop and remove the remote perceptor containers this component started; a "
                   "failure is logged and the next container is tried."));
    c.def("__del__", &finalize);
    py::object cls = c.finish(false);
    // init calls these methods itself, before _is_initialized is set, so the readiness guard has
    // to leave them out or set-up could not run.
    py::list exclude;
    exclude.append("_init_perceptors");
    exclude.append("_port_for_perceptor");
    exclude.append("_start_remote_perceptor_container");
    // The name is bound to what the guard returns, so importers get the guarded class.
    m.attr("PerceptorComponent"_n) = guard(cls, "exclude"_a = exclude);
}
