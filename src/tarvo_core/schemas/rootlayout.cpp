// Base of the package's schema records: JSON text out, records back in.
#include <kit/kit.hpp>

namespace py = kit::py;

KIT_MODULE(rootlayout, m) {
    m.doc() = "Base of the schema records and their JSON operations.";

    kit::Record base(m, "BaseSchema");
    base.doc("Common base of schema records; only records turn into JSON text and back.");
    // An explicit None is passed to kit::arg_int just like a number, since only a left-out
    // argument takes the default of 2.
    base.def(
        "to_json",
        [](py::object self, py::object indent) {
            py::object n = kit::arg_int(indent, "indent");
            return self.attr("model_dump_json")(py::arg("indent") = n);
        },
        py::kw_only(), py::arg("indent") = py::int_(2),
        kit::doc("The record as JSON text, indented by `indent` spaces per level."));
    base.def_classmethod(
        "from_json",
        [](py::object cls, py::object data) -> py::object {
            // Only str is parsed as JSON text; every other value, bytes included, goes to
            // model_validate. Calling through `cls` makes a subclass yield its own record type.
            if (PyUnicode_Check(data.ptr())) return cls.attr("model_validate_json")(data);
            return cls.attr("model_validate")(data);
        },
        py::arg("data"), kit::doc("A record of `cls` from JSON text or its mapping form."));
    py::object cls = base.finish();

    py::object typing = kit::import("typing");
    // The bound needs the finished class object, so this comes after finish().
    m.attr("SchemaT") = typing.attr("TypeVar")("SchemaT", py::arg("bound") = cls);
}
