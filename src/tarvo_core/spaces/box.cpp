// Box: gymnasium's bounded array space with the package's space method set.
#include <dtypetext.hpp>
#include <spacekinds.hpp>

namespace py = kit::py;
using namespace spacekinds;

namespace {

constexpr const char* kCoerceRefused = "Sample must be a numpy array or a list, got ";
constexpr const char* kSensorDescription = "Box space";

// The space's shape as a list with its last dimension doubled; an empty shape has none.
py::list mask_shape(py::handle self) {
    // The shape is a tuple, so this list is a new object and doubling its last entry leaves the
    // space untouched. Shape (2, 3) gives [2, 6], and (4,) gives [8].
    py::list shape(self.attr("shape"_n));
    // For an empty shape `last` would be -1, so the check has to come before the indexing. The
    // callers for masks all pass through here and raise the same IndexError.
    if (shape.empty()) raise(PyExc_IndexError, "list index out of range");
    py::ssize_t last = py::len(shape) - 1;
    shape[last] = py::object(shape[last]) * py::int_(2);
    return shape;
}

// The product starts at 1, so an empty shape counts as one element, while a dimension of 0 makes
// the count 0. Shape (2, 3) gives 6. Both flatten and flat_action_size use it, which keeps the
// flat space's length equal to the reported action size.
py::object element_count(py::handle self) {
    std::size_t n = 1;
    for (auto d : shape_of(self)) n *= static_cast<std::size_t>(d);
    return py::int_(n);
}

}  // namespace

// The class calls its own constructor from several methods, but those lambdas are created before
// the class object exists. They capture `own` instead, which is filled at the end of this block
// once finish() has returned the class; no method may be called before that.
KIT_MODULE(box, m) {
    m.doc() = "Box: bounded numeric arrays of a fixed shape.";
    OwnClass own;
    kit::Class c = kind_class(m, "Box", "Box", own);
    c.doc("Bounded numeric arrays of a fixed shape (gymnasium's Box with the space method "
          "set).\n\n"
          "The constructor takes gymnasium's parameters (``low``, ``high``, ``shape``,\n"
          "``dtype``, ``seed``) and hands them on unchanged.\n\n"
          "Example:\n"
          "    >>> from tarvo_core.spaces import Box\n"
          "    >>> space = Box(-1.0, 1.0, shape=(2, 3))\n"
          "    >>> space.flatten().shape\n"
          "    (6,)\n"
          "    >>> space.flatten_sample(space.sample()).shape\n"
          "    (6,)\n"
          "    >>> Box.from_json(space.to_json()) == space\n"
          "    True");

    c.def_static(
        "from_gym",
        [own](py::object space) {
            // The four values are passed by position in the order of gymnasium's constructor. The
            // seed is not among them, so the new space does not continue the random sequence of
            // the one given.
            return own(space.attr("low"_n), space.attr("high"_n), space.attr("shape"_n),
                       space.attr("dtype"_n));
        },
        py::arg("space"),
        kit::doc(spacedoc::from_gym));

    c.def(
        "sample",
        [own](py::object self, py::object) { return own.super(self).attr("sample"_n)(); },
        py::arg("mask") = py::none(),
        kit::doc(spacedoc::sample_unmasked));

    c.def(
        "reshape",
        [](py::object self, py::object sensors) {
            py::object dtype = self.attr("dtype"_n);
            // A list is converted straight to the space's dtype, while an existing array keeps its
            // own until the astype below. That last step therefore matters mainly for arrays, and
            // as astype copies by default, the result does not share memory with the caller's
            // array.
            py::object arr = is_ndarray(sensors) ? sensors : np().attr("array"_n)(sensors, dtype);
            // Only the element count has to match, not the layout: for shape (2, 3), six values
            // are accepted flat or as (3, 2), and five make numpy raise ValueError.
            return arr.attr("reshape"_n)(self.attr("shape"_n)).attr("astype"_n)(dtype);
        },
        py::arg("sensors"),
        kit::doc("Bring a raw value to the space's form.\n\n"
                 "Args:\n"
                 "    sensors: Anything numpy can turn into an array of the space's size.\n\n"
                 "Returns:\n"
                 "    A numpy array of the space's shape and dtype."));

    // Shape (1,) is already flat. Any other shape, one-element and empty ones included, becomes
    // (n,) with n the element count.
    c.def("flatten", [own](py::object self) -> py::object {
        py::tuple shape(self.attr("shape"_n));
        // This hands back the same object, not a copy, so seeding or sampling the result also
        // advances the original space.
        if (shape.size() == 1 && py::cast<py::ssize_t>(shape[0]) == 1) return self;
        py::object n = element_count(self);
        // The bounds are flattened in row-major order, so entry i of low and high belongs to entry
        // i of a flattened sample. Shape (2, 3) gives bounds of length 6 and shape (6,). An empty
        // shape gives length 1 and shape (1,), because reshaping a scalar array to -1 adds the
        // axis.
        return own(py::arg("low") = np().attr("reshape"_n)(self.attr("low"_n), -1),
                   py::arg("high") = np().attr("reshape"_n)(self.attr("high"_n), -1),
                   py::arg("shape") = py::make_tuple(n), py::arg("dtype") = self.attr("dtype"_n));
    },
          kit::doc("The space of flat samples: a one-axis ``Box`` with the same bounds and "
                   "dtype.\n\n"
                   "A space of shape (1,) is already flat and is returned itself; any other\n"
                   "shape becomes (n,), n being the element count.\n\n"
                   "Returns:\n"
                   "    A ``Box`` with one axis."));

    c.def(
        "unflatten_sample",
        [](py::object self, py::object flat_sample) {
            py::object arr = is_ndarray(flat_sample) ? flat_sample
                                                     : np().attr("asarray"_n)(flat_sample);
            // Unlike reshape above, this does not convert to the space's dtype; the input's dtype
            // stays. numpy returns a view where it can, so writing to the result may change the
            // flat sample. A wrong element count raises ValueError.
            return arr.attr("reshape"_n)(self.attr("shape"_n));
        },
        py::arg("flat_sample"),
        kit::doc("Bring a flat sample back to the space's shape (the inverse of "
                 "``flatten_sample``).\n\n"
                 "Args:\n"
                 "    flat_sample: A one-dimensional array (or anything numpy reads as\n"
                 "        one).\n\n"
                 "Returns:\n"
                 "    A numpy array of the space's shape."));

    c.def(
        "flatten_sample", [](py::object, py::object sample) { return flat_copy(sample); },
        py::arg("sample"),
        kit::doc("The sample as a one-dimensional array, elements in row-major order.\n\n"
                 "Args:\n"
                 "    sample: A plain sample of the space.\n\n"
                 "Returns:\n"
                 "    A new one-dimensional numpy array."));

    c.def("flat_action_size", [](py::object self) { return element_count(self); },
          kit::doc("The number of action entries a policy emits for this space: its element "
                   "count.\n\n"
                   "Returns:\n"
                   "    A plain int."));

    c.def("get_action_mask_space", [own](py::object self) {
        // The bounds carry the mask shape, and no shape argument is passed, so the constructor
        // takes it from them: a (2, 3) space gets (2, 6).
        py::object ones = np().attr("ones"_n)(mask_shape(self), numpy().float32);
        // The copy gives high its own array, so a change in place to one bound cannot reach the
        // other.
        return own(py::arg("low") = ones, py::arg("high") = ones.attr("copy"_n)(),
                   py::arg("dtype") = numpy().int8);
    },
          kit::doc("The space of valid action masks.\n\n"
                   "The mask shape is the space's shape with its last dimension doubled.\n\n"
                   "Returns:\n"
                   "    An int8 ``Box`` of the mask shape.\n\n"
                   "Raises:\n"
                   "    IndexError: If the space's shape is empty."));

    c.def("get_no_action_mask", [](py::object self) {
        // The shape comes from the same helper that fit_mask checks against, so this mask passes
        // that check unchanged.
        return np().attr("ones"_n)(mask_shape(self), numpy().int8);
    },
          kit::doc("The action mask that allows every action.\n\n"
                   "Returns:\n"
                   "    int8 ones of the space's shape with its last dimension doubled.\n\n"
                   "Raises:\n"
                   "    IndexError: If the space's shape is empty."));

    c.def(
        "convert_to_tarvo_space",
        [](py::object self, py::object sensors) { return one_sensor_space(self, sensors, "box"); },
        py::arg("sensors"),
        kit::doc(spacedoc::convert_to_tarvo_space_one_sensor));

    def_batch_axis(c);

    c.def(
        "get_sample_as_tarvo_sensors",
        [](py::object, py::object sample, py::object sensors) {
            // The converter returns the value as it is, only taking a new reference, because a Box
            // sample needs no translation for its sensor.
            return one_sensor_sample(sample, sensors, [](py::handle v) {
                return py::borrow<py::object>(v);
            });
        },
        py::arg("sample"), py::arg("sensors"),
        kit::doc("The sample as the value of the one sensor that observes the space.\n\n"
                 "Args:\n"
                 "    sample: A plain sample of the space.\n"
                 "    sensors: A list holding exactly one ``Sensor``.\n\n"
                 "Returns:\n"
                 "    A dict mapping the sensor's name to the sample.\n\n"
                 "Raises:\n"
                 "    TypeError: If ``sensors`` is not a list.\n"
                 "    Exception: If the list does not hold exactly one sensor."));

    c.def(
        "coerce_sample",
        [](py::object self, py::object sample) {
            // The type check runs first and supplies the array that conform works on;
            // kCoerceRefused is the start of its refusal message.
            return conform(self, array_or_list(sample, kCoerceRefused));
        },
        py::arg("sample"), kit::doc("Conform the sample to the space"));

    c.def(
        "get_boundaries",
        [](py::object self) {
            py::object dtype = self.attr("dtype"_n);
            py::object shape = self.attr("shape"_n);
            py::object low = self.attr("low"_n), high = self.attr("high"_n);
            // Bounds that are not arrays are converted first, because the shape comparisons below
            // read the `shape` attribute.
            if (!is_ndarray(low)) low = np().attr("array"_n)(low, dtype);
            if (!is_ndarray(high)) high = np().attr("array"_n)(high, dtype);
            // A bound of another shape is spread over the whole space by numpy's broadcasting.
            // With shape (2, 3), a low of -1.0 has shape () after conversion and becomes a (2, 3)
            // array of -1.0; one that cannot broadcast raises ValueError. A bound already in the
            // right shape is returned as the space's own array, so callers must not write to it.
            if (!eq(low.attr("shape"_n), shape))
                low = np().attr("full"_n)(shape, low, py::arg("dtype") = dtype);
            if (!eq(high.attr("shape"_n), shape))
                high = np().attr("full"_n)(shape, high, py::arg("dtype") = dtype);
            return py::make_tuple(low, high);
        },
        kit::doc("Get the boundaries of the space.\n\n"
                 "Returns:\n    The boundaries of the space as a tuple of (low, high)"));

    c.def("generate_sensors",
          [](py::object) { return new_sensors(1, "box-", true, kSensorDescription); },
          kit::doc("One new sensor observing the space, named \"box-\" and a fresh random "
                   "identifier.\n\n"
                   "Returns:\n"
                   "    A list of one ``Sensor``."));

    c.def(
        "fit_mask",
        [](py::object self, py::object mask) {
            // np.array copies, so the returned mask is independent of the caller's. Values are
            // cast to int8 and not checked; only the shape is.
            py::object arr = np().attr("array"_n)(mask, numpy().int8);
            py::list expected = mask_shape(self);
            // In Python a list never equals a tuple, so the expected shape must be turned into a
            // tuple before the comparison. For a (2, 3) space only (2, 6) passes; a flat mask of
            // 12 entries is refused.
            if (!eq(arr.attr("shape"_n), py::tuple(expected)))
                raise(PyExc_ValueError, "Mask shape " + str_text(arr.attr("shape"_n)) +
                                            " does not match expected shape " +
                                            str_text(expected) + " for box space.");
            return arr;
        },
        py::arg("mask"),
        kit::doc("A mask converted to the space's mask form (never reshaped, padded or cut to "
                 "fit).\n\n"
                 "Args:\n"
                 "    mask: Anything numpy turns into an array.\n\n"
                 "Returns:\n"
                 "    The mask as a numpy int8 array.\n\n"
                 "Raises:\n"
                 "    ValueError: If its shape is not the space's shape with the last\n"
                 "        dimension doubled."));

    c.def("to_json", [](py::object self) {
        py::dict r;
        r["type"] = "Box";
        // tolist turns the arrays into nested lists of plain Python numbers, which a JSON encoder
        // accepts and numpy arrays are not.
        r["low"] = self.attr("low"_n).attr("tolist"_n)();
        r["high"] = self.attr("high"_n).attr("tolist"_n)();
        r["shape"] = self.attr("shape"_n);
        r["dtype"] = py::str(self.attr("dtype"_n));
        return r;
    },
          kit::doc("The JSON form of the space.\n\n"
                   "Returns:\n"
                   "    A dict with \"type\" (\"Box\"), \"low\" and \"high\" (nested lists),\n"
                   "    \"shape\" and \"dtype\" (the dtype's name); ``from_json`` reads it\n"
                   "    back."));

    c.def_static(
        "from_json",
        [own](py::object json_data) {
            py::object dtype_name = json_data["dtype"];
            // The dtype is resolved before the bounds, so both arrays are built in it directly
            // instead of in the type numpy would infer from the lists.
            py::object dtype =
                dtypetext::parse(dtype_name, dtypetext::Accept::kBoxScalar, "a Box");
            py::object low = np().attr("array"_n)(json_data["low"], dtype);
            py::object high = np().attr("array"_n)(json_data["high"], dtype);
            py::list dims;
            // JSON has no tuples, so the shape comes back as a list; its entries are converted one
            // by one and passed on as a tuple. The stored "type" entry is not read here.
            for (auto d : json_data["shape"]) dims.append(to_int(d));
            return own(py::arg("low") = low, py::arg("high") = high,
                       py::arg("shape") = py::tuple(dims), py::arg("dtype") = dtype_name);
        },
        py::arg("json_data"),
        kit::doc(spacedoc::from_json));

    // finish() has to come first, since it yields the class object that `own` holds from here on.
    // The calls below use own.get() and so depend on this line.
    own.set(c.finish());
    mark_override(own.get(), "sample");
    mark_override(own.get(), "reshape");
    tag_flat_form(own.get(), FlatForm::box);
}
