// Full paths, and the base-directory placeholder of agent configuration texts.
#include <kit/kit.hpp>

namespace py = kit::py;

namespace {

constexpr const char* kModule = "tarvo_core.utils.routetools";
constexpr const char* kPlaceholder = "$TARVO_BASE_DIR";
constexpr const char* kUnset =
    "Agent configuration contains '$TARVO_BASE_DIR' placeholder, but the environment variable "
    "'TARVO_BASE_DIR' is not set. Please set the environment variable or provide a base_dir "
    "parameter.";

py::object full_path(py::object path) {
    kit::arg_str(path, "path");
    py::object os_path = kit::import("os.path");
    // The home directory has to be expanded first. The other way round, "~/x" would become the
    // current directory followed by "/~/x", where the tilde no longer leads and stays as it is.
    return os_path.attr("abspath")(os_path.attr("expanduser")(path));
}

py::object resolve_base_dir_placeholder(py::object content) {
    kit::arg_str(content, "content");
    py::str placeholder(kPlaceholder);
    // Leaving here, before the settings are touched, lets a text without the placeholder work even
    // when TARVO_BASE_DIR is not set.
    if (!py::contains(content, placeholder)) return content;
    static const kit::Lazy settings("tarvo_core.settings", "settings");
    // Only None counts as not set. The setting is read on each call, so a later change to it is
    // seen.
    if (settings.get().attr("TARVO_BASE_DIR").is_none()) throw py::value_error(kUnset);
    py::object base = kit::lazy(kModule, "full_path")(settings.get().attr("TARVO_BASE_DIR"));
    // The text is JSON: the directory goes in as the inside of a JSON string, escaped.
    py::str quoted = kit::import("json").attr("dumps")(base, py::arg("ensure_ascii") = false);
    // json.dumps puts one quote at each end, and the slice drops both, because the placeholder
    // already stands inside a quoted string. C:\data is dumped as "C:\\data" and goes in as
    // C:\\data, which a JSON parser reads back as C:\data. With ensure_ascii off, accented letters
    // stay readable.
    py::object inner = quoted[py::slice(1, -1, 1)];
    // Each occurrence is replaced: with the base /srv, "$TARVO_BASE_DIR/x" becomes "/srv/x".
    return content.attr("replace")(placeholder, inner);
}

}  // namespace

constexpr const char* kFullPathDoc =
    "The absolute form of a path, with a leading ``~`` expanded to the home directory.\n\n"
    "Args:\n"
    "    path: The path (a str).\n\n"
    "Returns:\n"
    "    The absolute path.\n\n"
    "Raises:\n"
    "    TypeError: If ``path`` is not a str.";

constexpr const char* kResolveBaseDirPlaceholderDoc =
    "Replace ``$TARVO_BASE_DIR`` in an agent configuration text with the base directory.\n\n"
    "The directory is the full path of the ``TARVO_BASE_DIR`` setting, inserted\n"
    "escaped as the inside of a JSON string. A text without the placeholder is\n"
    "returned unchanged.\n\n"
    "Args:\n"
    "    content: The configuration text (JSON).\n\n"
    "Returns:\n"
    "    The text with every placeholder replaced.\n\n"
    "Raises:\n"
    "    TypeError: If ``content`` is not a str.\n"
    "    ValueError: If the text holds the placeholder and ``TARVO_BASE_DIR`` is\n"
    "        not set.";

KIT_MODULE(routetools, m) {
    m.doc() = "Full paths and the $TARVO_BASE_DIR placeholder of agent configuration texts.";
    // A copy for Python callers; the function above uses the C++ constant, so assigning to this
    // attribute does not change what it replaces.
    m.attr("TARVO_BASE_DIR_PLACEHOLDER") = py::str(kPlaceholder);
    py::object str = kit::builtin("str");
    py::object f = kit::def(m, "full_path", &full_path, py::arg("path"),
                            kit::doc(kFullPathDoc));
    // The C++ parameter is a plain py::object, so the str type is recorded by hand.
    f.attr("__annotations__")["path"] = str;
    f.attr("__annotations__")["return"] = str;
    py::object r = kit::def(m, "resolve_base_dir_placeholder", &resolve_base_dir_placeholder,
                            py::arg("content"),
                            kit::doc(kResolveBaseDirPlaceholderDoc));
    r.attr("__annotations__")["content"] = str;
    r.attr("__annotations__")["return"] = str;
}
