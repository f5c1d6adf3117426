// MultiDiscrete: several independent discrete choices, with the package's space method set.
#include <spacekinds.hpp>

#include <cmath>

namespace py = kit::py;
using namespace spacekinds;

namespace {

constexpr const char* kCoerceRefused = "Sample must be a numpy array or a list.";

using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;

py::object nvec_of(py::handle self) { return self.attr("nvec"); }

// A zero-dimensional nvec, as in MultiDiscrete(3), is the single-component case. numpy refuses
// len() and iteration on such an array, so methods that walk the top-level entries ask this first.
bool scalar(py::handle self) { return py::cast<int>(nvec_of(self).attr("ndim")) == 0; }

// nvec's entries in row-major order (a C-ordered view of any shape).
I64 flat_nvec(py::handle self) { return I64::ensure(nvec_of(self)); }

// Gives the length of the flat one-hot form: [2, 3] yields 5, and a zero-dimensional nvec of 3
// yields 3, since its flat view holds that one entry.
std::int64_t nvec_sum(py::handle self) {
    I64 nv = flat_nvec(self);
    std::int64_t s = 0;
    for (py::ssize_t i = 0; i < nv.size(); ++i) s += nv.data()[i];
    return s;
}

// Mirrors numpy's message for a bad index, treating the component's piece as a one-axis array of n
// entries: v = 5 with n = 3 gives "index 5 is out of bounds for axis 0 with size 3".
[[noreturn]] void out_of_bounds(long long v, long long n) {
    raise(PyExc_IndexError, "index " + std::to_string(v) + " is out of bounds for axis 0 with size " +
                                std::to_string(n));
}

// The per-row spaces of a non-scalar nvec: the package's MultiDiscrete of each top-level entry.
std::vector<py::object> rows(py::handle self) {
    // Iterating nvec walks its first axis. [2, 3] gives two spaces with a scalar nvec, while [[2,
    // 3], [4, 5]] gives two spaces of two components, so the mask methods that call this nest one
    // level per axis.
    py::object cls = pkg("MultiDiscrete");
    std::vector<py::object> r;
    for (auto entry : nvec_of(self)) r.push_back(cls(entry));
    return r;
}

// A numpy array is one batched sample, handed to `whole`; any other sequence holds one tensor
// per entry, each handed to `each`.
template <class W, class E>
py::object per_batch(py::handle sample, W&& whole, E&& each) {
    // An array is handed over whole because the batch axis is part of its shape. Otherwise the
    // results go into a new list in input order, so a tuple of tensors also comes back as a list.
    if (is_ndarray(sample)) return whole(sample);
    py::list r;
    for (auto e : sample) r.append(each(e));
    return r;
}

// Samples are stored as int8 downstream: refuse what int8 cannot hold rather than let the cast
// wrap it into another action. Fractions are truncated toward zero.
py::object to_int8_checked(py::object arr) {
    const Numpy& n = numpy();
    std::string kind = py::str(arr.attr("dtype").attr("kind"));
    // Booleans are 0 or 1 and an empty array has no value to test, so both skip the range check.
    if (kind == "b" || py::cast<py::ssize_t>(arr.attr("size")) == 0)
        return arr.attr("astype")(n.int8);
    py::object values = arr;
    if (kind == "f") {
        // Truncation comes before the range check, so the bounds apply to the value that would be
        // stored: 127.9 becomes 127 and passes, -128.6 becomes -128 and passes, 128.0 is refused.
        values = n.np.attr("trunc")(arr);
    } else if (kind != "i" && kind != "u") {
        values = arr.attr("astype")(n.float64);  // objects, text: numbers or a conversion error
        values = n.np.attr("trunc")(values);
    }
    // The test is "not within the range" rather than "below or above it" because a NaN compares
    // false both ways. In the second form it would slip through to the cast; here it counts as
    // bad.
    py::object bad = n.np.attr("logical_not")(n.np.attr("logical_and")(
        n.np.attr("greater_equal")(values, -128), n.np.attr("less_equal")(values, 127)));
    if (py::cast<bool>(n.np.attr("any")(bad))) {
        // The value reported is the one in arr, before truncation, so 200.5 is shown as 200.5.
        // ravel and flatnonzero both number elements in row-major order, which is why the position
        // found in one fits the other.
        py::object first = n.np.attr("ravel")(arr)[n.np.attr("flatnonzero")(bad)[py::int_(0)]];
        raise(PyExc_ValueError,
              "Sample value " + str_text(first) + " does not fit in int8 (-128 to 127).");
    }
    return values.attr("astype")(n.int8);
}

}  // namespace

KIT_MODULE(choicevector, m) {
    m.doc() = "MultiDiscrete: several independent discrete choices.";
    // The lambdas below copy this handle while the class is still being built; own.set at the end
    // of the module fills it in.
    OwnClass own;
    // The base as the class was built: user code may rebind the gymnasium name to this class.
    py::object base = gym("MultiDiscrete");
    kit::Class c = kind_class(m, "MultiDiscrete", "MultiDiscrete", own);
    c.doc("Several independent discrete choices (gymnasium's MultiDiscrete, with the method "
          "set).\n\n"
          "The constructor takes gymnasium's parameters (``nvec``, ``dtype``, ``seed``,\n"
          "``start``) and hands them on unchanged. Indexing gives the ``Discrete`` of\n"
          "one component; flat samples are the components' one-hot vectors end to end.\n\n"
          "Example:\n"
          "    >>> from tarvo_core.spaces import MultiDiscrete\n"
          "    >>> space = MultiDiscrete([2, 3])\n"
          "    >>> space[1]\n"
          "    Discrete(3)\n"
          "    >>> space.flatten_sample([1, 0])\n"
          "    array([0., 1., 1., 0., 0.])");

    c.def_static(
        "from_gym", [own](py::object gym_space) { return own(gym_space.attr("nvec")); },
        py::arg("gym_space"),
        kit::doc(spacedoc::from_gym));

    // "nvec" is the one key read here. Its nesting carries the shape, so [[2, 3], [4, 5]] comes
    // back as a two-by-two nvec.
    c.def_static(
        "from_json", [own](py::object json_data) { return own(json_data["nvec"]); },
        py::arg("json_data"),
        kit::doc(spacedoc::from_json));

    c.def("to_json", [](py::object self) {
        py::dict r;
        r["type"] = "MultiDiscrete";
        // tolist also turns numpy integers into plain Python ones, which the json module can
        // write. A zero-dimensional nvec becomes a bare number.
        r["nvec"] = nvec_of(self).attr("tolist")();
        return r;
    },
          kit::doc("The JSON form of the space.\n\n"
                   "Returns:\n"
                   "    A dict with \"type\" (\"MultiDiscrete\") and \"nvec\" (a nested list);\n"
                   "    ``from_json`` reads it back."));

    // The target shape comes from one draw of the base sampler, as the space's own samples have.
    c.def(
        "reshape",
        [base](py::object self, py::object sample) {
            py::object arr = np().attr("array")(sample);
            // Calling the base's method with self bypasses a sample method defined on this class
            // or a subclass. Only the shape of the draw is used, but drawing advances the space's
            // random generator, so a reshape between two samples changes the second one.
            py::object drawn = base.attr("sample")(self);
            return arr.attr("reshape")(drawn.attr("shape"));
        },
        py::arg("sample"),
        kit::doc("Bring a raw value to the shape of the space's samples.\n\n"
                 "Args:\n"
                 "    sample: Anything numpy turns into an array of the right size.\n\n"
                 "Returns:\n"
                 "    A numpy array of the samples' shape."));

    c.def(
        "__getitem__",
        [base](py::object self, py::object index) {
            py::object i = kit::arg_int(index, "index");
            // The base's method is called directly because self[i] would land in this method
            // again. The gymnasium space it yields is then turned into the package's Discrete.
            py::object sub = base.attr("__getitem__")(self, i);
            return pkg("Discrete").attr("from_gym")(sub);
        },
        py::arg("index"));

    c.def("flatten", [](py::object self) { return unit_box(nvec_sum(self)); },
          kit::doc("The space of flat samples: an int8 ``Box`` between 0 and 1.\n\n"
                   "It has one entry per choice of every component (the one-hot pieces end\n"
                   "to end).\n\n"
                   "Returns:\n"
                   "    A one-axis ``Box`` of ``nvec.sum()`` entries."));

    // One-hot per component, concatenated in row-major order.
    c.def(
        "flatten_sample",
        [](py::object self, py::object sample) {
            // With nvec [2, 3] and sample [1, 0], the first piece starts at 0 and gets its one at
            // position 1; the offset moves to 2 and the second piece gets its one at 2 + 0, giving
            // [0, 1, 1, 0, 0].
            I64 nv = flat_nvec(self);
            py::array raw = py::array::ensure(sample);
            if (!raw) raw = np().attr("asarray")(sample);  // raises numpy's own error
            char kind = raw.dtype().kind();
            // Integers that fit int64 are read directly; anything else (fractions, uint64,
            // objects) entry by entry through int(), fractions truncated toward zero.
            bool direct = kind == 'i' || kind == 'b' || (kind == 'u' && raw.itemsize() < 8);
            std::vector<long long> values;
            py::list entries;
            if (direct) {
                I64 v = I64::ensure(raw);
                values.assign(v.data(), v.data() + v.size());
            } else {
                entries = np().attr("ravel")(raw).attr("tolist")();
            }
            py::ssize_t count = direct ? (py::ssize_t)values.size() : py::len(entries);
            // Components and entries are paired up to the shorter of the two. The total is summed
            // over the same pairs, so the buffer has exactly the room the loop below needs.
            py::ssize_t pairs = std::min<py::ssize_t>(nv.size(), count);
            std::int64_t total = 0;
            for (py::ssize_t i = 0; i < pairs; ++i) total += nv.data()[i];
            py::array_t<double> r(total);
            double* d = r.mutable_data();
            std::fill(d, d + total, 0.0);
            std::int64_t off = 0;
            for (py::ssize_t i = 0; i < pairs; ++i) {
                long long n = nv.data()[i];
                long long v = direct ? values[i] : position(to_int(entries[i]), n);
                // Negative choices count from the end, as in numpy indexing: n = 3 accepts -3 to
                // 2, and -1 sets position 2. The check must precede the write, since a bad v would
                // land in a neighbour's piece or outside the buffer.
                if (v >= n || v < -n) out_of_bounds(v, n);
                d[off + (v < 0 ? n + v : v)] = 1.0;
                off += n;
            }
            return r;
        },
        py::arg("sample"),
        kit::doc("The sample as one-hot pieces, one per component in row-major order, end to "
                 "end.\n\n"
                 "Args:\n"
                 "    sample: A plain sample (an array of choices).\n\n"
                 "Returns:\n"
                 "    A one-dimensional float array of ``nvec.sum()`` entries.\n\n"
                 "Raises:\n"
                 "    IndexError: If a choice is out of its component's range."));

    // Inverse of flatten_sample: the argmax of each component's piece (lowest position on ties).
    c.def(
        "unflatten_sample",
        [](py::object self, py::object sample) {
            // With nvec [2, 3], the flat sample [0, 1, 1, 0, 0] splits into [0, 1] and [1, 0, 0],
            // whose largest entries sit at 1 and 0, so the result is [1, 0].
            I64 nv = flat_nvec(self);
            py::array_t<std::int64_t> out(nv.size());
            std::int64_t* o = out.mutable_data();
            // Numeric one-axis arrays are read in a type that holds their values exactly.
            char read = 0;  // 'd': as double, 'i': as int64, 'u': as uint64
            if (is_ndarray(sample)) {
                py::array a = py::borrow<py::array>(sample);
                char kind = a.dtype().kind();
                py::ssize_t size = a.itemsize();
                if (a.ndim() == 1) {
                    // Doubles hold integers exactly up to 2^53, so the types listed here lose
                    // nothing. Eight-byte integers keep their own type, because 2^53 and 2^53 + 1
                    // would tie as doubles. Anything else, such as a list or an array with more
                    // axes, leaves read at 0 and goes through numpy's argmax.
                    if (kind == 'b' || (kind == 'f' && size <= 8) ||
                        ((kind == 'i' || kind == 'u') && size <= 4))
                        read = 'd';
                    else if ((kind == 'i' || kind == 'u') && size == 8)
                        read = kind;
                }
            }
            std::int64_t off = 0;
            // numpy's argmax: the first largest entry, a NaN counting as largest.
            auto argmax_pieces = [&](const auto* d, std::int64_t len) {
                for (py::ssize_t k = 0; k < nv.size(); ++k) {
                    std::int64_t n = nv.data()[k];
                    // Both ends are clipped to the array's length, so a short sample is not read
                    // past its end. A partly covered piece is decided on the entries it has; a
                    // piece with none left, or a component of zero choices, raises.
                    std::int64_t lo = std::min(off, len), hi = std::min(off + n, len);
                    if (hi <= lo) raise(PyExc_ValueError, "attempt to get argmax of an empty sequence");
                    std::int64_t best = lo;
                    // The strict comparison keeps the first of equal entries. d[j] != d[j] holds
                    // just for a NaN, and once best is a NaN neither test can succeed, so the
                    // first NaN stays.
                    for (std::int64_t j = lo + 1; j < hi; ++j)
                        if (d[j] > d[best] || (d[j] != d[j] && d[best] == d[best])) best = j;
                    o[k] = best - lo;
                    off += n;
                }
            };
            if (read == 'd') {
                F64 v = F64::ensure(sample);
                argmax_pieces(v.data(), v.size());
            } else if (read == 'i') {
                I64 v = I64::ensure(sample);
                argmax_pieces(v.data(), v.size());
            } else if (read == 'u') {
                auto v = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>::ensure(
                    sample);
                argmax_pieces(v.data(), v.size());
            } else {
                for (py::ssize_t k = 0; k < nv.size(); ++k) {
                    std::int64_t n = nv.data()[k];
                    // The same offsets applied through Python slicing, which lists accept too. A
                    // slice beyond the end is empty, and numpy's argmax raises a ValueError on it.
                    py::object piece = sample[py::slice(off, off + n, 1)];
                    o[k] = py::cast<std::int64_t>(to_int(np().attr("argmax")(piece)));
                    off += n;
                }
            }
            // The choices were written in row-major order, so the reshape puts number k back at
            // its component's place in nvec.
            return out.attr("reshape")(nvec_of(self).attr("shape"));
        },
        py::arg("sample"),
        kit::doc("The choices a flat sample encodes (the inverse of ``flatten_sample``).\n\n"
                 "Each component's choice is the position of the largest entry of its piece\n"
                 "(the first one on ties).\n\n"
                 "Args:\n"
                 "    sample: A one-dimensional array of ``nvec.sum()`` entries.\n\n"
                 "Returns:\n"
                 "    An int64 array of the shape of ``nvec``.\n\n"
                 "Raises:\n"
                 "    ValueError: If the array is too short for a component's piece."));

    c.def("flat_action_size", [](py::object self) {
        if (scalar(self)) return py::int_(1);
        // Counts components on all axes of nvec, not their choices: [[2, 3], [4, 5]] gives 4,
        // while its flat one-hot form has 14 entries.
        return py::int_(py::cast<py::ssize_t>(nvec_of(self).attr("size")));
    },
          kit::doc("The number of action entries a policy emits for this space: one per "
                   "component.\n\n"
                   "Returns:\n"
                   "    A plain int."));

    c.def("get_action_mask_space", [](py::object self) -> py::object {
        // Ends the recursion through rows(): the rows of [2, 3] are themselves MultiDiscrete
        // spaces with a scalar nvec, so their calls arrive here and are answered by Discrete.
        if (scalar(self))
            return pkg("Discrete")(to_int(nvec_of(self))).attr("get_action_mask_space")();
        py::list spaces;
        for (auto& row : rows(self)) spaces.append(row.attr("get_action_mask_space")());
        return pkg("Tuple")(spaces);
    },
          kit::doc("The space of valid action masks.\n\n"
                   "Returns:\n"
                   "    For a single component, that ``Discrete``'s mask space; otherwise a\n"
                   "    ``Tuple`` of the components' mask spaces."));

    c.def("get_no_action_mask", [](py::object self) -> py::object {
        if (scalar(self))
            return pkg("Discrete")(to_int(nvec_of(self))).attr("get_no_action_mask")();
        // Follows the same recursion as get_action_mask_space, so both results nest alike. For [2,
        // 3] the masks are [1, 1] and [1, 1, 1].
        py::list masks;
        for (auto& row : rows(self)) masks.append(row.attr("get_no_action_mask")());
        return py::tuple(masks);
    },
          kit::doc("The action mask that allows every action.\n\n"
                   "Returns:\n"
                   "    For a single component, int8 ones of its choice count; otherwise a\n"
                   "    tuple of such arrays, one per component."));

    c.def(
        "fit_mask",
        [](py::object self, py::object mask) {
            const Numpy& n = numpy();
            py::list pieces;
            // A tuple is taken as already split: its entries are converted one by one, without
            // consulting nvec.
            if (PyTuple_Check(mask.ptr())) {
                for (auto e : mask) pieces.append(n.np.attr("array")(e, n.int8));
                return py::tuple(pieces);
            }
            // The slices below are views of this fresh copy, so writing to a returned piece leaves
            // the caller's mask alone. With nvec [2, 3], [1, 1, 0, 1, 1] splits into [1, 1] and
            // [0, 1, 1].
            py::object flat = n.np.attr("array")(mask, n.int8).attr("flatten")();
            I64 nv = flat_nvec(self);
            std::int64_t off = 0;
            for (py::ssize_t k = 0; k < nv.size(); ++k) {
                std::int64_t len = nv.data()[k];
                pieces.append(flat[py::slice(off, off + len, 1)]);
                off += len;
            }
            return py::tuple(pieces);
        },
        py::arg("mask"),
        kit::doc("A mask converted to the space's mask form: one int8 array per component.\n\n"
                 "Args:\n"
                 "    mask: A tuple of per-component masks, or one array holding the\n"
                 "        components' masks end to end.\n\n"
                 "Returns:\n"
                 "    A tuple of int8 numpy arrays."));

    // Bounds of the flat (one-hot) form.
    c.def("get_boundaries", [](py::object self) { return unit_bounds(py::int_(nvec_sum(self))); },
          kit::doc("The bounds of the space's flat (one-hot) form.\n\n"
                   "Returns:\n"
                   "    A tuple (low, high) of int8 arrays of ``nvec.sum()`` entries: zeros\n"
                   "    and ones."));

    c.def(
        "coerce_sample",
        [](py::object, py::object sample) {
            // Tuples are refused along with other sequences. Values are later tested against the
            // int8 range, not against nvec, so a choice beyond its component's count is not
            // detected here.
            if (!is_ndarray(sample) && !PyList_Check(sample.ptr()))
                raise(PyExc_ValueError, kCoerceRefused);
            return to_int8_checked(np().attr("asarray")(sample));
        },
        py::arg("sample"),
        kit::doc("Conform the sample to the space.\n\n"
                 "Args:\n"
                 "    sample: A numpy array or a list of choices.\n\n"
                 "Returns:\n"
                 "    The sample as an int8 numpy array (fractions truncated toward zero).\n\n"
                 "Raises:\n"
                 "    ValueError: If the sample is neither an array nor a list, or a value\n"
                 "        does not fit int8."));

    c.def(
        "unbatch_sample",
        [](py::object, py::object sample) {
            // squeeze(0) needs a leading axis of length one: shape (1, 2) becomes (2,), and numpy
            // raises a ValueError for a longer batch.
            return per_batch(
                sample, [](py::handle a) { return a.attr("squeeze")(0); }, squeeze0);
        },
        py::arg("sample"),
        kit::doc(spacedoc::unbatch_sample));

    c.def(
        "expand_dims_of_batch",
        [](py::object, py::object sample) {
            return per_batch(
                sample, [](py::handle a) { return np().attr("expand_dims")(a, 0); }, unsqueeze0);
        },
        py::arg("sample"),
        kit::doc(spacedoc::expand_dims_of_batch));

    c.def(
        "get_sample_as_tarvo_sensors",
        [](py::object, py::object sample, py::object sensors) {
            kit::arg_list(sensors, "sensors");
            py::dict r;
            py::ssize_t i = 0;
            // Sensors and entries are paired by position. Entries past the last sensor are not
            // read.
            for (auto s : sensors) r[s.attr("name")] = element_int(sample[py::int_(i++)]);
            return r;
        },
        py::arg("sample"), py::arg("sensors"),
        kit::doc("The sample as one value per sensor: sensor i observes the choice of component "
                 "i.\n\n"
                 "Args:\n"
                 "    sample: A plain sample (an array of choices).\n"
                 "    sensors: A list of ``Sensor``, one per component.\n\n"
                 "Returns:\n"
                 "    A dict mapping each sensor's name to its choice, as an int.\n\n"
                 "Raises:\n"
                 "    TypeError: If ``sensors`` is not a list."));

    c.def("generate_sensors", [](py::object self) {
        // len counts the first axis of nvec, so there is one sensor per top-level entry; a scalar
        // nvec has no length and gets one.
        return new_sensors(scalar(self) ? 1 : py::len(nvec_of(self)), "multi-discrete-", true);
    },
          kit::doc("One new sensor per component, named \"multi-discrete-\" and a fresh random "
                   "identifier.\n\n"
                   "Returns:\n"
                   "    A list of ``Sensor``."));

    c.def(
        "convert_to_tarvo_space",
        [](py::object self, py::object sensors) {
            kit::arg_list(sensors, "sensors");
            py::ssize_t count = py::len(sensors);
            // Checking the count first means a mismatch is reported in terms of sensors, before a
            // component is looked up.
            if (count != py::len(self))
                wrong_sensor_count(count, "be the same as the sensor_space_spec tuple (" +
                                              str_text(nvec_of(self)) + ")!");
            // self[i] goes through __getitem__ above, so the mapping holds the package's Discrete
            // spaces.
            py::dict mapping =
                by_sensor(sensors, [&](py::ssize_t i) -> py::object { return self[py::int_(i)]; });
            return pkg("Dict")(mapping);
        },
        py::arg("sensors"),
        kit::doc("The observation space of one sensor per component.\n\n"
                 "Args:\n"
                 "    sensors: A list of ``Sensor``, one per component.\n\n"
                 "Returns:\n"
                 "    A ``Dict`` space mapping sensor i's name to the ``Discrete`` of\n"
                 "    component i.\n\n"
                 "Raises:\n"
                 "    TypeError: If ``sensors`` is not a list.\n"
                 "    Exception: If the number of sensors is not the number of components."));

    // The two calls below use own.get(), so the finished class has to be stored first.
    own.set(c.finish());
    mark_override(own.get(), "reshape");
    tag_flat_form(own.get(), FlatForm::multi_discrete);
}
