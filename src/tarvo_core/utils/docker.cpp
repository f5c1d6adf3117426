// The local Docker engine: one shared client, container start and stop, image builds and
// clean-up, the simulator container commands and service container descriptions.
//
// Every function reaches the engine through names looked up on this module when it runs
// (get_client, _docker_client, is_container_running, ...), so replacing one of them on the module
// is seen by all. The historian module and this one import each other: each binds the other's
// module object at load and reads its attributes only when a function runs.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <faultline.hpp>
#include <hostports.hpp>
#include <pyerrors.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace py = kit::py;
using namespace kit::literals;
using faultline::ordinary;
using faultline::raise_exception;
using faultline::red_error;

namespace {

constexpr const char* kModule = "tarvo_core.utils.docker";
constexpr const char* kHistorianModule = "tarvo_core.utils.containerchronicle";
constexpr const char* kOrganisation = "quorvanel/";
constexpr const char* kRegistryQuery =
    "/v2/repositories/quorvanel?page_size=100&ordering=last_updated";
constexpr const char* kRegistryFailed = "Error getting the images from the Docker Hub";
constexpr const char* kNotInstalled = "Not installed";
constexpr const char* kNotInstalledHint = "run `tarvo historian start`";
constexpr const char* kNoHistorian =
    "[yellow]Historian is not running, so cannot enable it (you can enable it with 'tarvo "
    "historian start'), continuing...[/yellow]";
constexpr double kRegistryTimeoutS = 10.0;
constexpr int kNoSpace = 28;  // ENOSPC

constexpr kit::ModuleLogger logger{kModule};

py::object M(py::handle name) { return kit::import(kModule).attr(name); }
void log_info(const std::string& s) { logger().attr("info"_n)(s); }
py::object errors() { return M("docker"_n).attr("errors"_n); }
py::object client() { return M("get_client"_n)(); }
py::object historian() { return kit::import(kHistorianModule); }

using kit::truthy;
using kit::str_text;

bool is_error(py::python_error& e, const char* cls) {
    return e.matches(errors().attr(cls));
}

std::string hex8() { return str_text(M("uuid"_n).attr("uuid4"_n)().attr("hex"_n)).substr(0, 8); }

void sleep_s(double s) { M("time"_n).attr("sleep"_n)(s); }

// ---- the shared client ----------------------------------------------------------------------

// Guards the first creation of the client; taken with the GIL released (a thread holding it may
// wait on the engine, which releases the GIL).
std::mutex client_mutex;

py::object get_client() {
    py::module_ m = kit::import(kModule);
    if (!m.attr("_docker_client"_n).is_none()) return m.attr("_docker_client"_n);
    bool made = false;
    {
        {
            kit::nogil release;
            client_mutex.lock();
        }
        std::unique_lock<std::mutex> guard(client_mutex, std::adopt_lock);
        if (m.attr("_docker_client"_n).is_none()) {
            m.attr("_docker_client"_n) = m.attr("docker"_n).attr("from_env"_n)();
            made = true;
        }
    }
    py::object c = m.attr("_docker_client"_n);
    if (made) c.attr("ping"_n)();
    return c;
}

bool docker_running() {
    py::object c = client();
    try {
        c.attr("ping"_n)();
        return true;
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        return false;
    }
}

// ---- container life cycle -------------------------------------------------------------------

void await_started(py::object container_id, py::object timeout) {
    kit::arg_str(container_id, "container_id");
    long long polls = py::cast<long long>(kit::arg_int(timeout, "timeout"));
    py::object containers = client().attr("containers"_n);
    std::string id = str_text(container_id);
    while (polls > 0) {
        try {
            py::object c = containers.attr("get"_n)(container_id);
            if (str_text(c.attr("status"_n)) == "running") return;
        } catch (py::python_error& e) {
            if (!is_error(e, "NotFound")) throw;
            pyerrors::raise_in_context(e, PyExc_Exception, "Container '" + id + "' not found");
        }
        --polls;
        sleep_s(1);
    }
    raise_exception("Container '" + id + "' did not start within timeout period");
}

bool container_running(py::object name) {
    kit::arg_str(name, "name");
    py::object c = client();
    try {
        return str_text(c.attr("containers"_n).attr("get"_n)(name).attr("status"_n)) == "running";
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        return false;
    }
}

void stop(py::object container_id) {
    kit::arg_str(container_id, "container_id");
    py::object c = client();
    try {
        c.attr("containers"_n).attr("get"_n)(container_id).attr("stop"_n)();
    } catch (py::python_error& e) {
        if (is_error(e, "NotFound")) return;
        if (!ordinary(e)) throw;
        log_info(red_error(e));
    }
}

// Pulls repository:tag; false when the registry has no such image (the SDK raises NotFound or its
// ImageNotFound subclass, e.g. "manifest unknown"), keeping that error in `missing`.
bool pull(py::handle images, py::handle image, const std::string& tag,
          std::optional<py::python_error>& missing) {
    try {
        images.attr("pull"_n)(image, py::arg("tag") = tag);
        return true;
    } catch (py::python_error& e) {
        if (!is_error(e, "NotFound")) throw;
        missing.emplace(std::move(e));
        return false;
    }
}

// The reference to run: the local image, or what a pull fetched.
std::string obtain_image(py::handle c, py::object image, py::object tag) {
    std::string img = str_text(image), tg = str_text(tag);
    // A ':' before the last '/' belongs to a registry host, not to a tag.
    auto colon = img.rfind(':'), slash = img.rfind('/');
    bool tagged = colon != std::string::npos && (slash == std::string::npos || colon > slash);
    std::string full = tagged ? img : img + ":" + tg;
    py::object images = c.attr("images"_n);
    try {
        images.attr("get"_n)(full);
        logger().attr("debug"_n)("Image '" + full + "' found locally");
        return full;
    } catch (py::python_error& e) {
        if (!is_error(e, "ImageNotFound")) throw;
    }
    log_info("Image '" + full + "' not found locally, attempting to pull from registry");
    std::optional<py::python_error> missing;
    if (pull(images, image, tg, missing)) {
        log_info("Successfully pulled image '" + img + ":" + tg + "'");
        return full;
    }
    log_info("Image '" + img + ":" + tg + "' not found in registry, trying 'latest' tag");
    if (pull(images, image, "latest", missing)) {
        log_info("Successfully pulled image '" + img + ":latest'");
        return img + ":latest";
    }
    logger().attr("error"_n)("[red]Image '" + img +
                             "' not found locally or in registry. Please build it locally or "
                             "ensure it's available in a Docker registry.[/red]");
    throw std::move(*missing);
}

// Makes and starts a detached container, as the SDK's run does. A container that the engine made
// but could not start (a host port that it was to publish is taken, say) is removed at once, by
// id: its caller never learns the id, and it would hold the name that another start needs.
py::object run_detached(py::handle c, py::object image, py::dict spec) {
    spec["detach"] = true;
    py::object container = c.attr("containers"_n).attr("create"_n)(image, **spec);
    try {
        container.attr("start"_n)();
    } catch (py::python_error& e) {
        try {
            container.attr("remove"_n)(py::arg("force") = true);
        } catch (py::python_error& cleanup) {
            if (!ordinary(cleanup)) throw;
        }
        throw;
    }
    return container;
}

py::object start_container(py::object image, py::object tag, py::object name,
                           py::object env_vars, py::object ports, py::object links,
                           py::object try_host) {
    kit::arg_str(image, "image");
    kit::arg_str(tag, "tag");
    kit::arg_str(name, "name", true);
    kit::arg_dict(env_vars, "env_vars");
    kit::arg_dict(ports, "ports");
    kit::arg_dict(links, "links");
    kit::arg_exact(try_host, "try_host", &PyBool_Type, true);
    py::object c = client();
    std::string full = obtain_image(c, image, tag);
    logger().attr("debug"_n)("Image '" + str_text(image) + "' found, starting it");

    py::list env;
    for (auto item : py::dict(env_vars))
        env.append(str_text(item.first) + "=" + str_text(item.second));
    py::dict port_map;
    for (auto item : py::dict(ports))
        port_map[py::str(str_text(item.first) + "/tcp")] = item.second;
    py::dict link_map;
    for (auto item : py::dict(links)) {
        kit::result_exact(py::borrow<py::object>(item.first), &PyUnicode_Type);
        link_map[item.second] = item.first;
    }

    std::string cname = name.is_none() ? "" : str_text(name);
    if (cname.empty()) cname = str_text(image) + "-" + hex8();
    for (char& ch : cname)
        if (ch == '/') ch = '-';

    py::object network = py::none();
    if (try_host.is(py::handle(Py_True)) &&
        str_text(M("platform"_n).attr("system"_n)()) == "Linux") {
        network = py::str("host");
        port_map = py::dict();
    }
    py::dict spec;
    spec["name"] = py::str(cname);
    spec["auto_remove"] = false;
    spec["tty"] = true;
    spec["environment"] = env;
    spec["ports"] = port_map;
    spec["links"] = link_map;
    spec["network"] = network;
    py::object container = run_detached(c, py::str(full), spec);
    py::object id = container.attr("id"_n);
    try {
        M("await_container_started"_n)(id);
    } catch (py::python_error& e) {
        // The caller never learns this id, so the container could never be stopped; it goes
        // now (by id: a container holding the name may be another's).
        try {
            c.attr("containers"_n).attr("get"_n)(id).attr("remove"_n)(py::arg("force") = true);
        } catch (py::python_error& cleanup) {
            if (!ordinary(cleanup)) throw;
        }
        throw;
    }
    return id;
}

// ---- images and clean-up --------------------------------------------------------------------

void cleanup() {
    try {
        py::object c = client();
        log_info("Cleaning up dangling Docker images...");
        py::dict filters;
        filters["dangling"] = true;
        c.attr("images"_n).attr("prune"_n)(py::arg("filters") = filters);
        log_info("Cleaning up stopped Docker containers...");
        c.attr("containers"_n).attr("prune"_n)();
        log_info("Cleaning up unused Docker networks...");
        c.attr("networks"_n).attr("prune"_n)();
        log_info("Cleaning up unused Docker volumes...");
        c.attr("volumes"_n).attr("prune"_n)();
        log_info("Docker cleanup completed successfully");
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        logger().attr("warning"_n)("Docker cleanup encountered an issue: " +
                                   str_text(kit::error_value(e)));
    }
}

bool flag_set(py::handle environ, const char* var) {
    std::string v = str_text(environ.attr("get"_n)(var, "").attr("lower"_n)());
    return v == "true" || v == "1" || v == "yes";
}

py::object build_image(py::object image_name, py::object dockerfile_path,
                       py::object context_path, py::object build_args) {
    kit::arg_str(image_name, "image_name");
    kit::arg_str(dockerfile_path, "dockerfile_path");
    kit::arg_str(context_path, "context_path");
    kit::arg_dict(build_args, "build_args", true);
    py::object c = client();
    py::object environ = M("os"_n).attr("environ"_n);
    if (flag_set(environ, "CI") || flag_set(environ, "GITHUB_ACTIONS")) {
        log_info("CI environment detected - cleaning up Docker resources before build");
        M("cleanup_docker_resources"_n)();
    }
    std::string name = str_text(image_name);
    log_info("Building the image '" + name + "'");
    std::string args;
    if (!build_args.is_none()) {
        for (auto item : py::dict(build_args)) {
            if (!args.empty()) args += " ";
            args += "--build-arg " + str_text(item.first) + "=" + str_text(item.second);
        }
    }
    log_info("CMD: docker build -t " + name + " -f " + str_text(dockerfile_path) + " " + args +
             " " + str_text(context_path));
    try {
        // rm=True: the intermediate container of each step goes once the step is done.
        py::tuple built = c.attr("images"_n).attr("build"_n)(
            py::arg("path") = context_path, py::arg("dockerfile") = dockerfile_path,
            py::arg("tag") = image_name, py::arg("buildargs") = build_args,
            py::arg("rm") = true);
        py::object image = built[0];
        log_info("Successfully built image '" + name +
                 "' with ID: " + str_text(image.attr("id"_n)));
        return image;
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        py::object err = kit::error_value(e);
        if (e.matches(PyExc_OSError)) {
            py::object no = err.attr("errno"_n);
            if (!no.is_none() && no.equal(py::int_(kNoSpace))) {
                logger().attr("error"_n)("[red]Failed to build image '" + name +
                                         "': No space left on device. Consider cleaning up "
                                         "Docker resources or increasing disk space.[/red]");
                log_info("Attempting emergency cleanup...");
                M("cleanup_docker_resources"_n)();
            } else {
                logger().attr("error"_n)("[red]Failed to build image '" + name +
                                         "': OSError: " + str_text(err) + "[/red]");
            }
        } else {
            logger().attr("error"_n)("[red]Failed to build image '" + name +
                                     "': " + str_text(py::type_of(err).attr("__name__"_n)) + ": " +
                                     str_text(err) + "[/red]");
        }
        throw;
    }
}

// ---- monikers and descriptions --------------------------------------------------------------

py::str construct_moniker(py::object type, py::object host, py::object user, py::object password,
                          py::object port) {
    kit::arg_str(type, "type", true);
    kit::arg_str(host, "host");
    kit::arg_str(user, "user");
    kit::arg_str(password, "password");
    kit::arg_str(port, "port");
    std::string kind = type.is_none() ? "" : str_text(type);
    std::string protocol;
    if (kind == "mqtt" || kind == "tcp" || kind == "emqx")
        protocol = "tcp";
    else if (kind == "timescaledb" || kind == "postgresql")
        protocol = "postgresql";
    std::string u = str_text(user), p = str_text(password), pt = str_text(port);
    std::string out;
    if (!protocol.empty()) out += protocol + "://";
    if (!u.empty() && !p.empty()) out += u + ":" + p + "@";
    out += str_text(host);
    if (!pt.empty()) out += ":" + pt;
    return py::str(out);
}

py::object get_or(py::handle map, const char* key, py::object fallback) {
    return map.attr("get"_n)(key, fallback);
}

// What indexing the missing piece of a split text raises, as a Python error (caught below).
[[noreturn]] void raise_index_error() {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    throw py::python_error();
}

py::dict not_installed() {
    py::dict d;
    d["status"] = kNotInstalled;
    d["moniker"] = kNotInstalledHint;
    return d;
}

py::dict describe(py::object container_name, bool is_docker_host) {
    py::object container = client().attr("containers"_n).attr("get"_n)(container_name);
    py::object attrs = container.attr("attrs"_n);
    py::object env = get_or(get_or(attrs, "Config", py::dict()), "Env", py::list());

    static const char* const keys[] = {"TARVO_USER", "TARVO_PASS", "TARVO_HOST", "TARVO_PORT",
                                       "TARVO_MONIKER_TYPE"};
    py::object values[] = {py::str(""), py::str(""), py::str("localhost"), py::str(""),
                           py::none()};
    for (py::handle entry : py::list(env)) {
        std::string s = str_text(entry);
        for (int k = 0; k < 5; ++k) {
            if (!s.starts_with(keys[k])) continue;
            auto eq = s.find('=');
            if (eq == std::string::npos) raise_index_error();
            values[k] = py::str(s.substr(eq + 1));
            break;
        }
    }
    py::object& c_user = values[0];
    py::object& c_pass = values[1];
    py::object& c_host = values[2];
    std::string c_port = str_text(values[3]);

    py::object bindings_by_port = get_or(get_or(attrs, "NetworkSettings", py::dict()), "Ports",
                                         py::dict());
    py::list ports_list;
    py::list first_bindings;
    for (auto item : py::dict(bindings_by_port)) {
        if (item.second.is_none()) continue;
        if (py::len(ports_list) == 0) first_bindings = py::list(py::borrow<py::object>(item.second));
        ports_list.append(item.first);
    }
    if (c_port.empty() && py::len(ports_list) > 0) {
        if (py::len(first_bindings) > 0)
            c_port = str_text(get_or(first_bindings[0], "HostPort", py::str("Unknown")));
    } else if (py::len(ports_list) == 0) {
        c_port = "None";
    }
    auto or_empty = [](py::handle v) { return v.is_none() ? py::str("") : py::str(v); };
    py::object moniker = M("construct_moniker"_n)(
        py::arg("type") = values[4],
        py::arg("host") = is_docker_host ? py::str(c_host) : py::str("localhost"),
        py::arg("user") = or_empty(c_user), py::arg("password") = or_empty(c_pass),
        py::arg("port") = py::str(c_port));

    py::object output_path = py::none();
    for (py::handle mount : py::list(get_or(attrs, "Mounts", py::list()))) {
        if (str_text(get_or(mount, "Type", py::str(""))) == "bind" &&
            str_text(get_or(mount, "Destination", py::str(""))) == "/data")
            output_path = py::str(get_or(mount, "Source", py::str("")));
    }
    py::object historian_output = py::none();
    if (!output_path.is_none()) {
        py::object os = M("os"_n);
        std::string base = str_text(output_path), lines;
        bool first = true;
        for (py::handle entry : py::list(os.attr("listdir"_n)(output_path))) {
            std::string nm = str_text(entry);
            std::string full = base + "/" + nm;
            if (!nm.ends_with(".delta") || !truthy(os.attr("path"_n).attr("isdir"_n)(full)))
                continue;
            if (!first) lines += "\n";
            lines += "file://" + full;
            first = false;
        }
        historian_output = py::str(lines);
    }

    std::string image_id = str_text(attrs["Image"]);
    auto colon = image_id.find(':');
    if (colon == std::string::npos) raise_index_error();
    std::string digest = image_id.substr(colon + 1);
    digest = digest.substr(0, digest.find(':')).substr(0, 12);

    py::dict credentials;
    credentials["user"] = c_user;
    credentials["pass"] = c_pass;
    py::dict d;
    d["name"] = container_name;
    d["image"] = attrs["Config"]["Image"];
    d["version"] = digest;
    d["host"] = "localhost";
    d["ports"] = py::str(",").attr("join"_n)(ports_list);
    d["moniker"] = moniker;
    d["status"] = container.attr("status"_n);
    d["logs"] = "docker logs -f " + str_text(container_name);
    d["credentials"] = credentials;
    d["env"] = env;
    d["historian_output"] = historian_output;
    return d;
}

py::dict get_info_container(py::object container_name, py::object is_docker_host) {
    kit::arg_str(container_name, "container_name");
    bool on_docker = truthy(is_docker_host);
    client();
    try {
        return describe(container_name, on_docker);
    } catch (py::python_error& e) {
        if (is_error(e, "NotFound")) return not_installed();
        if (!ordinary(e)) throw;
        log_info(faultline::error_text(e));
        return not_installed();
    }
}

// ---- simulator containers -------------------------------------------------------------------

py::object sim_list_images() {
    client();
    try {
        py::object base = kit::import("tarvo_core.settings").attr("settings"_n).attr(
            "TARVO_REGISTRY_API_URL"_n);
        std::string url = str_text(base);
        while (!url.empty() && url.back() == '/') url.pop_back();
        py::object resp = M("requests"_n).attr("get"_n)(url + kRegistryQuery,
                                                        py::arg("timeout") = kRegistryTimeoutS);
        if (!py::object(resp.attr("status_code"_n)).equal(py::int_(200))) raise_exception(kRegistryFailed);
        py::list out;
        py::object body = resp.attr("json"_n)();
        py::object results = body["results"];
        for (py::handle entry : results) {
            py::object nm = entry["name"];
            if (truthy(nm.attr("startswith"_n)("sim-"))) out.append(entry);
        }
        return out;
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        log_info(red_error(e));
        return py::none();
    }
}

py::object sim_start(py::object sim_container, py::object enable_historian, py::object port,
                     py::object show_output) {
    kit::arg_str(sim_container, "sim_container");
    bool wanted = truthy(enable_historian);
    py::object host_port = kit::arg_int(port, "port", true);
    bool show = truthy(show_output);

    py::object c = client();
    // Without the historian switch nothing is wired and the containers are not even asked for.
    bool historian_running = wanted && truthy(historian().attr("is_running"_n)());
    bool drawn = host_port.is_none() || !truthy(host_port);
    py::object free_port = drawn ? py::object(M("get_free_port"_n)()) : host_port;
    std::string sim = str_text(sim_container);
    std::string sim_name = sim + "-" + hex8();
    py::object console_log = M("console"_n).attr("log"_n);
    try {
        if (truthy(M("is_container_running"_n)(sim_name))) {
            log_info("[red]Error: sim '" + sim_name + "' is already running[/red]");
            return py::none();
        }
        py::object listed = M("sim_list_images"_n)();
        bool known = false;
        for (py::handle entry : listed)
            if (py::object(entry["name"]).equal(sim_container)) known = true;
        if (!known) raise_exception("Sim '" + sim + "' not found");
        std::string image = kOrganisation + sim;
        c.attr("images"_n).attr("pull"_n)(image);

        py::object info;
        if (historian_running) {
            py::object emqx_name = historian().attr("CONTAINER_EMQX_NAME"_n);
            info = M("get_info_container"_n)(emqx_name, py::arg("is_docker_host") = true);
        } else if (wanted && show) {
            console_log(kNoHistorian);
        }
        if (show)
            console_log("Starting Container (historian enabled? " +
                        std::string(historian_running ? "True" : "False") + ")");
        py::dict env;
        env["SIM_ID"] = sim_name;
        env["IS_HISTORIAN_ENABLED"] = wanted ? "1" : "0";
        py::dict links;
        if (historian_running) {
            py::object emqx_name = historian().attr("CONTAINER_EMQX_NAME"_n);
            links[emqx_name] = emqx_name;
            env["HISTORIAN_MONIKER_MQTT"] = info["moniker"];
        }
        // A drawn port that is taken by the time the engine publishes it is drawn again; a port
        // the caller gave is refused, named.
        for (int tries = 1;; ++tries) {
            py::dict published;
            published["1337/tcp"] = free_port;
            py::dict spec;
            spec["auto_remove"] = true;
            spec["name"] = py::str(sim_name);
            spec["ports"] = published;
            spec["links"] = links;
            spec["environment"] = env;
            try {
                run_detached(c, py::str(image), spec);
                break;
            } catch (py::python_error& e) {
                if (!hostports::taken(e)) throw;
                if (!drawn) raise_exception(hostports::taken_text(free_port));
                if (tries == hostports::kDrawnPortTries) throw;
            }
            free_port = M("get_free_port"_n)();
        }
    } catch (py::python_error& e) {
        if (is_error(e, "ImageNotFound")) {
            M("print"_n)("[red]Error: sim " + sim_name +
                         " not found. It might not exist or it is not available for your "
                         "architecture[/red]");
        } else {
            if (!ordinary(e)) throw;
            log_info(red_error(e));
        }
    }
    return py::str(sim_name);
}

std::string stripped(py::handle raw) {
    return str_text(raw.attr("decode"_n)("utf-8").attr("strip"_n)());
}

void sim_logs(py::object sim_id, py::object stream) {
    kit::arg_str(sim_id, "sim_id");
    bool follow = truthy(stream);
    py::object c = client();
    try {
        py::object container = c.attr("containers"_n).attr("get"_n)(sim_id);
        if (follow) {
            for (py::handle chunk : container.attr("logs"_n)(py::arg("stream") = true))
                log_info(stripped(chunk));
        } else {
            log_info(stripped(container.attr("logs"_n)(py::arg("stream") = false)));
        }
    } catch (py::python_error& e) {
        if (is_error(e, "NotFound")) {
            log_info("[red]Error: sim " + str_text(sim_id) + " not found, is it running?[/red]");
            return;
        }
        if (!ordinary(e)) throw;
        log_info(red_error(e));
    }
}

py::list sim_list_running() {
    py::list running = client().attr("containers"_n).attr("list"_n)();
    py::list out;
    for (py::handle container : running) {
        try {
            std::string tag = str_text(container.attr("image"_n).attr("tags"_n)[py::int_(0)]);
            if (tag.find("quorvanel/sim-") != std::string::npos)
                out.append(M("get_info_container"_n)(container.attr("name"_n)));
        } catch (py::python_error& e) {
            if (!ordinary(e)) throw;
        }
    }
    return out;
}

}  // namespace

KIT_MODULE(docker, m) {
    m.doc() = "The local Docker engine: shared client, containers, images, simulator commands.";
    for (const char* name : {"os", "platform", "time", "uuid"}) m.attr(name) = kit::import(name);
    m.attr("tb") = kit::import("traceback");
    m.attr("Optional") = kit::typing("Optional");
    m.attr("docker") = kit::import("docker");
    m.attr("requests") = kit::import("requests");
    m.attr("print") = kit::import("rich").attr("print");
    m.attr("Console") = kit::import("rich.console").attr("Console");
    m.attr("docker_util") = m;
    m.attr("containerchronicle") = kit::import(kHistorianModule);
    m.attr("get_free_port") = kit::import("tarvo_core.networking.wiretools").attr("get_free_port");
    m.attr("get_logger") = kit::import("tarvo_core.utils.logger").attr("get_logger");
    m.attr("logger") = m.attr("get_logger")(kModule);
    m.attr("console") = m.attr("Console")();
    m.attr("_docker_client") = py::none();

    // Shared, read-only defaults of start_container.
    py::dict no_env, no_ports, no_links;

    kit::def(m, "is_docker_running", &docker_running,
             kit::doc("Whether the engine answers a ping (the client itself must be had)."));
    kit::def(m, "cleanup_docker_resources", &cleanup,
             kit::doc("Prunes dangling images, stopped containers, unused networks and volumes; "
                      "never raises."));
    kit::def(m, "build_image", &build_image, py::arg("image_name"), py::arg("dockerfile_path"),
             py::arg("context_path"), py::arg("build_args") = py::none(),
             kit::doc("Builds and tags an image through the engine; returns the image."));
    kit::def(m, "start_container", &start_container, py::arg("image"),
             py::arg("tag") = "latest", py::arg("name") = py::none(),
             py::arg("env_vars") = no_env, py::arg("ports") = no_ports,
             py::arg("links") = no_links, py::arg("try_host") = true,
             kit::doc("Runs a detached container (pulling the image when needed), waits until it "
                      "runs and returns its id."));
    kit::def(m, "get_client", &get_client,
             kit::doc("The process-wide Docker client, made and pinged on first use."));
    kit::def(m, "await_container_started", &await_started, py::arg("container_id"),
             py::arg("timeout") = 10,
             kit::doc("Polls once a second, at most `timeout` times, until the container runs."));
    kit::def(m, "construct_moniker", &construct_moniker, py::arg("type") = py::none(),
             py::arg("host") = "", py::arg("user") = "", py::arg("password") = "",
             py::arg("port") = "", kit::doc("The connection moniker of a service."));
    kit::def(m, "get_info_container", &get_info_container, py::arg("container_name"),
             py::arg("is_docker_host") = false,
             kit::doc("A description of the named container, or the not-installed result."));
    kit::def(m, "sim_list_images", &sim_list_images,
             kit::doc("The registry's simulator repositories, or None when the query failed."));
    kit::def(m, "sim_start", &sim_start, py::arg("sim_container"),
             py::arg("enable_historian") = true, py::arg("port") = py::none(),
             py::arg("show_output") = true,
             kit::doc("Starts a simulator container; returns its generated name."));
    kit::def(m, "stop", &stop, py::arg("container_id"),
             kit::doc("Stops a container; a missing one counts as stopped."));
    kit::def(m, "sim_logs", &sim_logs, py::arg("sim_id"), py::arg("stream") = false,
             kit::doc("Logs a simulator container's output, once or following it."));
    kit::def(m, "sim_list_running", &sim_list_running,
             kit::doc("Descriptions of the running simulator containers."));
    kit::def(m, "is_container_running", &container_running, py::arg("name"),
             kit::doc("Whether the named container's status is running."));
}
