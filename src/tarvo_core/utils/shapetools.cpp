// Flat space description: a space as a list of {"name", "type", "shape"} entries, one per leaf,
// with large arrays optionally condensed into one entry.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <string>
#include <vector>

namespace py = kit::py;

namespace {

constexpr const char* kModule = "tarvo_core.utils.shapetools";
constexpr const char* kPackage = "tarvo_core.spaces";
constexpr long kDefaultThreshold = 100;

// Kinds in the order they are tested.
enum Kind { kDiscrete, kBox, kMultiDiscrete, kMultiBinary, kText, kDict, kTuple, kSequence,
            kGraph, kUnknown };
// Indexed by Kind, so both lists must keep the same order. kUnknown has no name here: it stands
// last and serves as the loop bound in kind_of, so a new kind goes before it, with its name at the
// same position.
constexpr const char* kKindNames[] = {"Discrete", "Box",   "MultiDiscrete", "MultiBinary", "Text",
                                      "Dict",     "Tuple", "Sequence",      "Graph"};

// Python objects fetched once at module set-up and shared by the functions below. The three
// strings are the keys of every entry.
struct State {
    py::object gym_spaces, math_prod, np_array;
    py::str k_name, k_type, k_shape;
};
// Null until the module set-up fills it, so nothing that reads it may run earlier. Being a raw
// pointer, it runs no destructor at process exit, when the interpreter may already be gone.
State* S = nullptr;  // leaked with the module

bool is_instance(py::handle obj, py::handle type) {
    int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw py::python_error();
    return r == 1;
}

/// The kind of `space`: an instance of the package's class of that name or of gymnasium's.
Kind kind_of(py::handle space) {
    py::module_ pkg = kit::import(kPackage);
    // The first match wins, and for each name both classes are tested before the next name. An
    // object that is an instance of two kinds therefore gets the one listed earlier.
    for (int k = 0; k < kUnknown; ++k) {
        if (is_instance(space, pkg.attr(kKindNames[k])) ||
            is_instance(space, S->gym_spaces.attr(kKindNames[k])))
            return static_cast<Kind>(k);
    }
    return kUnknown;
}

// The result is a new list, so changing an entry's shape does not reach the space; a shape (3, 4)
// becomes [3, 4].
py::list as_list(py::handle seq) {
    PyObject* r = PySequence_List(seq.ptr());
    if (!r) throw py::python_error();
    return py::steal<py::list>(r);
}

py::dict entry(py::object name, const char* type, py::object shape) {
    py::dict d;
    d[S->k_name] = std::move(name);
    d[S->k_type] = py::str(type);
    d[S->k_shape] = std::move(shape);
    return d;
}

py::list one(py::object item) {
    py::list l;
    l.append(std::move(item));
    return l;
}

// With the threshold at 100, a package Box of shape (3, 50) counts 3 * 50 = 150 and is condensed,
// while a MultiBinary of the same shape counts 3 + 50 = 53 and is not.
bool condensed(py::handle space, bool enabled, py::handle threshold) {
    py::object shape = space.attr("shape");
    // A space whose shape is None gets an empty list, whose sum is 0. A Box of shape () also has
    // an empty list, but its product is 1.
    py::list dims = shape.is_none() ? py::list() : as_list(shape);
    py::object count;
    if (is_instance(space, kit::import(kPackage).attr("Box")))
        count = S->math_prod(dims);
    else
        count = kit::builtin("sum")(dims);
    // The comparison is strict: a count of 100 against a threshold of 100 is not condensed, 101
    // is. It is done on Python integers, so a huge product cannot overflow.
    int gt = PyObject_RichCompareBool(count.ptr(), threshold.ptr(), Py_GT);
    if (gt < 0) throw py::python_error();
    // The switch is applied last, so an error in the shape or in the comparison is raised even
    // when condensing is off.
    return enabled && gt == 1;
}

// Starts from one empty path and lengthens every path by each index of the next dimension. For (2,
// 2) that gives [[]], then [[0], [1]], then [[0,0], [0,1], [1,0], [1,1]], with the last index
// running fastest. Shape () keeps the single empty path.
std::vector<std::vector<Py_ssize_t>> index_paths(py::handle shape) {
    std::vector<std::vector<Py_ssize_t>> paths(1);
    for (py::handle d : as_list(shape)) {
        // Once a dimension of 0 left no paths, range() of the later dimensions never runs.
        if (paths.empty()) break;
        // range(dim): the same refusal for non-integers, nothing for 0 or below.
        PyObject* idx = PyNumber_Index(d.ptr());
        if (!idx) throw py::python_error();
        Py_ssize_t dim = PyLong_AsSsize_t(idx);
        Py_DECREF(idx);
        // PyLong_AsSsize_t returns -1 both for a real -1 and for a number that does not fit; only
        // the second leaves an exception. A real -1 goes on and yields no paths.
        if (dim == -1 && PyErr_Occurred()) throw py::python_error();
        std::vector<std::vector<Py_ssize_t>> next;
        // Tested first because a negative dimension cast to size_t would ask for an enormous
        // reservation.
        if (dim > 0) next.reserve(paths.size() * static_cast<size_t>(dim));
        for (const auto& p : paths)
            for (Py_ssize_t i = 0; i < dim; ++i) {
                next.push_back(p);
                next.back().push_back(i);
            }
        paths.swap(next);
    }
    return paths;
}

// The path {1, 0} becomes "[1][0]" and the empty path an empty text, which is how a scalar array
// gets an empty name.
std::string path_text(const std::vector<Py_ssize_t>& p) {
    std::string s;
    for (Py_ssize_t i : p) s += "[" + std::to_string(i) + "]";
    return s;
}

py::list indices_for_shape(py::handle shape, bool as_string) {
    py::list out;
    for (const auto& p : index_paths(shape)) {
        if (as_string) {
            out.append(py::str(path_text(p)));
        } else {
            py::list l;
            for (Py_ssize_t i : p) l.append(py::int_(i));
            out.append(l);
        }
    }
    return out;
}

using kit::format_text;

// Declared ahead because describe and append_prefixed call each other for nested spaces.
py::list describe(py::handle space, bool enabled, py::handle threshold);

/// Entries of `sub` with `prefix` put in front of each name.
void append_prefixed(py::list& res, py::handle sub, const std::string& prefix, bool enabled,
                     py::handle threshold) {
    // Prefixes are added as the recursion returns, innermost first: an element "[0]" under the key
    // pos, in the second place of a Tuple, becomes "['pos'][0]" and then "[1]['pos'][0]". Renaming
    // in place is fine because describe builds new dicts on each call.
    for (py::handle e : describe(sub, enabled, threshold)) {
        std::string old = py::str(e[S->k_name]);
        e[S->k_name] = py::str(prefix + old);
        res.append(e);
    }
}

// Each element stands as a scalar of its own, hence shape [1]: a Box of shape (2,) gives "[0]" and
// "[1]".
py::list element_entries(py::handle shape, const char* type) {
    py::list res;
    for (const auto& p : index_paths(shape))
        res.append(entry(py::str(path_text(p)), type, one(py::int_(1))));
    return res;
}

py::list describe(py::handle space, bool enabled, py::handle threshold) {
    // Composites recurse once per level, so the guard covers a space nested too deeply or inside
    // itself.
    kit::RecursionGuard guard(" while describing nested spaces");
    // Worked out for every kind, although only the array kinds use it, so any space given here
    // must have a `shape` attribute, even if it is None.
    bool is_condensed = condensed(space, enabled, threshold);
    py::list res;
    Kind k = kind_of(space);
    switch (k) {
        case kDiscrete:
            // For Discrete the shape field holds the number of choices, not dimensions:
            // Discrete(3) gives [3].
            res.append(entry(py::str(""), "Discrete", one(space.attr("n"))));
            break;
        case kBox:
        case kMultiBinary: {
            // The kind indexes the name table, which lets one branch serve both array types.
            const char* type = kKindNames[k];
            if (is_condensed) res.append(entry(py::str(""), type, as_list(space.attr("shape"))));
            else res = element_entries(space.attr("shape"), type);
            break;
        }
        case kMultiDiscrete: {
            py::object shape = space.attr("shape");
            if (is_condensed) {
                res.append(entry(py::str(""), "MultiDiscrete", as_list(shape)));
                break;
            }
            py::object nvec = space.attr("nvec");
            // Flattening puts the counts in row-major order, the same order as index_paths, so one
            // counter can run beside the paths. For nvec [[2, 3], [4, 5]] the path [1][0] is
            // third, i = 2, and gets 4.
            if (py::len(shape) != 1) nvec = S->np_array(nvec).attr("flatten")();
            Py_ssize_t i = 0;
            for (const auto& p : index_paths(shape)) {
                // An uncondensed element is listed as a Discrete of its own, with its own number
                // of choices as the shape.
                res.append(entry(py::str(path_text(p)), "Discrete", one(nvec[py::int_(i)])));
                ++i;
            }
            break;
        }
        case kText:
            // Here the shape field holds the longest permitted text length.
            res.append(entry(py::str(""), "Text", one(space.attr("max_length"))));
            break;
        case kDict:
            // Entries follow the order in which the subspaces are stored, and an empty Dict adds
            // none.
            for (auto kv : py::object(space.attr("spaces")).attr("items")()) {
                auto pair = py::borrow<py::tuple>(kv);
                append_prefixed(res, pair[1], "['" + format_text(pair[0]) + "']", enabled,
                                threshold);
            }
            break;
        case kTuple: {
            Py_ssize_t i = 0;
            for (py::handle sub : py::object(space.attr("spaces")))
                append_prefixed(res, sub, "[" + std::to_string(i++) + "]", enabled, threshold);
            break;
        }
        case kSequence:
            // A Sequence is a leaf here: the space of its items is not described.
            res.append(entry(py::str(""), "Sequence", one(py::int_(1))));
            break;
        case kGraph: {
            // Only the node space is read, and its dimensions are multiplied into one number: (4,
            // 2) gives the shape [8].
            py::object dims = as_list(space.attr("node_space").attr("shape"));
            res.append(entry(py::str(""), "Graph", one(S->math_prod(dims))));
            break;
        }
        // The result stays empty and no error is raised, so inside a Dict or Tuple the other
        // subspaces keep their entries.
        case kUnknown:
            // The module's logger as it stands at call time.
            kit::import(kModule).attr("logger").attr("info")(
                "Unknown space: '" + std::string(py::str(space)) + "' of type '" +
                std::string(py::str(py::type_of(space))) + "'");
            break;
    }
    return res;
}

py::object threshold_arg(py::handle v) { return kit::arg_int(v, "condensed_threshold"); }

// The annotations are stored as texts and are not evaluated here.
void annotate(py::object fn, std::initializer_list<std::pair<const char*, const char*>> items) {
    py::dict ann = fn.attr("__annotations__");
    for (const auto& [k, v] : items) ann[py::str(k)] = py::str(v);
}

}  // namespace

constexpr const char* kIsTreatedAsCondensedDoc =
    "Whether a space is described as one condensed entry rather than element by element.\n\n"
    "The element count is the product of the shape for the package's ``Box`` and\n"
    "the sum of the shape's dimensions for any other space (0 for one without a\n"
    "shape); the space is condensed when the count exceeds the threshold.\n\n"
    "Args:\n"
    "    space: A space.\n"
    "    is_condensed_enabled: False never condenses.\n"
    "    condensed_threshold: The element count a space must exceed to be\n"
    "        condensed (a number; a fraction is cut off).\n\n"
    "Returns:\n"
    "    True or False.\n\n"
    "Raises:\n"
    "    TypeError: If ``condensed_threshold`` is not a number.";

constexpr const char* kGetIndicesForShapeDoc =
    "The index paths of all elements of an array shape, in row-major order.\n\n"
    "Args:\n"
    "    shape: A tuple or list of dimensions.\n"
    "    as_string: True gives each path as text (\"[1][0]\"), False as a list of\n"
    "        ints.\n\n"
    "Returns:\n"
    "    A new list with one item per element; shape () gives one empty path.\n\n"
    "Example:\n"
    "    >>> get_indices_for_shape((2, 2))\n"
    "    ['[0][0]', '[0][1]', '[1][0]', '[1][1]']\n"
    "    >>> get_indices_for_shape((2,), as_string=False)\n"
    "    [[0], [1]]";

constexpr const char* kConvertSpaceToJsonDoc =
    "The flat description of a space: one entry per leaf, depth first.\n\n"
    "Each entry is a dict with \"name\" (the leaf's path: \"['key']\" per ``Dict``\n"
    "level, \"[i]\" per ``Tuple`` level, then an element's index path), \"type\" (the\n"
    "leaf's kind) and \"shape\" (a list). Array spaces (``Box``, ``MultiDiscrete``,\n"
    "``MultiBinary``) give one entry per element unless condensed\n"
    "(``is_treated_as_condensed``), then one entry for the whole space;\n"
    "composites contribute their subspaces' entries. An unrecognised kind gives\n"
    "no entry.\n\n"
    "Args:\n"
    "    space: A space.\n"
    "    is_condensed_enabled: False describes every array element by element.\n"
    "    condensed_threshold: The element count an array must exceed to be\n"
    "        condensed.\n\n"
    "Returns:\n"
    "    A new list of entries.\n\n"
    "Raises:\n"
    "    TypeError: If ``condensed_threshold`` is not a number.\n\n"
    "Example:\n"
    "    >>> from tarvo_core.spaces import Box, Dict, Discrete\n"
    "    >>> space = Dict({\"pos\": Box(0.0, 1.0, shape=(2,)), \"mode\": Discrete(3)})\n"
    "    >>> [(e[\"name\"], e[\"type\"]) for e in convert_space_to_json(space)]\n"
    "    [(\"['pos'][0]\", 'Box'), (\"['pos'][1]\", 'Box'), (\"['mode']\", 'Discrete')]";

KIT_MODULE(shapetools, m) {
    m.doc() = "Flat descriptions of spaces: one named entry per leaf.";
    m.attr("math") = kit::import("math");
    m.attr("Union") = kit::import("typing").attr("Union");
    m.attr("gym") = kit::import("gymnasium");
    m.attr("np") = kit::import("numpy");
    m.attr("tarvo_spaces") = kit::import(kPackage);
    m.attr("get_logger") = kit::import("tarvo_core.utils.logger").attr("get_logger");
    m.attr("logger") = kit::logger(kModule);
    // The values are matched to State's fields by position. The first three share a type, so
    // swapping them would compile and fail only in use.
    S = new State{kit::import("gymnasium.spaces"), kit::import("math").attr("prod"),
                  kit::import("numpy").attr("array"), py::str("name"), py::str("type"),
                  py::str("shape")};

    // Note [nested condensing]: the subspaces of a Dict or Tuple are described with the
    // caller's own switch and threshold, so a large array inside a composite is condensed like
    // a top-level one.
    annotate(kit::def(
                 m, "is_treated_as_condensed",
                 [](py::object space, py::object enabled, py::object threshold) {
                     // Any truthy object switches condensing on. Both options are converted before
                     // the space is touched, so a bad threshold is reported first.
                     bool on = kit::truthy(enabled);
                     py::object t = threshold_arg(threshold);
                     return condensed(space, on, t);
                 },
                 py::arg("space"), py::arg("is_condensed_enabled") = true,
                 py::arg("condensed_threshold") = kDefaultThreshold,
                 kit::doc(kIsTreatedAsCondensedDoc)),
             {{"space", "gym.Space"},
              {"is_condensed_enabled", "bool"},
              {"condensed_threshold", "int"}});
    annotate(kit::def(
                 m, "get_indices_for_shape",
                 [](py::object shape, py::object as_string) {
                     bool s = kit::truthy(as_string);
                     return indices_for_shape(shape, s);
                 },
                 py::arg("shape"), py::arg("as_string") = true,
                 kit::doc(kGetIndicesForShapeDoc)),
             {{"shape", "Union[tuple | list]"}, {"as_string", "bool"}});
    annotate(kit::def(
                 m, "convert_space_to_json",
                 [](py::object space, py::object enabled, py::object threshold) {
                     // The options are converted once here; the recursion then passes the same two
                     // values to every level.
                     bool on = kit::truthy(enabled);
                     py::object t = threshold_arg(threshold);
                     return describe(space, on, t);
                 },
                 py::arg("space"), py::arg("is_condensed_enabled") = true,
                 py::arg("condensed_threshold") = kDefaultThreshold,
                 kit::doc(kConvertSpaceToJsonDoc)),
             {{"space", "gym.Space"},
              {"is_condensed_enabled", "bool"},
              {"condensed_threshold", "int"}});
}
