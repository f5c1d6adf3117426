// Remote skill target with the event stream operations: the container life cycle of the remote
// skill image, and the stream reading and publishing of EventBase. Subclasses supply
// process_message.
#include <kit/kit.hpp>

#include "dockertarget.hpp"

namespace py = kit::py;

KIT_MODULE(abilitystreamsink, m) {
    constexpr const char* kModule = "tarvo_core.networking.remote_skill.targets.abilitystreamsink";
    m.doc() = "Remote skill container target that also carries the event stream operations.";
    m.attr("logger") = kit::logger(kModule);
    py::object strategy = dockertarget::strategy();
    py::object event_base = kit::import("tarvo_core.networking.streamhub").attr("EventBase");
    m.attr("SimStrategy") = strategy;
    m.attr("EventBase") = event_base;
    kit::Class c(m, "RemoteSkillEventBase", {strategy, event_base});
    c.doc("Runs the remote skill image as a Docker container; start and stop manage the "
          "container, the other stream operations are EventBase's. Abstract: subclasses "
          "implement process_message.");
    dockertarget::define(c, {kModule, "tarvoinc/remote-skill:latest", false, true, "latest"}, m,
                         dockertarget::default_resource_config());
    c.finish();
}
