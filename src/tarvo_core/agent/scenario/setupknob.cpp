// Scenario variables: a constant, a continuous range or a set of choices, read from a
// description dictionary or a raw value, sampled from numpy's module-level generator.
#include <kit/kit.hpp>

#include "scenariovars.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kDataRequired = "Data is required";
constexpr const char* kInvalidDtype = "Invalid dtype";
constexpr const char* kInvalidType = "Invalid type";

constexpr const char* kVariableDoc =
    "@public\n"
    "\n"
    "Quantative Variables that describe one entry of a scenario.\n"
    "\n"
    "- Box: a continuous range given as a two-element list, e.g. [0, 5]\n"
    "- Discrete: the set of values the variable may take, e.g. [0, 1, 2, 3, 4]\n"
    "- Constant: a single value, e.g. 5";

using scenariovars::Types;

// The type raised is plain Exception, so the handler in get_space catches it and goes on to
// raw_space instead of passing the message to its caller.
[[noreturn]] void raise_exception(const char* text) {
    PyErr_SetString(PyExc_Exception, text);
    throw py::python_error();
}

// Follows Python's float(), so numeric text such as "3.5" converts too; real() below refuses text.
py::object as_float(py::handle v) {
    PyObject* f = PyNumber_Float(v.ptr());
    if (!f) throw py::python_error();
    return py::steal<py::object>(f);
}

// Follows Python's int(): 2.7 becomes 2, while the text "2.7" raises ValueError.
py::object as_int(py::handle v) {
    PyObject* i = PyNumber_Long(v.ptr());
    if (!i) throw py::python_error();
    return py::steal<py::object>(i);
}

py::object as_text(py::handle v) { return py::str(v); }

// Uses Python's ==, so None or a number is merely unequal to the text and a missing "type" or
// "format" needs no check beforehand.
bool equals(py::handle a, const char* text) {
    return kit::truthy(py::steal<py::object>(
        [&] {
            PyObject* r = PyObject_RichCompare(a.ptr(), py::str(text).ptr(), Py_EQ);
            if (!r) throw py::python_error();
            return r;
        }()));
}

/// Every element of `choices` through `conv`, all or nothing.
template <class Conv>
py::list convert_all(py::handle choices, Conv conv) {
    // The list is local until every element has converted, so a failure halfway discards it and
    // discrete_init can retry with another conversion.
    py::list out;
    for (py::handle c : py::iter(choices)) out.append(conv(c));
    return out;
}

// ---------------------------------------------------------------------------------------------
// TarvoBox / TarvoDiscrete

/// A real number as a float; text and other non-numbers raise TypeError.
py::object real(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is both a valid result and the error signal; the pending exception tells the two apart.
    if (d == -1.0 && PyErr_Occurred()) throw py::python_error();
    return py::float_(d);
}

void box_init(py::object self, py::object low, py::object high) {
    // Both bounds are converted before either attribute is set, so a bad `high` leaves the object
    // untouched.
    py::object lo = real(low), hi = real(high);
    self.attr("low"_n) = lo;
    self.attr("high"_n) = hi;
}

// Without a format, the first conversion that suits all the choices wins: float, then int, then
// text. [1, 2] becomes [1.0, 2.0], and ["a", 1] becomes ["a", "1"]. The int step matters for
// integers too large for a float, such as 10**400, which overflow in as_float but convert in
// as_int.
void discrete_init(py::object self, py::object choices, py::object format) {
    kit::arg_str(format, "format", true);
    py::list out;
    if (format.is_none()) {
        try {
            out = convert_all(choices, as_float);
        } catch (py::python_error& e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
            // instead of counting as a failed conversion.
            if (!e.matches(PyExc_Exception)) throw;
            try {
                out = convert_all(choices, as_int);
            } catch (py::python_error& e2) {
                if (!e2.matches(PyExc_Exception)) throw;
                out = convert_all(choices, as_text);
            }
        }
    } else if (equals(format, "Number") || equals(format, "Decimal")) {
        out = convert_all(choices, as_float);
    } else if (equals(format, "String")) {
        out = convert_all(choices, as_text);
    }
    self.attr("n"_n) = py::int_(PyList_GET_SIZE(out.ptr()));
    self.attr("choices"_n) = out;
}

// ---------------------------------------------------------------------------------------------
// ScenarioVariable

py::object make_box(py::handle lo, py::handle hi) {
    // Converting here lets numeric text serve as a bound: "5" reaches the constructor as 5.0,
    // whereas box_init would refuse it as text.
    return Types::get().box(py::arg("low") = as_float(lo), py::arg("high") = as_float(hi));
}

py::object make_discrete(py::handle choices, py::handle format) {
    return Types::get().discrete(py::arg("choices") = choices, py::arg("format") = format);
}

/// Two elements that both read as numbers and are in ascending order make a range; anything
/// else (texts that are not numbers, elements that cannot be compared) is a set of choices.
bool ascending_pair(py::handle seq) {
    // Of two-element sequences, [0, 5] is a range, while [5, 0] and [3, 3] are choices because the
    // comparison below is strict.
    if (py::len(seq) != 2) return false;
    py::object a = seq[py::int_(0)], b = seq[py::int_(1)];
    try {
        as_float(a);
        as_float(b);
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    PyObject* lt = PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT);
    if (!lt) {
        // Both elements may read as numbers and still not compare: "1" and 2 pass as_float, but
        // "1" < 2 raises TypeError, which makes them choices. Other errors propagate.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::python_error();
        PyErr_Clear();
        return false;
    }
    return kit::truthy(py::steal<py::object>(lt));
}

// Handles values that carry no usable description. None as the result marks a constant, so a
// number, a text or a tuple such as (0, 5) gets no space; lists and numpy arrays do.
py::object raw_space(py::handle value) {
    if (PyList_Check(value.ptr())) {
        if (ascending_pair(value)) return make_box(value[py::int_(0)], value[py::int_(1)]);
        return make_discrete(value, py::none());
    }
    if (py::isinstance(value, Types::get().ndarray)) {
        if (ascending_pair(value)) return make_box(value[py::int_(0)], value[py::int_(1)]);
        // tolist turns the array's elements into plain Python values before they become choices.
        return make_discrete(value.attr("tolist")(), py::none());
    }
    return py::none();
}

// Depends on `value` having a dictionary-like `get`; a plain number or list fails at the first
// line with AttributeError, which get_space takes as the sign to try raw_space.
py::object described_space(py::object self, py::handle value) {
    py::object get = value.attr("get"_n);
    py::object type = get("type", py::none());
    py::object data = get("data", py::none());
    py::object format = get("format", py::none());
    if (data.is_none()) raise_exception(kDataRequired);
    // A constant has no space, so its converted value is stored on the object directly. With
    // format "Number", "5" becomes the integer 5 here, while discrete_init turns "Number" choices
    // into floats.
    if (equals(type, "is_equal")) {
        if (equals(format, "Number"))
            self.attr("value"_n) = as_int(data);
        else if (equals(format, "Decimal"))
            self.attr("value"_n) = as_float(data);
        else if (equals(format, "String"))
            self.attr("value"_n) = as_text(data);
        else
            raise_exception(kInvalidDtype);
        return py::none();
    }
    // The stated type decides, without ascending_pair: {"type": "is_element_of", "data": [0, 5]}
    // gives two choices, where the bare list [0, 5] gives a range.
    if (equals(type, "is_between")) return make_box(data[py::int_(0)], data[py::int_(1)]);
    if (equals(type, "is_element_of")) return make_discrete(data, format);
    raise_exception(kInvalidType);
}

py::object get_space(py::object self, py::object value) {
    try {
        return described_space(self, value);
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return raw_space(value);
}

void variable_init(py::object self, py::object value) {
    py::object data;
    try {
        data = value.attr("get"_n)("data", py::none());
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    // `data` is still an empty handle if the lookup threw. Testing for None rather than truth
    // keeps a value of 0: {"data": 0} stores 0, not the dictionary.
    if (!data || data.is_none()) data = value;
    // Must come before _get_space, which replaces this with the converted value for an "is_equal"
    // description. For a range or a set it holds the unsampled data until variable_convert runs.
    self.attr("value"_n) = data;
    self.attr("space"_n) = self.attr("_get_space"_n)(value);
}

// The space decides the type written: a box from 0 to 5 gives {"data": [0.0, 5.0], "type":
// "is_between"}. No format is written. When {"data": 5, "type": "is_equal"} is read back,
// described_space refuses the missing format, get_space falls back to None, and the 5 stored by
// variable_init stands.
py::object variable_to_json(py::object self) {
    py::object space = self.attr("space"_n);
    py::dict out;
    const Types& t = Types::get();
    if (py::isinstance(space, t.box)) {
        py::list bounds;
        bounds.append(as_float(space.attr("low"_n)));
        bounds.append(as_float(space.attr("high"_n)));
        out["data"_n] = bounds;
        out["type"_n] = "is_between";
    } else if (py::isinstance(space, t.discrete)) {
        out["data"_n] = space.attr("choices"_n);
        out["type"_n] = "is_element_of";
    } else {
        out["data"_n] = self.attr("value"_n);
        out["type"_n] = "is_equal";
    }
    return std::move(out);
}

void variable_convert(py::object self) {
    py::object space = self.attr("space"_n);
    // A constant has nothing to sample, so a second call keeps the value drawn by the first.
    if (space.is_none()) return;
    // The sample is drawn before the space is dropped; if sampling raises, the variable keeps its
    // space.
    self.attr("value"_n) = space.attr("sample"_n)();
    self.attr("space"_n) = py::none();
}

py::object annotations(std::initializer_list<std::pair<const char*, const char*>> items) {
    py::dict d;
    for (auto& [k, v] : items) d[py::str(k)] = py::str(v);
    return std::move(d);
}

}  // namespace

KIT_MODULE(setupknob, m) {
    m.doc() = "@public";

    kit::Class box(m, "TarvoBox");
    box.doc(
        "A custom box space that allows for a custom sample method\n"
        "\n"
        "Attributes:\n"
        "    low (float): The lower bound of the box\n"
        "    high (float): The upper bound of the box");
    box.def("__init__", &box_init, py::arg("low"), py::arg("high"));
    box.def("sample", &scenariovars::sample_box, kit::doc("Sample from the space"));
    box.attr("__annotations__", annotations({{"low", "float"}, {"high", "float"}}));
    py::object box_cls = box.finish();

    kit::Class discrete(m, "TarvoDiscrete");
    discrete.doc(
        "A custom discrete space that allows for a custom sample method\n"
        "\n"
        "Attributes:\n"
        "    n (int): The number of choices\n"
        "    choices (list): The list of choices");
    discrete.def("__init__", &discrete_init, py::arg("choices"),
                 py::arg("format") = py::none());
    discrete.def("sample", &scenariovars::sample_discrete, kit::doc("Sample from the space"));
    discrete.attr("__annotations__", annotations({{"n", "int"}, {"choices", "list"}}));
    py::object discrete_cls = discrete.finish();

    kit::Class var(m, "ScenarioVariable");
    var.doc(kVariableDoc);
    // Objects, not text: a class's text annotations are read in its module, which binds no
    // typing names.
    py::dict var_notes;
    var_notes["space"] = kit::typing("Optional", kit::typing("Any"));
    var_notes["value"] = kit::typing("Any");
    var.attr("__annotations__", var_notes);
    var.def("__init__", &variable_init, py::arg("value"));
    var.def("_get_space", &get_space, py::arg("value"),
            kit::doc("Map the value to a Box, Discrete or Constant value"));
    var.def("sample", &scenariovars::sample_variable, kit::doc("Sample from the space"));
    var.def("convert_to_constant", &variable_convert,
            kit::doc("Convert the variable to a constant"));
    var.def("to_json", &variable_to_json, kit::doc("Serialize the class to JSON"));
    // A constant 5 prints as "5 (space=None)".
    var.def("__str__", [](py::object self) {
        return py::str(py::cast<std::string>(py::str(self.attr("value"_n))) + " (space=" +
                       py::cast<std::string>(py::str(self.attr("space"_n))) + ")");
    });
    py::object var_cls = var.finish();

    // make_box, make_discrete and the isinstance tests reach the classes through Types::get(), so
    // this follows the three finish calls that produce them.
    scenariovars::Types::install(var_cls, box_cls, discrete_cls);
}
