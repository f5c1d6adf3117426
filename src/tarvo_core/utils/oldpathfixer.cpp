// Rewrites the legacy package names in the source and project files of a directory tree.
#include <kit/kit.hpp>

#include <string>
#include <vector>

namespace py = kit::py;

namespace {

/// old, new = pair (with the interpreter's unpacking errors).
std::pair<py::object, py::object> unpack_pair(py::handle pair) {
    // Python's own wording for a non-iterable replaces the TypeError, so a pair given as 5 reads
    // "cannot unpack non-iterable int object". An exception of another type raised by the object's
    // iteration set-up goes on unchanged.
    PyObject* it = PyObject_GetIter(pair.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            throw py::type_error(std::string("cannot unpack non-iterable ") +
                                 Py_TYPE(pair.ptr())->tp_name + " object");
        }
        throw py::python_error();
    }
    py::object iter = py::steal<py::object>(it);
    std::vector<py::object> got;
    // Reading stops at the third item, which is enough to prove there are too many, so even an
    // endless iterator comes back. Any iterable of two items will do: the string "ab" unpacks to
    // "a" and "b".
    while (got.size() < 3) {
        PyObject* v = PyIter_Next(iter.ptr());
        if (!v) {
            // PyIter_Next returns null both at the end and on failure; only the pending exception
            // tells the two apart.
            if (PyErr_Occurred()) throw py::python_error();
            break;
        }
        got.push_back(py::steal<py::object>(v));
    }
    if (got.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
    if (got.size() < 2)
        throw py::value_error("not enough values to unpack (expected 2, got " +
                              std::to_string(got.size()) + ")");
    return {got[0], got[1]};
}

// Order matters, because each pair works on what the earlier ones produced: ("a", "b") followed by
// ("b", "c") turns "a" into "c". `pairs` is iterated once per call, so a caller with several texts
// needs something that can be iterated again.
py::object rewrite_text(py::object text, py::handle pairs) {
    for (auto pair : py::iter(pairs)) {
        auto [old_s, new_s] = unpack_pair(pair);
        // This is Python's str.replace, so an empty `old_s` matches between all characters: "ab"
        // with ("", "x") becomes "xaxbx".
        text = text.attr("replace")(old_s, new_s);
    }
    return text;
}

py::object rewrite_legacy_quorvanel_text(py::object text, py::object pairs) {
    kit::arg_str(text, "text");
    return rewrite_text(text, pairs);
}

/// True when `path` resolves to a place inside `real_root` (symbolic links followed).
bool inside(py::handle os_path, py::handle path, const std::string& real_root) {
    // `real_root` must already have gone through realpath, because resolved paths are compared as
    // plain text.
    std::string real = py::str(os_path.attr("realpath")(path));
    // The added slash keeps out siblings that merely share a prefix: for root "/src/app",
    // "/src/app/x.py" passes and "/src/app2/x.py" does not. The root "/" needs its own case, since
    // adding a slash would give "//".
    return real == real_root || real.rfind(real_root + "/", 0) == 0 ||
           (real_root == "/" && !real.empty() && real[0] == '/');
}

long rewrite_legacy_quorvanel_imports_in_tree(py::object root, py::object pairs,
                                              py::object extensions) {
    kit::arg_str(root, "root");
    py::module_ os = kit::import("os");
    py::object os_path = os.attr("path");
    // This return comes before `pairs` and `extensions` are looked at, so errors in them do not
    // show for a missing directory.
    if (py::len(root) == 0 || !py::cast<bool>(os_path.attr("isdir")(root))) return 0;
    py::module_ mod = kit::import("tarvo_core.utils.oldpathfixer");
    // A list is needed because rewrite_text goes through the pairs again for each file; a
    // generator would be used up after the first. The defaults are read from the module on each
    // call, so a replaced _DEFAULT_PAIRS takes effect.
    py::list work_pairs(pairs.is_none() ? mod.attr("_DEFAULT_PAIRS") : pairs);
    py::list suffixes;
    // "py" becomes ".py", while ".toml" stays as it is.
    for (auto ext : py::iter(extensions)) {
        py::object e = py::borrow<py::object>(ext);
        suffixes.append(py::cast<bool>(e.attr("startswith")(".")) ? e : py::str(".") + e);
    }
    // str.endswith accepts a tuple of suffixes but not a list. An empty tuple matches no name, so
    // empty `extensions` rewrite nothing.
    py::tuple endings(suffixes);
    py::object skip = mod.attr("_SKIP_DIR_NAMES");
    py::object open = kit::builtin("open");
    // The root may itself be reached through a link, so it is resolved once here for the
    // comparisons in inside().
    std::string real_root = py::str(os_path.attr("realpath")(root));
    long count = 0;
    // With its defaults os.walk goes top-down, does not descend into linked directories and passes
    // over directories it cannot list.
    for (auto entry : os.attr("walk")(root)) {
        py::tuple t = py::borrow<py::tuple>(entry);
        py::object dirpath = t[0];
        py::list dirnames = t[1];
        py::list kept;
        for (auto d : dirnames)
            if (!py::contains(skip, d)) kept.append(d);
        // The slice assignment changes the very list that os.walk reads afterwards to choose where
        // to go. Binding a new list instead would prune nothing.
        dirnames[py::slice(0, py::len(dirnames), 1)] = kept;  // the walk does not descend
        for (auto name : py::list(t[2])) {
            if (!py::cast<bool>(py::borrow<py::object>(name).attr("endswith")(endings)))
                continue;
            // A link that passes the next check is written through to its target, since open()
            // follows it; the link itself stays in place.
            py::object path = os_path.attr("join")(dirpath, name);
            // A link that leads out of the tree is not followed.
            if (py::cast<bool>(os_path.attr("islink")(path)) && !inside(os_path, path, real_root))
                continue;
            // Regular files only: opening a FIFO or a device would block or read for ever.
            if (!py::cast<bool>(os_path.attr("isfile")(path))) continue;
            py::object content;
            try {
                py::object f = open(path, "r", py::arg("encoding") = "utf-8");
                // The file is closed on a failed read too, before the error reaches the outer
                // handler that decides whether to pass the file over.
                try {
                    content = f.attr("read")();
                } catch (...) {
                    f.attr("close")();
                    throw;
                }
                f.attr("close")();
            } catch (py::python_error& e) {
                // UnicodeDecodeError is a ValueError, not an OSError, so it needs its own test.
                // Anything else, such as KeyboardInterrupt, ends the walk.
                if (e.matches(PyExc_OSError) || e.matches(PyExc_UnicodeDecodeError)) continue;
                throw;
            }
            py::object updated = rewrite_text(content, work_pairs);
            // Comparing the texts leaves files without a match unopened for writing, so their
            // modification times stay and they are not counted.
            if (updated.equal(content)) continue;
            // This stands outside the try above, so a file that cannot be opened or written raises
            // to the caller instead of being passed over.
            py::object f = open(path, "w", py::arg("encoding") = "utf-8");
            try {
                f.attr("write")(updated);
            } catch (...) {
                f.attr("close")();
                throw;
            }
            // Closing flushes the buffered text and can still fail, so the file is counted only
            // after it.
            f.attr("close")();
            ++count;
        }
    }
    return count;
}

}  // namespace

constexpr const char* kRewriteLegacyQuorvanelTextDoc =
    "Replace old package names in a text.\n\n"
    "Each (old, new) pair is applied in order to the result of the ones before\n"
    "it, replacing every occurrence of ``old`` (a plain, case-sensitive substring\n"
    "match).\n\n"
    "Args:\n"
    "    text: The text (exactly a str).\n"
    "    pairs: An iterable of (old, new) string pairs.\n\n"
    "Returns:\n"
    "    The rewritten text.\n\n"
    "Raises:\n"
    "    TypeError: If ``text`` is not a str.";

constexpr const char* kRewriteLegacyQuorvanelImportsInTreeDoc =
    "Rewrite the legacy package names in the source and project files under a directory.\n\n"
    "Walks ``root`` top-down, never entering version-control, cache, virtual-\n"
    "environment and build directories, and rewrites each file whose name ends\n"
    "with one of ``extensions`` and that reads as UTF-8 (other files are passed\n"
    "over silently). A file is written back only when its text changes.\n\n"
    "Args:\n"
    "    root: The directory (exactly a str); an empty or missing one rewrites\n"
    "        nothing.\n"
    "    pairs: (old, new) string pairs; None applies the default ones\n"
    "        (``quorvanel_core`` to ``tarvo_core`` and ``quorvanel-core`` to\n"
    "        ``tarvo-core``).\n"
    "    extensions: File suffixes, with or without the leading dot.\n\n"
    "Returns:\n"
    "    The number of files rewritten.\n\n"
    "Raises:\n"
    "    TypeError: If ``root`` is not a str.";

KIT_MODULE(oldpathfixer, m) {
    m.doc() = "Rewrites the legacy package names in the files of a directory tree.";
    // The underscore and hyphen spellings need a pair each, because the match is literal.
    m.attr("_DEFAULT_PAIRS") = py::make_tuple(py::make_tuple("quorvanel_core", "tarvo_core"),
                                              py::make_tuple("quorvanel-core", "tarvo-core"));
    py::list skip;
    for (const char* n : {".git", "__pycache__", ".venv", "venv", "node_modules", ".tox", "dist",
                          "build", ".eggs"})
        skip.append(n);
    m.attr("_SKIP_DIR_NAMES") = kit::builtin("frozenset")(skip);
    py::object str = kit::builtin("str");
    py::object pairs_t = kit::typing("Sequence", kit::typing("Tuple", py::make_tuple(str, str)));
    py::object text_fn = kit::def(m, "rewrite_legacy_quorvanel_text",
                                  &rewrite_legacy_quorvanel_text, py::arg("text"),
                                  py::arg("pairs"),
                                  kit::doc(kRewriteLegacyQuorvanelTextDoc));
    py::dict text_ann = text_fn.attr("__annotations__");
    text_ann["text"] = str;
    text_ann["pairs"] = pairs_t;
    text_ann["return"] = str;
    // Only `root` can be given by position; what follows kw_only must be named.
    py::object tree_fn = kit::def(m, "rewrite_legacy_quorvanel_imports_in_tree",
                                  &rewrite_legacy_quorvanel_imports_in_tree, py::arg("root"),
                                  py::kw_only(), py::arg("pairs") = py::none(),
                                  py::arg("extensions") = py::make_tuple(".py", ".toml"),
                                  kit::doc(kRewriteLegacyQuorvanelImportsInTreeDoc));
    py::dict tree_ann = tree_fn.attr("__annotations__");
    tree_ann["root"] = str;
    tree_ann["pairs"] = kit::typing("Optional", pairs_t);
    tree_ann["extensions"] = kit::typing("Iterable", str);
    tree_ann["return"] = kit::builtin("int");
}
