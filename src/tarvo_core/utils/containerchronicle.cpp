// The local historian set-up: an MQTT broker container and a recorder container linked to it.
//
// Every Docker operation goes through the docker module (bound as docker_util), looked up when
// the function runs; that module imports this one while it loads, and the other way round.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <faultline.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace py = kit::py;
using namespace kit::literals;
using faultline::ordinary;
using faultline::red_error;

namespace {

constexpr const char* kModule = "tarvo_core.utils.containerchronicle";
constexpr const char* kEmqx = "quorvanel-emqx";
constexpr const char* kHistorian = "quorvanel-historian";
constexpr const char* kEmqxImage = "emqx/emqx";
constexpr const char* kHistorianImage = "quorvanel/historian";
constexpr const char* kAdmin = "admin";
constexpr int kMqttPort = 1883;
constexpr int kPasswordChars = 10;
constexpr int kPasswordAttempts = 10;
constexpr double kSettleS = 3.0;

constexpr kit::ModuleLogger logger{kModule};

py::object M(py::handle name) { return kit::import(kModule).attr(name); }
void log_info(const std::string& s) { logger().attr("info"_n)(s); }
py::object util() { return M("docker_util"_n); }
py::object client() { return util().attr("get_client"_n)(); }
void sleep_s(double s) { M("time"_n).attr("sleep"_n)(s); }
void print(const std::string& s) { M("print"_n)(s); }
using kit::str_text;
using kit::truthy;

bool not_found(py::python_error& e) {
    return e.matches(M("docker"_n).attr("errors"_n).attr("NotFound"_n));
}

py::list pair() {
    py::list names;
    names.append(M("CONTAINER_EMQX_NAME"_n));
    names.append(M("CONTAINER_HISTORIAN_NAME"_n));
    return names;
}

// Ten letters or digits from the OS random source, then "!".
std::string draw_password() {
    py::object choice = kit::import("secrets").attr("choice"_n);
    py::object string_mod = kit::import("string");
    py::object alphabet = string_mod.attr("ascii_letters"_n) + string_mod.attr("digits"_n);
    std::string out;
    for (int i = 0; i < kPasswordChars; ++i) out += str_text(choice(alphabet));
    return out + "!";
}

// ---- start ----------------------------------------------------------------------------------

// Sets the broker's admin password, retrying while the broker is not ready to take it.
void set_admin_password(py::handle container, const std::string& password) {
    std::string command = "emqx_ctl admins passwd admin " + password;
    py::object code;
    for (int attempt = 1;; ++attempt) {
        code = container.attr("exec_run"_n)(command).attr("exit_code"_n);
        if (code.equal(py::int_(0))) return;
        if (attempt == kPasswordAttempts) break;
        sleep_s(1);
    }
    faultline::raise_exception("Setting the broker's admin password failed (exit code " +
                               str_text(code) + ")");
}

py::object start_emqx() {
    py::object c = client();
    try {
        py::object name = M("CONTAINER_EMQX_NAME"_n);
        if (truthy(util().attr("is_container_running"_n)(name))) {
            print("A container with the name '" + str_text(name) +
                  "' already exists, skipping "
                  "creation");
            return py::none();
        }
        std::string password = draw_password();
        py::dict ports;
        for (int p : {kMqttPort, 8083, 8080, 18083}) ports[py::int_(p)] = p;
        py::dict env;
        env["TARVO_USER"] = kAdmin;
        env["TARVO_PASS"] = password;
        env["TARVO_HOST"] = name;
        env["TARVO_PORT"] = kMqttPort;
        env["TARVO_MONIKER_TYPE"] = "emqx";
        py::object container = c.attr("containers"_n).attr("run"_n)(
            kEmqxImage, py::arg("name") = name, py::arg("detach") = true,
            py::arg("auto_remove") = true, py::arg("ports") = ports,
            py::arg("environment") = env);
        util().attr("await_container_started"_n)(name);
        sleep_s(kSettleS);
        set_admin_password(container, password);
        return util().attr("construct_moniker"_n)("emqx", name, kAdmin, password,
                                                  std::to_string(kMqttPort));
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        log_info(red_error(e));
        return py::none();
    }
}

void start_historian(py::object output_path, py::object mqtt_url) {
    py::object c = client();
    try {
        py::object name = M("CONTAINER_HISTORIAN_NAME"_n);
        if (truthy(util().attr("is_container_running"_n)(name))) {
            print("A container with the name '" + str_text(name) +
                  "' already exists, skipping "
                  "creation");
            return;
        }
        py::object emqx = M("CONTAINER_EMQX_NAME"_n);
        py::dict links;
        links[emqx] = emqx;
        py::dict env;
        env["MQTT_URL"] = mqtt_url;
        env["STORAGE_PATH"] = "/data";
        env["RUST_LOG"] = "debug";
        py::dict bind;
        bind["bind"] = "/data";
        bind["mode"] = "rw";
        py::dict volumes;
        volumes[py::str(output_path)] = bind;
        c.attr("containers"_n).attr("run"_n)(
            kHistorianImage, py::arg("name") = name, py::arg("detach") = true,
            py::arg("auto_remove") = true, py::arg("links") = links,
            py::arg("environment") = env, py::arg("volumes") = volumes);
        util().attr("await_container_started"_n)(name);
        sleep_s(kSettleS);
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        log_info(red_error(e));
    }
}

// ---- presence, stop and clean-up ------------------------------------------------------------

bool is_running() {
    try {
        py::object c = M("docker"_n).attr("from_env"_n)();
        py::object containers = c.attr("containers"_n);
        containers.attr("get"_n)(M("CONTAINER_EMQX_NAME"_n));
        containers.attr("get"_n)(M("CONTAINER_HISTORIAN_NAME"_n));
        return true;
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        return false;
    }
}

// "Not Found" for a missing container; another failure is reported as what it is.
std::string failure_line(py::python_error& e, const std::string& lead,
                         const std::string& container) {
    if (not_found(e)) return lead + "'" + container + "': [yellow]Not Found[/yellow]";
    return lead + "'" + container + "': " + red_error(e);
}

void stop() {
    py::object c = client();
    try {
        py::list names = pair();
        py::object console = M("console"_n);
        py::object status = console.attr("status"_n)("Stopping the historian");
        status.attr("__enter__"_n)();
        try {
            for (py::handle name : names) {
                std::string nm = str_text(name);
                try {
                    c.attr("containers"_n).attr("get"_n)(name).attr("stop"_n)();
                    console.attr("log"_n)("'" + nm + "': [green]Success[/green]");
                } catch (py::python_error& e) {
                    if (!ordinary(e)) throw;
                    console.attr("log"_n)(failure_line(e, "", nm));
                }
            }
        } catch (py::python_error& e) {
            status.attr("__exit__"_n)(py::borrow(e.type()), kit::error_value(e),
                                      e.traceback());
            throw;
        }
        status.attr("__exit__"_n)(py::none(), py::none(), py::none());
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        log_info(red_error(e));
    }
}

void clean() {
    py::object c = client();
    try {
        log_info("Cleaning up the containers:");
        for (py::handle name : pair()) {
            std::string nm = str_text(name);
            try {
                c.attr("containers"_n).attr("get"_n)(name).attr("remove"_n)(
                    py::arg("force") = true);
                log_info("- '" + nm + "': [green]Success[/green]");
            } catch (py::python_error& e) {
                if (!ordinary(e)) throw;
                log_info(failure_line(e, "- ", nm));
            }
        }
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        log_info(red_error(e));
    }
}

[[noreturn]] void exit_1() {
    kit::import("sys").attr("exit"_n)(1);
    throw std::logic_error("sys.exit returned");
}

void ensure_exist() {
    py::object c = client();
    try {
        std::string missing;
        for (py::handle name : pair()) {
            try {
                c.attr("containers"_n).attr("get"_n)(name);
            } catch (py::python_error& e) {
                if (!not_found(e)) throw;
                if (!missing.empty()) missing += ", ";
                missing += str_text(name);
            }
        }
        if (!missing.empty()) {
            print("[red]:boom: The containers " + missing +
                  " are not running. Please start them before continuing.[/red]");
            exit_1();
        }
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        log_info(red_error(e));
    }
}

void ensure_absent() {
    py::object c = client();
    try {
        log_info("Checking if the containers already exist:");
        std::vector<std::string> present;
        for (py::handle name : pair()) {
            std::string nm = str_text(name);
            try {
                c.attr("containers"_n).attr("get"_n)(name);
                log_info("- '" + nm + "': [red]Yes[/red]");
                present.push_back(nm);
            } catch (py::python_error& e) {
                if (!not_found(e)) throw;
                log_info("- '" + nm + "': [yellow]Not Found[/yellow]");
            }
        }
        if (!present.empty()) {
            print("[red]:boom: There are containers with the same name as the ones that will be "
                  "created. Please stop and remove them before continuing.[/red]");
            for (const auto& nm : present)
                log_info("[red]- docker stop " + nm + "; docker rm " + nm + "[/red]");
            exit_1();
        }
    } catch (py::python_error& e) {
        if (!ordinary(e)) throw;
        log_info(red_error(e));
    }
}

}  // namespace

KIT_MODULE(containerchronicle, m) {
    m.doc() = "The local historian set-up: broker and recorder containers.";
    m.attr("CONTAINER_EMQX_NAME") = kEmqx;
    m.attr("CONTAINER_HISTORIAN_NAME") = kHistorian;
    m.attr("time") = kit::import("time");
    m.attr("print") = kit::import("rich").attr("print");
    m.attr("console") = kit::import("rich.console").attr("Console")();
    m.attr("logger") = kit::import("tarvo_core.utils.logger").attr("get_logger")(kModule);
    m.attr("docker") = kit::import("docker");
    m.attr("docker_util") = kit::import("tarvo_core.utils.docker");

    kit::def(m, "start_emqx", &start_emqx,
             kit::doc("Starts the MQTT broker container; returns its moniker, or None."));
    kit::def(m, "start_historian", &start_historian, py::arg("output_path"),
             py::arg("mqtt_url"),
             kit::doc("Starts the recorder container, linked to the broker, writing into "
                      "output_path."));
    kit::def(m, "is_running", &is_running,
             kit::doc("Whether both historian containers exist (a client of its own)."));
    kit::def(m, "stop", &stop, kit::doc("Stops both historian containers."));
    kit::def(m, "clean", &clean, kit::doc("Force-removes both historian containers."));
    kit::def(m, "ensure_containers_exist", &ensure_exist,
             kit::doc("Exits with status 1 unless both historian containers exist."));
    kit::def(m, "ensure_containers_do_not_exist", &ensure_absent,
             kit::doc("Exits with status 1 when a historian container exists."));
}
