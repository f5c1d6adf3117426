// HTTP availability probe: one TCP connection to "host:port", opened and closed at once.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <string>

#include "shownurl.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kModule = "tarvo_core.networking.webtools";
constexpr const char* kFailed = "Failed to connect to the server: %s";

py::object M(const char* name) { return kit::import(kModule).attr(name); }

using kit::close_quietly;
using kit::Swallow;

bool is_available(py::object address, py::object timeout) {
    kit::arg_str(address, "address");
    py::object secs = kit::arg_int(timeout, "timeout");
    py::object sock;
    try {
        py::object sm = M("socket");
        sock = sm.attr("socket")(sm.attr("AF_INET"), sm.attr("SOCK_STREAM"));
        sock.attr("settimeout")(secs);
        py::list parts = address.attr("split")(":");
        if (py::len(parts) != 2) {
            PyErr_SetString(PyExc_Exception,
                            ("Invalid address: " + shownurl::masked_url(py::cast<std::string>(address)) +
                             ". The address should be in the format 'host:port'")
                                .c_str());
            throw py::python_error();
        }
        // socket.connect waits with the GIL released.
        sock.attr("connect")(py::make_tuple(parts[0], py::int_(parts[1])));
        sock.attr("close")();
        return true;
    } catch (py::python_error& e) {
        close_quietly(sock, Swallow::everything);
        if (!e.matches(PyExc_Exception)) throw;
        M("logger").attr("debug")(kFailed,
                                  shownurl::masked_text(kit::str_text(kit::error_value(e))));
        return false;
    }
}

}  // namespace

KIT_MODULE(webtools, m) {
    m.doc() = "Reachability of HTTP servers.";
    m.attr("socket") = kit::import("socket");
    m.attr("logger") = kit::logger(kModule);
    py::object f = kit::def(
        m, "is_available", &is_available, py::arg("address"), py::arg("timeout") = 10,
        kit::doc("Check if the specified HTTP address is available.\n\n"
                 "Args:\n    address (str): The HTTP server address.\n"
                 "    timeout (int): The timeout in seconds.\n\n"
                 "Returns:\n    bool: True if the server is available, False otherwise."));
    f.attr("__annotations__") = py::dict(py::arg("address") = kit::builtin("str"),
                                         py::arg("timeout") = kit::builtin("int"),
                                         py::arg("return") = kit::builtin("bool"));
}
