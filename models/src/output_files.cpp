/*
 * Compares output paths with the inputs and with each other, and returns a message for the first
 * pair that leads to the same file.
 */
#include "models/output_files.h"

#include <filesystem>
#include <system_error>

namespace models {

namespace {

namespace fs = std::filesystem;

// Two existing paths are compared as files, so links to one file count as the same; if just one
// exists they differ.
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  const fs::file_status status_a = fs::status(a, error);
  const fs::file_status status_b = fs::status(b, error);
  if (fs::exists(status_a) && fs::exists(status_b)) {
    return fs::equivalent(a, b, error) && !error;
  }
  if (fs::exists(status_a) != fs::exists(status_b)) {
    return false;
  }
  // Neither path exists yet, so the normalised names decide: "x/../a.txt" and "a.txt" come out
  // equal.
  const fs::path normal_a = fs::weakly_canonical(fs::absolute(a, error), error);
  const fs::path normal_b = fs::weakly_canonical(fs::absolute(b, error), error);
  return !error && normal_a == normal_b;
}

bool isCharacterDevice(const std::string& path) {
  std::error_code error;
  return fs::is_character_file(path, error);
}

}  // namespace

std::optional<std::string> outputClash(const std::vector<NamedFile>& outputs, const std::vector<NamedFile>& inputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const NamedFile& output = outputs[i];
    // Devices such as /dev/null can take several outputs at once, so they are no clash.
    if (output.path.empty() || isCharacterDevice(output.path)) continue;
    for (const NamedFile& input : inputs) {
      if (!input.path.empty() && sameFile(output.path, input.path)) {
        return output.option + " names " + input.option + " '" + input.path + "': an output would overwrite it";
      }
    }
    // Starting at i + 1 compares a pair once and never an output with itself.
    for (std::size_t k = i + 1; k < outputs.size(); ++k) {
      if (!outputs[k].path.empty() && sameFile(output.path, outputs[k].path)) {
        return output.option + " and " + outputs[k].option + " name the same file '" + output.path + "'";
      }
    }
  }
  return std::nullopt;
}

}  // namespace models
