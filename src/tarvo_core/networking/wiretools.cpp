// Network utilities: free ports and probes, blob-proxy URLs, authenticated downloads, archive
// extraction and package installs.
//
// The standard modules, psutil and settings are bound on the module at import and looked up
// through it at each call, so that patching either the module attribute or the library is seen.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <portnumber.hpp>
#include <requirement.hpp>
#include <shownurl.hpp>
#include <tarextract.hpp>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace py = kit::py;

namespace {

constexpr const char* kModule = "tarvo_core.networking.wiretools";
constexpr const char* kProxyPrefix = "/v1/proxy/blob?url=";
constexpr const char* kNoFreePort = "Failed to find a free port after multiple retries";
constexpr const char* kInvalidUrl = "Invalid URL";
constexpr const char* kNoExtension = "Invalid URL, the file must have an extension";
constexpr const char* kNoInterpreter = "Could not find Python interpreter in PATH";
constexpr const char* kNoTarvoApi = "tarvo_api not available, SSL connector disabled";
constexpr const char* kUnreadableBody = "(could not read response body)";
constexpr int kChunk = 1024;
constexpr int kPreviewChars = 256;

constexpr kit::ModuleLogger logger{kModule};

py::object M(const char* name) { return kit::import(kModule).attr(name); }

using kit::truthy;

using kit::str_text;

using shownurl::contains;
using shownurl::is_proxy;
using shownurl::shown_url;

// A Python int as a long long, saturated (callers only compare it with small counts).
long long saturated(py::handle v) {
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow > 0) return LLONG_MAX / 4;
    if (overflow < 0) return LLONG_MIN / 4;
    if (r == -1 && PyErr_Occurred()) throw py::python_error();
    return r;
}

using kit::close_quietly;
using kit::Swallow;

// ---- ports ---------------------------------------------------------------------------------

int free_port(py::object retry) {
    long long attempts = saturated(kit::arg_int(retry, "retry"));
    for (long long i = 0; i < attempts; ++i) {
        py::object sm = M("socket");
        py::object cand = sm.attr("socket")(sm.attr("AF_INET"), sm.attr("SOCK_STREAM"));
        py::object check;
        py::object port;
        bool answered = false;
        try {
            cand.attr("setsockopt")(sm.attr("SOL_SOCKET"), sm.attr("SO_REUSEADDR"), 1);
            cand.attr("bind")(py::make_tuple("", 0));
            port = py::tuple(cand.attr("getsockname")())[1];
            check = sm.attr("socket")(sm.attr("AF_INET"), sm.attr("SOCK_STREAM"));
            check.attr("settimeout")(0.2);
            try {
                py::object status = check.attr("connect_ex")(py::make_tuple("127.0.0.1", port));
                answered = saturated(status) == 0;
            } catch (py::python_error& e) {
                if (!e.matches(PyExc_OSError)) throw;
            }
        } catch (py::python_error&) {
            close_quietly(check, Swallow::everything);
            close_quietly(cand, Swallow::everything);
            throw;
        }
        check.attr("close")();
        cand.attr("close")();
        if (!answered) return py::cast<int>(port);
    }
    throw std::runtime_error(kNoFreePort);
}

bool port_opened(py::object address, py::object timeout) {
    kit::arg_str(address, "address");
    py::object secs = kit::arg_int(timeout, "timeout");
    py::object sock;
    bool ok = false;
    try {
        py::list parts = address.attr("split")(":");
        if (py::len(parts) == 2) {
            py::object sm = M("socket");
            sock = sm.attr("socket")(sm.attr("AF_INET"), sm.attr("SOCK_STREAM"));
            sock.attr("settimeout")(secs);
            sock.attr("connect")(py::make_tuple(parts[0], py::int_(parts[1])));
            ok = true;
        }
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) {
            close_quietly(sock, Swallow::everything);
            throw;
        }
    }
    close_quietly(sock, Swallow::everything);
    return ok;
}

bool port_in_use(py::object port) {
    py::object sm = M("socket");
    py::object sock = sm.attr("socket")(sm.attr("AF_INET"), sm.attr("SOCK_STREAM"));
    py::object status;
    try {
        status = sock.attr("connect_ex")(py::make_tuple("localhost", port));
    } catch (py::python_error&) {
        close_quietly(sock, Swallow::everything);
        throw;
    }
    sock.attr("close")();
    return status.equal(py::int_(0));
}

int port_usage(py::object port) {
    py::object conns = M("psutil").attr("net_connections")(py::arg("kind") = "inet");
    py::str listen("LISTEN");
    int n = 0;
    for (py::handle c : conns) {
        if (!py::object(c.attr("status")).equal(listen)) continue;
        if (py::object(py::object(c.attr("laddr")).attr("port")).equal(port)) ++n;
    }
    return n;
}

// ---- URLs ----------------------------------------------------------------------------------

// Percent-encoding of the UTF-8 bytes, leaving only RFC 3986's unreserved characters.
std::string percent_encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3);
    for (unsigned char c : s) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

bool url_is_proxy(py::object url) {
    kit::arg_str(url, "url");
    return is_proxy(str_text(url));
}

py::object tarvo_url(py::object url) {
    kit::arg_str(url, "url");
    std::string u = str_text(url);
    if (contains(u, "0.0.0.0") || is_proxy(u)) return url;
    return py::object(M("settings").attr("URL_API")) + py::str(kProxyPrefix + percent_encode(u));
}

py::object unwrap_proxy(py::object url) {
    kit::arg_str(url, "url");
    py::object current = url;
    while (is_proxy(str_text(current))) {
        py::object query = M("urlparse")(current).attr("query");
        py::dict pairs = M("parse_qs")(query);
        if (!pairs.contains("url")) break;
        current = M("unquote")(py::list(pairs["url"])[0]);
    }
    return current;
}

bool valid_url(py::object url) {
    kit::arg_str(url, "url");
    try {
        py::object p = M("urlparse")(url);
        return truthy(p.attr("scheme")) && truthy(p.attr("netloc"));
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

py::object extension_of(py::object filename, py::object dot_count) {
    kit::arg_str(filename, "filename");
    long long dots = saturated(kit::arg_int(dot_count, "dot_count"));
    std::string name = str_text(filename);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t d = name.find('.', start);
        if (d == std::string::npos) {
            pieces.push_back(name.substr(start));
            break;
        }
        pieces.push_back(name.substr(start, d - start));
        start = d + 1;
    }
    long long n = static_cast<long long>(pieces.size());
    if (n < 2) return py::none();
    long long s = n - dots;
    if (s < 0) s += n;
    if (s < 0) s = 0;
    std::string ext;
    for (long long i = s; i < n; ++i) {
        if (i > s) ext.push_back('.');
        ext += pieces[static_cast<std::size_t>(i)];
    }
    if (ext.empty()) return py::none();
    return py::str(ext);
}

// get_filename_from_url raises plain Exception; the binding library has no wrapper for it.
[[noreturn]] void raise_exception(const std::string& msg) {
    PyErr_SetString(PyExc_Exception, msg.c_str());
    throw py::python_error();
}

py::tuple filename_and_extension(py::object url, py::object require_extension,
                                 py::object extension_dot_count) {
    if (!truthy(M("is_valid_url")(url))) raise_exception(kInvalidUrl);
    std::string path = str_text(M("unquote")(M("urlparse")(url).attr("path")));
    std::size_t slash = path.rfind('/');
    py::str name(slash == std::string::npos ? path : path.substr(slash + 1));
    py::object ext = M("get_extension_from_filename")(name, extension_dot_count);
    if (truthy(require_extension) && ext.is_none()) raise_exception(kNoExtension);
    return py::make_tuple(name, ext);
}

// ---- downloads -----------------------------------------------------------------------------

py::object ssl_connector() {
    try {
        py::object api = kit::import("tarvo_api");
        py::object fn;
        try {
            fn = api.attr("get_ssl_connector");
        } catch (py::python_error& e) {
            if (!e.matches(PyExc_AttributeError)) throw;
            PyErr_SetString(PyExc_ImportError, "cannot import name 'get_ssl_connector'");
            throw py::python_error();
        }
        return fn();
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    logger().attr("warning")(kNoTarvoApi);
    return py::none();
}

struct Origin {
    std::string scheme, host;
    long port = -1;
};

// Scheme, lower-case host and port (the scheme's default when none is written).
std::optional<Origin> origin_of(py::handle url) {
    try {
        py::object p = M("urlparse")(url);
        Origin o;
        o.scheme = str_text(p.attr("scheme").attr("lower")());
        py::object host = p.attr("hostname");
        o.host = host.is_none() ? "" : str_text(host);
        py::object port = p.attr("port");
        if (!port.is_none())
            o.port = py::cast<long>(port);
        else if (o.scheme == "https")
            o.port = 443;
        else if (o.scheme == "http")
            o.port = 80;
        return o;
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return std::nullopt;
    }
}

bool is_loopback(const std::string& host) {
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    try {
        py::object ip = kit::import("ipaddress").attr("ip_address")(host);
        if (truthy(ip.attr("is_loopback"))) return true;
        py::object mapped = py::getattr(ip, "ipv4_mapped", py::none());
        return !mapped.is_none() && truthy(mapped.attr("is_loopback"));
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

// Adds the bearer entry for a URL of the API service when the caller gave none. The credential
// goes only to the API's own origin, and over plain http only to a loopback host.
void add_bearer(py::handle url, py::dict headers) {
    if (headers.contains("Authorization")) return;
    // Credentials written into the URL are the caller's choice of authentication.
    try {
        if (!py::object(M("urlparse")(url).attr("username")).is_none()) return;
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return;
    }
    py::object settings = M("settings");
    auto target = origin_of(url);
    auto api = origin_of(settings.attr("URL_API"));
    if (!target || !api || target->host.empty()) return;
    if (target->scheme != api->scheme || target->host != api->host || target->port != api->port)
        return;
    if (target->scheme != "https" && !is_loopback(target->host)) {
        logger().attr("warning")("Not sending the API credential over " + target->scheme +
                                 " to " + target->host);
        return;
    }
    py::object key = py::getattr(settings, "TARVO_API_KEY", py::none());
    if (key.is_none()) {
        logger().attr("warning")("No API credential is configured (TARVO_API_KEY); requesting "
                                 "without one");
        return;
    }
    if (py::hasattr(key, "get_secret_value")) key = key.attr("get_secret_value")();
    headers["Authorization"] = py::str("Bearer " + str_text(key));
}

kit::Async write_body(py::object resp, py::object dest_path) {
    kit::Held file = kit::builtin("open")(dest_path, "wb");
    std::optional<py::python_error> error;
    try {
        kit::Held content = resp.attr("content");
        while (true) {
            py::object chunk = co_await kit::await(content.attr("read")(kChunk));
            if (!truthy(chunk)) break;
            file.attr("write")(chunk);
        }
    } catch (py::python_error& e) {
        error.emplace(std::move(e));
    }
    if (error) {
        close_quietly(file, Swallow::everything);
        throw std::move(*error);
    }
    file.attr("close")();
    co_return py::none();
}

kit::Async handle_response(py::object resp, py::object url, py::object dest_path) {
    kit::Held hdrs = resp.attr("headers");
    kit::Held status = resp.attr("status");
    logger().attr("info")(
        "Response status: %s, Content-Type: %s, Content-Encoding: %s, Content-Length: %s", status,
        hdrs.attr("get")("Content-Type", "unknown"), hdrs.attr("get")("Content-Encoding", "none"),
        hdrs.attr("get")("Content-Length", "unknown"));
    if (!status.equal(py::int_(200))) {
        std::string preview;
        try {
            py::object head =
                co_await kit::await([&] { return resp.attr("content").attr("read")(kChunk); });
            py::str decoded = head.attr("decode")("utf-8", "replace");
            preview = str_text(decoded[py::slice(0, kPreviewChars, 1)]);
        } catch (py::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            preview = kUnreadableBody;
        }
        raise_exception("Failed to download file from URL: " + shown_url(url) +
                        ", status: " + str_text(status) + ", reason: '" +
                        str_text(resp.attr("reason")) + "', body: " + preview);
    }
    co_await kit::await(write_body(resp, dest_path));
    co_return py::none();
}

kit::Async fetch(py::object session, py::object url, py::object dest_path, py::object headers) {
    kit::Held resp = co_await kit::await(
        [&] { return session.attr("get")(url, py::arg("headers") = headers); });
    std::optional<py::python_error> error;
    try {
        co_await kit::await(handle_response(resp, url, dest_path));
    } catch (py::python_error& e) {
        error.emplace(std::move(e));
    }
    resp.attr("release")();
    if (error) throw std::move(*error);
    co_return py::none();
}

kit::Async download(py::object url, py::object dest_path, py::object headers) {
    kit::Held aiohttp = kit::import("aiohttp");
    logger().attr("info")("Downloading file from URL: %s to path: %s", shown_url(url), dest_path);
    add_bearer(url, headers);
    kit::Held connector = M("get_ssl_connector")();
    kit::Held session = aiohttp.attr("ClientSession")(py::arg("connector") = connector,
                                                      py::arg("auto_decompress") = false);
    kit::HeldError error;
    try {
        co_await kit::await(fetch(session, url, dest_path, headers));
    } catch (py::python_error& e) {
        error.keep(e);
    }
    co_await kit::await(session.attr("close")());
    if (error.matches(aiohttp.attr("InvalidURL")) ||
        error.matches(aiohttp.attr("NonHttpUrlClientError"))) {
        // aiohttp's text is the whole address, credentials and query included: the same error
        // with the address as the logs show it.
        py::object original = py::borrow(error.error().value());
        py::list args(original.attr("args"));
        if (args.size() > 0) args[0] = py::str(shown_url(args[0]));
        py::object redacted = py::type_of(original)(*py::tuple(args));
        redacted.attr("__suppress_context__") = true;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(redacted.ptr())), redacted.ptr());
        throw py::python_error();
    }
    // Other texts of aiohttp quote the address too, a redirect's or the request's (a response
    // error builds its text from its request, headers included): masked, or replaced by a
    // masked copy.
    if (error.matches(py::handle(PyExc_Exception))) {
        PyObject* original = error.error().value().ptr();
        py::object shown = py::steal(shownurl::masked_error(original, str_text(url)));
        if (!shown.is_valid()) throw py::python_error();
        if (!shown.is(original)) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(shown.ptr())), shown.ptr());
            throw py::python_error();
        }
    }
    if (error) error.rethrow();
    co_return py::none();
}

// ---- archives ------------------------------------------------------------------------------

void extract(py::object tar, py::object dest_dir, bool strip) {
    py::list members = tar.attr("getmembers")();
    py::object members_arg = py::none();
    if (py::len(members) > 0 && strip) {
        std::vector<std::string> tops;
        for (py::handle m : members) {
            std::string name = str_text(m.attr("name"));
            std::string first = name.substr(0, name.find('/'));
            if (!first.empty() && std::find(tops.begin(), tops.end(), first) == tops.end())
                tops.push_back(first);
        }
        if (tops.size() == 1) {
            const std::string top = tops[0], prefix = top + "/";
            // Only a directory is stripped: a lone top-level file is extracted as it is.
            bool is_dir = false;
            for (py::handle m : members) {
                std::string name = str_text(m.attr("name"));
                if (name.starts_with(prefix) || (name == top && truthy(m.attr("isdir")()))) {
                    is_dir = true;
                    break;
                }
            }
            if (is_dir) {
                py::list renamed;
                for (py::handle m : members) {
                    std::string name = str_text(m.attr("name"));
                    if (name.starts_with(prefix))
                        name = name.substr(prefix.size());
                    else if (name == top)
                        continue;
                    if (name.empty()) continue;
                    renamed.append(m.attr("replace")(py::arg("name") = name,
                                                     py::arg("deep") = false));
                }
                members_arg = renamed;
            }
        }
    }
    tarextract::extract(tar, dest_dir, members_arg, kModule);
}

py::object place_download(py::object filename, py::object target, py::object tmp,
                          py::object dest_dir, bool strip) {
    py::object os = M("os");
    py::object tarfile = M("tarfile");
    std::string name = str_text(filename);
    if (name.ends_with(".gz") && truthy(tarfile.attr("is_tarfile")(target))) {
        // Opened by content: gzip, bzip2, xz or uncompressed.
        py::object tar = tarfile.attr("open")(target, "r:*");
        try {
            extract(tar, dest_dir, strip);
        } catch (py::python_error&) {
            close_quietly(tar, Swallow::everything);
            throw;
        }
        tar.attr("close")();
        os.attr("remove")(target);
        os.attr("rmdir")(tmp);
        return dest_dir;
    }
    py::object placed = os.attr("path").attr("join")(dest_dir, filename);
    M("shutil").attr("move")(target, placed);
    os.attr("rmdir")(tmp);
    if (name.ends_with(".gz"))
        logger().attr("warning")("File '" + name + "' is gzipped but not a tar archive, keeping "
                                 "as-is");
    return placed;
}

kit::Async download_extract(py::object url, py::object dest_dir, py::object headers,
                            bool strip) {
    kit::Held os = M("os");
    os.attr("makedirs")(dest_dir, py::arg("exist_ok") = true);
    kit::Held named =
        py::tuple(M("get_filename_from_url")(url, py::arg("extension_dot_count") = 2));
    kit::Held filename = named[0];
    std::string name = str_text(filename);
    // The name becomes a path component below: it must not step out of its directory.
    if (name == "." || name == ".." || contains(name, "\\") ||
        name.find('\0') != std::string::npos)
        raise_exception("Invalid file name in URL: '" + name + "'");
    kit::Held tmp = M("tempfile").attr("mkdtemp")();
    std::optional<py::python_error> error;
    kit::Held result;
    try {
        kit::Held target = os.attr("path").attr("join")(tmp, filename);
        kit::Held proxied = M("get_tarvo_url")(url);
        co_await kit::await([&] { return M("download_file")(proxied, target, headers); });
        result = place_download(filename, target, tmp, dest_dir, strip);
    } catch (py::python_error& e) {
        error.emplace(std::move(e));
    }
    if (error) {
        // Also on cancellation: the temporary directory never outlives the call.
        if (truthy(os.attr("path").attr("exists")(tmp)))
            M("shutil").attr("rmtree")(tmp, py::arg("ignore_errors") = true);
        throw std::move(*error);
    }
    co_return result;
}

// ---- package installs ----------------------------------------------------------------------

py::object python_executable() {
    py::object sys = M("sys");
    py::object exe = py::getattr(sys, "executable", py::none());
    if (!exe.is_none() && truthy(exe) && !truthy(py::getattr(sys, "frozen", py::bool_(false))))
        return exe;
    py::object shutil = M("shutil");
    for (const char* name : {"python3", "python"}) {
        py::object found = shutil.attr("which")(name);
        if (!found.is_none()) return found;
    }
    throw std::runtime_error(kNoInterpreter);
}

void install_package(py::object package_name) {
    kit::arg_str(package_name, "package_name");
    if (truthy(M("settings").attr("TARVO_DISABLE_INSTALL_PACKAGES"))) {
        logger().attr("info")("Skipping installation of " + str_text(package_name) +
                              " because TARVO_DISABLE_INSTALL_PACKAGES is set");
        return;
    }
    requirement::check(package_name);
    py::dict env = kit::builtin("dict")(M("os").attr("environ"));
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1";
    py::object exe = M("get_python_executable")();
    py::object subprocess = M("subprocess");
    py::list argv;
    for (py::object a : {exe, py::object(py::str("-m")), py::object(py::str("pip")),
                         py::object(py::str("install")), package_name})
        argv.append(a);
    subprocess.attr("run")(argv, py::arg("env") = env,
                           py::arg("stdout") = subprocess.attr("DEVNULL"),
                           py::arg("check") = true);
}

void install_all(py::object dependencies) {
    kit::arg_list(dependencies, "dependencies");
    py::object install = M("python_install_package");
    for (py::handle dep : py::list(dependencies)) install(dep);
}

}  // namespace

KIT_MODULE(wiretools, m) {
    m.doc() = "Network utilities: ports, blob-proxy URLs, downloads, archives, package installs.";
    for (const char* name : {"os", "shutil", "socket", "subprocess", "sys", "tarfile", "tempfile",
                             "psutil"})
        m.attr(name) = kit::import(name);
    m.attr("closing") = kit::import("contextlib").attr("closing");
    m.attr("List") = kit::typing("List");
    m.attr("Tuple") = kit::typing("Tuple");
    py::module_ parse = kit::import("urllib.parse");
    for (const char* name : {"parse_qs", "quote", "unquote", "urlparse"})
        m.attr(name) = parse.attr(name);
    m.attr("logger_util") = kit::import("tarvo_core.utils.logger");
    m.attr("settings") = kit::import("tarvo_core.settings").attr("settings");
    m.attr("logger") = m.attr("logger_util").attr("get_logger")(kModule);

    kit::def(m, "get_free_port", &free_port, py::arg("retry") = 5,
             kit::doc("Public API. A local TCP port on which nothing accepted a connection at the "
                      "time of the check; the caller binds it promptly."));
    kit::def(m, "is_port_opened", &port_opened, py::arg("address"), py::arg("timeout") = 1,
             kit::doc("Whether a TCP connection to 'host:port' can be made within timeout "
                      "seconds."));
    kit::def(m, "is_port_in_use", &port_in_use, py::arg("port"),
             kit::doc("Whether something accepts TCP connections on localhost:port."));
    kit::def(m, "count_port_usage", &port_usage, py::arg("port"),
             kit::doc("Number of listening internet sockets of this host on port."));
    kit::def(m, "_listen_port", [](py::object port) { return portnumber::listen_port(port); },
             py::arg("port"),
             kit::doc("`port` as an int when a server can listen on it: an int from 0 to 65535 "
                      "(0: one the system picks), of any type that operator.index takes but "
                      "bool (for the package's Python layer, whose servers take ports).\n\n"
                      "Raises:\n"
                      "    TypeError: \"Cannot listen on port <port>: a port number is an int, "
                      "not <type>\" for a bool, a float, a text or another value that is no "
                      "int.\n"
                      "    ValueError: \"Cannot listen on port <port>: not a port number from 0 "
                      "to 65535\" for any other int."));

    kit::def(m, "get_tarvo_url", &tarvo_url, py::arg("url"),
             kit::doc("The blob-proxy URL for url (unchanged for proxy and 0.0.0.0 URLs)."));
    kit::def(m, "url_is_tarvo_blob_proxy_download", &url_is_proxy, py::arg("url"),
             kit::doc("Whether `url` is already a blob-proxy download URL."));
    kit::def(m, "unwrap_blob_url_from_proxy", &unwrap_proxy, py::arg("url"),
             kit::doc("The innermost URL of a (possibly nested) blob-proxy URL."));
    kit::def(
        m, "_masked_url",
        [](py::object url) {
            kit::arg_str(url, "url");
            return shownurl::masked_url(str_text(url));
        },
        py::arg("url"),
        kit::doc("`url` as lines and error texts show it: its user information and the values of "
                 "its secret parameters replaced by \"****\" (for the package's Python layer, "
                 "whose texts quote addresses)."));
    kit::def(
        m, "_masked_error",
        [](py::object error, py::object url) {
            if (!PyExceptionInstance_Check(error.ptr())) {
                std::string text = kit::arg_type_message(
                    "error", reinterpret_cast<PyTypeObject*>(PyExc_BaseException), error);
                PyErr_SetString(PyExc_TypeError, text.c_str());
                throw py::python_error();
            }
            kit::arg_str(url, "url");
            PyObject* shown = shownurl::masked_error(error.ptr(), str_text(url));
            if (!shown) throw py::python_error();
            return py::steal(shown);
        },
        py::arg("error"), py::arg("url") = "",
        kit::doc("What to raise for `error`, whose texts may quote an address (`url`, whose user "
                 "information's pieces are masked wherever they stand): `error` itself, the "
                 "texts of its chain masked in place, or, when its own text cannot be masked so "
                 "(an aiohttp response error, an error that builds its text of its own), an "
                 "error of its type family whose text is masked, chained to nothing (for the "
                 "package's Python layer)."));
    kit::def(m, "is_valid_url", &valid_url, py::arg("url"),
             kit::doc("Whether `url` parses with both a scheme and a network location."));
    kit::def(m, "get_filename_from_url", &filename_and_extension, py::arg("url"),
             py::arg("require_extension") = true, py::arg("extension_dot_count") = 1,
             kit::doc("(file name, extension) of the URL's path."));
    kit::def(m, "get_extension_from_filename", &extension_of, py::arg("filename"),
             py::arg("dot_count") = 1,
             kit::doc("The last `dot_count` dot-separated parts of `filename` (\"tar.gz\" for "
                      "2), or None when it has no extension."));

    py::dict no_headers;  // the signatures' {}; each call gets a fresh dict in its place
    kit::def(
        m, "download_file",
        [no_headers](py::object url, py::object dest_path, py::object headers) -> kit::Async {
            kit::arg_str(url, "url");
            kit::arg_str(dest_path, "dest_path");
            kit::arg_dict(headers, "headers");
            return download(url, dest_path, headers.is(no_headers) ? py::dict() : headers);
        },
        py::arg("url"), py::arg("dest_path"), py::arg("headers") = no_headers,
        kit::doc("Downloads url into dest_path; the API credential goes only to the API "
                 "service."));
    kit::def(m, "get_ssl_connector", &ssl_connector,
             kit::doc("The API package's SSL connector, or None (with a warning) when that "
                      "package is not installed."));
    kit::def(
        m, "download_and_extract_archive",
        [no_headers](py::object url, py::object dest_dir, py::object headers,
                     py::object strip_top_level) -> kit::Async {
            kit::arg_str(url, "url");
            kit::arg_str(dest_dir, "dest_dir");
            kit::arg_dict(headers, "headers");
            return download_extract(url, dest_dir, headers.is(no_headers) ? py::dict() : headers,
                                    truthy(strip_top_level));
        },
        py::arg("url"), py::arg("dest_dir"), py::arg("headers") = no_headers,
        py::arg("strip_top_level") = true,
        kit::doc("Downloads url through the blob proxy and unpacks a tar archive into dest_dir, "
                 "or places the file there."));

    kit::def(m, "get_python_executable", &python_executable,
             kit::doc("The interpreter that package installs use: the running one."));
    kit::def(m, "python_install_package", &install_package, py::arg("package_name"),
             kit::doc("Install `package_name` with pip into the running interpreter, unless "
                      "TARVO_DISABLE_INSTALL_PACKAGES is set.\n\n"
                      "Raises ValueError for a text that is not one requirement (or starts "
                      "with \"-\"), and CalledProcessError when pip fails."));
    kit::def(m, "install_dependencies", &install_all, py::arg("dependencies"),
             kit::doc("Install every requirement of the list `dependencies`, in order, as "
                      "python_install_package does."));
}
