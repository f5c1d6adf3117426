// Classes with Python bases, built through their metaclass.
//
//   kit::Class c(m, "SkillTeacher", {kit::import("abc").attr("ABC")});
//   c.doc("...");
//   c.def("__init__", [](py::object self, py::object x) { self.attr("x") = x; }, py::arg("x"));
//   c.def("step", &step_impl, py::arg("obs"), kit::abstract);       // abstract member
//   c.def_static("from_json", &from_json, py::arg("data"));
//   c.def_classmethod("create", &create, py::arg("config"));       // receives cls first
//   c.def_property("name", getter, setter);                        // setter optional
//   c.def_property("size", getter, kit::doc("..."));              // the property's docstring
//   c.attr("KIND", py::str("x"));
//   py::object cls = c.finish();                                   // also sets m.<name>
//
// `self` (and `cls`) are added as the first parameter name automatically: name the others.
// The metaclass is the one Python would pick for the bases (types.prepare_class), so ABCMeta,
// pydantic's ModelMetaclass and plain type all work; abstract members carry
// __isabstractmethod__ and block instantiation until a subclass overrides them.
// Instances keep their state in their own __dict__.
#pragma once
#include "kit/py.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "function.hpp"

namespace kit {

class KIT_API Class {
  public:
    Class(py::handle scope, const char* name, std::vector<py::object> bases = {});

    template <class F, class... Extra>
    Class& def(detail::Named name, F&& f, Extra&&... extra) {
        return put(name.text, make(name, std::forward<F>(f), py::arg("self"),
                              std::forward<Extra>(extra)...));
    }
    template <class F, class... Extra>
    Class& def_static(detail::Named name, F&& f, Extra&&... extra) {
        return put(name.text, wrap_static(make(name, std::forward<F>(f),
                                          std::forward<Extra>(extra)...)));
    }
    template <class F, class... Extra>
    Class& def_classmethod(detail::Named name, F&& f, Extra&&... extra) {
        return put(name.text, wrap_classmethod(make(name, std::forward<F>(f), py::arg("cls"),
                                               std::forward<Extra>(extra)...)));
    }
    template <class G>
    Class& def_property(detail::Named name, G&& getter) {
        return put(name.text, property(make(name, std::forward<G>(getter), py::arg("self")),
                                  py::none()));
    }
    template <class G, class S>
    Class& def_property(detail::Named name, G&& getter, S&& setter) {
        return put(name.text,
                   property(make(name, std::forward<G>(getter), py::arg("self")),
                            make(name, std::forward<S>(setter), py::arg("self"),
                                 py::arg("value"))));
    }
    /// The same with a docstring, which the property shows as its own (help(), the stubs).
    template <class G>
    Class& def_property(detail::Named name, G&& getter, kit::doc d) {
        return put(name.text, property(make(name, std::forward<G>(getter), py::arg("self"), d),
                                       py::none()));
    }
    template <class G, class S>
    Class& def_property(detail::Named name, G&& getter, S&& setter, kit::doc d) {
        return put(name.text,
                   property(make(name, std::forward<G>(getter), py::arg("self"), d),
                            make(name, std::forward<S>(setter), py::arg("self"),
                                 py::arg("value"))));
    }
    /// Any ready-made member (descriptor, constant, nested class).
    Class& attr(const char* name, py::object value) { return put(name, std::move(value)); }
    Class& doc(const char* text);
    /// Keyword arguments of the class statement (e.g. metaclass options).
    Class& kwarg(const char* name, py::object value);

    /// Builds the class, sets it on the scope module (unless detached) and returns it.
    py::object finish(bool set_on_scope = true);

    const std::string& qualname() const { return qualname_; }
    py::handle module_name() const { return module_name_; }

  protected:
    template <class F, class... Extra>
    py::object make(detail::Named name, F&& f, Extra&&... extra) {
        return function(module_name_, name, member_qualname(name.text), std::forward<F>(f),
                        std::forward<Extra>(extra)...);
    }
    Class& put(const char* name, py::object value);
    /// "<class qualname>.<name>"
    std::string member_qualname(const char* name) const;
    /// Calls the metaclass with `members` (plus __module__/__qualname__) as the namespace.
    py::object build(py::dict members, bool set_on_scope);
    static py::object wrap_static(py::object f);
    static py::object wrap_classmethod(py::object f);
    static py::object property(py::object fget, py::object fset);

    py::object scope_;
    py::object module_name_;
    std::string name_;
    std::string qualname_;
    py::tuple bases_;
    py::dict ns_;      // members in definition order
    py::dict kwargs_;  // class statement keywords
};

/// An enumeration built with Enum's functional API, bound as `m.<name>`:
///   kit::make_enum(m, "Mode", {{"FAST", "fast"}, {"SLOW", "slow"}});            // (str, Enum)
///   kit::make_enum(m, "Kind", {{"A", "a"}}, py::none());                         // plain Enum
/// With the default mixin every member is also a str equal to its value.
KIT_API py::object make_enum(py::module_& m, const char* name,
                     std::initializer_list<std::pair<const char*, py::object>> members,
                     py::object mixin = py::str("str"));
KIT_API py::object make_enum(py::module_& m, const char* name,
                     std::initializer_list<std::pair<const char*, const char*>> members,
                     py::object mixin = py::str("str"));

}  // namespace kit
