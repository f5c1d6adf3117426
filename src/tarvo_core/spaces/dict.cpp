// Dict: named subspaces in insertion order, with the package's space method set.
#include <spacekinds.hpp>

namespace py = kit::py;
using namespace spacekinds;

namespace {

// The subspaces as (key, space) pairs in subspace order.
std::vector<std::pair<py::object, py::object>> items(py::handle self) {
    // The returned pairs own their references, so keys and subspaces stay alive while a caller's
    // loop runs subspace code.
    return entries(self.attr("spaces"_n));
}

// Each subspace's operation `fn` applied to the sample's entry under its key.
py::dict apply_fn(py::handle self, py::handle sample, py::handle fn) {
    // The loop follows the space's keys, not the sample's: a missing key fails in the lookup,
    // extra keys are ignored, and the result has the subspaces' order. fn is a method name, looked
    // up on each subspace in turn.
    py::dict r;
    for (auto& [key, sub] : items(self)) {
        r[key] = sub.attr(fn)(sample[key]);
    }
    return r;
}

}  // namespace

KIT_MODULE(dict, m) {
    m.doc() = "Dict: named subspaces in insertion order.";
    OwnClass own;
    // Space is listed before gymnasium's Dict, so in Python's method resolution order its methods
    // are found first where both define one.
    kit::Class c(m, "Dict",
                 {kit::import("tarvo_core.spaces.space").attr("Space"_n), gym("Dict")});
    c.doc("Named subspaces kept in insertion order (gymnasium's Dict with the space method "
          "set).\n\n"
          "The constructor takes gymnasium's parameters (``spaces``, ``seed`` and\n"
          "subspaces as keywords); unlike gymnasium's, it keeps the order of the given\n"
          "mapping instead of sorting the keys. Each operation applies the subspaces'\n"
          "operation of the same name, key by key, and collects the results in a dict.\n\n"
          "Example:\n"
          "    >>> from tarvo_core.spaces import Box, Dict, Discrete\n"
          "    >>> space = Dict({\"speed\": Box(0.0, 1.0, shape=(1,)), \"gear\": Discrete(3)})\n"
          "    >>> list(space.keys())\n"
          "    ['speed', 'gear']\n"
          "    >>> space.flat_action_size()\n"
          "    2");

    // The subspaces keep the order of the caller's mapping: anything but an OrderedDict is
    // copied into one from its items(), which the base then takes unsorted.
    c.def(
        "__init__",
        [own](py::object self, py::object spaces, py::object seed, py::kwargs spaces_kwargs) {
            py::object ordered_cls = kit::import("collections").attr("OrderedDict"_n);
            // gymnasium sorts the keys of a plain dict but leaves an OrderedDict as it is. Without
            // this copy, keys given as "speed", "gear" would be stored as "gear", "speed", and the
            // flat layout would change with them.
            if (!py::isinstance(spaces, ordered_cls))
                spaces = ordered_cls(spaces.attr("items"_n)());
            own.super(self).attr("__init__"_n)(spaces, seed, **spaces_kwargs);
        },
        py::arg("spaces") = py::none(), py::arg("seed") = py::none());

    c.def_static(
        "from_gym",
        [own](py::object gym_space) {
            // Subspaces go through the package's converter one by one, so the new space is built
            // from converted ones. The Python dict keeps insertion order and the constructor
            // preserves it.
            py::object convert = pkg("convert_to_tarvo_space");
            py::dict spaces;
            for (auto& [key, sub] : entries(gym_space.attr("spaces"_n))) {
                spaces[key] = convert(sub);
            }
            return own(spaces);
        },
        py::arg("gym_space"),
        kit::doc(spacedoc::from_gym_composite));

    c.def(
        "sample",
        [](py::object self, py::object) {
            py::dict r;
            // The mask argument is accepted but unused; the subspaces are sampled without one.
            for (auto& [key, sub] : items(self)) {
                r[key] = sub.attr("sample"_n)();
            }
            return r;
        },
        py::arg("mask") = py::none(),
        kit::doc(spacedoc::sample_unmasked));

    c.def(
        "reshape",
        [](py::object self, py::object sensors) {
            // Despite its name, the sensors argument is the mapping of raw values that apply_fn
            // indexes by key.
            return apply_fn(self, sensors, py::str("reshape"));
        },
        py::arg("sensors"),
        kit::doc("Bring a raw value to a sample: each subspace's ``reshape`` applied to its "
                 "entry.\n\n"
                 "Args:\n"
                 "    sensors: A mapping with one raw value per key.\n\n"
                 "Returns:\n"
                 "    A dict of the subspaces' samples by key."));

    c.def("flatten", [](py::object self) {
        std::vector<py::object> flats;
        // The boxes are gathered in subspace order, the same order in which flatten_sample joins
        // its parts, so bounds and entries line up.
        for (auto& [key, sub] : items(self)) flats.push_back(sub.attr("flatten"_n)());
        return composite_flat_box(flats);
    },
          kit::doc(spacedoc::flatten_composite));

    c.def(
        "flatten_sample",
        [](py::object self, py::object sample) {
            auto subs = items(self);
            std::vector<fused::Part> plan;
            std::vector<py::handle> spaces;
            // These handles do not own the subspaces; subs does, and must outlive them.
            for (auto& kv : subs) spaces.push_back(kv.second);
            // The fused path is an optional shortcut. If no plan can be made, or flatten yields a
            // null object, control falls through to the loop below, which handles the subspaces
            // one by one.
            if (fused::plan(spaces, plan)) {
                // Errors are raised by the ordinary path, in its order.
                try {
                    // plan[i] and subs[i] describe the same subspace, so values are matched by
                    // index after the lookup by key.
                    for (std::size_t i = 0; i < subs.size(); ++i)
                        plan[i].value = sample[subs[i].first];
                    if (py::object r = fused::flatten(plan)) return r;
                } catch (py::python_error& e) {
                    // Ordinary exceptions, such as a KeyError for a missing entry, are dropped
                    // because the loop below repeats the work and raises its own.
                    // KeyboardInterrupt and SystemExit do not derive from Exception and are passed
                    // on at once.
                    if (!e.matches(PyExc_Exception)) throw;
                }
            }
            py::list parts;
            for (auto& [key, sub] : subs) {
                // Parts are joined in subspace order. With "a" a MultiDiscrete([2, 3]) and "b" a
                // MultiDiscrete([2]), the sample {"a": [1, 0], "b": [1]} gives [0, 1, 1, 0, 0] and
                // [0, 1], seven entries in all.
                parts.append(sub.attr("flatten_sample"_n)(sample[key]));
            }
            return np().attr("concatenate"_n)(parts);
        },
        py::arg("sample"),
        kit::doc(spacedoc::flatten_sample_composite));

    c.def(
        "unflatten_sample",
        [](py::object self, py::object flat_sample) {
            auto subs = items(self);
            py::dict r;
            std::vector<fused::Part> plan;
            std::vector<py::handle> spaces;
            for (auto& kv : subs) spaces.push_back(kv.second);
            std::vector<py::object> values;
            // Results are copied into r only after both steps succeed, so a failed attempt leaves
            // r empty for the path below.
            if (fused::plan(spaces, plan) && fused::unflatten(plan, flat_sample, values)) {
                for (std::size_t i = 0; i < subs.size(); ++i) r[subs[i].first] = values[i];
                return r;
            }
            // The fallback reads the flat sample afresh from its start. The reader hands out
            // consecutive pieces, so next must be called in subspace order: for the example in
            // flatten_sample, "a" takes the first five entries and "b" the last two.
            FlatReader flat(flat_sample);
            for (auto& [key, sub] : subs) r[key] = flat.next(sub);
            return r;
        },
        py::arg("flat_sample"),
        kit::doc("Split a flat sample into the subspaces' samples (the inverse of "
                 "``flatten_sample``).\n\n"
                 "Args:\n"
                 "    flat_sample: A one-dimensional array, the subspaces' flat samples end\n"
                 "        to end in key order.\n\n"
                 "Returns:\n"
                 "    A dict with one sample per key."));

    c.def("flat_action_size", [](py::object self) {
        py::object total = py::int_(0);
        // The sum uses Python addition, so it accepts whatever number type a subspace returns;
        // to_int converts it at the end. A space without subspaces gives 0.
        for (auto& [key, sub] : items(self)) total = total + sub.attr("flat_action_size"_n)();
        return to_int(total);
    },
          kit::doc("The number of action entries a policy emits for this space: the subspaces' "
                   "sum.\n\n"
                   "Returns:\n"
                   "    A plain int."));

    // The two mask operations walk the space's own mapping view (same keys, same order).
    c.def("get_action_mask_space", [](py::object self) {
        py::dict spaces;
        for (auto& [key, sub] : entries(self)) {
            spaces[key] = sub.attr("get_action_mask_space"_n)();
        }
        // Building the result through the package's Dict keeps the keys in this space's order,
        // where gymnasium's constructor would sort them.
        return pkg("Dict")(spaces);
    },
          kit::doc("The space of valid action masks.\n\n"
                   "Returns:\n"
                   "    A ``Dict`` of the subspaces' mask spaces, by key."));

    c.def("get_no_action_mask", [](py::object self) {
        py::dict r;
        for (auto& [key, sub] : entries(self)) {
            r[key] = sub.attr("get_no_action_mask"_n)();
        }
        return r;
    },
          kit::doc("The action mask that allows every action.\n\n"
                   "Returns:\n"
                   "    A dict of the subspaces' masks by key, never combined into one\n"
                   "    array."));

    c.def(
        "convert_to_tarvo_space",
        [](py::object self, py::object sensors) {
            kit::arg_list(sensors, "sensors");
            py::object spaces = self.attr("spaces"_n);
            py::ssize_t count = py::len(sensors);
            // The count is compared before the lookups, so a wrong number of sensors is reported
            // as such rather than as a KeyError.
            if (count != py::len(spaces))
                wrong_sensor_count(
                    count, "be the same as the sensor_space_spec dict (" + str_text(self) + ")!");
            py::dict mapping;
            // Sensors are matched by name, not position, and the mapping is filled in the order of
            // the sensor list. The new space, and so its flat layout, follows that order instead
            // of this space's.
            for (auto s : sensors) {
                py::object name = s.attr("name"_n);
                mapping[name] = spaces[name];
            }
            return pkg("Dict")(mapping);
        },
        py::arg("sensors"),
        kit::doc("The observation space of the given sensors: each observes the subspace under "
                 "its name.\n\n"
                 "Args:\n"
                 "    sensors: A list of ``Sensor``, one per subspace, named after the\n"
                 "        keys.\n\n"
                 "Returns:\n"
                 "    A new ``Dict`` space mapping each sensor's name to the subspace of\n"
                 "    that key.\n\n"
                 "Raises:\n"
                 "    TypeError: If ``sensors`` is not a list.\n"
                 "    Exception: If the number of sensors is not the number of subspaces.\n"
                 "    KeyError: If a sensor's name is not a key of the space."));

    c.def("has_only_discrete_subspaces", [own](py::object self) {
        py::object box = pkg("Box"), tuple = pkg("Tuple");
        // Stops at the first subspace that fails the test; a space without subspaces counts as
        // discrete.
        for (auto& [key, s] : items(self))
            if (!discrete_only(s, box, own.get(), tuple)) return false;
        return true;
    },
          kit::doc(spacedoc::has_only_discrete_subspaces));

    c.def(
        "get_sample_as_tarvo_sensors",
        [](py::object, py::object sample, py::object sensors) {
            kit::arg_dict(sample, "sample");
            kit::arg_list(sensors, "sensors");
            py::dict r;
            // The sensors drive the loop: sample entries that no sensor names are left out, and
            // values are passed on unconverted, unlike MultiDiscrete's version, which makes them
            // ints.
            for (auto s : sensors) {
                py::object name = s.attr("name"_n);
                r[name] = sample[name];
            }
            return r;
        },
        py::arg("sample"), py::arg("sensors"),
        kit::doc("The sample as one value per sensor: each sensor observes the entry under its "
                 "name.\n\n"
                 "Args:\n"
                 "    sample: A plain sample (exactly a dict).\n"
                 "    sensors: A list of ``Sensor``.\n\n"
                 "Returns:\n"
                 "    A dict mapping each sensor's name to the sample's entry of that key.\n\n"
                 "Raises:\n"
                 "    TypeError: If ``sample`` is not a dict or ``sensors`` is not a list.\n"
                 "    KeyError: If a sensor's name is not a key of the sample."));

    // Hands over apply_fn, the helper behind reshape, so the operations registered here walk the
    // keys in the same way. It has to run before c.finish() closes the class.
    def_subspace_sample_ops(c, apply_fn);

    c.def("generate_sensors", [](py::object self) {
        py::list r;
        // The key "gear" gives the prefix "dict-gear-". Passing the key through py::str lets keys
        // that are not strings work too. The sensors end up in one list, grouped by subspace in
        // key order.
        for (auto& [key, sub] : items(self))
            append_prefixed_sensors(r, sub, py::str("dict-") + py::str(key) + py::str("-"));
        return r;
    },
          kit::doc(spacedoc::generate_sensors_composite));

    c.def("to_json", [](py::object self) {
        py::dict spaces;
        py::list order;
        for (auto& [key, sub] : items(self)) {
            spaces[key] = sub.attr("to_json"_n)();
            // The key order is recorded as a list next to the mapping; both are filled in the same
            // loop, so they hold the same keys.
            order.append(key);
        }
        return composite_json("Dict", spaces, order);
    },
          kit::doc("The JSON form of the space.\n\n"
                   "Returns:\n"
                   "    A dict with \"type\" (\"Dict\"), \"spaces\" (the subspaces' JSON forms "
                   "by\n"
                   "    key) and \"order\" (the keys in order); ``from_json`` reads it back."));

    c.def_static(
        "from_json",
        [own](py::object json_data) {
            // The type check comes before the first lookup, so a wrong argument gets a TypeError
            // instead of a failure from indexing it.
            kit::arg_dict(json_data, "json_data");
            py::object read = pkg("from_json");
            py::dict spaces;
            for (auto& [key, sub] : entries(json_data["spaces"])) {
                // Subspaces are rebuilt by the package's own reader, and their order is that of
                // the "spaces" mapping.
                spaces[key] = read(sub);
            }
            return own(spaces);
        },
        py::arg("json_data"),
        kit::doc(spacedoc::from_json_checked));

    // The class must be stored before own.get() is used below. The copies of own captured by the
    // lambdas above also depend on this step.
    own.set(c.finish());
    mark_override(own.get(), "reshape");
    tag_flat_form(own.get(), FlatForm::dict);
}
