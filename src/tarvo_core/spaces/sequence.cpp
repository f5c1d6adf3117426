// Sequence: gymnasium's sequence space under the package's name (no space method set).
#include <spacekinds.hpp>

namespace py = kit::py;
using namespace spacekinds;

KIT_MODULE(sequence, m) {
    m.doc() = "Sequence: variable-length sequences of elements of one space.";
    OwnClass own;
    kit::Class c(m, "Sequence", {gym("Sequence")});
    c.doc("Variable-length sequences whose elements come from one element space.");
    pass_through_init(c, own, gym("Sequence"));
    // The given space becomes the element space.
    c.def_static(
        "from_gym", [own](py::object gym_space) { return own(gym_space); },
        py::arg("gym_space"));
    own.set(c.finish());
}
