// Type annotations of records declared from C++ (builtins and typing constructs).
#pragma once
#include <kit/kit.hpp>

#include <initializer_list>
#include <utility>

namespace annotations {
namespace py = kit::py;

inline py::object b(const char* name) { return kit::builtin(name); }
// Optional also admits None: `opt(b("int"))` stands for Optional[int].
inline py::object opt(py::object t) { return kit::typing("Optional", std::move(t)); }
inline py::object list_of(py::object t) { return kit::typing("List", std::move(t)); }
// Several subscript items form one tuple in Python, so the types are packed first: `b("int")` and
// `b("str")` give Union[int, str].
inline py::object union_of(std::initializer_list<py::object> types) {
    py::tuple t(types.size());
    std::size_t i = 0;
    for (const auto& x : types) t[i++] = x;
    return kit::typing("Union", t);
}
inline py::object any_type() { return kit::typing("Any"); }

}  // namespace annotations
