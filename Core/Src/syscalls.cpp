// System-call hooks of the C library. Only output is wired: every
// descriptor ends up on the serial console through __io_putchar.
#include <sys/stat.h>
#include <sys/times.h>

#include <cerrno>

extern "C" {

int __io_putchar(int ch);
// Optional console input. Nothing in this system defines it, so _read
// below must not call it.
int __io_getchar(void);

void initialise_monitor_handles(void) {}

int _getpid(void) {
  return 1;
}

int _kill(int pid, int sig) {
  (void)pid;
  (void)sig;
  errno = EINVAL;
  return -1;
}

[[noreturn]] void _exit(int status) {
  _kill(status, -1);
  while (true) {
    __asm__ volatile("");
  }
}

// There is no input device: every read reports end of file at once and
// leaves the buffer alone, so a reader of stdin stops instead of waiting.
int _read(int file, char *ptr, int len) {
  (void)file;
  (void)ptr;
  (void)len;
  return 0;
}

int _write(int file, char *ptr, int len) {
  (void)file;
  for (int index = 0; index < len; index++) {
    __io_putchar(static_cast<unsigned char>(ptr[index]));
  }
  return len;
}

int _close(int file) {
  (void)file;
  return -1;
}

// Every descriptor is the console: a terminal, so stdout is line-buffered.
int _fstat(int file, struct stat *st) {
  (void)file;
  st->st_mode = S_IFCHR;
  return 0;
}

int _isatty(int file) {
  (void)file;
  return 1;
}

int _lseek(int file, int ptr, int dir) {
  (void)file;
  (void)ptr;
  (void)dir;
  return 0;
}

int _open(char *path, int flags, ...) {
  (void)path;
  (void)flags;
  return -1;
}

int _wait(int *status) {
  (void)status;
  errno = ECHILD;
  return -1;
}

int _unlink(char *name) {
  (void)name;
  errno = ENOENT;
  return -1;
}

clock_t _times(struct tms *buf) {
  (void)buf;
  return static_cast<clock_t>(-1);
}

int _stat(const char *file, struct stat *st) {
  (void)file;
  st->st_mode = S_IFCHR;
  return 0;
}

int _link(char *oldName, char *newName) {
  (void)oldName;
  (void)newName;
  errno = EMLINK;
  return -1;
}

int _fork(void) {
  errno = EAGAIN;
  return -1;
}

int _execve(char *name, char **argv, char **env) {
  (void)name;
  (void)argv;
  (void)env;
  errno = ENOMEM;
  return -1;
}

}  // extern "C"
