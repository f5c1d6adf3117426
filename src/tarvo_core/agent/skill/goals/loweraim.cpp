// The minimize goal: drive one sensor value as low as it goes.
#include <kit/kit.hpp>

#include "goalcore.hpp"

namespace py = kit::py;

KIT_MODULE(loweraim, m) {
    m.doc() = "The minimize goal.";
    goalcore::define_drive(m, false);
}
