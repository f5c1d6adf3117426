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
    py::object n = self.attr("n"_n);
    if (!shaped(self)) return py::cast<py::ssize_t>(n);
    py::ssize_t r = 1;
    for (auto d : n) r *= py::cast<py::ssize_t>(to_int(d));
    return r;
}

}  // namespace

KIT_MODULE(flagvector, m) {
    m.doc() = "MultiBinary: a fixed-size array of on/off flags.";
    OwnClass own;
    kit::Class c = kind_class(m, "MultiBinary", "MultiBinary", own);
    c.doc("A fixed-size array of on/off flags (gymnasium's MultiBinary with the space method "
          "set).");

    c.def_static(
        "from_gym", [own](py::object gym_space) { return own(gym_space.attr("n"_n)); },
        py::arg("gym_space"));

    c.def("reshape", [](py::object, py::object sensors) { return sensors; }, py::arg("sensors"));

    c.def("flatten", [](py::object self) { return unit_box(flag_count(self)); });

    c.def(
        "flatten_sample", [](py::object, py::object sample) { return flat_copy(sample); },
        py::arg("sample"));

    c.def(
        "unflatten_sample",
        [](py::object self, py::object sample) {
            py::object arr = is_ndarray(sample) ? sample : np().attr("asarray"_n)(sample);
            return arr.attr("reshape"_n)(self.attr("n"_n));
        },
        py::arg("sample"));

    c.def("flat_action_size", [](py::object self) { return py::int_(flag_count(self)); });

    c.def("get_action_mask_space",
          [](py::object) -> py::object { raise(PyExc_NotImplementedError, kNoMaskSpace); });

    c.def("get_no_action_mask", [](py::object self) {
        return np().attr("ones"_n)(self.attr("shape"_n), numpy().int8);
    });

    // One sensor per flag, flags in row-major order; each observes a one-flag space.
    c.def(
        "convert_to_tarvo_space",
        [own](py::object self, py::object sensors) {
            kit::arg_list(sensors, "sensors");
            py::ssize_t count = py::len(sensors);
            if (count != flag_count(self))
                wrong_sensor_count(count, "be the same as the sensor_space_spec size " +
                                              text(self.attr("n"_n)) + ")!");
            py::dict mapping;
            for (auto s : sensors) mapping[s.attr("name"_n)] = own(1);
            return pkg("Dict")(mapping);
        },
        py::arg("sensors"));

    def_batch_axis(c);

    c.def(
        "get_sample_as_tarvo_sensors",
        [](py::object self, py::object sample, py::object sensors) {
            kit::arg_list(sensors, "sensors");
            // A shaped space is read flag by flag in row-major order.
            py::object flags = shaped(self) ? np().attr("ravel"_n)(sample) : sample;
            py::dict r;
            py::ssize_t i = 0;
            for (auto s : sensors) r[s.attr("name"_n)] = element_int(flags[py::int_(i++)]);
            return r;
        },
        py::arg("sample"), py::arg("sensors"));

    c.def("generate_sensors",
          [](py::object self) { return new_sensors(flag_count(self), "multi-binary-", false); });

    c.def("get_boundaries", [](py::object self) { return unit_bounds(self.attr("n"_n)); });

    c.def(
        "coerce_sample",
        [](py::object, py::object sample) {
            return array_or_list(sample, "Sample must be a numpy array, got ", " instead.")
                .attr("astype"_n)(numpy().int8);
        },
        py::arg("sample"), kit::doc("Conform the sample to the space"));

    c.def("to_json", [](py::object self) {
        py::dict r;
        r["type"] = "MultiBinary";
        r["n"] = self.attr("n"_n);
        return r;
    });

    c.def_static(
        "from_json", [own](py::object json_data) { return own(json_data["n"]); },
        py::arg("json_data"));

    own.set(c.finish());
    tag_flat_form(own.get(), FlatForm::multi_binary);
}
