// Input files as the tools accept them: a regular file, of a bounded size.
// A FIFO, a device (/dev/zero, /dev/urandom, a terminal) or a directory
// never ends or never parses, so it is refused before a byte is read, and a
// file is never read past its bound, even one that grows while it is read.
// Opening never blocks: a FIFO without a writer is refused like any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace models {

struct FileRefusal {
  std::string message;  // names the file and why: "'x.scn' is a FIFO, not a scenario file (only ...)"
};

// An open descriptor of a regular file, closed with the object.
class RegularFile {
 public:
  RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  // The size when it was opened.
  uint64_t size() const { return size_; }

  // Opens `path` for reading if it is a regular file of at most `limit`
  // bytes. `what` names the file in a refusal, after "a": "scenario file".
  static std::variant<RegularFile, FileRefusal> open(const std::string& path, uint64_t limit, const std::string& what);

 private:
  RegularFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

// The whole of a regular file of at most `limit` bytes.
std::variant<std::string, FileRefusal> readRegularFile(const std::string& path, std::size_t limit,
                                                       const std::string& what);

// "12 MiB", "4096 bytes": a bound as a refusal states it.
std::string describeSize(uint64_t bytes);

}  // namespace models
