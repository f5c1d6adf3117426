/*
 * Builds pydantic model classes from C++. The field and config calls only collect annotations,
 * defaults and settings; `finish` turns them into a class namespace, creates the class and then
 * attaches the remaining members. Anything declared after `finish` therefore does not reach the
 * class. pydantic is imported at the calls that need it.
 */
#include "kit/record.hpp"

#include "kit/lookup.hpp"

namespace kit {

py::object base_model() { return import("pydantic").attr("BaseModel"); }
py::object base_settings() { return import("pydantic_settings").attr("BaseSettings"); }

// pydantic's BaseModel is imported only when the caller names no base.
static std::vector<py::object> default_bases(std::vector<py::object> bases) {
    if (bases.empty()) bases.push_back(base_model());
    return bases;
}

Record::Record(py::handle scope, const char* name, std::vector<py::object> bases)
    : Class(scope, name, default_bases(std::move(bases))) {}

// With an annotation and no value, pydantic treats the field as required.
Record& Record::field(const char* name, py::object annotation) {
    annotations_[py::str(name)] = std::move(annotation);
    return *this;
}
Record& Record::field(const char* name, py::object annotation, py::object default_value) {
    annotations_[py::str(name)] = std::move(annotation);
    pre_[py::str(name)] = std::move(default_value);
    return *this;
}
// pydantic calls the factory for each new instance, so a mutable default such as a list is not
// shared between them.
Record& Record::field(const char* name, py::object annotation, factory f) {
    annotations_[py::str(name)] = std::move(annotation);
    pre_[py::str(name)] = import("pydantic").attr("Field")(py::arg("default_factory") = f.fn);
    return *this;
}
Record& Record::field_info(const char* name, py::object annotation, py::object info) {
    annotations_[py::str(name)] = std::move(annotation);
    pre_[py::str(name)] = std::move(info);
    return *this;
}

// Merges into what earlier calls gave; for a repeated key the last value wins.
Record& Record::config(py::dict cfg) {
    for (auto item : cfg) config_[item.first] = item.second;
    return *this;
}

py::object Record::computed_field(py::object prop, py::object return_type) {
    return import("pydantic").attr("computed_field")(prop, py::arg("return_type") = return_type);
}
py::object Record::field_validator(const char* field, const char* mode, py::object f) {
    py::object dec = import("pydantic").attr("field_validator")(field, py::arg("mode") = mode);
    return dec(wrap_classmethod(f));
}
py::object Record::model_validator_obj(const char* mode, py::object f) {
    py::object dec = import("pydantic").attr("model_validator")(py::arg("mode") = mode);
    // An "after" validator runs on the finished instance and is passed as a plain function; the
    // other modes can run before an instance exists, so they get the class.
    return dec(std::string(mode) == "after" ? f : wrap_classmethod(f));
}
py::object Record::model_serializer(const char* mode, py::object f) {
    py::object dec = import("pydantic").attr("model_serializer")(py::arg("mode") = mode);
    return dec(f);
}

py::object Record::finish(bool set_on_scope) {
    py::dict members;
    members["__annotations__"] = annotations_;
    // The docstring must be there when the class is created, which is why the loop over `ns_`
    // below skips it.
    if (ns_.contains("__doc__")) members["__doc__"] = ns_["__doc__"];
    if (!config_.empty()) members["model_config"] = config_;
    for (auto item : pre_) members[item.first] = item.second;
    py::object cls = build(members, false);
    // Methods after pydantic has collected the fields.
    for (auto item : ns_) {
        if (std::string(py::str(item.first)) == "__doc__") continue;
        py::setattr(cls, item.first, item.second);
    }
    // For a scope that is not a module, the class is handed over only through the return value.
    if (set_on_scope && PyModule_Check(scope_.ptr())) scope_.attr(name_.c_str()) = cls;
    return cls;
}

}  // namespace kit
