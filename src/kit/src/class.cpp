/*
 * Builds Python classes at run time by the steps of a class statement. Members and class keywords
 * gather in dicts, and no class exists until finish hands them to build, which finds the
 * metaclass, fills its namespace and calls it. Enums take another path, through the call form of
 * enum.Enum.
 */
#include "kit/class.hpp"

#include "kit/lookup.hpp"

namespace kit {

Class::Class(py::handle scope, const char* name, std::vector<py::object> bases)
    : scope_(py::borrow<py::object>(scope)), name_(name), qualname_(name) {
    // A scope that is not a module is turned into text and serves as the module name.
    module_name_ = PyModule_Check(scope.ptr()) ? scope.attr("__name__")
                                               : py::object(py::str(scope));
    py::tuple b(bases.size());
    for (std::size_t i = 0; i < bases.size(); ++i) b[i] = bases[i];
    bases_ = b;
}

std::string Class::member_qualname(const char* name) const { return qualname_ + "." + name; }

// A later value under the same name replaces the earlier one.
Class& Class::put(const char* name, py::object value) {
    ns_[py::str(name)] = std::move(value);
    return *this;
}

Class& Class::doc(const char* text) { return put("__doc__", py::str(text)); }

Class& Class::kwarg(const char* name, py::object value) {
    kwargs_[py::str(name)] = std::move(value);
    return *this;
}

py::object Class::wrap_static(py::object f) {
    PyObject* r = PyStaticMethod_New(f.ptr());
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}
py::object Class::wrap_classmethod(py::object f) {
    PyObject* r = PyClassMethod_New(f.ptr());
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}
py::object Class::property(py::object fget, py::object fset) {
    return builtin("property")(fget, fset);
}

py::object Class::build(py::dict members, bool set_on_scope) {
    // prepare_class picks the metaclass from the keywords and bases and returns the keywords
    // without "metaclass", so the call below must pass kw, not kwargs_.
    py::tuple prepared = import("types").attr("prepare_class")(py::str(name_), bases_, kwargs_);
    py::object meta = prepared[0];
    py::object ns = prepared[1];
    py::dict kw = prepared[2];
    ns["__module__"] = module_name_;
    ns["__qualname__"] = py::str(qualname_);
    // Copied last, so a member named __module__ or __qualname__ overrides the default set above.
    for (auto item : members) ns[item.first] = item.second;
    py::object cls = meta(py::str(name_), bases_, ns, **kw);
    // With a non-module scope the class is only returned, never attached.
    if (set_on_scope && PyModule_Check(scope_.ptr())) scope_.attr(name_.c_str()) = cls;
    return cls;
}

py::object Class::finish(bool set_on_scope) { return build(ns_, set_on_scope); }

static py::object build_enum(py::module_& m, const char* name, py::list items, py::object mixin) {
    py::dict kw;
    // Without module and qualname, Enum would guess the module from the calling frame, and
    // pickling finds members through these names.
    kw["module"] = m.attr("__name__");
    kw["qualname"] = name;
    // A string mixin names a builtin, so "str" makes members that are also str; None adds no type.
    if (py::isinstance<py::str>(mixin))
        kw["type"] = builtin(std::string(py::str(mixin)).c_str());
    else if (!mixin.is_none())
        kw["type"] = mixin;
    py::object cls = import("enum").attr("Enum")(name, items, **kw);
    m.attr(name) = cls;
    return cls;
}

py::object make_enum(py::module_& m, const char* name,
                     std::initializer_list<std::pair<const char*, py::object>> members,
                     py::object mixin) {
    py::list items;
    // List order becomes member order, and a repeated value makes an alias: A=1, B=1 leaves B as
    // another name for A.
    for (auto& [k, v] : members) items.append(py::make_tuple(k, v));
    return build_enum(m, name, items, std::move(mixin));
}

py::object make_enum(py::module_& m, const char* name,
                     std::initializer_list<std::pair<const char*, const char*>> members,
                     py::object mixin) {
    py::list items;
    for (auto& [k, v] : members) items.append(py::make_tuple(k, v));
    return build_enum(m, name, items, std::move(mixin));
}

}  // namespace kit
