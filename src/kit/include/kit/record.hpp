// pydantic records declared from C++.
//
//   kit::Record r(m, "MetricsConfig");                      // base: pydantic.BaseModel
//   r.field("log_every_x_steps", kit::builtin("int"), py::int_(500));
//   r.field("name", kit::builtin("str"));                   // required
//   r.field("tags", list_of_str, kit::factory(kit::builtin("list")));
//   r.computed("kind", kit::builtin("str"), [](py::object self) { ... });
//   r.validator("name", "before", [](py::object cls, py::object v) { ... });
//   r.config(py::dict(py::arg("extra") = "allow"));
//   r.def_static("create", &create, py::arg("config"));     // attached after pydantic builds
//   py::object cls = r.finish();
//
// Validation, defaults (mutable defaults are fresh per record), dumping and JSON are pydantic's.
// Members given with def/def_static/def_classmethod/def_property are set on the class after
// it is built, so pydantic never takes them for fields.
#pragma once
#include "kit/py.hpp"

#include <utility>
#include <vector>

#include "class.hpp"

namespace kit {

/// Default factory marker for Record::field.
struct factory {
    py::object fn;
    explicit factory(py::object f) : fn(std::move(f)) {}
};

/// pydantic.BaseModel and pydantic_settings.BaseSettings.
KIT_API py::object base_model();
KIT_API py::object base_settings();

class KIT_API Record : public Class {
  public:
    Record(py::handle scope, const char* name, std::vector<py::object> bases = {});

    Record& field(const char* name, py::object annotation);  // required
    Record& field(const char* name, py::object annotation, py::object default_value);
    Record& field(const char* name, py::object annotation, factory f);
    /// Any pydantic.Field(...) object as the field's default.
    Record& field_info(const char* name, py::object annotation, py::object field_info);

    /// model_config entries (merged into the class's ConfigDict).
    Record& config(py::dict cfg);

    /// @computed_field over a property whose getter is `getter(self)`; a kit::doc extra is the
    /// property's docstring.
    template <class G, class... Extra>
    Record& computed(detail::Named name, py::object return_type, G&& getter, Extra&&... extra) {
        py::object fget = make(name, std::forward<G>(getter), py::arg("self"),
                               std::forward<Extra>(extra)...);
        pre_[name.text] = computed_field(property(fget, py::none()), return_type);
        return *this;
    }
    /// @field_validator(field, mode=mode) over a classmethod `fn(cls, value[, info])`.
    template <class F, class... Extra>
    Record& validator(const char* field, const char* mode, detail::Named name, F&& fn,
                      Extra&&... extra) {
        py::object f = make(name, std::forward<F>(fn), py::arg("cls"),
                            std::forward<Extra>(extra)...);
        pre_[name.text] = field_validator(field, mode, f);
        return *this;
    }
    /// @model_validator(mode=mode); "before"/"wrap" take (cls, data...), "after" takes (self).
    template <class F, class... Extra>
    Record& model_validator(const char* mode, detail::Named name, F&& fn, Extra&&... extra) {
        py::object f = std::string(mode) == "after"
                           ? make(name, std::forward<F>(fn), py::arg("self"),
                                  std::forward<Extra>(extra)...)
                           : make(name, std::forward<F>(fn), py::arg("cls"),
                                  std::forward<Extra>(extra)...);
        pre_[name.text] = model_validator_obj(mode, f);
        return *this;
    }
    /// @model_serializer(mode=mode) over `fn(self[, handler][, info])`.
    template <class F, class... Extra>
    Record& serializer(const char* mode, detail::Named name, F&& fn, Extra&&... extra) {
        py::object f = make(name, std::forward<F>(fn), py::arg("self"),
                            std::forward<Extra>(extra)...);
        pre_[name.text] = model_serializer(mode, f);
        return *this;
    }
    /// Any member that must be present when pydantic builds the class.
    Record& pre(const char* name, py::object value) {
        pre_[name] = std::move(value);
        return *this;
    }

    py::object finish(bool set_on_scope = true);

  private:
    static py::object computed_field(py::object prop, py::object return_type);
    static py::object field_validator(const char* field, const char* mode, py::object f);
    static py::object model_validator_obj(const char* mode, py::object f);
    static py::object model_serializer(const char* mode, py::object f);

    py::dict annotations_;
    py::dict pre_;  // defaults and pydantic decorators, present at build time
    py::dict config_;
};

}  // namespace kit
