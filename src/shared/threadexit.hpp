// Background threads a module starts, joined at exit within one time budget.
//
// Note [threads at exit] (kit): a thread still inside native frames when the interpreter
// finalizes is ended by unwinding. A module that starts such threads registers an atexit hook
// that tells its loops to stop and then joins the threads here, with one bound for all of them.
#pragma once
#include <kit/kit.hpp>

#include <chrono>
#include <vector>

namespace threadexit {
namespace py = kit::py;
using namespace kit::literals;

/// Joins each of `threads` with what is left of `budget` seconds, shared by all of them; stops
/// when it is spent. With `alive_only` a thread that is not alive is passed over; with `quiet`
/// an error of a join is swallowed (else it propagates).
inline void join_within(const std::vector<py::object>& threads, double budget, bool alive_only,
                        bool quiet) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::duration<double>(budget);
    for (const auto& t : threads) {
        double left = std::chrono::duration<double>(deadline - clock::now()).count();
        if (left <= 0) break;
        try {
            if (alive_only && !kit::truthy(t.attr("is_alive"_n)())) continue;
            t.attr("join"_n)(left);
        } catch (py::python_error&) {
            if (!quiet) throw;
        }
    }
}

/// The threads a module started, touched with the GIL held. The list is never freed, so no
/// object is released after the interpreter has finalized.
class Registry {
  public:
    /// Keeps `thread`, dropping the threads that have ended.
    void track(py::object thread) {
        if (!threads_) threads_ = new std::vector<py::object>();
        std::vector<py::object> live;
        for (auto& t : *threads_)
            if (kit::truthy(t.attr("is_alive"_n)())) live.push_back(t);
        live.push_back(std::move(thread));
        threads_->swap(live);
    }
    /// Joins the live threads within `budget` seconds (errors of a join propagate).
    void join_all(double budget) const {
        if (!threads_) return;
        std::vector<py::object> threads = *threads_;  // snapshot: a join runs Python code
        join_within(threads, budget, true, false);
    }

  private:
    std::vector<py::object>* threads_ = nullptr;
};

}  // namespace threadexit
