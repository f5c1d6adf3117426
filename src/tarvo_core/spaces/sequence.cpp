// Sequence: gymnasium's sequence space under the package's name (no space method set).
#include <spacekinds.hpp>

namespace py = kit::py;
using namespace spacekinds;

KIT_MODULE(sequence, m) {
    m.doc() = "Sequence: variable-length sequences of elements of one space.";
    OwnClass own;
    // Built directly on gymnasium's Sequence instead of through kind_class, which the other three
    // modules use.
    kit::Class c(m, "Sequence", {gym("Sequence")});
    c.doc("Variable-length sequences whose elements come from one element space.\n\n"
          "This is gymnasium's Sequence under the package's name: it takes gymnasium's\n"
          "parameters (``space``, ``seed``, ``stack``) and adds only ``from_gym``; it\n"
          "does not offer the space method set of the other kinds.\n\n"
          "Example:\n"
          "    >>> from tarvo_core.spaces import Discrete, Sequence\n"
          "    >>> space = Sequence(Discrete(4), seed=0)\n"
          "    >>> all(0 <= x < 4 for x in space.sample())\n"
          "    True");
    // The constructor is set up separately here, and it has to be defined before finish closes the
    // class.
    pass_through_init(c, own, gym("Sequence"));
    // The given space becomes the element space.
    c.def_static(
        "from_gym", [own](py::object gym_space) { return own(gym_space); },
        py::arg("gym_space"),
        kit::doc("The package's ``Sequence`` whose element space is the given space.\n\n"
                 "Args:\n"
                 "    gym_space: The element space.\n\n"
                 "Returns:\n"
                 "    A new ``Sequence``."));
    // Must run before from_gym is called, since that builds its result through own: a given
    // Discrete(4) becomes sequences of choices 0 to 3. No flat form is tagged, as this class
    // defines no flat samples.
    own.set(c.finish());
}
