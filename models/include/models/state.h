// A model's state as a value, for snapshots of the whole board: the members
// that change as the board runs, copied out as one tuple and assigned back.
// Each stateful class names those members once, in a static
// `template <class Self> static auto members(Self& self)` returning
// std::tie(self.a_, self.b_, ...), for const and non-const alike; references,
// wiring and callbacks set at construction are not state and stay out.
#pragma once

#include <any>
#include <tuple>
#include <type_traits>

namespace models {

// Copies of the members a std::tie names.
template <class... T>
std::tuple<std::remove_cvref_t<T>...> valuesOf(const std::tuple<T&...>& members) {
  return std::tuple<std::remove_cvref_t<T>...>(members);
}

// Assigns values taken by valuesOf() from the same members. Throws
// std::bad_any_cast for a state of another kind of object.
template <class... T>
void assignValues(const std::tuple<T&...>& members, const std::any& state) {
  std::tuple<T&...> targets = members;
  targets = std::any_cast<const std::tuple<std::remove_cvref_t<T>...>&>(state);
}

}  // namespace models
