// The host model of newlib-nano's stdout, as the firmware sees it on the
// chip: on the first output the stream asks _fstat and _isatty about its
// descriptor, takes a BUFSIZ (1024-byte) buffer from malloc and becomes
// line-buffered on a terminal (fully buffered otherwise). Characters collect
// in the buffer; it goes to the firmware's _write in one call when a '\n' is
// written (line-buffered) or when it is full. Without a buffer the stream is
// unbuffered and each character is a _write of its own.
//
// newlib-nano's malloc takes memory with _sbrk: its first call asks
// _sbrk(0) for the start of the heap, then the request plus the 4-byte
// chunk header (1028 bytes for the buffer), so the firmware's _sbrk and its
// limits decide as on the chip. The buffer lives in the RAM arena.
#include <sys/stat.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "board_state.h"

extern "C" {
// The firmware's system-call hooks and heap break.
int _write(int file, char* ptr, int len);
int _fstat(int file, struct stat* st);
int _isatty(int file);
void* _sbrk(ptrdiff_t incr);

int halyard_stdout_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int halyard_stdout_puts(const char* text);
}

namespace {

constexpr int kStdout = 1;
constexpr size_t kBufferSize = 1024;      // newlib's BUFSIZ
constexpr ptrdiff_t kChunkHeader = 4;     // newlib-nano malloc's size field

class NanoStdout {
 public:
  NanoStdout() {
    host::Board::instance().state().reset_hooks.push_back([this] { *this = NanoStdout(true); });
  }

  void put(char c) {
    if (!set_up_) {
      setUp();
    }
    if (buffer_ == nullptr) {
      _write(kStdout, &c, 1);
      return;
    }
    buffer_[used_++] = c;
    if (used_ == kBufferSize || (line_buffered_ && c == '\n')) {
      flush();
    }
  }

 private:
  explicit NanoStdout(bool) {}

  void setUp() {
    set_up_ = true;
    struct stat st {};
    bool could_be_tty = false;
    if (_fstat(kStdout, &st) >= 0) {
      could_be_tty = S_ISCHR(st.st_mode);
    }
    buffer_ = allocate(kBufferSize);
    line_buffered_ = buffer_ != nullptr && could_be_tty && _isatty(kStdout) != 0;
  }

  static char* allocate(size_t size) {
    if (!heap_started_) {
      _sbrk(0);
      heap_started_ = true;
    }
    void* chunk = _sbrk(static_cast<ptrdiff_t>(size) + kChunkHeader);
    if (chunk == reinterpret_cast<void*>(-1)) {
      return nullptr;
    }
    return static_cast<char*>(chunk) + kChunkHeader;
  }

  void flush() {
    size_t done = 0;
    while (done < used_) {
      const int wrote = _write(kStdout, buffer_ + done, static_cast<int>(used_ - done));
      if (wrote <= 0) {
        break;
      }
      done += static_cast<size_t>(wrote);
    }
    used_ = 0;
  }

  bool set_up_ = false;
  bool line_buffered_ = false;
  char* buffer_ = nullptr;
  size_t used_ = 0;
  // malloc's first call, remembered across board resets like the firmware's
  // own heap break.
  static inline bool heap_started_ = false;
};

NanoStdout& nanoStdout() {
  static NanoStdout stream;
  return stream;
}

}  // namespace

extern "C" int halyard_stdout_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length < 0) {
    va_end(args);
    return length;
  }
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  for (int i = 0; i < length; ++i) {
    nanoStdout().put(text[static_cast<size_t>(i)]);
  }
  return length;
}

extern "C" int halyard_stdout_puts(const char* text) {
  for (const char* c = text; *c != '\0'; ++c) {
    nanoStdout().put(*c);
  }
  nanoStdout().put('\n');
  return '\n';
}
