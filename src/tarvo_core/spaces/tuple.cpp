// Tuple: an ordered sequence of subspaces, with the package's space method set.
#include <spacekinds.hpp>

namespace py = kit::py;
using namespace spacekinds;

namespace {

constexpr const char* kMaskRefused = "Tuple space mask must be tuple or list";

// Takes the current subspaces from the Python attribute on every call. The callers hold the
// resulting tuple, which gives them a fixed size and order to loop over.
py::tuple subspaces(py::handle self) { return py::tuple(self.attr("spaces"_n)); }

// Each subspace's operation `fn` applied to entry i of `sample`; entries beyond the subspaces
// are ignored.
py::tuple apply_fn(py::handle self, py::handle sample, py::handle fn) {
    // The subspaces set the length, so a sample that is too short raises from its own subscript
    // instead of giving a shorter result. This is the strict counterpart of zip_apply;
    // def_subspace_sample_ops receives it below.
    py::tuple subs = subspaces(self);
    py::tuple r(subs.size());
    for (std::size_t i = 0; i < subs.size(); ++i)
        r[i] = subs[i].attr(fn)(sample[py::int_(i)]);
    return r;
}

// Pairs subspaces with the entries of `values` up to the shorter of the two.
template <class F>
py::tuple zip_apply(py::handle self, py::handle values, F&& f) {
    // Results go to a list first because their number is not known in advance: three subspaces and
    // two values give a tuple of two, with no error. Values are only iterated, never indexed, so
    // any iterable will do.
    py::tuple subs = subspaces(self);
    py::list r;
    py::iterator it = py::iter(values);
    for (auto sub : subs) {
        // The end has to be tested before *it is read, as values may run out before the subspaces
        // do.
        if (it == py::iterator::sentinel()) break;
        r.append(f(sub, *it));
        ++it;
    }
    return py::tuple(r);
}

}  // namespace

// The methods here hold no layout of their own. They walk the subspaces in order and call the
// method of the same name on each, so every subspace must offer the package's method set. Position
// ties everything together: entry i of a sample, a mask or a sensor list belongs to subspace i,
// and flat data is laid end to end in that order.
KIT_MODULE(tuple, m) {
    m.doc() = "Tuple: an ordered sequence of subspaces.";
    OwnClass own;
    kit::Class c = kind_class(m, "Tuple", "Tuple", own);
    c.doc("An ordered sequence of subspaces (gymnasium's Tuple with the space method set).\n\n"
          "The constructor takes gymnasium's parameters (``spaces``, ``seed``) and\n"
          "hands them on unchanged. Each operation applies the subspaces' operation of\n"
          "the same name, position by position, and collects the results in a tuple.\n\n"
          "Example:\n"
          "    >>> from tarvo_core.spaces import Box, Discrete, Tuple\n"
          "    >>> space = Tuple([Discrete(2), Box(0.0, 1.0, shape=(2,))])\n"
          "    >>> space.flat_action_size()\n"
          "    3\n"
          "    >>> space.flatten().shape\n"
          "    (4,)");

    c.def_static(
        "from_gym",
        [own](py::object gym_space) {
            // Each child is converted to the package's own kind before the Tuple is built, because
            // the methods below call things such as flatten_sample that gymnasium's spaces do not
            // have.
            py::object convert = pkg("convert_to_tarvo_space");
            py::list spaces;
            for (auto s : gym_space) spaces.append(convert(s));
            return own(spaces);
        },
        py::arg("gym_space"),
        kit::doc(spacedoc::from_gym_composite));

    // The mask argument is accepted but not used; each subspace draws its own sample without one.
    c.def(
        "sample",
        [](py::object self, py::object) {
            py::tuple subs = subspaces(self);
            py::tuple r(subs.size());
            for (std::size_t i = 0; i < subs.size(); ++i) r[i] = subs[i].attr("sample"_n)();
            return r;
        },
        py::arg("mask") = py::none(),
        kit::doc(spacedoc::sample_unmasked));

    c.def(
        "reshape",
        [](py::object self, py::object sensors) {
            // A short input gives a short tuple here, following zip_apply, and is not reported.
            return zip_apply(self, sensors, [](py::handle sub, py::handle v) {
                return sub.attr("reshape"_n)(v);
            });
        },
        py::arg("sensors"),
        kit::doc("Bring a raw value to a sample: each subspace's ``reshape`` applied to its "
                 "entry.\n\n"
                 "Args:\n"
                 "    sensors: A sequence with one raw value per subspace.\n\n"
                 "Returns:\n"
                 "    A tuple of the subspaces' samples (entries beyond the subspaces are\n"
                 "    dropped)."));

    c.def("flatten", [](py::object self) {
        std::vector<py::object> flats;
        // The order of this loop fixes the layout of the flat space, and flatten_sample joins its
        // parts in the same order.
        for (auto s : subspaces(self)) flats.push_back(s.attr("flatten"_n)());
        return composite_flat_box(flats);
    },
          kit::doc(spacedoc::flatten_composite));

    c.def(
        "flatten_sample",
        [](py::object self, py::object sample) -> py::object {
            py::tuple subs = subspaces(self);
            // np.concatenate refuses an empty list, so a Tuple without subspaces returns an empty
            // array here.
            if (subs.empty()) return np().attr("array"_n)(py::list());
            std::vector<fused::Part> plan;
            // The fused route handles all subspaces in one go and is taken only if plan accepts
            // the whole set. It then provides one Part per subspace, indexed like subs.
            if (fused::plan(std::vector<py::handle>(subs.begin(), subs.end()), plan)) {
                // Errors are raised by the ordinary path, in its order.
                try {
                    for (std::size_t i = 0; i < subs.size(); ++i)
                        plan[i].value = sample[py::int_(i)];
                    // An empty result means the fused route declined these values; control then
                    // falls through to the ordinary path.
                    if (py::object r = fused::flatten(plan)) return r;
                } catch (py::python_error& e) {
                    // Errors derived from Exception are dropped here and the work starts again
                    // below, where the subspaces raise their own errors. Others, such as
                    // KeyboardInterrupt, do not derive from it and must go on to the caller.
                    if (!e.matches(PyExc_Exception)) throw;
                }
            }
            py::list parts;
            for (std::size_t i = 0; i < subs.size(); ++i)
                parts.append(subs[i].attr("flatten_sample"_n)(sample[py::int_(i)]));
            // axis=None flattens each part before joining, so parts need not have the same number
            // of axes. For Discrete(2) with the choice 1 and a two-entry Box sample 0.5, 0.25 the
            // result is 0, 1, 0.5, 0.25.
            return np().attr("concatenate"_n)(parts, py::arg("axis") = py::none());
        },
        py::arg("sample"),
        kit::doc(spacedoc::flatten_sample_composite));

    c.def(
        "unflatten_sample",
        [](py::object self, py::object flat_sample) {
            py::tuple subs = subspaces(self);
            py::tuple r(subs.size());
            std::vector<fused::Part> plan;
            std::vector<py::object> values;
            // The && matters: unflatten works on the plan and may run only once plan has
            // succeeded. If either declines, nothing has been written to r yet and the reader
            // below does the whole job.
            if (fused::plan(std::vector<py::handle>(subs.begin(), subs.end()), plan) &&
                fused::unflatten(plan, flat_sample, values)) {
                for (std::size_t i = 0; i < subs.size(); ++i) r[i] = values[i];
                return r;
            }
            // The reader is asked for one subspace's share after another, so the loop must keep
            // the order in which flatten_sample joined the parts.
            FlatReader flat(flat_sample);
            for (std::size_t i = 0; i < subs.size(); ++i) r[i] = flat.next(subs[i]);
            return r;
        },
        py::arg("flat_sample"),
        kit::doc("Split a flat sample into the subspaces' samples (the inverse of "
                 "``flatten_sample``).\n\n"
                 "Args:\n"
                 "    flat_sample: A one-dimensional array, the subspaces' flat samples end\n"
                 "        to end.\n\n"
                 "Returns:\n"
                 "    A tuple with one sample per subspace."));

    c.def("flat_action_size", [](py::object self) {
        // The sum is done on Python objects and starts from the int 0, so a Tuple without
        // subspaces gives 0. Discrete(2) with a two-entry Box gives 1 + 2 = 3.
        py::object total = py::int_(0);
        for (auto s : subspaces(self)) total = total + s.attr("flat_action_size"_n)();
        return to_int(total);
    },
          kit::doc("The number of action entries a policy emits for this space: the subspaces' "
                   "sum.\n\n"
                   "Returns:\n"
                   "    A plain int."));

    // An error from one subspace ends the whole call, so all of them must support action masks.
    c.def("get_action_mask_space", [](py::object self) {
        py::list spaces;
        for (auto s : subspaces(self)) spaces.append(s.attr("get_action_mask_space"_n)());
        return pkg("Tuple")(spaces);
    },
          kit::doc("The space of valid action masks.\n\n"
                   "Returns:\n"
                   "    A ``Tuple`` of the subspaces' mask spaces."));

    // The masks stay separate because their sizes differ: Discrete(2) and Discrete(3) give arrays
    // of two and three ones.
    c.def("get_no_action_mask", [](py::object self) {
        py::tuple subs = subspaces(self);
        py::tuple r(subs.size());
        for (std::size_t i = 0; i < subs.size(); ++i) r[i] = subs[i].attr("get_no_action_mask"_n)();
        return r;
    },
          kit::doc("The action mask that allows every action.\n\n"
                   "Returns:\n"
                   "    A tuple of the subspaces' masks, never combined into one array."));

    c.def(
        "fit_mask",
        [](py::object self, py::object mask) {
            // Subclasses such as named tuples pass. An array is refused although zip_apply could
            // iterate over it. The length is not tested: a mask with too few entries gives a
            // shorter tuple.
            if (!PyTuple_Check(mask.ptr()) && !PyList_Check(mask.ptr()))
                raise(PyExc_ValueError, kMaskRefused);
            return zip_apply(self, mask, [](py::handle sub, py::handle v) {
                return sub.attr("fit_mask"_n)(v);
            });
        },
        py::arg("mask"),
        kit::doc("A mask converted to the space's mask form, each subspace's ``fit_mask`` on "
                 "its entry.\n\n"
                 "Args:\n"
                 "    mask: A tuple or list with one mask per subspace.\n\n"
                 "Returns:\n"
                 "    A tuple of the subspaces' masks.\n\n"
                 "Raises:\n"
                 "    ValueError: If ``mask`` is neither a tuple nor a list, or a subspace\n"
                 "        refuses its entry."));

    c.def(
        "convert_to_tarvo_space",
        [](py::object self, py::object sensors) {
            kit::arg_list(sensors, "sensors");
            py::tuple subs = subspaces(self);
            py::ssize_t count = py::len(sensors);
            // size() is unsigned and count signed, hence the cast. The test also guards subs[i]
            // below, which by_sensor asks for once per sensor position.
            if (count != (py::ssize_t)subs.size())
                wrong_sensor_count(
                    count, "be the same as the sensor_space_spec tuple (" + str_text(self) + ")!");
            py::dict mapping =
                by_sensor(sensors, [&](py::ssize_t i) -> py::object { return subs[i]; });
            return pkg("Dict")(mapping);
        },
        py::arg("sensors"),
        kit::doc("The observation space of one sensor per subspace: sensor i observes subspace "
                 "i.\n\n"
                 "Args:\n"
                 "    sensors: A list of ``Sensor``, one per subspace.\n\n"
                 "Returns:\n"
                 "    A ``Dict`` space mapping sensor i's name to subspace i.\n\n"
                 "Raises:\n"
                 "    TypeError: If ``sensors`` is not a list.\n"
                 "    Exception: If the number of sensors is not the number of subspaces."));

    c.def("has_only_discrete_subspaces", [](py::object self) {
        // The three classes are looked up once and handed to every discrete_only call. The loop
        // stops at the first subspace that fails, and a Tuple without subspaces returns true.
        py::object box = pkg("Box"), dict = pkg("Dict"), tuple = pkg("Tuple");
        for (auto s : subspaces(self))
            if (!discrete_only(s, box, dict, tuple)) return false;
        return true;
    },
          kit::doc(spacedoc::has_only_discrete_subspaces));

    c.def(
        "get_sample_as_tarvo_sensors",
        [](py::object, py::object sample, py::object sensors) {
            kit::arg_exact(sample, "sample", &PyTuple_Type);
            kit::arg_list(sensors, "sensors");
            // Driven by the sensors, with no comparison of lengths: entries beyond the last sensor
            // are left out, and a sensor beyond the last entry raises IndexError.
            return by_sensor(sensors,
                             [&](py::ssize_t i) -> py::object { return sample[py::int_(i)]; });
        },
        py::arg("sample"), py::arg("sensors"),
        kit::doc("The sample as one value per sensor: sensor i observes entry i.\n\n"
                 "Args:\n"
                 "    sample: A plain sample (exactly a tuple).\n"
                 "    sensors: A list of ``Sensor``.\n\n"
                 "Returns:\n"
                 "    A dict mapping sensor i's name to entry i of the sample.\n\n"
                 "Raises:\n"
                 "    TypeError: If ``sample`` is not a tuple or ``sensors`` is not a list."));

    // The operations registered here work through apply_fn, which calls the subspace method by
    // name, and so they share its rule that every subspace needs an entry.
    def_subspace_sample_ops(c, apply_fn);

    c.def("generate_sensors", [](py::object self) {
        py::list r;
        // The counter moves once per subspace, not once per sensor, so the prefix names the
        // position: "tuple-0-", then "tuple-1-". Two subspaces of the same kind can thus be told
        // apart by name.
        py::ssize_t i = 0;
        for (auto s : subspaces(self))
            append_prefixed_sensors(r, s, py::str("tuple-" + std::to_string(i++) + "-"));
        return r;
    },
          kit::doc(spacedoc::generate_sensors_composite));

    c.def("to_json", [](py::object self) {
        py::list spaces, order;
        // order simply counts 0, 1, 2 and so on, in step with spaces.
        py::ssize_t i = 0;
        for (auto s : subspaces(self)) {
            spaces.append(s.attr("to_json"_n)());
            order.append(py::int_(i++));
        }
        return composite_json("Tuple", spaces, order);
    },
          kit::doc("The JSON form of the space.\n\n"
                   "Returns:\n"
                   "    A dict with \"type\" (\"Tuple\"), \"spaces\" (the subspaces' JSON "
                   "forms)\n"
                   "    and \"order\" (their positions); ``from_json`` reads it back."));

    c.def_static(
        "from_json",
        [own](py::object json_data) {
            kit::arg_dict(json_data, "json_data");
            py::object read = pkg("from_json");
            py::list spaces;
            // The package's from_json reads each form, so a nested Tuple is rebuilt by the same
            // route. Positions come from the list itself; "order" is not consulted.
            for (auto form : json_data["spaces"]) spaces.append(read(form));
            return own(spaces);
        },
        py::arg("json_data"),
        kit::doc(spacedoc::from_json_checked));

    // Storing the finished class makes own usable for from_gym and from_json, and for the tag on
    // the next line.
    own.set(c.finish());
    tag_flat_form(own.get(), FlatForm::tuple);
}
