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

}  // namespace

extern "C" {

// As in C: the text and a '\n'; '\n' (non-negative) on success, EOF if a
// character could not be written.
int puts(const char *text) {
  struct _reent *const reent = _REENT;
  FILE *const out = console(reent);
  for (; *text != '\0'; ++text) {
    if (__sputc_r(reent, *text, out) == EOF) {
      return EOF;
    }
  }
  return __sputc_r(reent, '\n', out) == EOF ? EOF : '\n';
}

// As in C, with the conversions of chip::format: the number of characters
// written, or EOF on a write error or if stdout's error flag is set.
int printf(const char *fmt, ...) {
  struct _reent *const reent = _REENT;
  FILE *const out = console(reent);
  va_list args;
  va_start(args, fmt);
  const int written =
      chip::format([reent, out](char c) { return __sputc_r(reent, c, out) != EOF; }, fmt, args);
  va_end(args);
  return written < 0 || __sferror(out) ? EOF : written;
}

}  // extern "C"
