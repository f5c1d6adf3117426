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

/// The parameter names of a lambda node, in the order its code object lists them.
py::list node_params(py::handle node) {
    py::object a = node.attr("args"_n);
    py::list own;
    for (const char* part : {"posonlyargs", "args", "kwonlyargs"})
        for (py::handle arg : a.attr(part)) own.append(arg.attr("arg"_n));
    for (const char* part : {"vararg", "kwarg"}) {
        py::object rest = a.attr(part);
        if (!rest.is_none()) own.append(rest.attr("arg"_n));
    }
    return own;
}

/// The parameter names of a code object.
py::list code_params(py::handle code) {
    long nargs =
        py::cast<long>(code.attr("co_argcount"_n)) + py::cast<long>(code.attr("co_kwonlyargcount"_n));
    long flags = py::cast<long>(code.attr("co_flags"_n));
    if (flags & 0x04) ++nargs;  // *args
    if (flags & 0x08) ++nargs;  // **kwargs
    return py::list(py::tuple(code.attr("co_varnames"_n))[py::slice(0, nargs, 1)]);
}

bool is_lambda(py::handle fn) {
    return py::str(fn.attr("__code__"_n).attr("co_name"_n)).equal(py::str("<lambda>"));
}

/// The lambda node among `lambdas` (in breadth-first order) that compiled to `fn`: the innermost
/// one whose body encloses every located instruction of the code. Without column information,
/// the first lambda on the code's first line with the code's parameter names whose lines hold
/// every instruction's line. Either way the node
/// starts on the code's first line and has its parameter names, or there is none: the file may
/// have changed since the code was compiled.
py::object find_own_lambda(py::object fn, py::list lambdas, long start, long lead) {
    if (!is_lambda(fn)) return py::none();
    py::object code = fn.attr("__code__"_n);
    long first = py::cast<long>(code.attr("co_firstlineno"_n));
    py::list names = code_params(code);
    py::list positions = py::list(code.attr("co_positions"_n)());
    bool columns = true;
    for (py::handle p : positions)
        if (py::tuple(py::borrow<py::tuple>(p))[2].is_none()) columns = false;
    auto line = [&](py::handle l) { return start + py::cast<long>(l) - 1; };
    // Columns of the first line moved left by the stripped indentation.
    auto col = [&](py::handle l, py::handle c) {
        return py::cast<long>(c) + (py::cast<long>(l) == 1 ? lead : 0);
    };
    auto own = [&](py::handle node) {
        return line(node.attr("lineno"_n)) == first && node_params(node).equal(names);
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
        return !best.is_none() && own(best) ? best : py::object(py::none());
    }
    std::vector<long> lines_run;
    for (py::handle p : positions) {
        py::object l = py::tuple(py::borrow<py::tuple>(p))[0];
        if (!l.is_none()) lines_run.push_back(py::cast<long>(l));
    }
    for (py::handle node : lambdas) {
        if (!own(node)) continue;
        long nl = line(node.attr("lineno"_n)), nel = line(node.attr("end_lineno"_n));
        bool inside = true;
        for (long l : lines_run) inside = inside && nl <= l && l <= nel;
        if (inside) return py::borrow<py::object>(node);
    }
    return py::none();
}

/// The lambda nodes of `tree`, in breadth-first order.
py::list walk_lambdas(py::handle tree) {
    py::module_ ast = kit::import("ast");
    py::object lambda_type = ast.attr("Lambda"_n);
    py::list lambdas;
    for (py::handle node : ast.attr("walk"_n)(tree))
        if (py::isinstance(node, lambda_type)) lambdas.append(node);
    return lambdas;
}

/// Whether a line of a file may open a statement of the file's top level: it starts in the first
/// column with neither a blank, a comment, a closing bracket nor a clause that continues a
/// compound statement. Lines inside brackets or strings may pass too; the parse tells.
bool opens_statement(py::handle line) {
    PyObject* s = line.ptr();
    if (!PyUnicode_Check(s)) throw py::type_error("a source line is not text");
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (n == 0) return false;
    Py_UCS4 c = PyUnicode_READ_CHAR(s, 0);
    if (Py_UNICODE_ISSPACE(c) || c == '#' || c == ')' || c == ']' || c == '}' || c == '\\')
        return false;
    for (const char* clause : {"else", "elif", "except", "finally"}) {
        Py_ssize_t w = static_cast<Py_ssize_t>(std::char_traits<char>::length(clause));
        if (n < w) continue;
        bool match = true;
        for (Py_ssize_t i = 0; i < w && match; ++i)
            match = PyUnicode_READ_CHAR(s, i) == static_cast<Py_UCS4>(clause[i]);
        if (!match) continue;
        if (n == w) return false;
        Py_UCS4 next = PyUnicode_READ_CHAR(s, w);
        if (!Py_UNICODE_ISALNUM(next) && next != '_' && next < 0x80) return false;
    }
    return true;
}

/// The module parsed from lines [from, to) of `lines`, numbered as in the whole file, or None
/// when that part does not parse.
py::object parse_part(py::list lines, Py_ssize_t from, Py_ssize_t to) {
    py::list part;
    part.append(py::str(std::string(static_cast<size_t>(from), '\n')));
    for (Py_ssize_t i = from; i < to; ++i) part.append(lines[i]);
    py::str text = py::str("").attr("join"_n)(part);
    try {
        return kit::import("ast").attr("parse"_n)(text);
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
        return py::none();
    }
}

// The last file part searched by `statement_lambdas`: sensors made one after another from one
// statement (a list of sensors, say) parse it once. Held for the process (leaked).
PyObject* last_lines = nullptr;      // the file's lines, as the line cache holds them
Py_ssize_t last_from = 0, last_to = 0;
PyObject* last_by_line = nullptr;    // line number -> its lambda nodes in breadth-first order

/// The lambda nodes that start on line `first` of the file `lines`, in breadth-first order over
/// the top-level statement that holds the line (over the whole file when that statement cannot
/// be told apart). Only the statement is parsed, not the file.
py::list statement_lambdas(py::list lines, long first) {
    Py_ssize_t n = py::len(lines), at = first - 1;
    if (at < 0 || at >= n) return py::list();
    if (last_lines == lines.ptr() && last_from <= at && at < last_to) {
        PyObject* found = PyDict_GetItemWithError(last_by_line, py::int_(first).ptr());
        if (found) return py::borrow<py::list>(found);
        if (PyErr_Occurred()) throw py::python_error();
        return py::list();
    }
    Py_ssize_t from = at, to = at + 1;
    while (from > 0 && !opens_statement(lines[from])) --from;
    while (to < n && !opens_statement(lines[to])) ++to;
    py::object tree = parse_part(lines, from, to);
    // A line that only looked like a statement's start (inside a string, a decorator's call
    // before its definition): widen by one statement each way, then take the whole file.
    for (int widen = 0; tree.is_none() && widen < 2; ++widen) {
        if (from > 0)
            for (--from; from > 0 && !opens_statement(lines[from]);) --from;
        if (to < n)
            for (++to; to < n && !opens_statement(lines[to]);) ++to;
        tree = parse_part(lines, from, to);
    }
    if (tree.is_none()) {
        from = 0;
        to = n;
        tree = kit::import("ast").attr("parse"_n)(py::str("").attr("join"_n)(lines));
    }
    py::dict by_line;
    for (py::handle node : walk_lambdas(tree)) {
        py::object key = node.attr("lineno"_n);
        PyObject* row = PyDict_GetItemWithError(by_line.ptr(), key.ptr());
        if (!row && PyErr_Occurred()) throw py::python_error();
        if (row) {
            py::borrow<py::list>(row).append(node);
        } else {
            py::list fresh;
            fresh.append(node);
            by_line[key] = fresh;
        }
    }
    Py_XSETREF(last_lines, py::object(lines).release().ptr());
    Py_XSETREF(last_by_line, py::object(by_line).release().ptr());
    last_from = from;
    last_to = to;
    py::object row = by_line.attr("get"_n)(py::int_(first), py::list());
    return py::borrow<py::list>(row);
}

/// The source of a lambda, canonical, or None. The lines from the lambda's own line to the end
/// of that logical line are parsed first; where the lambda sits on a continuation line (an
/// argument on the call's second line, an entry of a dictionary written over lines), they do not
/// parse alone, and the statement around them is parsed instead.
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
        py::object node = py::none();
        py::object tree = py::none();
        try {
            tree = ast.attr("parse"_n)(src);
        } catch (py::python_error& e) {
            if (!e.matches(PyExc_SyntaxError)) throw;
        }
        if (!tree.is_none()) {
            py::str first = lines[0];
            py::str stripped = first.attr("lstrip"_n)();
            long lead = static_cast<long>(
                py::len(py::str(first[py::slice(0, py::len(first) - py::len(stripped), 1)])
                            .attr("encode"_n)("utf-8")));
            node = find_own_lambda(fn, walk_lambdas(tree), start, lead);
        }
        // Lines that parse alone may still cut the lambda short: a body that goes on past the
        // end of its first line inside the call's brackets.
        if (node.is_none() && is_lambda(fn)) {
            py::object code = fn.attr("__code__"_n);
            py::tuple file = inspect.attr("findsource"_n)(code);
            node = find_own_lambda(
                fn, statement_lambdas(py::borrow<py::list>(file[0]),
                                      py::cast<long>(code.attr("co_firstlineno"_n))),
                1, 0);
        }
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
          "checked to be a single lambda before it is evaluated. A callable is kept only when "
          "its lambda's source can be read back from its file; otherwise it is dropped and the "
          "sensor has no mapping (`has_lambda()` is False): a function made with `def`, a "
          "built-in, a lambda typed at the interactive prompt, under `python -c` or in "
          "`eval`, one whose file has changed or gone since it was imported.\n"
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
                 kit::doc("Source text of the lambda that `fn` is, or None.\n"
                          "\n"
                          "The text is read from the lambda's file, in its canonical form "
                          "(\"lambda s: s['speed']\"), wherever the lambda sits in its statement.\n"
                          "\n"
                          "Args:\n"
                          "    fn: a callable.\n"
                          "\n"
                          "Returns:\n"
                          "    str | None: None for a callable that is no lambda or whose source "
                          "cannot be read (see `Sensor`)."));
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
