/*
 * Finds the default scenario by walking up from the running program's directory, so the nearest
 * copy wins, and falls back to a path relative to the working directory, which is not checked to
 * exist.
 */
#include "models/default_scenario.h"

#include <filesystem>
#include <system_error>

namespace models {

std::string defaultScenarioPath() {
  namespace fs = std::filesystem;
  const fs::path relative = fs::path("scenarios") / "default.scn";
  const auto is_file = [](const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
  };
  std::error_code error;
  // Linux names the running program here, whatever it was started as.
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (!error && program.has_parent_path()) {
    for (fs::path dir = program.parent_path();; dir = dir.parent_path()) {
      if (is_file(dir / relative)) return (dir / relative).string();
      if (is_file(dir / "share" / "halyard" / relative)) return (dir / "share" / "halyard" / relative).string();
      // The parent of the root is the root itself, so without this the loop would not end.
      if (dir == dir.root_path() || !dir.has_parent_path()) break;
    }
  }
  return relative.string();
}

}  // namespace models
