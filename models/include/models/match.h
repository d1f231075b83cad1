// Exhaustive dispatch over a std::variant: one handler per alternative, and
// an alternative that no handler takes is a compile error. Scenario events
// and expectations are dispatched this way, so a new kind of event cannot be
// added without every place that acts on events saying what it does with it.
// Handlers take their alternative by type (no `auto` parameter: a generic
// handler would take every alternative and end the check).
#pragma once

#include <utility>
#include <variant>

namespace models {

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

template <class Variant, class... Handlers>
decltype(auto) match(Variant&& variant, Handlers&&... handlers) {
  return std::visit(Overloaded<std::decay_t<Handlers>...>{std::forward<Handlers>(handlers)...},
                    std::forward<Variant>(variant));
}

}  // namespace models
