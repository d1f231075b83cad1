// printf and puts for the image, on the C library's own stdout stream.
//
// Why not newlib-nano's: its printf object also carries __sprint_r, which
// nothing calls but which links __sfvwrite_r and with it a signed division,
// realloc, memmove and memcpy; with the formatter itself that is about 3.9 KB
// of a 10 KB flash budget. (Its puts is small, but writes through the same
// character path as below, so it comes along for one function less.)
//
// What stays as it was: every character goes into stdout with the C
// library's own __sputc_r, the path of newlib's putc and of its printf's
// output. So the stream is set up on first use as before (fstat, isatty, a
// line buffer of BUFSIZ from malloc, unbuffered if that fails), and the text
// reaches _write at the same moments: at each '\n', when the buffer is full,
// or character by character without a buffer.
#include <sys/reent.h>

#include <cstdarg>
#include <cstdio>

#include "chip_format.h"

namespace {

// stdout of the running program, with the standard streams set up as every
// newlib output function does before its first character.
FILE *console(struct _reent *reent) {
  _REENT_SMALL_CHECK_INIT(reent);
  return _stdout_r(reent);
}

// One character into stdout: the character (0..255), or EOF if it could not
// be written. This is newlib's putc, the __sputc_r of its <stdio.h>, written
// out: the fast path stores into the buffer, the rest goes to __swbuf_r
// (set-up, flush at a full buffer or a line end). Out of line and written so
// that the compiler needs one saved register: it sits on the deepest call
// path of the image, printf -> put_char -> __swbuf_r.
[[gnu::noinline]] int put_char(char c) {
  FILE *const out = _stdout_r(_REENT);
  if (--out->_w >= 0 || (out->_w >= out->_lbfsize && c != '\n')) {
    *out->_p++ = static_cast<unsigned char>(c);
    return static_cast<unsigned char>(c);
  }
  return __swbuf_r(_REENT, static_cast<unsigned char>(c), out);
}

}  // namespace

extern "C" {

// As in C: the text and a '\n'; '\n' (non-negative) on success, EOF if a
// character could not be written.
int puts(const char *text) {
  console(_REENT);
  for (; *text != '\0'; ++text) {
    if (put_char(*text) == EOF) {
      return EOF;
    }
  }
  return put_char('\n') == EOF ? EOF : '\n';
}

// As in C, with the conversions of chip::format: the number of characters
// written, or EOF on a write error or if stdout's error flag is set.
int printf(const char *fmt, ...) {
  FILE *const out = console(_REENT);
  va_list args;
  va_start(args, fmt);
  const int written = chip::format([](char c) { return put_char(c) != EOF; }, fmt, args);
  va_end(args);
  return written < 0 || __sferror(out) ? EOF : written;
}

}  // extern "C"
