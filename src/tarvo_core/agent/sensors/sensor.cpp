// Sensors: named values read out of an observation by a user-given lambda, optionally normalised,
// and their schema record.
#include <kit/kit.hpp>
#include <kit/once.hpp>

#include <string>
#include <vector>

#include "attrmaps.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kModule = "tarvo_core.agent.sensors.sensor";
constexpr const char* kSchemaDoc =
    "Data schema for sensor configuration/state.\n"
    "\n"
    "JSON is handled here (schema layer), keeping the domain free of serialization.";

// Classes of imported modules, fixed for the process (leaked: see scalerprobe's note on static
// Python objects).
PyTypeObject* attr_dict_type = nullptr;
PyObject* ordered_dict_type = nullptr;
PyObject* ordered_attr_dict = nullptr;
PyObject* module_dict = nullptr;  // the namespace mapping text is evaluated in

py::object module_attr(const char* name) { return kit::import(kModule).attr(name); }

std::string label(py::handle self) {
    return "Sensor '" + py::cast<std::string>(py::str(self.attr("name"_n))) + "'";
}

py::object random_name() { return py::str(kit::lazy("uuid", "uuid4")()); }

// ---------------------------------------------------------------------------------------------
// Mapping text

/// Evaluates mapping text after checking that it is one lambda expression (or the constant
/// None). Mapping text arrives from files, streams and the environment: nothing else is run.
py::object evaluate(py::object self, py::object text, py::dict scope) {
    py::module_ ast = kit::import("ast");
    // eval() skips leading blanks and tabs; the parser does not.
    py::object source = text.attr("lstrip"_n)(" \t");
    py::object tree;
    try {
        tree = ast.attr("parse"_n)(source, py::arg("mode") = "eval");
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError)) throw;
        py::raise_from(e, PyExc_ValueError,
                       (label(self) + ": mapping text does not parse as a lambda expression.")
                           .c_str());
        throw py::python_error();
    }
    py::object body = tree.attr("body"_n);
    bool allowed = py::isinstance(body, ast.attr("Lambda"_n)) ||
                   (py::isinstance(body, ast.attr("Constant"_n)) &&
                    py::object(body.attr("value"_n)).is_none());
    if (!allowed)
        throw py::value_error(label(self) +
                              ": mapping text must be a single lambda expression.");
    // Parameter defaults are evaluated when the sensor is built: only names (the constructor's
    // parameters, module globals) and constants, which run no code.
    if (py::isinstance(body, ast.attr("Lambda"))) {
        py::object params = body.attr("args");
        py::object name_t = ast.attr("Name"), const_t = ast.attr("Constant");
        auto plain = [&](py::handle d) {
            return d.is_none() || py::isinstance(d, name_t) || py::isinstance(d, const_t);
        };
        bool ok = true;
        for (py::handle d : params.attr("defaults")) ok = ok && plain(d);
        for (py::handle d : params.attr("kw_defaults")) ok = ok && plain(d);
        if (!ok)
            throw py::value_error(
                label(self) +
                ": mapping text lambda defaults must be names or constants.");
    }
    py::object code = kit::builtin("compile")(tree, "<string>", "eval");
    py::dict globals = py::borrow<py::dict>(module_dict);
    return kit::builtin("eval")(code, globals, scope);
}

// ---------------------------------------------------------------------------------------------
// Source of a callable

bool zero_width(py::handle pos) {
    py::tuple p = py::borrow<py::tuple>(pos);
    return py::object(p[0]).equal(p[1]) && py::object(p[2]).equal(p[3]);
}

/// The lambda node among `lambdas` that compiled to `fn`: the innermost one whose body encloses
/// every located instruction of the code. Without column information, the only lambda on the
/// code's first line with the code's parameter names.
py::object find_own_lambda(py::object fn, py::list lambdas, long start, long lead) {
    py::object code = fn.attr("__code__"_n);
    if (!py::str(code.attr("co_name"_n)).equal(py::str("<lambda>"))) return py::none();
    py::list positions = py::list(code.attr("co_positions"_n)());
    bool columns = true;
    for (py::handle p : positions)
        if (py::tuple(py::borrow<py::tuple>(p))[2].is_none()) columns = false;
    auto line = [&](py::handle l) { return start + py::cast<long>(l) - 1; };
    // Columns of the first line moved left by the stripped indentation.
    auto col = [&](py::handle l, py::handle c) {
        return py::cast<long>(c) + (py::cast<long>(l) == 1 ? lead : 0);
    };

    if (columns) {
        struct Span {
            long l, c, el, ec;
        };
        std::vector<Span> located;
        for (py::handle p : positions) {
            py::tuple t = py::borrow<py::tuple>(p);
            if (t[0].is_none() || zero_width(t)) continue;
            located.push_back({py::cast<long>(t[0]), py::cast<long>(t[2]), py::cast<long>(t[1]),
                               py::cast<long>(t[3])});
        }
        if (located.empty()) return py::none();
        // Bodies that enclose the code are nested in one another: the latest start is innermost.
        py::object best = py::none();
        long best_l = 0, best_c = 0;
        for (py::handle node : lambdas) {
            py::object b = node.attr("body"_n);
            long bl = line(b.attr("lineno"_n)), bel = line(b.attr("end_lineno"_n));
            long bc = col(b.attr("lineno"_n), b.attr("col_offset"_n));
            long bec = col(b.attr("end_lineno"_n), b.attr("end_col_offset"_n));
            bool inside = true;
            for (const Span& s : located) {
                bool after_start = s.l > bl || (s.l == bl && s.c >= bc);
                bool before_end = s.el < bel || (s.el == bel && s.ec <= bec);
                if (!after_start || !before_end) {
                    inside = false;
                    break;
                }
            }
            if (inside && (best.is_none() || bl > best_l || (bl == best_l && bc > best_c))) {
                best = py::borrow<py::object>(node);
                best_l = bl;
                best_c = bc;
            }
        }
        return best;
    }
    long first = py::cast<long>(code.attr("co_firstlineno"_n));
    long nargs =
        py::cast<long>(code.attr("co_argcount"_n)) + py::cast<long>(code.attr("co_kwonlyargcount"_n));
    long flags = py::cast<long>(code.attr("co_flags"_n));
    if (flags & 0x04) ++nargs;  // *args
    if (flags & 0x08) ++nargs;  // **kwargs
    py::list names = py::list(py::tuple(code.attr("co_varnames"_n))[py::slice(0, nargs, 1)]);
    py::object found = py::none();
    int count = 0;
    for (py::handle node : lambdas) {
        if (line(node.attr("lineno"_n)) != first) continue;
        py::object a = node.attr("args"_n);
        py::list own;
        for (const char* part : {"posonlyargs", "args"})
            for (py::handle arg : a.attr(part)) own.append(arg.attr("arg"_n));
        py::object vararg = a.attr("vararg"_n);
        py::list kwonly;
        for (py::handle arg : a.attr("kwonlyargs"_n)) kwonly.append(arg.attr("arg"_n));
        own = py::list(own + kwonly);
        if (!vararg.is_none()) own.append(vararg.attr("arg"_n));
        py::object kwarg = a.attr("kwarg"_n);
        if (!kwarg.is_none()) own.append(kwarg.attr("arg"_n));
        if (own.equal(names)) {
            found = py::borrow<py::object>(node);
            ++count;
        }
    }
    return count == 1 ? found : py::object(py::none());
}

py::object extract_lambda_src(py::object fn) {
    try {
        py::module_ inspect = kit::import("inspect");
        py::module_ ast = kit::import("ast");
        py::tuple found = inspect.attr("getsourcelines"_n)(fn);
        py::list lines = found[0];
        long start = py::cast<long>(found[1]);
        py::str raw = py::str("").attr("join"_n)(lines);
        py::object src = raw.attr("strip"_n)();
        if (!PySequence_Contains(src.ptr(), py::str("lambda").ptr())) return py::none();
        py::object tree = ast.attr("parse"_n)(src);
        py::object lambda_type = ast.attr("Lambda"_n);
        py::list lambdas;
        for (py::handle node : ast.attr("walk"_n)(tree))
            if (py::isinstance(node, lambda_type)) lambdas.append(node);
        if (lambdas.empty()) return py::none();
        py::str first = lines[0];
        py::str stripped = first.attr("lstrip"_n)();
        long lead = static_cast<long>(
            py::len(py::str(first[py::slice(0, py::len(first) - py::len(stripped), 1)])
                        .attr("encode"_n)("utf-8")));
        py::object node = find_own_lambda(fn, lambdas, start, lead);
        if (node.is_none()) return node;
        return ast.attr("unparse"_n)(node);
    } catch (py::python_error& e) {
        if (e.matches(PyExc_Exception)) return py::none();
        throw;
    } catch (py::cast_error&) {  // a location without line or column numbers
        return py::none();
    }
}

// ---------------------------------------------------------------------------------------------
// Sensor

void sensor_init(py::object self, py::object sensor_name, py::object description,
                 py::object sensor_mapping, py::object normalize, py::object normalizer,
                 py::object schema) {
    kit::arg_str(sensor_name, "sensor_name", true);
    kit::arg_str(description, "description");
    int truth = PyObject_IsTrue(normalize.ptr());
    if (truth < 0) throw py::python_error();
    py::bool_ flag(truth == 1);

    self.attr("id"_n) = random_name();
    self.attr("name"_n) = sensor_name;
    self.attr("description"_n) = description;
    self.attr("lambda_callable"_n) = py::none();
    self.attr("lambda_str"_n) = py::none();
    self.attr("normalize"_n) = flag;
    self.attr("normalizer"_n) = normalizer;

    if (PyUnicode_Check(sensor_mapping.ptr())) {
        self.attr("lambda_str"_n) = sensor_mapping;
        py::dict scope;
        scope["description"] = description;
        scope["normalize"] = flag;
        scope["normalizer"] = normalizer;
        scope["schema"] = schema;
        scope["self"] = self;
        scope["sensor_mapping"] = sensor_mapping;
        scope["sensor_name"] = sensor_name;
        self.attr("lambda_callable"_n) = evaluate(self, sensor_mapping, scope);
    } else if (PyCallable_Check(sensor_mapping.ptr())) {
        py::object src = self.attr("_extract_lambda_src"_n)(sensor_mapping);
        self.attr("lambda_str"_n) = src;
        bool kept = PyUnicode_Check(src.ptr()) && PyUnicode_GET_LENGTH(src.ptr()) > 0;
        self.attr("lambda_callable"_n) = kept ? sensor_mapping : py::object(py::none());
    }
}

/// The observation as the mapping reads it: dictionaries become attribute dictionaries.
py::object wrap(py::object sensors) {
    int ordered = PyObject_IsInstance(sensors.ptr(), ordered_dict_type);
    if (ordered < 0) throw py::python_error();
    if (ordered) return py::borrow<py::object>(ordered_attr_dict)(sensors);
    if (PyDict_Check(sensors.ptr())) return attrmaps::build(attr_dict_type, sensors.ptr());
    return sensors;
}

py::object sense(py::object self, py::object sensors) {
    py::object fn = self.attr("lambda_callable"_n);
    int truth = PyObject_IsTrue(fn.ptr());
    if (truth < 0) throw py::python_error();
    if (!truth) throw std::runtime_error(label(self) + " has no mapping function.");
    py::object wrapped = wrap(std::move(sensors));
    PyObject* r = PyObject_CallOneArg(fn.ptr(), wrapped.ptr());
    if (!r) throw py::python_error();
    py::object result = py::steal<py::object>(r);
    if (result.is_none()) throw std::runtime_error(label(self) + " returned None for inputs.");
    return result;
}

/// np.array(data, dtype=np.float32); numpy's functions are cached for the process (leaked).
py::object as_float32(py::handle data) {
    py::handle array = kit::module_attr<"numpy", "array">();
    return py::borrow<py::object>(array)(
        data, py::arg("dtype") = kit::module_attr<"numpy", "float32">());
}

py::object normalize_sample(py::object self, py::object data) {
    int on = PyObject_IsTrue(py::object(self.attr("normalize"_n)).ptr());
    if (on < 0) throw py::python_error();
    if (!on) return data;
    py::object normalizer = self.attr("normalizer"_n);
    if (normalizer.is_none()) {
        py::object sample = as_float32(data);
        normalizer = kit::lazy("tarvo_core.agent.sensors.scalerprobe",
                               "NormalizeSensor")(py::arg("sample") = sample);
        self.attr("normalizer"_n) = normalizer;
    }
    return normalizer.attr("normalize"_n)(as_float32(data));
}

// ---------------------------------------------------------------------------------------------
// SensorSchema

py::object field(py::object default_value, const char* text) {
    return kit::import("pydantic").attr("Field"_n)(default_value, py::arg("description") = text);
}
py::object required(const char* text) {
    return kit::import("pydantic").attr("Field"_n)(py::arg("description") = text);
}

py::object schema_from_sensor(py::object, py::object sensor) {
    py::object normalizer = sensor.attr("normalizer"_n);
    py::object record = py::none();
    if (!normalizer.is_none())
        record = kit::lazy("tarvo_core.agent.sensors.scalerprobe", "NormalizeSensorSchema")
                     .get()
                     .attr("from_scalerprobe"_n)(normalizer);
    return module_attr("SensorSchema")(
        py::arg("name") = sensor.attr("name"_n), py::arg("description") = sensor.attr("description"_n),
        py::arg("lambda_str") = sensor.attr("lambda_str"_n),
        py::arg("normalize") = sensor.attr("normalize"_n), py::arg("normalizer") = record);
}

py::object schema_from_json(py::object cls, py::object data) {
    if (PyUnicode_Check(data.ptr())) data = kit::import("json").attr("loads"_n)(data);
    if (PyDict_Check(data.ptr())) {
        py::dict d = py::borrow<py::dict>(data);
        if (d.contains("lambda")) d["lambda_str"] = d.attr("pop"_n)("lambda");
    }
    py::object record = cls.attr("model_validate"_n)(data);
    py::object normalizer = py::none();
    py::object embedded = record.attr("normalizer"_n);
    if (py::bool_(record.attr("normalize"_n)) && !embedded.is_none())
        normalizer = kit::lazy("tarvo_core.agent.sensors.scalerprobe", "NormalizeSensorSchema")
                         .get()
                         .attr("from_json"_n)(embedded.attr("model_dump"_n)());
    return module_attr("Sensor")(
        py::arg("sensor_name") = record.attr("name"_n),
        py::arg("description") = record.attr("description"_n),
        py::arg("sensor_mapping") = record.attr("lambda_str"_n),
        py::arg("normalize") = record.attr("normalize"_n), py::arg("normalizer") = normalizer);
}

}  // namespace

KIT_MODULE(sensor, m) {
    m.doc() = "Sensors: named values read out of observations, and their schema record.";
    module_dict = PyModule_GetDict(m.ptr());  // borrowed; lives as long as the module

    // The namespace that mapping text sees.
    for (const char* name : {"ast", "inspect", "json", "uuid"}) m.attr(name) = kit::import(name);
    m.attr("np"_n) = kit::import("numpy");
    py::module_ typing = kit::import("typing");
    for (const char* name :
         {"Any", "Callable", "Dict", "Optional", "OrderedDict", "Tuple", "Union"})
        m.attr(name) = typing.attr(name);
    m.attr("Field"_n) = kit::import("pydantic").attr("Field"_n);
    py::object base_schema = kit::import("tarvo_core.schemas.rootlayout").attr("BaseSchema"_n);
    m.attr("BaseSchema"_n) = base_schema;
    py::module_ scalerprobe = kit::import("tarvo_core.agent.sensors.scalerprobe");
    m.attr("NormalizeSensor"_n) = scalerprobe.attr("NormalizeSensor"_n);
    m.attr("NormalizeSensorSchema"_n) = scalerprobe.attr("NormalizeSensorSchema"_n);
    py::object attr_dict = kit::import("tarvo_core.utils.fieldmap").attr("AttrDict"_n);
    py::object ordered_attr =
        kit::import("tarvo_core.utils.rankedfieldmap").attr("OrderedAttrDict"_n);
    m.attr("AttrDict"_n) = attr_dict;
    m.attr("OrderedAttrDict"_n) = ordered_attr;
    attr_dict_type = reinterpret_cast<PyTypeObject*>(attr_dict.release().ptr());
    ordered_attr_dict = ordered_attr.release().ptr();
    ordered_dict_type = py::object(kit::import("collections").attr("OrderedDict"_n)).release().ptr();

    kit::def(m, "generate_random_sensor_name", &random_name,
             kit::doc("A fresh random version-4 UUID in its canonical text form."));

    kit::Class s(m, "Sensor");
    s.doc("A named value read out of an observation by a mapping lambda, optionally normalised.\n"
          "\n"
          "The mapping picks the value out of an observation: dictionaries reach it as "
          "attribute dictionaries, so `lambda obs: obs.arm.angle` reads "
          "obs[\"arm\"][\"angle\"]; tuples, arrays and other objects reach it as they are.\n"
          "\n"
          "Args:\n"
          "    sensor_name (str, optional): the sensor's name; None when not given.\n"
          "    description (str): a free description. Defaults to \"\".\n"
          "    sensor_mapping (str | callable, optional): the mapping, as the source text of one "
          "lambda expression or as a lambda (whose source is kept for the record). Text is "
          "checked to be a single lambda before it is evaluated.\n"
          "    normalize (bool): rescale sensed values with a running normaliser "
          "(`normalize_sample`). Defaults to False.\n"
          "    normalizer (NormalizeSensor, optional): the normaliser to use; made from the first "
          "sample when not given.\n"
          "    schema: accepted for the mapping's evaluation scope; not stored.\n"
          "\n"
          "Raises:\n"
          "    TypeError: when `sensor_name` or `description` is not a str.\n"
          "    ValueError: when the mapping text is not a single lambda expression.\n"
          "\n"
          "Example:\n"
          "    >>> speed = Sensor(\"speed\", \"how fast\", \"lambda obs: obs.velocity\")\n"
          "    >>> speed.sense({\"velocity\": 3.5})\n"
          "    3.5");
    s.def("__init__", &sensor_init, py::arg("sensor_name") = py::none(),
          py::arg("description") = py::str(""), py::arg("sensor_mapping") = py::none(),
          py::arg("normalize") = py::bool_(false), py::arg("normalizer") = py::none(),
          py::arg("schema") = py::none());
    s.def(
        "has_lambda",
        [](py::object self) {
            return py::bool_(!py::object(self.attr("lambda_callable"_n)).is_none());
        },
        kit::doc("Whether the sensor has a mapping, so that `sense` can read a value.\n"
                 "\n"
                 "Returns:\n"
                 "    bool"));
    s.def("sense", &sense, py::arg("sensors"),
          kit::doc("The mapping's value for one observation.\n"
                   "\n"
                   "Args:\n"
                   "    sensors: the observation: a dictionary or ordered dictionary (read as an "
                   "attribute dictionary), a tuple, an array or any object the mapping takes.\n"
                   "\n"
                   "Returns:\n"
                   "    The value the mapping returns.\n"
                   "\n"
                   "Raises:\n"
                   "    RuntimeError: when the sensor has no mapping, or the mapping returns None."));
    s.def("normalize_sample", &normalize_sample, py::arg("data"),
          kit::doc("`data` rescaled by the running normaliser when normalising is on; otherwise "
                   "`data` unchanged.\n"
                   "\n"
                   "The first call makes the normaliser from `data` when the sensor has none; "
                   "each call merges `data` into its statistics.\n"
                   "\n"
                   "Args:\n"
                   "    data: a value or an array of values.\n"
                   "\n"
                   "Returns:\n"
                   "    A single-precision numpy array when normalising, else `data` itself."));
    s.def("should_normalize", [](py::object self) { return self.attr("normalize"_n); },
          kit::doc("Whether values read by this sensor are to be normalised.\n\n"
                   "Returns:\n"
                   "    The sensor's `normalize` attribute, as stored (normally a bool)."));
    s.def(
        "to_json",
        [](py::object self) {
            return module_attr("SensorSchema").attr("from_sensor"_n)(self).attr("model_dump"_n)();
        },
        kit::doc("The sensor's record in its mapping form.\n"
                 "\n"
                 "Returns:\n"
                 "    dict: \"name\", \"description\", \"lambda_str\", \"normalize\" and "
                 "\"normalizer\" (the normaliser's record, or None); `from_json` reads it back."));
    s.def_classmethod(
        "from_json",
        [](py::object, py::object data) {
            return module_attr("SensorSchema").attr("from_json"_n)(data);
        },
        py::arg("data"),
        kit::doc("A sensor rebuilt from its record.\n"
                 "\n"
                 "Args:\n"
                 "    data (str | dict): the record as JSON text or as a mapping (the form "
                 "`to_json` writes).\n"
                 "\n"
                 "Returns:\n"
                 "    Sensor: a new sensor (with a new id).\n"
                 "\n"
                 "Raises:\n"
                 "    pydantic.ValidationError: when the record is incomplete or malformed.\n"
                 "    ValueError: when the recorded mapping text is not a single lambda expression."));
    s.def_static("_extract_lambda_src", &extract_lambda_src, py::arg("fn"),
                 kit::doc("Source text of the lambda that `fn` is, or None."));
    s.finish();

    py::object str_t = kit::builtin("str");
    kit::Record r(m, "SensorSchema", {base_schema});
    r.doc(kSchemaDoc);
    r.field_info("name", str_t, required("Unique sensor name."));
    r.field_info("description", str_t, field(py::str(""), "Human-friendly description."));
    r.field_info("lambda_str", kit::typing("Optional", str_t),
                 field(py::none(), "Lambda expression as source string."));
    r.field_info("normalize", kit::builtin("bool"),
                 field(py::bool_(false), "Whether to normalize extracted values."));
    r.field_info("normalizer",
                 kit::typing("Optional", py::object(scalerprobe.attr("NormalizeSensorSchema"_n))),
                 field(py::none(), "Embedded normalization state, when enabled."));
    r.def_classmethod("from_sensor", &schema_from_sensor, py::arg("sensor"),
                      kit::doc("The record of a sensor."));
    r.def_classmethod("from_json", &schema_from_json, py::arg("data"),
                      kit::doc("A sensor (not a record) from JSON text or a mapping."));
    r.finish();
}
