// AttrDict: a dictionary whose entries are also its attributes, at every level of nesting.
#include <kit/kit.hpp>

#include "attrmaps.hpp"

namespace py = kit::py;

namespace {

constexpr const char* kModuleDoc =
    "@private\n"
    "\n"
    "A dictionary that can be accessed by attributes.\n"
    "\n"
    "Example:\n"
    "    d = AttrDict({'a': 1, 'b': {'c': 2}})\n"
    "    d.a    # 1\n"
    "    d.b.c  # 2\n";

constexpr const char* kClassDoc =
    "Dictionary subclass whose entries can be accessed by attributes\n"
    "(as well as normally).";

PyTypeObject* attr_dict_type = nullptr;  // set once the class is built; owned by the module

}  // namespace

KIT_MODULE(fieldmap, m) {
    m.doc() = kModuleDoc;

    kit::Class c(m, "AttrDict", {kit::builtin("dict")});
    c.doc(kClassDoc);
    c.def("__init__", [](py::object self, py::args args, py::kwargs kwargs) {
        // The dictionary constructor first: its errors come before any conversion.
        if (PyDict_Type.tp_init(self.ptr(), args.ptr(), kwargs.ptr()) < 0)
            throw py::python_error();
        attrmaps::finish_init(attr_dict_type, self.ptr());
    });
    py::object cls = c.finish();
    attr_dict_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
}
