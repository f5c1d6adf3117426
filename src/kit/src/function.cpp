#include <structmember.h>

#include <sstream>

#include "internal.hpp"
#include "kit/function.hpp"

namespace kit {
namespace py = pybind11;
namespace detail {

static PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject* r = PyObject_Vectorcall(f->impl, args, nargsf, kwnames);
    if (r && f->is_coroutine && Py_IS_TYPE(r, types().coroutine)) {
        auto* c = reinterpret_cast<CoroObject*>(r);
        Py_XSETREF(c->name, Py_NewRef(f->name));
        Py_XSETREF(c->qualname, Py_NewRef(f->qualname));
    }
    return r;
}

static PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

static int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->impl);
    Py_VISIT(f->dict);
    return 0;
}

static int fn_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->impl);
    Py_CLEAR(f->dict);
    return 0;
}

static void fn_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    tp->tp_free(self);
    Py_DECREF(tp);
}

static PyObject* fn_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

static PyObject* fn_reduce(PyObject* self, PyObject*) {
    // Pickled by reference: module + qualified name.
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

static PyObject* fn_get_name(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name);
}
static int fn_set_name(PyObject* self, PyObject* v, void*) {
    if (!v || !PyUnicode_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->name, Py_NewRef(v));
    return 0;
}
static PyObject* fn_get_qualname(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}
static int fn_set_qualname(PyObject* self, PyObject* v, void*) {
    if (!v || !PyUnicode_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->qualname, Py_NewRef(v));
    return 0;
}

static PyGetSetDef fn_getset[] = {
    {"__name__", fn_get_name, fn_set_name, nullptr, nullptr},
    {"__qualname__", fn_get_qualname, fn_set_qualname, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyMemberDef fn_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* create_function_type(PyObject* module) {
    PyType_Slot slots[] = {
        {Py_tp_call, (void*)PyVectorcall_Call},
        {Py_tp_descr_get, (void*)fn_descr_get},
        {Py_tp_traverse, (void*)fn_traverse},
        {Py_tp_clear, (void*)fn_clear},
        {Py_tp_dealloc, (void*)fn_dealloc},
        {Py_tp_repr, (void*)fn_repr},
        {Py_tp_getset, fn_getset},
        {Py_tp_members, fn_members},
        {Py_tp_methods, fn_methods},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "tarvo_core._kit.function",
        sizeof(FunctionObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
            Py_TPFLAGS_METHOD_DESCRIPTOR,
        slots,
    };
    return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &spec, nullptr));
}

static py::object code_stub(const ParamSpec& s, const char* name, const std::string& qualname,
                            py::handle module_name) {
    std::ostringstream src;
    src << (s.is_coroutine ? "async def " : "def ") << "f(";
    bool first = true;
    auto sep = [&] {
        if (!first) src << ", ";
        first = false;
    };
    int n = (int)s.names.size();
    int kw_from = s.kwonly_from < 0 ? n : s.kwonly_from;
    for (int i = 0; i < kw_from; ++i) {
        sep();
        src << s.names[i];
        if (s.posonly && i == s.posonly - 1) src << ", /";
    }
    if (s.varargs) {
        sep();
        src << "*args";
    } else if (kw_from < n) {
        sep();
        src << "*";
    }
    for (int i = kw_from; i < n; ++i) {
        sep();
        src << s.names[i];
    }
    if (s.varkw) {
        sep();
        src << "**kwargs";
    }
    src << "): pass\n";
    py::dict ns;
    py::object builtins = py::module_::import("builtins");
    std::string filename = "<" + std::string(py::str(module_name)) + ">";
    py::object code = builtins.attr("compile")(src.str(), filename, "exec");
    builtins.attr("exec")(code, ns);
    return ns["f"].attr("__code__").attr("replace")(py::arg("co_name") = name,
                                                    py::arg("co_qualname") = qualname);
}

py::object make_function(py::object impl, const char* name, const std::string& qualname,
                         py::handle module_name, ParamSpec& spec) {
    PyTypeObject* tp = types().function;
    auto* f = PyObject_GC_New(FunctionObject, tp);
    if (!f) throw py::error_already_set();
    f->impl = impl.release().ptr();
    f->name = PyUnicode_FromString(name);
    f->qualname = PyUnicode_FromStringAndSize(qualname.data(), (Py_ssize_t)qualname.size());
    f->dict = PyDict_New();
    f->weakrefs = nullptr;
    f->vectorcall = fn_vectorcall;
    f->is_coroutine = spec.is_coroutine ? 1 : 0;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    py::object self = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    if (!f->name || !f->qualname || !f->dict) throw py::error_already_set();

    py::dict d = py::reinterpret_borrow<py::dict>(f->dict);
    d["__module__"] = module_name;
    d["__doc__"] = spec.doc ? py::object(py::str(spec.doc)) : py::object(py::none());
    d["__code__"] = code_stub(spec, name, qualname, module_name);
    int n = (int)spec.names.size();
    int kw_from = spec.kwonly_from < 0 ? n : spec.kwonly_from;
    py::list defaults;
    for (int i = 0; i < kw_from; ++i)
        if (spec.defaults[i]) defaults.append(spec.defaults[i]);
    d["__defaults__"] = defaults.empty() ? py::object(py::none()) : py::object(py::tuple(defaults));
    py::dict kwdefaults;
    for (int i = kw_from; i < n; ++i)
        if (spec.defaults[i]) kwdefaults[py::str(spec.names[i])] = spec.defaults[i];
    d["__kwdefaults__"] = kwdefaults.empty() ? py::object(py::none()) : py::object(kwdefaults);
    d["__annotations__"] = py::dict();
    if (spec.is_coroutine)
        d["_is_coroutine"] = py::module_::import("asyncio.coroutines").attr("_is_coroutine");
    else
        d["_is_coroutine"] = py::bool_(false);
    if (spec.is_abstract) d["__isabstractmethod__"] = py::bool_(true);
    return self;
}

}  // namespace detail

bool is_function(py::handle obj) { return Py_IS_TYPE(obj.ptr(), detail::types().function); }

}  // namespace kit
