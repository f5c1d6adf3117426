// Initialisation guard: members of a class wait for (or refuse to run before) its `init`
// coroutine.
#include <kit/fastcall.hpp>
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <vector>


namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kModule = "tarvo_core.decorators.readyguard";
constexpr const char* kFlag = "_is_initialized";
constexpr const char* kCounter = "_is_initialized_counter";
constexpr const char* kTwice = "Calling '{}' more than once after initialization.";
constexpr const char* kNotReady =
    "'{}' is called before the instance is initialized, call `init()` first.";
constexpr const char* kNotReadyAwait =
    "'{}' is called before the instance is initialized, call `await init()` first.";
constexpr const char* kInitFirst =
    "'{}' its base class was not initialized, initializing it first.";

constexpr kit::ModuleLogger logger{kModule};


std::string message_for(const char* pattern, py::handle fn) {
    return py::cast<std::string>(py::str(pattern).attr("format"_n)(fn.attr("__name__"_n)));
}

bool is_async(py::handle fn) {
    static const kit::Lazy test("tarvo_core.utils.coroutinetools", "is_async_func");
    return kit::truthy(test(fn));
}

// Interned names, made once and kept for the life of the process (never freed, so nothing is
// released after the interpreter has gone).
PyObject* name_of(const char* s) {
    PyObject* n = PyUnicode_InternFromString(s);
    if (!n) throw py::python_error();
    return n;
}
PyObject* flag_name() {
    static PyObject* n = name_of(kFlag);
    return n;
}
PyObject* counter_name() {
    static PyObject* n = name_of(kCounter);
    return n;
}

/// getattr(self, name, fallback) as a new reference.
PyObject* read_or(py::handle self, PyObject* name, PyObject* fallback) {
    PyObject* r = PyObject_GetAttr(self.ptr(), name);
    if (r) return r;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::python_error();
    PyErr_Clear();
    return Py_NewRef(fallback);
}

bool flag_of(py::handle self) {
    py::object v = py::steal<py::object>(read_or(self, flag_name(), Py_False));
    if (v.ptr() == Py_True) return true;
    if (v.ptr() == Py_False) return false;
    return kit::truthy(v);
}
py::object counter_of(py::handle self) {
    static PyObject* zero = PyLong_FromLong(0);
    return py::steal<py::object>(read_or(self, counter_name(), zero));
}
bool counter_above_one(py::handle self) {
    py::object c = counter_of(self);
    if (PyLong_CheckExact(c.ptr())) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(c.ptr(), &overflow);
        return overflow > 0 || (overflow == 0 && v > 1);
    }
    return c > py::int_(1);
}

// Note [pending init]: while a wrapper awaits an object's `init`, the object's id maps to a
// future that settles when that `init` ends: True when it succeeded, its exception when it
// failed, False when it was abandoned (cancelled). Other wrapped calls on the object wait for
// it instead of proceeding or starting a second `init`. The running `init` holds the object, so
// its id cannot be reused while the entry exists. The dict lives as long as the process.
// Calls made by that `init` itself, or by tasks it starts, would wait for themselves: the
// futures of the `init`s running in a context are kept in a context variable, and such calls
// run the member at once.
PyObject* pending_inits() {
    static PyObject* d = PyDict_New();
    return d;
}

py::handle running_inits() {
    static PyObject* var = [] {
        py::object v = kit::import("contextvars")
                           .attr("ContextVar"_n)("readyguard_running_inits",
                                               py::arg("default") = py::tuple());
        return v.release().ptr();
    }();
    return var;
}

py::object pending_for(py::handle self) {
    PyObject* d = pending_inits();
    if (PyDict_GET_SIZE(d) == 0) return py::object();
    py::int_ key(reinterpret_cast<std::uintptr_t>(self.ptr()));
    PyObject* f = PyDict_GetItemWithError(d, key.ptr());
    if (!f && PyErr_Occurred()) throw py::python_error();
    return py::borrow<py::object>(f);
}

/// Runs the object's `init` (the attribute named `init_name`) and publishes it as pending.
/// With `count`, a successful run adds 1 to the counter and sets the flag.
kit::Async run_init(py::object self, py::object init_name, bool count) {
    kit::Held asyncio = kit::import("asyncio");
    kit::Held loop = asyncio.attr("_get_running_loop"_n)();
    kit::Held key = py::int_(reinterpret_cast<std::uintptr_t>(self.ptr()));
    kit::Held pending = py::borrow<py::dict>(pending_inits());
    kit::Held done;
    kit::Held token;
    if (!loop.is_none()) {
        done = loop.attr("create_future"_n)();
        pending[key] = done;
        py::tuple mine = running_inits().attr("get"_n)();
        token = running_inits().attr("set"_n)(mine + py::make_tuple(done));
    }
    auto settle = [&](py::object outcome, bool failed) {
        if (!done) return;
        if (PyDict_DelItem(pending.ptr(), key.ptr()) < 0) PyErr_Clear();
        try {
            running_inits().attr("reset"_n)(token);
        } catch (py::python_error&) {  // resumed in another context: nothing to undo
        }
        if (failed) {
            done.attr("set_exception"_n)(outcome);
            done.attr("exception"_n)();  // retrieved: the waiters re-raise it, if any
        } else {
            done.attr("set_result"_n)(outcome);
        }
    };
    try {
        co_await kit::await([&] { return py::getattr(self, init_name)(); });
    } catch (py::python_error& e) {
        bool failed = e.matches(PyExc_Exception);
        settle(failed ? kit::error_value(e) : py::object(py::bool_(false)), failed);
        throw;
    } catch (...) {
        settle(py::bool_(false), false);
        throw;
    }
    if (count) {
        py::setattr(self, kCounter, counter_of(self) + py::int_(1));
        py::setattr(self, kFlag, py::bool_(true));
    }
    settle(py::bool_(true), false);
    co_return py::none();
}

enum class Pending { none, own, wait };

/// What a wrapped coroutine call finds of a pending `init` of the object: none that the running
/// loop can wait for (one of another thread's loop cannot), the one it is itself part of, or one
/// to wait for (stored in `out`).
Pending pending_state(py::handle self, py::object& out) {
    py::object pending = pending_for(self);
    if (!pending) return Pending::none;
    int own = PySequence_Contains(running_inits().attr("get"_n)().ptr(), pending.ptr());
    if (own < 0) throw py::python_error();
    if (own) return Pending::own;
    py::object running = kit::import("asyncio").attr("_get_running_loop"_n)();
    if (!pending.attr("get_loop"_n)().is(running)) return Pending::none;
    out = std::move(pending);
    return Pending::wait;
}

/// Waits for a pending `init` of the object. True: it succeeded (or there was none to wait
/// for); False: it was abandoned and the caller should look again.
kit::Async wait_pending(py::object pending) {
    py::object ok =
        co_await kit::await([&] { return kit::import("asyncio").attr("shield"_n)(pending); });
    co_return ok;
}

// Coroutine wrapper of ensure_cls_is_initialized.
// Returns once the object is initialised: waits for an `init` already running elsewhere (one
// that failed or was cancelled is looked at again), or runs `init` when the flag is not set.
// Called from inside that `init` itself, it returns at once. With `announce` (the member being
// called) an info line says that `init` is run first.
kit::Async settle_init(py::object self, py::object init_name, bool count, py::object announce) {
    for (;;) {
        kit::Held pending;
        Pending state = pending_state(self, pending);
        if (state == Pending::own) break;
        if (state == Pending::wait) {
            py::object ok = co_await kit::await(wait_pending(pending));
            if (kit::truthy(ok)) break;
            continue;
        }
        if (!flag_of(self)) {
            if (!announce.is_none()) logger().attr("info"_n)(message_for(kInitFirst, announce));
            co_await kit::await(run_init(self, init_name, count));
        }
        break;
    }
    co_return py::none();
}

kit::Async guarded_async(py::object method, py::object init_name, py::object self, py::args args,
                         py::kwargs kwargs) {
    if (!kit::has_attr(self, init_name)) {
        py::setattr(self, kFlag, py::bool_(true));
        py::object r = co_await kit::await(method(self, *args, **kwargs));
        co_return r;
    }
    if (counter_above_one(self))
        logger().attr("warning"_n)(message_for(kTwice, method));
    else
        co_await kit::await(settle_init(self, init_name, true, py::none()));
    py::object r = co_await kit::await(method(self, *args, **kwargs));
    co_return r;
}

[[noreturn]] void raise_exception(const std::string& msg) {
    PyErr_SetString(PyExc_Exception, msg.c_str());
    throw py::python_error();
}

// readyguard's coroutine wrapper: always the method named `init`, no counter.
kit::Async ready_async(py::object func, py::object self, py::args args, py::kwargs kwargs) {
    co_await kit::await(settle_init(self, py::str("init"), false, func));
    py::object r = co_await kit::await(func(self, *args, **kwargs));
    co_return r;
}

// The wrappers are called on every guarded call: they take their arguments as vectorcall passes
// them and hand them on unchanged. Their state is the tuple (member, init name).

[[noreturn]] void missing_self() {
    throw py::type_error("wrapper() missing 1 required positional argument: 'self'");
}

/// A call that gives `self` by keyword (no positional argument): the same call to `Body` with
/// `self` moved to the front.
template <kit::FastBody Body>
PyObject* self_by_keyword(PyObject* state, PyObject* const* args, PyObject* kwnames) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    Py_ssize_t at = -1;
    for (Py_ssize_t i = 0; i < nkw && at < 0; ++i) {
        PyObject* n = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_Check(n) && PyUnicode_CompareWithASCIIString(n, "self") == 0) at = i;
    }
    if (at < 0) missing_self();
    std::vector<PyObject*> moved{args[at]};
    py::list names;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        if (i == at) continue;
        moved.push_back(args[i]);
        names.append(PyTuple_GET_ITEM(kwnames, i));
    }
    py::tuple rest(names);
    return Body(state, moved.data(), 1, nkw > 1 ? rest.ptr() : nullptr);
}

PyObject* sync_body(PyObject* state, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
    if (nargs < 1) return self_by_keyword<&sync_body>(state, args, kwnames);
    PyObject* method = PyTuple_GET_ITEM(state, 0);
    py::handle init_name = PyTuple_GET_ITEM(state, 1);
    py::handle self = args[0];
    if (!kit::has_attr(self, init_name)) {
        if (PyObject_SetAttr(self.ptr(), flag_name(), Py_True) < 0) throw py::python_error();
        return PyObject_Vectorcall(method, args, nargs, kwnames);
    }
    if (counter_above_one(self)) logger().attr("warning"_n)(message_for(kTwice, method));
    if (!flag_of(self)) raise_exception(message_for(kNotReady, method));
    return PyObject_Vectorcall(method, args, nargs, kwnames);
}

PyObject* async_body(PyObject* state, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    if (nargs < 1) return self_by_keyword<&async_body>(state, args, kwnames);
    py::object method = py::borrow<py::object>(PyTuple_GET_ITEM(state, 0));
    py::object init_name = py::borrow<py::object>(PyTuple_GET_ITEM(state, 1));
    py::handle self = args[0];
    // Initialised, nothing pending, nothing to warn about: the member's own coroutine is the
    // call's coroutine (the checks below would all pass when it is awaited).
    if (!pending_for(self) && kit::has_attr(self, init_name) && !counter_above_one(self) &&
        flag_of(self))
        return PyObject_Vectorcall(method.ptr(), args, nargs, kwnames);
    auto [rest, kwargs] = kit::fast_unpack(args, nargs, kwnames, 1);
    return guarded_async(method, init_name, py::borrow<py::object>(self), rest,
                         kwargs)
        .to_python()
        .release()
        .ptr();
}

PyObject* ready_sync_body(PyObject* state, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    if (nargs < 1) return self_by_keyword<&ready_sync_body>(state, args, kwnames);
    PyObject* func = PyTuple_GET_ITEM(state, 0);
    if (!flag_of(args[0])) raise_exception(message_for(kNotReadyAwait, func));
    return PyObject_Vectorcall(func, args, nargs, kwnames);
}

PyObject* ready_async_body(PyObject* state, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    if (nargs < 1) return self_by_keyword<&ready_async_body>(state, args, kwnames);
    py::object func = py::borrow<py::object>(PyTuple_GET_ITEM(state, 0));
    py::handle self = args[0];
    if (!pending_for(self) && flag_of(self))
        return PyObject_Vectorcall(func.ptr(), args, nargs, kwnames);
    auto [rest, kwargs] = kit::fast_unpack(args, nargs, kwnames, 1);
    return ready_async(func, py::borrow<py::object>(self), rest, kwargs)
        .to_python()
        .release()
        .ptr();
}

template <kit::FastBody Body>
py::object make_wrapper(const char* name, const char* qualname, py::object method,
                        py::object init_name, bool coroutine) {
    unsigned flags = kit::fast::varargs | kit::fast::varkw;
    if (coroutine) flags |= kit::fast::coroutine;
    py::object w = kit::fast_function<Body>(py::str(kModule), name, qualname,
                                            py::make_tuple(method, init_name), {"self"}, flags);
    return kit::wraps(w, method);
}

py::object wrap_method_async(py::object method, py::object init_name) {
    return make_wrapper<&async_body>("wrapper", "ensure_cls_is_initialized.<locals>.wrapper",
                                     method, init_name, true);
}

py::object wrap_method_sync(py::object method, py::object init_name) {
    return make_wrapper<&sync_body>("wrapper", "ensure_cls_is_initialized.<locals>.wrapper",
                                    method, init_name, false);
}

/// The member as stored in the class body of the first class of the MRO that has it, with that
/// class; null when none has it.
std::pair<py::object, py::object> raw_member(py::handle cls, py::handle name) {
    for (auto klass : cls.attr("__mro__"_n)) {
        py::object d = klass.attr("__dict__"_n);
        if (py::contains(d, name))
            return {d[name], py::borrow<py::object>(klass)};
    }
    return {py::object(), py::object()};
}

bool starts_with(py::handle s, const char* prefix) {
    return PyUnicode_Check(s.ptr()) && py::cast<std::string>(s).rfind(prefix, 0) == 0;
}

// Members the guard leaves alone besides the excluded ones:
// - binding machinery: the `_pybind11*` members of classes built with that library, and the
//   members that pydantic's model classes define (records call them while they are being built,
//   before any `init`);
// - static and class methods: no instance to guard, and a plain function stored back would get
//   the instance as an extra argument;
// - asynchronous generator methods: their result is not awaitable.
bool left_alone(py::handle cls, py::handle name, py::handle value) {
    if (starts_with(name, "_pybind11")) return true;
    auto [raw, owner] = raw_member(cls, name);
    if (raw) {
        if (Py_IS_TYPE(raw.ptr(), &PyStaticMethod_Type) ||
            Py_IS_TYPE(raw.ptr(), &PyClassMethod_Type))
            return true;
        py::object module = kit::getattr_or(owner, "__module__", py::none());
        if (starts_with(module, "pydantic.") || starts_with(module, "pydantic_settings."))
            return true;
    }
    return kit::truthy(kit::import("inspect").attr("isasyncgenfunction"_n)(value));
}

py::object apply(py::object target_cls, py::list exclude, py::object init_name) {
    py::object orig_init = target_cls.attr("__init__"_n);
    py::object new_init = kit::function(
        py::str(kModule), "new_init",
        "ensure_cls_is_initialized.<locals>._apply.<locals>.new_init",
        [orig_init](py::object self, py::args args, py::kwargs kwargs) {
            orig_init(self, *args, **kwargs);
            py::setattr(self, kFlag, py::bool_(false));
            py::setattr(self, kCounter, py::int_(0));
        },
        py::arg("self"));
    py::setattr(target_cls, "__init__", kit::wraps(new_init, orig_init));

    py::list names = kit::builtin("dir")(target_cls);
    for (auto item : names) {
        py::object name = py::borrow<py::object>(item);
        if (py::contains(exclude, name)) continue;
        py::object value = py::getattr(target_cls, name);
        if (starts_with(name, "__")) continue;
        if (name.equal(init_name) || !PyCallable_Check(value.ptr())) continue;
        if (left_alone(target_cls, name, value)) continue;
        py::object wrapper = is_async(value) ? wrap_method_async(value, init_name)
                                             : wrap_method_sync(value, init_name);
        py::setattr(target_cls, name, wrapper);
    }
    return target_cls;
}

py::object ensure_cls_is_initialized(py::object cls, py::object exclude, py::object init_name,
                                     py::object /*handle_exception_name*/) {
    kit::arg_list(exclude, "exclude", true);
    // The caller's list itself when it is not empty (later changes to it are seen).
    py::list excluded = (!exclude.is_none() && py::len(exclude))
                            ? py::borrow<py::list>(exclude)
                            : py::list();
    if (!cls.is_none()) return apply(cls, excluded, init_name);
    return kit::function(
        py::str(kModule), "_apply", "ensure_cls_is_initialized.<locals>._apply",
        [excluded, init_name](py::object target_cls) {
            return apply(target_cls, excluded, init_name);
        },
        py::arg("target_cls"));
}

py::object readyguard(py::object func) {
    py::object sync_wrapper = make_wrapper<&ready_sync_body>(
        "sync_wrapper", "readyguard.<locals>.sync_wrapper", func, py::none(), false);
    py::object async_wrapper = make_wrapper<&ready_async_body>(
        "async_wrapper", "readyguard.<locals>.async_wrapper", func, py::none(), true);
    return is_async(func) ? async_wrapper : sync_wrapper;
}

}  // namespace

constexpr const char* kEnsureClsIsInitializedDoc =
    "Class decorator: make every callable member of a class depend on its ``init`` "
    "coroutine.\n\n"
    "A coroutine member called on an object that is not yet initialised first\n"
    "awaits the object's ``init`` (once); a plain member refuses to run until the\n"
    "object is initialised. The constructor is wrapped to start each object\n"
    "uninitialised. Members named in ``exclude``, names beginning with \"__\" and\n"
    "``init`` itself are left as they are. Each wrapper carries the metadata of\n"
    "the member it replaces.\n\n"
    "Use it bare (``@ensure_cls_is_initialized``) or called with keyword\n"
    "arguments (``@ensure_cls_is_initialized(exclude=[...])``).\n\n"
    "Args:\n"
    "    cls: The class to change in place (the bare form); None returns the\n"
    "        decorator.\n"
    "    exclude: Names of members never wrapped (exactly a list, or None).\n"
    "    init_method_name: The name of the initialisation coroutine.\n"
    "    handle_exception_name: Accepted and without effect.\n\n"
    "Returns:\n"
    "    The class itself, or (with ``cls`` None) a decorator that changes the\n"
    "    class it is given and returns it.\n\n"
    "Raises:\n"
    "    TypeError: If ``exclude`` is neither a list nor None.\n"
    "    Exception: From a plain member called before the object is initialised.";

KIT_MODULE(readyguard, m) {
    m.doc() = "Guards for classes whose objects need their `init` coroutine before use.";
    kit::import("tarvo_core.utils.coroutinetools");
    m.attr("logger"_n) = kit::logger(kModule);
    py::object f = kit::def(m, "ensure_cls_is_initialized", &ensure_cls_is_initialized,
                            py::arg("cls") = py::none(), py::arg("exclude") = py::none(),
                            py::arg("init_method_name") = py::str("init"),
                            py::arg("handle_exception_name") = py::str("handle_exception"),
                            kit::doc(kEnsureClsIsInitializedDoc));
    f.attr("__annotations__"_n)["exclude"] = kit::typing("List", kit::builtin("str"));
    kit::def(m, "readyguard", &readyguard, py::arg("func"),
             kit::doc("Decorator for one method of a class whose objects have a coroutine "
                      "``init``.\n\n"
                      "A coroutine method awaits ``init`` first when the object is not yet\n"
                      "initialised; a plain method refuses to run until it is. The wrapper\n"
                      "carries the method's metadata.\n\n"
                      "Args:\n"
                      "    func: The method.\n\n"
                      "Returns:\n"
                      "    A coroutine function wrapping a coroutine method, a plain\n"
                      "    function otherwise.\n\n"
                      "Raises:\n"
                      "    Exception: From the plain wrapper, called before the object is\n"
                      "        initialised."));
    kit::def(m, "require_initialized", &readyguard, py::arg("func"),
             kit::doc("The same decorator as ``readyguard``, under a second name; see "
                      "``readyguard``."));
}
