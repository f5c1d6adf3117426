// The maximize goal: drive one sensor value as high as it goes.
#include <kit/kit.hpp>

#include "goalcore.hpp"

namespace py = kit::py;

KIT_MODULE(raiseaim, m) {
    m.doc() = "The maximize goal.";
    m.attr("EPS") = 1e-6;
    goalcore::define_drive(m, true);
}
