// A shared library opened when a program first needs it, for the paths that
// only some runs take (the reference CPU engine, the DWARF reader behind
// --coverage): every other run starts without loading and relocating it.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace emulator {

class SharedLibrary {
 public:
  // Opens `file` for `user` (named in the error); throws std::runtime_error
  // if it cannot be loaded. The library stays in the process once opened:
  // code that registers itself at load time need not be made to unload.
  SharedLibrary(const char* file, const char* user) : file_(file) {
    handle_ = dlopen(file, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle_ == nullptr) {
      throw std::runtime_error(std::string(user) + " needs " + file + ", which cannot be loaded: " + dlerror());
    }
  }
  ~SharedLibrary() { dlclose(handle_); }
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Points `function` at `symbol`; throws std::runtime_error if the library
  // has no such symbol.
  template <typename Function>
  void resolve(Function*& function, const char* symbol) const {
    function = reinterpret_cast<Function*>(dlsym(handle_, symbol));
    if (function == nullptr) {
      throw std::runtime_error(std::string("the ") + file_ + " loaded has no " + symbol);
    }
  }

 private:
  const char* file_;
  void* handle_ = nullptr;
};

}  // namespace emulator
