// Routes the exceptions of decorated methods to a handler method of their object.
#include <kit/fastcall.hpp>
#include <kit/kit.hpp>


namespace py = kit::py;

namespace {

constexpr const char* kModule = "tarvo_core.decorators.faulttrap";

/// Makes `exc` the exception being handled for the life of the object, as inside an `except`
/// block: sys.exc_info() shows it, and an error raised meanwhile has it as __context__.
class Handling {
  public:
    explicit Handling(py::handle exc) : saved_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exc.ptr());
    }
    ~Handling() {
        PyErr_SetHandledException(saved_);
        Py_XDECREF(saved_);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

  private:
    PyObject* saved_;
};

// The wrapper runs on every call of a decorated method: it hands its arguments on as vectorcall
// passes them. Its state is the tuple (func, handler name).
PyObject* wrapped_body(PyObject* state, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    PyObject* func = PyTuple_GET_ITEM(state, 0);
    py::handle method = PyTuple_GET_ITEM(state, 1);
    py::object self;
    PyObject* r;
    if (nargs >= 1) {
        self = py::borrow<py::object>(args[0]);
        r = PyObject_Vectorcall(func, args, nargs, kwnames);
    } else {  // self given by keyword
        auto [pos, kwargs] = kit::fast_unpack(args, nargs, kwnames);
        if (!kwargs.contains("self"))
            throw py::type_error("wrapped() missing 1 required positional argument: 'self'");
        self = kwargs.attr("pop")("self");
        r = PyObject_Call(func, py::make_tuple(self).ptr(), kwargs.ptr());
    }
    if (r || !PyErr_ExceptionMatches(PyExc_Exception)) return r;
    py::python_error e;
    {
        Handling handling(e.value());
        bool has_handler;
        try {
            has_handler = kit::has_attr(self, method);
        } catch (py::builtin_exception&) {  // raised here, so that it takes e as its context
            kit::detail::set_error_from_current_exception();
            throw py::python_error();
        }
        if (has_handler) {
            py::object handler = py::getattr(self, method);
            handler(e.value(), py::handle(func).attr("__name__"));
            Py_RETURN_NONE;
        }
    }
    e.restore();  // no handler: the exception goes on unchanged
    return nullptr;
}

py::object faulttrap(py::object method) {
    return kit::function(
        py::str(kModule), "decorator", "faulttrap.<locals>.decorator",
        [method](py::object func) {
            return kit::fast_function<&wrapped_body>(
                py::str(kModule), "wrapped", "faulttrap.<locals>.decorator.<locals>.wrapped",
                py::make_tuple(func, method), {"self"}, kit::fast::varargs | kit::fast::varkw);
        },
        py::arg("func"));
}

}  // namespace

KIT_MODULE(faulttrap, m) {
    m.doc() = "A decorator that hands the exceptions of a method to a handler of its object.";
    kit::def(m, "faulttrap", &faulttrap, py::arg("method") = py::str("handle_exception"),
             kit::doc("Decorator factory: hand the exceptions of a method to a handler method "
                      "of its object.\n\n"
                      "The decorated method runs as usual. When it raises an ``Exception``,\n"
                      "the handler (the attribute named ``method``, looked up on the object\n"
                      "at that moment) is called with the exception and the method's name,\n"
                      "and the call returns None. An object without the handler gets the\n"
                      "exception unchanged; exceptions outside ``Exception`` (such as\n"
                      "``KeyboardInterrupt``) always pass.\n\n"
                      "Args:\n"
                      "    method: The name of the handler attribute.\n\n"
                      "Returns:\n"
                      "    The decorator, which takes a plain method and returns its\n"
                      "    replacement.\n\n"
                      "Example:\n"
                      "    >>> class Job:\n"
                      "    ...     def handle_exception(self, exc, name):\n"
                      "    ...         print(f\"{name} failed: {exc}\")\n"
                      "    ...     @faulttrap()\n"
                      "    ...     def run(self):\n"
                      "    ...         raise ValueError(\"no input\")\n"
                      "    >>> Job().run()\n"
                      "    run failed: no input"));
}
