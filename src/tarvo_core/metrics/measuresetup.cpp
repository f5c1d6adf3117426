// Metrics settings.
#include <kit/kit.hpp>

namespace py = kit::py;

// The factory sorts its argument by type in a fixed order: instance, dict, then everything else.
// Only a dict, subclasses included, reaches validation, so None, a number or another mapping type
// gives a record with log_every_x_steps at 500 and raises no error.
KIT_MODULE(measuresetup, m) {
    m.doc() = "Metrics settings.";
    kit::Record r(m, "MetricsConfig");
    r.doc("How often metrics are logged, in steps.");
    r.field("log_every_x_steps", kit::builtin("int"), py::int_(500));
    r.def_static(
        "create",
        [m](py::object config) -> py::object {
            // Looked up on the module at call time, so a class put in its place there is the one
            // checked and built.
            py::object cls = m.attr("MetricsConfig");
            if (py::isinstance(config, cls)) return config;
            if (PyDict_Check(config.ptr())) return cls.attr("model_validate")(config);
            return cls();
        },
        py::arg("config"),
        kit::doc("The metrics settings for a given value.\n\n"
                 "Args:\n"
                 "    config: A ``MetricsConfig`` (returned itself), a dict (validated into\n"
                 "        a new record) or anything else (the defaults).\n\n"
                 "Returns:\n"
                 "    A ``MetricsConfig``."));
    r.finish();
}
