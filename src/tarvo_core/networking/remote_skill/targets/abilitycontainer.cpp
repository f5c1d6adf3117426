// Remote component target: the server runs as a Docker container of the fixed image tarvoinc/remote-skill:latest.
#include <kit/kit.hpp>

#include "dockertarget.hpp"

namespace py = kit::py;

KIT_MODULE(abilitycontainer, m) {
    m.doc() = "RemoteSkillDocker: a remote component server run as a Docker container of its fixed image.";
    m.attr("logger") = kit::logger("tarvo_core.networking.remote_skill.targets.abilitycontainer");
    // The same object is published as SimStrategy and used as the base class, so a subclass test
    // through this module's attribute holds for RemoteSkillDocker.
    py::object strategy = dockertarget::strategy();
    m.attr("SimStrategy") = strategy;
    kit::Class c(m, "RemoteSkillDocker", {strategy});
    c.doc("Runs the server of image tarvoinc/remote-skill:latest as a Docker container named by the resource id.");
    // The methods are added before finish completes the class. The image name already carries its
    // tag.
    dockertarget::define(c, {"tarvo_core.networking.remote_skill.targets.abilitycontainer", "tarvoinc/remote-skill:latest", false, true, "latest"}, m,
                         dockertarget::default_resource_config());
    c.finish();
}
