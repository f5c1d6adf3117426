// MultiBinary: a fixed-size array of on/off flags, with the package's space method set.
#include <spacekinds.hpp>

namespace py = kit::py;
using namespace spacekinds;

namespace {

constexpr const char* kNoMaskSpace =
    "MultiBinary is not a supported action space, therefore it does not have an action mask "
    "space.";

// `n` as the space holds it: an int, or a tuple (the shape of a flag array with several axes).
bool shaped(py::handle self) { return !PyLong_Check(py::object(self.attr("n"_n)).ptr()); }

// Number of flags: n itself, or the product of the entries of a shaped n.
py::ssize_t flag_count(py::handle self) {
    // n is read once here for the arithmetic; shaped looks at the attribute again to choose the
    // branch. An int n returns at once, since the loop below needs something it can iterate over.
    py::object n = self.attr("n"_n);
    if (!shaped(self)) return py::cast<py::ssize_t>(n);
    // Starting from 1 makes the product right for any shape: (2, 3) gives 6, a zero entry gives 0,
    // and an empty shape gives 1.
    py::ssize_t r = 1;
    for (auto d : n) r *= py::cast<py::ssize_t>(to_int(d));
    return r;
}

}  // namespace

// own is captured by from_gym, from_json and also convert_to_tarvo_space, which builds further
// spaces of this same class. All three need own.set to have run, which holds by the time Python
// can call them on the finished module.
KIT_MODULE(flagvector, m) {
    m.doc() = "MultiBinary: a fixed-size array of on/off flags.";
    OwnClass own;
    kit::Class c = kind_class(m, "MultiBinary", "MultiBinary", own);
    c.doc("A fixed-size array of on/off flags (gymnasium's MultiBinary with the space method "
          "set).\n\n"
          "The constructor takes gymnasium's parameters (``n``, an int or a shape, and\n"
          "``seed``) and hands them on unchanged. It has no action mask space.\n\n"
          "Example:\n"
          "    >>> from tarvo_core.spaces import MultiBinary\n"
          "    >>> space = MultiBinary(4)\n"
          "    >>> space.flat_action_size()\n"
          "    4\n"
          "    >>> space.to_json()\n"
          "    {'type': 'MultiBinary', 'n': 4}");

    // n is passed on as it stands, so a space with several axes keeps its shape instead of being
    // reduced to a flag count.
    c.def_static(
        "from_gym", [own](py::object gym_space) { return own(gym_space.attr("n"_n)); },
        py::arg("gym_space"),
        kit::doc(spacedoc::from_gym));

    // No copy and no check is made: the sample is the caller's own object, and a later change to
    // that object shows in the sample. Tuple's reshape passes its MultiBinary entries through here
    // in the same way.
    c.def("reshape", [](py::object, py::object sensors) { return sensors; }, py::arg("sensors"),
          kit::doc("Bring a raw value to a sample: the value is returned as it is.\n\n"
                   "Args:\n"
                   "    sensors: The flags.\n\n"
                   "Returns:\n"
                   "    ``sensors`` itself."));

    // The flat space has a single axis even when n is a shape: n = (2, 3) gives six entries.
    // get_boundaries, in contrast, keeps the shape n.
    c.def("flatten", [](py::object self) { return unit_box(flag_count(self)); },
          kit::doc("The space of flat samples: an int8 ``Box`` between 0 and 1 with one entry "
                   "per flag.\n\n"
                   "Returns:\n"
                   "    A one-axis ``Box``."));

    c.def(
        "flatten_sample", [](py::object, py::object sample) { return flat_copy(sample); },
        py::arg("sample"),
        kit::doc("The sample as a one-dimensional array, flags in row-major order.\n\n"
                 "Args:\n"
                 "    sample: A plain sample of the space.\n\n"
                 "Returns:\n"
                 "    A new one-dimensional numpy array."));

    c.def(
        "unflatten_sample",
        [](py::object self, py::object sample) {
            py::object arr = is_ndarray(sample) ? sample : np().attr("asarray"_n)(sample);
            // numpy's reshape takes an int or a tuple, so both forms of n work without a branch.
            // For n = (2, 3) the entries 0 to 2 become the first row and 3 to 5 the second; any
            // count other than six raises ValueError. The result can be a view, so writing to it
            // may change the flat array it came from.
            return arr.attr("reshape"_n)(self.attr("n"_n));
        },
        py::arg("sample"),
        kit::doc("Bring a flat sample back to the space's shape (the inverse of "
                 "``flatten_sample``).\n\n"
                 "Args:\n"
                 "    sample: A one-dimensional array (or anything numpy reads as one).\n\n"
                 "Returns:\n"
                 "    A numpy array of shape ``n``."));

    // Each flag is a separate action entry, so this equals the length of a flat sample, unlike
    // Discrete, where the two differ.
    c.def("flat_action_size", [](py::object self) { return py::int_(flag_count(self)); },
          kit::doc("The number of action entries a policy emits for this space: one per "
                   "flag.\n\n"
                   "Returns:\n"
                   "    A plain int."));

    // Overrides the method with a refusal that spreads to composites: Tuple asks each subspace for
    // its mask space, so a Tuple holding a MultiBinary raises this error too.
    c.def("get_action_mask_space",
          [](py::object) -> py::object { raise(PyExc_NotImplementedError, kNoMaskSpace); },
          kit::doc("Not offered: a flag array has no action mask space.\n\n"
                   "Raises:\n"
                   "    NotImplementedError: Always."));

    // Uses shape rather than n because gymnasium gives it as a tuple in both cases: n = 4 has the
    // shape (4,).
    c.def("get_no_action_mask", [](py::object self) {
        return np().attr("ones"_n)(self.attr("shape"_n), numpy().int8);
    },
          kit::doc("The action mask that allows every action.\n\n"
                   "Returns:\n"
                   "    int8 ones of the space's shape."));

    // One sensor per flag, flags in row-major order; each observes a one-flag space.
    c.def(
        "convert_to_tarvo_space",
        [own](py::object self, py::object sensors) {
            kit::arg_list(sensors, "sensors");
            py::ssize_t count = py::len(sensors);
            // The count is compared with the product of the shape, so n = (2, 3) needs six
            // sensors. The message prints n itself, which for this space reads as the shape and
            // not as 6.
            if (count != flag_count(self))
                wrong_sensor_count(count, "be the same as the sensor_space_spec size " +
                                              str_text(self.attr("n"_n)) + ")!");
            // The mapping is keyed by sensor name, so names have to be distinct: a repeated name
            // replaces the earlier entry and leaves fewer keys than flags.
            py::dict mapping;
            // Each sensor gets its own new space of one flag, not a shared instance.
            for (auto s : sensors) mapping[s.attr("name"_n)] = own(1);
            return pkg("Dict")(mapping);
        },
        py::arg("sensors"),
        kit::doc("The observation space of one sensor per flag.\n\n"
                 "Args:\n"
                 "    sensors: A list of ``Sensor``, one per flag in row-major order.\n\n"
                 "Returns:\n"
                 "    A ``Dict`` space mapping each sensor's name to a one-flag\n"
                 "    ``MultiBinary``.\n\n"
                 "Raises:\n"
                 "    TypeError: If ``sensors`` is not a list.\n"
                 "    Exception: If the number of sensors is not the number of flags."));

    def_batch_axis(c);

    c.def(
        "get_sample_as_tarvo_sensors",
        [](py::object self, py::object sample, py::object sensors) {
            kit::arg_list(sensors, "sensors");
            // A shaped space is read flag by flag in row-major order.
            py::object flags = shaped(self) ? np().attr("ravel"_n)(sample) : sample;
            py::dict r;
            py::ssize_t i = 0;
            // Sensors are matched to flags by position alone. With n = (2, 2) and the sample [[0,
            // 1], [1, 0]] the flags read 0, 1, 1, 0, so the third sensor gets 1. The loop is
            // driven by the sensors: surplus flags are left out, and a sensor past the last flag
            // of an array or list raises IndexError.
            for (auto s : sensors) r[s.attr("name"_n)] = element_int(flags[py::int_(i++)]);
            return r;
        },
        py::arg("sample"), py::arg("sensors"),
        kit::doc("The sample as one value per sensor, flags in row-major order.\n\n"
                 "Args:\n"
                 "    sample: A plain sample of the space.\n"
                 "    sensors: A list of ``Sensor``, one per flag.\n\n"
                 "Returns:\n"
                 "    A dict mapping each sensor's name to its flag, as an int.\n\n"
                 "Raises:\n"
                 "    TypeError: If ``sensors`` is not a list."));

    // Makes as many sensors as convert_to_tarvo_space demands, so the list can be handed to it
    // directly.
    c.def("generate_sensors",
          [](py::object self) { return new_sensors(flag_count(self), "multi-binary-", false); },
          kit::doc("One new sensor per flag, each named \"multi-binary-\" and a fresh random "
                   "identifier.\n\n"
                   "Returns:\n"
                   "    A list of ``Sensor``."));

    // Passing n unconverted gives bounds in the shape of a plain sample, for an int n as well as
    // for a tuple.
    c.def("get_boundaries", [](py::object self) { return unit_bounds(self.attr("n"_n)); },
          kit::doc("The bounds of the space's values.\n\n"
                   "Returns:\n"
                   "    A tuple (low, high) of int8 arrays of shape ``n``: zeros and ones."));

    c.def(
        "coerce_sample",
        [](py::object, py::object sample) {
            // astype converts the type without clipping, so a 2 in the input stays 2, and it
            // returns a new array by default, leaving the caller's data alone.
            return array_or_list(sample, "Sample must be a numpy array, got ", " instead.")
                .attr("astype"_n)(numpy().int8);
        },
        py::arg("sample"), kit::doc("Conform the sample to the space"));

    c.def("to_json", [](py::object self) {
        py::dict r;
        r["type"] = "MultiBinary";
        // A shaped n goes in as the tuple it is. Written out as JSON text it comes back as a list,
        // which gymnasium's constructor also accepts as a shape.
        r["n"] = self.attr("n"_n);
        return r;
    },
          kit::doc("The JSON form of the space.\n\n"
                   "Returns:\n"
                   "    A dict with \"type\" (\"MultiBinary\") and \"n\"; ``from_json`` reads "
                   "it\n"
                   "    back."));

    c.def_static(
        "from_json", [own](py::object json_data) { return own(json_data["n"]); },
        py::arg("json_data"),
        kit::doc(spacedoc::from_json));

    // The finished class has to be stored before the next line can fetch and tag it.
    own.set(c.finish());
    tag_flat_form(own.get(), FlatForm::multi_binary);
}
