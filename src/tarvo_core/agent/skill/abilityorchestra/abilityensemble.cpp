// The coordinated skill set: child skills acting together under a coach, with composed spaces
// and the coordinated skill description.
#include <kit/kit.hpp>

#include <string>

#include "contracts.hpp"
#include "skilldoc.hpp"
#include "skillparts.hpp"

namespace py = pybind11;
using namespace kit::literals;
using contracts::call_method;
using skilldoc::director;
using skilldoc::equals;
using skillparts::raise_exception;
using skillparts::snapshot;
using skillparts::spread;
using skillparts::text_of;

namespace {

constexpr const char* kModule = "tarvo_core.agent.skill.abilityorchestra.abilityensemble";
constexpr const char* kSetup = "tarvo_core.config.abilitysetup";

py::object skill_cls() { return kit::lazy("tarvo_core.agent.skill.skill", "Skill").get(); }
py::object setup(const char* name) { return kit::import(kSetup).attr(name); }
py::object options_of(py::handle self) { return self.attr("abilitysetup"_n); }
py::object children(py::handle self) { return call_method(self, "get_skills"_n); }
py::object name_of(py::handle self) { return call_method(self, "get_name"_n); }

bool is_instance(py::handle v, py::handle cls) {
    int r = PyObject_IsInstance(v.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// ---- construction --------------------------------------------------------------------------

void set_init(py::object self, py::object name, py::object impl_cls, py::object config,
              py::kwargs kwargs) {
    kit::arg_str(name, "name");
    if (is_instance(config, reinterpret_cast<PyObject*>(&PyDict_Type)))
        config = setup("SkillCoordinatedSchema").attr("model_validate")(config);
    self.attr("config"_n) = config;
    self.attr("abilitysetup"_n) = config.attr("config"_n);
    config.attr("name"_n) = name;
    self.attr("id"_n) = py::str("skill-coordinated-") + py::str(kit::lazy("uuid", "uuid4")());
    self.attr("impl_cls"_n) = impl_cls;
    if (config.attr("type"_n).is_none()) {
        config.attr("type"_n) = director("COORDINATED_SET");
        // A description without a kind keeps the options it carries.
        if (config.attr("config"_n).is_none())
            config.attr("config"_n) = setup("SkillCoordinatedOptions")();
    }
    self.attr("abilitysetup"_n) = config.attr("config"_n);
    py::dict data;
    data["id"] = py::str(self.attr("id"_n));
    data["skill_name"] = name_of(self);
    py::dict cls;
    cls["cls_name"] = kit::getattr_or(impl_cls, "__name__", py::none());
    cls["cls_module"] = kit::getattr_or(impl_cls, "__module__", py::none());
    data["impl_cls"] = cls;
    kit::lazy("tarvo_core.singletons.telemetry", "telemetry").get().attr("track")(
        "abilityorchestra_created", data);
    PyObject* r = PyObject_Call(py::object(self.attr("process_kwargs"_n)).ptr(),
                                py::tuple().ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

void process_kwargs(py::object self, py::kwargs kwargs) {
    if (kwargs.contains("skills"))
        for (py::handle skill : py::iter(kwargs["skills"]))
            call_method(self, "add_skill"_n, py::reinterpret_borrow<py::object>(skill));
    for (const char* key : {"train_batch_size", "training_cycles"})
        if (kwargs.contains(key)) options_of(self).attr("learning"_n).attr(key) = kwargs[key];
}

kit::Async init(py::object self) {
    py::object skills = options_of(self).attr("skills"_n);
    if (py::len(skills) == 0)
        raise_exception("A coordinated skill requires atleast 1 child to be added");
    co_await kit::await(skill_cls().attr("init"_n)(self));
    py::object schema = setup("SkillSchema");
    py::ssize_t n = py::len(skills);
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object entry = skills[py::int_(i)];
        if (is_instance(entry, schema))
            skills[py::int_(i)] = skill_cls().attr("from_json")(entry.attr("model_dump")());
    }
    for (py::handle child : snapshot(children(self)))
        co_await kit::await(call_method(child, "init"_n));
    co_return py::none();
}

py::list skill_names(py::object self) {
    py::list names;
    for (py::handle child : snapshot(children(self))) names.append(name_of(child));
    return names;
}

void update(py::object self, py::object other) {
    py::list mine = snapshot(children(self));
    py::list theirs = snapshot(children(other));
    py::ssize_t n = std::min(py::len(mine), py::len(theirs));
    for (py::ssize_t i = 0; i < n; ++i) call_method(mine[i], "update"_n, theirs[i]);
}

void set_checkpoint_uri(py::object self, py::object directory) {
    kit::arg_str(directory, "checkpoint_directory");
    py::object model = options_of(self).attr("model"_n);
    model.attr("checkpoint_uri"_n) = directory + py::str("/") + py::str(name_of(self));
    for (py::handle child : snapshot(children(self)))
        call_method(child, "set_checkpoint_uri"_n, py::object(model.attr("checkpoint_uri"_n)));
}

// ---- composed spaces -----------------------------------------------------------------------

py::object dict_space(py::dict mapping) {
    return kit::lazy("tarvo_core.spaces", "Dict").get()(mapping);
}

py::object sensor_space(py::object self) {
    py::dict mapping;
    for (py::handle child : snapshot(children(self))) {
        py::object space = call_method(child, "get_sim_sensor_space"_n);
        if (space.is_none()) return py::none();
        mapping[name_of(child)] = space;
    }
    return dict_space(mapping);
}

py::object action_space(py::object self) {
    py::dict mapping;
    for (py::handle child : snapshot(children(self))) {
        py::object space = call_method(child, "get_action_space"_n);
        mapping[name_of(child)] = space;
    }
    return dict_space(mapping);
}

void hand_out(py::object self, py::handle space, const py::handle& setter) {
    for (py::handle child : snapshot(children(self))) {
        py::object part = space[name_of(child)];
        call_method(child, setter, part);
    }
}

void set_sensor_space(py::object self, py::object space) {
    self.attr("sim_sensor_space"_n) = space;
    hand_out(self, space, "set_sim_sensor_space"_n);
}

void set_action_space(py::object self, py::object space) {
    py::object converted = kit::lazy("tarvo_core.spaces", "convert_to_tarvo_space").get()(space);
    self.attr("action_space"_n) = converted;
    hand_out(self, converted, "set_action_space"_n);
}

// ---- description ---------------------------------------------------------------------------

py::list member_docs(py::handle skills) {
    py::list docs;
    for (py::handle m : snapshot(skills)) {
        if (is_instance(m, setup("SkillSchema")))
            docs.append(m);
        else
            docs.append(call_method(m, "to_json"_n));
    }
    return docs;
}

py::object to_json(py::object self) {
    py::object options = options_of(self);
    py::list scenarios = skilldoc::scenario_docs(options);
    py::object written;
    if (!options.attr("remote_address"_n).is_none()) {
        // Behind an address the options go as they stand, members as their descriptions.
        py::dict update;
        update["skills"] = member_docs(options.attr("skills"_n));
        written = options.attr("model_copy")(py::arg("update") = update);
    } else {
        py::dict kw;
        kw["impl_cls"] = skilldoc::impl_entry(self);
        kw["remote_address"] = py::none();
        for (const char* field : {"learning", "resources"}) kw[field] = options.attr(field);
        kw["scenarios"] = scenarios;
        for (const char* field : {"scenarios_current_idx", "impl_cls_data", "model", "model_io"})
            kw[field] = options.attr(field);
        kw["skills"] = member_docs(options.attr("skills"_n));
        written = spread(setup("SkillCoordinatedOptions"), kw);
    }
    py::dict doc;
    doc["name"] = self.attr("config"_n).attr("name"_n);
    doc["type"] = self.attr("config"_n).attr("type"_n);
    doc["config"] = written;
    return spread(setup("SkillCoordinatedSchema"), doc).attr("model_dump")();
}

py::object from_json(py::object data) {
    py::object get = data.attr("get");
    py::object name = get("name", py::str(""));
    py::object kind = get("type", py::str(""));
    if (!equals(kind, director("COORDINATED_SET")))
        raise_exception("Trying to construct a CoordinatedSkillSet with unsupported type: '" +
                        text_of(kind) + "'");
    py::object config = get("config", py::dict());
    py::object record = config.attr("get")("impl_cls");
    py::object address = config.attr("get")("remote_address");
    py::object options;
    py::object coach = record;
    py::object validate = setup("SkillCoordinatedOptions").attr("model_validate");
    if (!address.is_none()) {
        options = validate(config);
        options.attr("remote_address"_n) = address;
        options.attr("impl_cls"_n) = py::none();
        options.attr("impl_cls_data"_n) =
            kit::import("tarvo_core.config.runbook").attr("SkillImplDataSchema")();
    } else {
        coach = kit::lazy("tarvo_core.networking.textreader", "DeserializerJson")
                    .get()
                    .attr("deserialize_cls")(record);
        options = validate(config);
    }
    py::dict kw;
    kw["name"] = name;
    kw["type"] = kind;
    kw["config"] = options;
    return kit::lazy(kModule, "SkillCoordinatedSet").get()(name, coach,
                                                          spread(setup("SkillCoordinatedSchema"), kw));
}

py::object load_from_dir(py::object directory) {
    kit::arg_str(directory, "directory");
    return from_json(skillparts::load_json_file(directory + py::str("/coordinated_skill.json")));
}

}  // namespace

PYBIND11_MODULE(abilityensemble, m) {
    m.doc() = "@public\nCoordinated skill sets: child skills that act together under a coach.";
    m.attr("logger") = kit::logger(kModule);
    m.attr("Skill") = skill_cls();

    kit::Class c(m, "SkillCoordinatedSet", {skill_cls()});
    c.doc("@public\nA group of child skills that act together under a coach class.");
    c.def("__init__", &set_init, py::arg("name"), py::arg("impl_cls"),
          py::arg("config") = py::dict());
    c.def("process_kwargs", &process_kwargs);
    c.def("init", [](py::object self) -> kit::Async { return init(self); });
    c.def("add_skill",
          [](py::object self, py::object skill) {
              options_of(self).attr("skills"_n).attr("append")(skill);
          },
          py::arg("skill"), kit::doc("@public\nAdd a child: a skill object or a skill name."));
    c.def("get_skills",
          [](py::object self) {
              return kit::result_exact(options_of(self).attr("skills"_n), &PyList_Type);
          },
          kit::doc("@public\nThe children list itself."));
    c.def("get_skill_names", &skill_names, kit::doc("@public\nThe children's names, in order."));
    c.def("get_namme", [](py::object self) { return self.attr("config"_n).attr("name"_n); });
    c.def("update", &update, py::arg("other_skill"),
          kit::doc("@private\nUpdate each child from the other set's child at its position."));
    c.def("set_checkpoint_uri", &set_checkpoint_uri, py::arg("checkpoint_directory"));
    c.def("get_checkpoint_uri", [](py::object self) {
        return kit::result_exact(options_of(self).attr("model"_n).attr("checkpoint_uri"_n),
                                 &PyUnicode_Type);
    });
    c.def("has_custom_sensor_space", [](py::object) { return false; }, kit::doc("@private"));
    c.def("has_custom_action_space", [](py::object) { return false; }, kit::doc("@private"));
    c.def("__str__", [](py::object self) {
        return py::str("Coordinated Skill " + text_of(name_of(self)));
    });
    c.def_static("load_from_url",
                 [](py::object url) {
                     kit::arg_str(url, "url");
                     return py::none();
                 },
                 py::arg("url"));
    c.def("get_sim_sensor_space", &sensor_space);
    c.def("get_action_space", &action_space);
    c.def("set_sim_sensor_space", &set_sensor_space, py::arg("sim_sensor_space"));
    c.def("set_action_space", &set_action_space, py::arg("action_space"));
    c.def("to_json", &to_json);
    c.def_static("from_json", &from_json, py::arg("data"));
    c.def_static("load_from_dir", &load_from_dir, py::arg("directory"));
    c.finish();
}
