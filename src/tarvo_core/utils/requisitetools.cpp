// One list of requirements from the dependency lists of several project files.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

namespace py = kit::py;

namespace {

constexpr const char* kModule = "tarvo_core.utils.requisitetools";

py::list generate_requirements_from_pyprojects(py::object file_paths) {
    py::module_ tomli = kit::import("tomli");
    py::object open = kit::builtin("open");
    // The set merges only identical texts: "a>=1" listed in two files appears once, but "a >=1"
    // stays beside it.
    py::set entries;
    for (auto item : py::iter(file_paths)) {
        py::object path = py::borrow<py::object>(item);
        // The try sits inside the loop, so a failing file does not stop the later ones. Entries
        // added before the failure stay: if the second dependency is an inline table, which cannot
        // be hashed, the first is kept and the error is logged.
        try {
            py::object doc;
            {
                // tomli.load requires a file opened in binary mode.
                py::object f = open(path, "rb");
                try {
                    doc = tomli.attr("load")(f);
                } catch (...) {
                    f.attr("close")();
                    throw;
                }
                f.attr("close")();
            }
            // With these defaults, a file without a project table or without dependencies adds
            // nothing and logs nothing.
            py::object project = doc.attr("get")("project", py::dict());
            py::object deps = project.attr("get")("dependencies", py::list());
            for (auto dep : py::iter(deps)) entries.add(dep);
        } catch (py::python_error& e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they still end the
            // call.
            if (!e.matches(PyExc_Exception)) throw;
            // The logger is fetched from the module at this point, so one replaced after import is
            // used.
            kit::import(kModule).attr("logger").attr("error")(
                py::str("Error reading or decoding ") + py::str(path) + py::str(" error: ") +
                py::str(kit::error_value(e)));
        }
    }
    return py::list(entries);
}

}  // namespace

KIT_MODULE(requisitetools, m) {
    m.doc() = "Requirements merged from the dependency lists of project files.";
    m.attr("tomli") = kit::import("tomli");
    m.attr("logger") = kit::logger(kModule);
    kit::def(m, "generate_requirements_from_pyprojects", &generate_requirements_from_pyprojects,
             py::arg("file_paths"),
             kit::doc("One list of requirements from the ``[project] dependencies`` of several "
                      "project files.\n\n"
                      "Entries are compared as exact texts, so each appears once; their\n"
                      "order is not fixed. A file that cannot be read or parsed is logged\n"
                      "at error level and passed over.\n\n"
                      "Args:\n"
                      "    file_paths: An iterable of ``pyproject.toml`` paths.\n\n"
                      "Returns:\n"
                      "    A list of requirement texts."));
}
