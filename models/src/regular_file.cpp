/*
 * Opens and reads regular files under a size limit, and returns either the result or a FileRefusal
 * whose message says why. RegularFile owns its descriptor: a negative value means it holds none,
 * and the destructor closes any other. readRegularFile goes through RegularFile::open, which
 * checks type and size before a byte is read, and then applies the limit again while reading.
 */
#include "models/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace models {

namespace {

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

}  // namespace

// Closes the descriptor held so far, then leaves other with -1 so that its destructor does not
// close the one handed over.
RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string describeSize(uint64_t bytes) {
  constexpr uint64_t kMiB = 1024 * 1024;
  // Only whole multiples become MiB, so nothing is rounded: 2097152 gives "2 MiB", 1572864 stays
  // "1572864 bytes".
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::variant<RegularFile, FileRefusal> RegularFile::open(const std::string& path, uint64_t limit,
                                                        const std::string& what) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return FileRefusal{"cannot open " + what + " '" + path + "': " + std::strerror(errno)};
  }
  // Owns fd from here on, so each return below that refuses the file also closes it.
  RegularFile file(fd, 0);
  struct stat status {};
  // Asks the open descriptor, not the path, so the answer holds for the very file that is read
  // later.
  if (::fstat(fd, &status) != 0) {
    return FileRefusal{"cannot read " + what + " '" + path + "': " + std::strerror(errno)};
  }
  if (!S_ISREG(status.st_mode)) {
    return FileRefusal{"'" + path + "' is " + kindOf(status.st_mode) + ", not a " + what +
                       " (only regular files are read)"};
  }
  file.size_ = static_cast<uint64_t>(status.st_size);
  if (file.size_ > limit) {
    return FileRefusal{"'" + path + "' has " + std::to_string(file.size_) + " bytes; a " + what + " has at most " +
                       describeSize(limit)};
  }
  // Reads of a regular file never block; plain blocking reads from here.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

std::variant<std::string, FileRefusal> readRegularFile(const std::string& path, std::size_t limit,
                                                       const std::string& what) {
  auto opened = RegularFile::open(path, limit, what);
  if (auto* refusal = std::get_if<FileRefusal>(&opened)) return std::move(*refusal);
  const RegularFile& file = std::get<RegularFile>(opened);
  std::string contents;
  contents.reserve(static_cast<std::size_t>(file.size()));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileRefusal{"cannot read " + what + " '" + path + "': " + std::strerror(errno)};
    }
    // The file may have grown since open checked it. Testing before the append keeps contents
    // within limit: with limit 100, 80 held and 30 read, 110 is refused, while exactly 100 passes.
    if (contents.size() + static_cast<std::size_t>(n) > limit) {
      return FileRefusal{"'" + path + "' grew past " + describeSize(limit) + " while it was read; a " + what +
                         " has at most that"};
    }
    contents.append(chunk, static_cast<std::size_t>(n));
  }
  return contents;
}

}  // namespace models
