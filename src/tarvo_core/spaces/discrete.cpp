// Discrete: one choice out of n, with the package's space method set.
#include <spacekinds.hpp>

namespace py = kit::py;
using namespace spacekinds;

namespace {

// Reads n from the Python attribute on every call, so no method here keeps its own copy of the
// size.
py::ssize_t choices(py::handle self) { return py::cast<py::ssize_t>(to_int(self.attr("n"_n))); }

// Samples are positions 0 .. n-1; a negative value is no position (numpy would count it from
// the end and mark the wrong choice).
py::array_t<float> one_hot(py::ssize_t n, py::handle sample) {
    long long p = position(element_int(sample), n);
    // Both ends are tested because p is used below as a raw offset into the buffer. With n = 3, a
    // p of -1 or 3 raises, and 0, 1 and 2 pass.
    if (p < 0 || p >= n)
        raise(PyExc_IndexError, "index " + std::to_string(p) +
                                    " is out of bounds for axis 0 with size " + std::to_string(n));
    py::array_t<float> r(n);
    float* d = r.mutable_data();
    // The array constructor allocates without clearing, so all n entries are zeroed before the
    // single 1 is written. For n = 3 and p = 2 the buffer ends as 0, 0, 1.
    std::fill(d, d + n, 0.0f);
    d[p] = 1.0f;
    return r;
}

// Handed to def_batch_axis below as this kind's converter. Anything with an astype method becomes
// int64; a value without one, such as a plain list or int, comes back unchanged.
py::object as_int64(py::object v) {
    if (py::hasattr(v, "astype")) return v.attr("astype"_n)(numpy().int64);
    return v;
}

}  // namespace

// The order of the module body matters. own is declared first because the lambdas of from_gym and
// from_json capture copies of it while the class is still being built. They run only when Python
// calls them, after own.set at the end has supplied the finished class, so they rely on copies of
// own reaching the class stored there.
KIT_MODULE(discrete, m) {
    m.doc() = "Discrete: one choice out of n.";
    OwnClass own;
    kit::Class c = kind_class(m, "Discrete", "Discrete", own);
    c.doc("One choice out of n (gymnasium's Discrete with the space method set).\n\n"
          "The constructor takes gymnasium's parameters (``n``, ``seed``, ``start``)\n"
          "and hands them on unchanged. Flat samples are one-hot vectors of n entries.\n\n"
          "Example:\n"
          "    >>> from tarvo_core.spaces import Discrete\n"
          "    >>> space = Discrete(3)\n"
          "    >>> space.flatten_sample(2)\n"
          "    array([0., 0., 1.], dtype=float32)\n"
          "    >>> space.unflatten_sample(space.flatten_sample(2))\n"
          "    2");

    // Only n is taken from the given space; every other constructor parameter keeps its default.
    c.def_static(
        "from_gym", [own](py::object gym_space) { return own(gym_space.attr("n"_n)); },
        py::arg("gym_space"),
        kit::doc(spacedoc::from_gym));

    c.def(
        "reshape",
        [](py::object, py::object sensors) {
            // Reshaping to the empty tuple succeeds only for exactly one element, whatever the
            // nesting: [[2]] gives 2, while [1, 2] or an empty list raises numpy's ValueError. The
            // range is not tested here; a value of n or more is first refused by one_hot, when the
            // sample is flattened.
            return to_int(np().attr("array"_n)(sensors).attr("reshape"_n)(py::tuple()));
        },
        py::arg("sensors"),
        kit::doc("Bring a raw value to a sample: the single value it holds, as an int.\n\n"
                 "Args:\n"
                 "    sensors: A number, or an array or list holding exactly one.\n\n"
                 "Returns:\n"
                 "    A plain int."));

    c.def("flatten", [](py::object self) {
        // The same pair of arrays that get_boundaries returns, so the limits of the flat Box and
        // the reported bounds agree.
        py::tuple bounds = unit_bounds(py::int_(choices(self)));
        return pkg("Box")(py::arg("low") = bounds[0], py::arg("high") = bounds[1],
                          py::arg("dtype") = numpy().int8);
    },
          kit::doc("The space of flat samples: an int8 ``Box`` between 0 and 1 with one entry "
                   "per choice.\n\n"
                   "Returns:\n"
                   "    A one-axis ``Box`` of ``n`` entries."));

    c.def(
        "flatten_sample",
        [](py::object self, py::object sample) { return one_hot(choices(self), sample); },
        py::arg("sample"),
        kit::doc("The sample as a one-hot vector of ``n`` entries.\n\n"
                 "Args:\n"
                 "    sample: A choice, 0 to n - 1.\n\n"
                 "Returns:\n"
                 "    A float32 numpy array of ``n`` entries, 1 at the sample's position\n"
                 "    and 0 elsewhere.\n\n"
                 "Raises:\n"
                 "    IndexError: If the choice is out of range."));

    // The first position holding exactly 1; none fails as numpy's empty index does.
    c.def(
        "unflatten_sample",
        [](py::object, py::object sample) {
            // Shortcut for the usual case, a one-axis array. Lists and arrays with more axes take
            // the numpy route further down, which gives the same answer through Python calls.
            if (is_ndarray(sample) && py::borrow<py::array>(sample).ndim() == 1) {
                char kind = py::borrow<py::array>(sample).dtype().kind();
                // Only float, signed, unsigned and bool arrays may go through the forced cast to
                // double. A complex entry such as 1+2j, for example, would lose its imaginary part
                // in the cast and wrongly count as a 1; it goes to the numpy comparison instead.
                if (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') {
                    auto v = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
                        sample);
                    // The scan stops at the first match, so [0, 1, 1] gives 1. The comparison is
                    // exact: 0.999 is not a hit. The length of the vector is not compared with n.
                    for (py::ssize_t i = 0; i < v.size(); ++i)
                        if (v.data()[i] == 1.0) return py::object(py::int_(i));
                    // Reached for an empty array as well as for one without a 1. Callers see an
                    // IndexError on either route, since hits[0] below raises the same type when
                    // hits is empty.
                    raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
                }
            }
            // flatnonzero counts positions over the flattened array, so [[0, 0], [1, 0]] gives 2.
            py::object hits = np().attr("flatnonzero"_n)(
                np().attr("equal"_n)(np().attr("asarray"_n)(sample), 1));
            return to_int(hits[py::int_(0)]);
        },
        py::arg("sample"),
        kit::doc("The choice a one-hot vector encodes (the inverse of ``flatten_sample``).\n\n"
                 "Args:\n"
                 "    sample: A one-dimensional array.\n\n"
                 "Returns:\n"
                 "    The first position holding exactly 1, as an int.\n\n"
                 "Raises:\n"
                 "    IndexError: If no entry is 1."));

    // A policy emits the choice itself, not its one-hot form. This count therefore differs from
    // the flat length: Discrete(5) counts 1 here but takes 5 entries in a flat sample.
    c.def("flat_action_size", [](py::object) { return py::int_(1); },
          kit::doc("The number of action entries a policy emits for this space: always 1.\n\n"
                   "Returns:\n"
                   "    1."));

    c.def("get_action_mask_space", [](py::object self) { return unit_box(choices(self)); },
          kit::doc("The space of valid action masks: an int8 0/1 ``Box`` with one entry per "
                   "choice.\n\n"
                   "Returns:\n"
                   "    A one-axis ``Box`` of ``n`` entries."));

    c.def("get_no_action_mask",
          [](py::object self) { return np().attr("ones"_n)(choices(self), numpy().int8); },
          kit::doc("The action mask that allows every choice.\n\n"
                   "Returns:\n"
                   "    int8 ones, one per choice."));

    c.def(
        "convert_to_tarvo_space",
        [](py::object self, py::object sensors) {
            return one_sensor_space(self, sensors, "discrete");
        },
        py::arg("sensors"),
        kit::doc(spacedoc::convert_to_tarvo_space_one_sensor));

    def_batch_axis(c, as_int64);

    c.def(
        "get_sample_as_tarvo_sensors",
        [](py::object, py::object sample, py::object sensors) {
            // element_int is also how one_hot reads a sample, so a choice is interpreted the same
            // way for sensors and for flat vectors.
            return one_sensor_sample(sample, sensors, element_int);
        },
        py::arg("sample"), py::arg("sensors"),
        kit::doc("The sample as the value of the one sensor that observes the space.\n\n"
                 "Args:\n"
                 "    sample: A choice (an int, or an array holding one).\n"
                 "    sensors: A list holding exactly one ``Sensor``.\n\n"
                 "Returns:\n"
                 "    A dict mapping the sensor's name to the choice, as an int.\n\n"
                 "Raises:\n"
                 "    TypeError: If ``sensors`` is not a list.\n"
                 "    Exception: If the list does not hold exactly one sensor."));

    c.def("generate_sensors", [](py::object) { return new_sensors(1, "discrete-", true); },
          kit::doc("One new sensor observing the space, named \"discrete-\" and a fresh random "
                   "identifier.\n\n"
                   "Returns:\n"
                   "    A list of one ``Sensor``."));

    c.def(
        "coerce_sample",
        [](py::object self, py::object sample) {
            // conform is given an ndarray in both cases; a plain int becomes a zero-axis array
            // first.
            return conform(self, is_ndarray(sample) ? sample : np().attr("array"_n)(sample));
        },
        py::arg("sample"), kit::doc("Conform the sample to the space"));

    c.def("get_boundaries", [](py::object self) { return unit_bounds(py::int_(choices(self))); },
          kit::doc("The bounds of the space's flat (one-hot) form.\n\n"
                   "Returns:\n"
                   "    A tuple (low, high) of int8 arrays of ``n`` entries: zeros and\n"
                   "    ones."));

    c.def(
        "fit_mask",
        [](py::object self, py::object mask) {
            // np.array copies, so the result shares no memory with the caller's mask. The reshape
            // enforces the entry count but not the layout: with n = 4 a 2 by 2 mask is accepted
            // and read row by row, and three entries raise ValueError. Tuple's fit_mask calls this
            // for its Discrete entries.
            return np().attr("array"_n)(mask, numpy().int8)
                .attr("reshape"_n)(py::make_tuple(choices(self)));
        },
        py::arg("mask"),
        kit::doc("A mask converted to the space's mask form.\n\n"
                 "Args:\n"
                 "    mask: Anything numpy turns into an array of ``n`` entries.\n\n"
                 "Returns:\n"
                 "    The mask as a one-axis numpy int8 array of ``n`` entries.\n\n"
                 "Raises:\n"
                 "    ValueError: If it does not hold ``n`` entries."));

    c.def("to_json", [](py::object self) {
        py::dict r;
        r["type"] = "Discrete";
        // gymnasium holds n as a numpy integer, which Python's json module refuses to write, hence
        // the conversion to a plain int.
        r["n"] = to_int(self.attr("n"_n));
        return r;
    },
          kit::doc("The JSON form of the space.\n\n"
                   "Returns:\n"
                   "    A dict with \"type\" (\"Discrete\") and \"n\"; ``from_json`` reads it\n"
                   "    back."));

    c.def_static(
        "from_json",
        [own](py::object json_data) {
            // Checked before the lookup, so an argument of the wrong type is reported by name
            // instead of failing at the subscript. A dict without "n" raises KeyError.
            kit::arg_dict(json_data, "json_data");
            return own(json_data["n"]);
        },
        py::arg("json_data"),
        kit::doc(spacedoc::from_json_checked));

    // finish must come first because it yields the class that own stores, and the tag on the next
    // line reads that class back through own.get().
    own.set(c.finish());
    tag_flat_form(own.get(), FlatForm::discrete);
}
