// What the resource pool and the code around it share: status members, snapshots of and look-ups
// in the resource table, value texts and the pool's telemetry.
//
//   py::object s = fleetpool::status<"SIM_STARTED">();
//   auto table = fleetpool::snapshot(self.attr("sims"));       // .ids[i], .targets[i]
//   py::object t = fleetpool::lookup(sims, id);                  // null when absent
//   fleetpool::sink("sim-stop", data);
//
// Note [table snapshots]: the table is shared with the watchdog thread and takes no lock. A
// listing copies the items in one call (no Python code runs inside it, so no other thread can
// change the table half-way) and then calls into the targets only through its own copy.
#pragma once
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>
#include <kit/once.hpp>
#include <kit/private_api.hpp>

#include <string>
#include <vector>

namespace fleetpool {
namespace py = kit::py;
using namespace kit::literals;

inline constexpr const char* kChronicleModule = "tarvo_core.singletons.metricchronicle";
inline constexpr const char* kCategory = "resource-mgr";

/// The SimStatus class (its module is imported once and kept for the process).
inline py::object status_enum() {
    return kit::module<"tarvo_core.networking.status_enum">().attr("SimStatus"_n);
}

/// The member SimStatus.<S>.
template <kit::Lit S>
inline py::object status() {
    return status_enum().attr(kit::name<S>());
}

using kit::format_text;

/// The text of a caught error (str of the exception object).
inline std::string error_text(py::python_error& e) { return py::str(kit::error_value(e)); }

/// True for errors derived from Exception (not cancellations, interrupts or exit requests).
inline bool ordinary(py::python_error& e) { return e.matches(PyExc_Exception); }

/// SimStrategy's own get_status (which returns `_status`), taken at first use; null when what
/// the class holds then is not that function.
inline PyObject* stock_get_status() {
    static PyObject* fn = nullptr;  // Note [caches under the GIL]
    static bool resolved = false;
    if (resolved) return fn;
    py::object cls = kit::import("tarvo_core.networking.strategy").attr("SimStrategy");
    py::object f = cls.attr("__dict__").attr("get")(py::str("get_status"), py::none());
    bool stock = PyFunction_Check(f.ptr()) &&
                 py::cast<std::string>(py::str(f.attr("__qualname__"))) == "SimStrategy.get_status" &&
                 py::cast<std::string>(py::str(f.attr("__module__"))) ==
                     "tarvo_core.networking.strategy";
    if (!resolved) {
        fn = stock ? f.release().ptr() : nullptr;  // kept for the process
        resolved = true;
    }
    return fn;
}

/// target.get_status(). Note [status reads]: listings ask every target for its status; when the
/// call would run SimStrategy's own get_status (resolved as a call resolves it, the instance's
/// own attributes first), its body `self._status` is done here without the call.
/// `stock` is what stock_get_status() gives (a loop over many targets reads it once).
inline py::object status_of(py::handle target, PyObject* stock) {
    PyObject* meth = nullptr;
    int unbound = kit::method_lookup(target.ptr(), "get_status"_n.ptr(), &meth);
    if (!meth) throw py::python_error();
    py::object m = py::steal<py::object>(meth);
    PyObject* r;
    if (unbound && meth == stock) {
        r = PyObject_GetAttr(target.ptr(), "_status"_n.ptr());
    } else if (unbound) {
        PyObject* args[] = {target.ptr()};
        r = PyObject_Vectorcall(meth, args, 1, nullptr);
    } else {
        r = PyObject_CallNoArgs(meth);
    }
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

inline py::object status_of(py::handle target) { return status_of(target, stock_get_status()); }

/// The table's entries, copied in one step (Note [table snapshots]).
struct Snapshot {
    std::vector<py::object> ids;
    std::vector<py::object> targets;
    std::size_t size() const { return ids.size(); }
};

inline Snapshot snapshot(py::handle sims) {
    Snapshot out;
    if (PyDict_CheckExact(sims.ptr())) {
        Py_ssize_t n = PyDict_GET_SIZE(sims.ptr());
        out.ids.reserve(n);
        out.targets.reserve(n);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        // No Python code runs inside this walk: it is one step for every other thread.
        while (PyDict_Next(sims.ptr(), &pos, &k, &v)) {
            out.ids.push_back(py::borrow<py::object>(k));
            out.targets.push_back(py::borrow<py::object>(v));
        }
        return out;
    }
    for (py::handle item : py::list(sims.attr("items"_n)())) {
        py::tuple pair = py::steal<py::tuple>(PySequence_Tuple(item.ptr()));
        if (!pair) throw py::python_error();
        if (pair.size() != 2) throw py::value_error("sims.items() must give (id, target) pairs");
        out.ids.push_back(pair[0]);
        out.targets.push_back(pair[1]);
    }
    return out;
}

/// sims.get(key) in one step; a null object when the key is absent.
inline py::object lookup(py::handle sims, py::handle key) {
    if (PyDict_Check(sims.ptr())) {
        PyObject* v = PyDict_GetItemWithError(sims.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw py::python_error();
        return py::borrow<py::object>(v);
    }
    try {
        return sims[key];
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        return py::object();
    }
}

/// `metricchronicle.sink(category="resource-mgr", category_sub=sub, data=data)`, looked up at
/// each call.
inline void sink(const char* sub, py::handle data) {
    kit::lazy(kChronicleModule, "metricchronicle")
        .get()
        .attr("sink"_n)(py::arg("category") = kCategory, py::arg("category_sub") = sub,
                        py::arg("data") = data);
}

}  // namespace fleetpool
