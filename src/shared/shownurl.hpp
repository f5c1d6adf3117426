// Blob-proxy URLs and the form in which a URL is shown in logs and error texts; shared by the
// download utilities and the plugin loader.
#pragma once
#include <Python.h>
#include <kit/py.hpp>

#include <kit/recursion.hpp>

#include <string>

namespace shownurl {
namespace py = kit::py;

inline constexpr const char* kProxyPath = "/v1/proxy/blob";
inline constexpr const char* kNetworkModule = "tarvo_core.networking.wiretools";

inline bool contains(const std::string& s, const char* part) {
    return s.find(part) != std::string::npos;
}

/// A download address of the API service's blob proxy.
inline bool is_proxy(const std::string& url) {
    return contains(url, kProxyPath) && contains(url, "url=");
}

/// The URL without user information, query or fragment. A blob-proxy URL shows its inner URL
/// (as the network utilities unwrap it at call time), itself cut the same way.
inline std::string shown_url(py::handle url) {
    kit::RecursionGuard guard(" while redacting a nested address");
    try {
        std::string u = py::str(url);
        if (u.find_first_of("?#@") == std::string::npos) return u;
        py::module_ parse = py::module_::import_("urllib.parse");
        py::object p = parse.attr("urlsplit")(url);
        std::string netloc = py::str(p.attr("netloc"));
        auto at = netloc.rfind('@');
        if (at != std::string::npos) netloc = netloc.substr(at + 1);
        std::string out = py::str(parse.attr("urlunsplit")(
            py::make_tuple(p.attr("scheme"), py::str(netloc), p.attr("path"), "", "")));
        if (is_proxy(u)) {
            py::object inner = py::module_::import_(kNetworkModule)
                                   .attr("unwrap_blob_url_from_proxy")(url);
            if (std::string(py::str(inner)) != u) out += "?url=" + shown_url(inner);
        }
        return out;
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return "<unparsable URL>";
    }
}

}  // namespace shownurl
