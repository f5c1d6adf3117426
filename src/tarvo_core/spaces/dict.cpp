// Dict: named subspaces in insertion order, with the package's space method set.
#include <spacekinds.hpp>

namespace py = kit::py;
using namespace spacekinds;

namespace {

// The subspaces as (key, space) pairs in subspace order.
std::vector<std::pair<py::object, py::object>> items(py::handle self) {
    return entries(self.attr("spaces"_n));
}

// Each subspace's operation `fn` applied to the sample's entry under its key.
py::dict apply_fn(py::handle self, py::handle sample, py::handle fn) {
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
    kit::Class c(m, "Dict",
                 {kit::import("tarvo_core.spaces.space").attr("Space"_n), gym("Dict")});
    c.doc("Named subspaces kept in insertion order (gymnasium's Dict with the space method "
          "set).");

    // The subspaces keep the order of the caller's mapping: anything but an OrderedDict is
    // copied into one from its items(), which the base then takes unsorted.
    c.def(
        "__init__",
        [own](py::object self, py::object spaces, py::object seed, py::kwargs spaces_kwargs) {
            py::object ordered_cls = kit::import("collections").attr("OrderedDict"_n);
            if (!py::isinstance(spaces, ordered_cls))
                spaces = ordered_cls(spaces.attr("items"_n)());
            own.super(self).attr("__init__"_n)(spaces, seed, **spaces_kwargs);
        },
        py::arg("spaces") = py::none(), py::arg("seed") = py::none());

    c.def_static(
        "from_gym",
        [own](py::object gym_space) {
            py::object convert = pkg("convert_to_tarvo_space");
            py::dict spaces;
            for (auto& [key, sub] : entries(gym_space.attr("spaces"_n))) {
                spaces[key] = convert(sub);
            }
            return own(spaces);
        },
        py::arg("gym_space"));

    c.def(
        "sample",
        [](py::object self, py::object) {
            py::dict r;
            for (auto& [key, sub] : items(self)) {
                r[key] = sub.attr("sample"_n)();
            }
            return r;
        },
        py::arg("mask") = py::none());

    c.def(
        "reshape",
        [](py::object self, py::object sensors) {
            return apply_fn(self, sensors, py::str("reshape"));
        },
        py::arg("sensors"));

    c.def("flatten", [](py::object self) {
        std::vector<py::object> flats;
        for (auto& [key, sub] : items(self)) flats.push_back(sub.attr("flatten"_n)());
        return composite_flat_box(flats);
    });

    c.def(
        "flatten_sample",
        [](py::object self, py::object sample) {
            auto subs = items(self);
            std::vector<fused::Part> plan;
            std::vector<py::handle> spaces;
            for (auto& kv : subs) spaces.push_back(kv.second);
            if (fused::plan(spaces, plan)) {
                // Errors are raised by the ordinary path, in its order.
                try {
                    for (std::size_t i = 0; i < subs.size(); ++i)
                        plan[i].value = sample[subs[i].first];
                    if (py::object r = fused::flatten(plan)) return r;
                } catch (py::python_error& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                }
            }
            py::list parts;
            for (auto& [key, sub] : subs) {
                parts.append(sub.attr("flatten_sample"_n)(sample[key]));
            }
            return np().attr("concatenate"_n)(parts);
        },
        py::arg("sample"));

    c.def(
        "unflatten_sample",
        [](py::object self, py::object flat_sample) {
            auto subs = items(self);
            py::dict r;
            std::vector<fused::Part> plan;
            std::vector<py::handle> spaces;
            for (auto& kv : subs) spaces.push_back(kv.second);
            std::vector<py::object> values;
            if (fused::plan(spaces, plan) && fused::unflatten(plan, flat_sample, values)) {
                for (std::size_t i = 0; i < subs.size(); ++i) r[subs[i].first] = values[i];
                return r;
            }
            FlatReader flat(flat_sample);
            for (auto& [key, sub] : subs) r[key] = flat.next(sub);
            return r;
        },
        py::arg("flat_sample"));

    c.def("flat_action_size", [](py::object self) {
        py::object total = py::int_(0);
        for (auto& [key, sub] : items(self)) total = total + sub.attr("flat_action_size"_n)();
        return to_int(total);
    });

    // The two mask operations walk the space's own mapping view (same keys, same order).
    c.def("get_action_mask_space", [](py::object self) {
        py::dict spaces;
        for (auto& [key, sub] : entries(self)) {
            spaces[key] = sub.attr("get_action_mask_space"_n)();
        }
        return pkg("Dict")(spaces);
    });

    c.def("get_no_action_mask", [](py::object self) {
        py::dict r;
        for (auto& [key, sub] : entries(self)) {
            r[key] = sub.attr("get_no_action_mask"_n)();
        }
        return r;
    });

    c.def(
        "convert_to_tarvo_space",
        [](py::object self, py::object sensors) {
            kit::arg_list(sensors, "sensors");
            py::object spaces = self.attr("spaces"_n);
            py::ssize_t count = py::len(sensors);
            if (count != py::len(spaces))
                wrong_sensor_count(
                    count, "be the same as the sensor_space_spec dict (" + text(self) + ")!");
            py::dict mapping;
            for (auto s : sensors) {
                py::object name = s.attr("name"_n);
                mapping[name] = spaces[name];
            }
            return pkg("Dict")(mapping);
        },
        py::arg("sensors"));

    c.def("has_only_discrete_subspaces", [own](py::object self) {
        py::object box = pkg("Box"), tuple = pkg("Tuple");
        for (auto& [key, s] : items(self))
            if (!discrete_only(s, box, own.get(), tuple)) return false;
        return true;
    });

    c.def(
        "get_sample_as_tarvo_sensors",
        [](py::object, py::object sample, py::object sensors) {
            kit::arg_dict(sample, "sample");
            kit::arg_list(sensors, "sensors");
            py::dict r;
            for (auto s : sensors) {
                py::object name = s.attr("name"_n);
                r[name] = sample[name];
            }
            return r;
        },
        py::arg("sample"), py::arg("sensors"));

    def_subspace_sample_ops(c, apply_fn);

    c.def("generate_sensors", [](py::object self) {
        py::list r;
        for (auto& [key, sub] : items(self))
            append_prefixed_sensors(r, sub, py::str("dict-") + py::str(key) + py::str("-"));
        return r;
    });

    c.def("to_json", [](py::object self) {
        py::dict spaces;
        py::list order;
        for (auto& [key, sub] : items(self)) {
            spaces[key] = sub.attr("to_json"_n)();
            order.append(key);
        }
        return composite_json("Dict", spaces, order);
    });

    c.def_static(
        "from_json",
        [own](py::object json_data) {
            kit::arg_dict(json_data, "json_data");
            py::object read = pkg("from_json");
            py::dict spaces;
            for (auto& [key, sub] : entries(json_data["spaces"])) {
                spaces[key] = read(sub);
            }
            return own(spaces);
        },
        py::arg("json_data"));

    own.set(c.finish());
    mark_override(own.get(), "reshape");
    tag_flat_form(own.get(), FlatForm::dict);
}
