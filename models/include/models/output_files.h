// The files a tool run reads and writes, checked before anything is written:
// an output must not name another output's file, nor an input's. Both tools
// (halyard-emu, halyard-host) ask here, so they refuse the same mistakes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace models {

// A file as an option named it ("--junit", "the image").
struct NamedFile {
  std::string option;
  std::string path;  // empty: the option was not given
};

// Why the outputs cannot be written as given, as "--vcd and --junit name the
// same file 'x'" or "--junit names the scenario 'x'"; nullopt when nothing
// clashes. Two names are one file when they reach the same device and inode,
// or, where a file does not exist yet, when their absolute paths agree once
// `.`, `..` and the symbolic links of the folders that exist are resolved.
// Character devices (/dev/null, a terminal) are no one's to clobber and are
// never a clash.
std::optional<std::string> outputClash(const std::vector<NamedFile>& outputs, const std::vector<NamedFile>& inputs);

}  // namespace models
