// Merge of two configuration dictionaries.
#include <kit/kit.hpp>

namespace py = kit::py;

namespace {

// config1 overrides config2 key by key; nested dictionaries of config1 merge into the base's.
py::object combine(py::handle config1, py::handle config2) {
    // Counts the nesting depth, so that a very deep or self-containing dictionary raises a Python
    // error instead of exhausting the C++ stack.
    kit::RecursionGuard guard(" while merging nested dictionaries");
    // The copy is shallow: config2 itself stays unchanged, but values that are not merged are
    // shared with the result.
    py::object result = config2.attr("copy")();
    py::object items = config1.attr("items")();
    for (py::handle pair : items) {
        py::tuple kv = py::borrow<py::tuple>(pair);
        py::object key = kv[0];
        py::object value = kv[1];
        int has = PySequence_Contains(result.ptr(), key.ptr());
        if (has < 0) throw py::python_error();
        if (has && PyDict_Check(value.ptr())) {
            // For example {"a": {"x": 1}} over {"a": {"x": 0, "y": 2}} gives {"a": {"x": 1, "y":
            // 2}}.
            py::object base = result[key];
            result[key] = combine(value, base);
        } else {
            result[key] = value;
        }
    }
    return result;
}

}  // namespace

KIT_MODULE(knobtools, m) {
    m.doc() = "Merging of configuration dictionaries.";
    kit::def(m, "combine_runbooks", [](py::object c1, py::object c2) { return combine(c1, c2); },
             py::arg("config1"), py::arg("config2"),
             kit::doc("Merge config1 over config2, recursing into nested dictionaries."));
}
