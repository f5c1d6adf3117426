// Tuple: an ordered sequence of subspaces, with the package's space method set.
#include <spacekinds.hpp>

namespace py = kit::py;
using namespace spacekinds;

namespace {

constexpr const char* kMaskRefused = "Tuple space mask must be tuple or list";

py::tuple subspaces(py::handle self) { return py::tuple(self.attr("spaces"_n)); }

// Each subspace's operation `fn` applied to entry i of `sample`; entries beyond the subspaces
// are ignored.
py::tuple apply_fn(py::handle self, py::handle sample, py::handle fn) {
    py::tuple subs = subspaces(self);
    py::tuple r(subs.size());
    for (std::size_t i = 0; i < subs.size(); ++i)
        r[i] = subs[i].attr(fn)(sample[py::int_(i)]);
    return r;
}

// Pairs subspaces with the entries of `values` up to the shorter of the two.
template <class F>
py::tuple zip_apply(py::handle self, py::handle values, F&& f) {
    py::tuple subs = subspaces(self);
    py::list r;
    py::iterator it = py::iter(values);
    for (auto sub : subs) {
        if (it == py::iterator::sentinel()) break;
        r.append(f(sub, *it));
        ++it;
    }
    return py::tuple(r);
}

}  // namespace

KIT_MODULE(tuple, m) {
    m.doc() = "Tuple: an ordered sequence of subspaces.";
    OwnClass own;
    kit::Class c = kind_class(m, "Tuple", "Tuple", own);
    c.doc("An ordered sequence of subspaces (gymnasium's Tuple with the space method set).");

    c.def_static(
        "from_gym",
        [own](py::object gym_space) {
            py::object convert = pkg("convert_to_tarvo_space");
            py::list spaces;
            for (auto s : gym_space) spaces.append(convert(s));
            return own(spaces);
        },
        py::arg("gym_space"));

    c.def(
        "sample",
        [](py::object self, py::object) {
            py::tuple subs = subspaces(self);
            py::tuple r(subs.size());
            for (std::size_t i = 0; i < subs.size(); ++i) r[i] = subs[i].attr("sample"_n)();
            return r;
        },
        py::arg("mask") = py::none());

    c.def(
        "reshape",
        [](py::object self, py::object sensors) {
            return zip_apply(self, sensors, [](py::handle sub, py::handle v) {
                return sub.attr("reshape"_n)(v);
            });
        },
        py::arg("sensors"));

    c.def("flatten", [](py::object self) {
        std::vector<py::object> flats;
        for (auto s : subspaces(self)) flats.push_back(s.attr("flatten"_n)());
        return composite_flat_box(flats);
    });

    c.def(
        "flatten_sample",
        [](py::object self, py::object sample) -> py::object {
            py::tuple subs = subspaces(self);
            if (subs.empty()) return np().attr("array"_n)(py::list());
            std::vector<fused::Part> plan;
            if (fused::plan(std::vector<py::handle>(subs.begin(), subs.end()), plan)) {
                // Errors are raised by the ordinary path, in its order.
                try {
                    for (std::size_t i = 0; i < subs.size(); ++i)
                        plan[i].value = sample[py::int_(i)];
                    if (py::object r = fused::flatten(plan)) return r;
                } catch (py::python_error& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                }
            }
            py::list parts;
            for (std::size_t i = 0; i < subs.size(); ++i)
                parts.append(subs[i].attr("flatten_sample"_n)(sample[py::int_(i)]));
            return np().attr("concatenate"_n)(parts, py::arg("axis") = py::none());
        },
        py::arg("sample"));

    c.def(
        "unflatten_sample",
        [](py::object self, py::object flat_sample) {
            py::tuple subs = subspaces(self);
            py::tuple r(subs.size());
            std::vector<fused::Part> plan;
            std::vector<py::object> values;
            if (fused::plan(std::vector<py::handle>(subs.begin(), subs.end()), plan) &&
                fused::unflatten(plan, flat_sample, values)) {
                for (std::size_t i = 0; i < subs.size(); ++i) r[i] = values[i];
                return r;
            }
            FlatReader flat(flat_sample);
            for (std::size_t i = 0; i < subs.size(); ++i) r[i] = flat.next(subs[i]);
            return r;
        },
        py::arg("flat_sample"));

    c.def("flat_action_size", [](py::object self) {
        py::object total = py::int_(0);
        for (auto s : subspaces(self)) total = total + s.attr("flat_action_size"_n)();
        return to_int(total);
    });

    c.def("get_action_mask_space", [](py::object self) {
        py::list spaces;
        for (auto s : subspaces(self)) spaces.append(s.attr("get_action_mask_space"_n)());
        return pkg("Tuple")(spaces);
    });

    c.def("get_no_action_mask", [](py::object self) {
        py::tuple subs = subspaces(self);
        py::tuple r(subs.size());
        for (std::size_t i = 0; i < subs.size(); ++i) r[i] = subs[i].attr("get_no_action_mask"_n)();
        return r;
    });

    c.def(
        "fit_mask",
        [](py::object self, py::object mask) {
            if (!PyTuple_Check(mask.ptr()) && !PyList_Check(mask.ptr()))
                raise(PyExc_ValueError, kMaskRefused);
            return zip_apply(self, mask, [](py::handle sub, py::handle v) {
                return sub.attr("fit_mask"_n)(v);
            });
        },
        py::arg("mask"));

    c.def(
        "convert_to_tarvo_space",
        [](py::object self, py::object sensors) {
            kit::arg_list(sensors, "sensors");
            py::tuple subs = subspaces(self);
            py::ssize_t count = py::len(sensors);
            if (count != (py::ssize_t)subs.size())
                wrong_sensor_count(
                    count, "be the same as the sensor_space_spec tuple (" + text(self) + ")!");
            py::dict mapping =
                by_sensor(sensors, [&](py::ssize_t i) -> py::object { return subs[i]; });
            return pkg("Dict")(mapping);
        },
        py::arg("sensors"));

    c.def("has_only_discrete_subspaces", [](py::object self) {
        py::object box = pkg("Box"), dict = pkg("Dict"), tuple = pkg("Tuple");
        for (auto s : subspaces(self))
            if (!discrete_only(s, box, dict, tuple)) return false;
        return true;
    });

    c.def(
        "get_sample_as_tarvo_sensors",
        [](py::object, py::object sample, py::object sensors) {
            kit::arg_exact(sample, "sample", &PyTuple_Type);
            kit::arg_list(sensors, "sensors");
            return by_sensor(sensors,
                             [&](py::ssize_t i) -> py::object { return sample[py::int_(i)]; });
        },
        py::arg("sample"), py::arg("sensors"));

    def_subspace_sample_ops(c, apply_fn);

    c.def("generate_sensors", [](py::object self) {
        py::list r;
        py::ssize_t i = 0;
        for (auto s : subspaces(self))
            append_prefixed_sensors(r, s, py::str("tuple-" + std::to_string(i++) + "-"));
        return r;
    });

    c.def("to_json", [](py::object self) {
        py::list spaces, order;
        py::ssize_t i = 0;
        for (auto s : subspaces(self)) {
            spaces.append(s.attr("to_json"_n)());
            order.append(py::int_(i++));
        }
        return composite_json("Tuple", spaces, order);
    });

    c.def_static(
        "from_json",
        [own](py::object json_data) {
            kit::arg_dict(json_data, "json_data");
            py::object read = pkg("from_json");
            py::list spaces;
            for (auto form : json_data["spaces"]) spaces.append(read(form));
            return own(spaces);
        },
        py::arg("json_data"));

    own.set(c.finish());
    tag_flat_form(own.get(), FlatForm::tuple);
}
