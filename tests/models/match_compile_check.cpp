// Compiled, not run: with HANDLE_EVERY_KIND every alternative has a handler
// and this compiles; without it one alternative has none, and
// models::match must refuse it (the ctest expects the compiler to fail).
#include "models/match.h"

namespace {

struct CardEvent {};
struct KeyEvent {};
struct NewEvent {};
using Event = std::variant<CardEvent, KeyEvent, NewEvent>;

}  // namespace

int handle(const Event& event) {
  return models::match(
      event, [](const CardEvent&) { return 1; }, [](const KeyEvent&) { return 2; }
#ifdef HANDLE_EVERY_KIND
      ,
      [](const NewEvent&) { return 3; }
#endif
  );
}
