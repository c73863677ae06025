#pragma once

#include <dlfcn.h>

namespace roridud {

// A shared library opened at its first use rather than with the program, so that the dynamic loader neither maps
// nor relocates it (and what it brings) before `main`, and its loading runs on the thread that first needs it.
// Opened once and never closed: the process keeps it as it would a library it was linked with. A library that is
// missing, or lacks a function, leaves the function slots null, and the user of the table treats it as absent.
class LateBoundLibrary {
 public:
  explicit LateBoundLibrary(const char* soname) noexcept : handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}

  // Sets `slot` to the library's function `name`; false (and a null slot) when the library or the name is missing.
  template <class Function>
  bool bind(Function*& slot, const char* name) const noexcept {
    slot = handle_ == nullptr ? nullptr : reinterpret_cast<Function*>(::dlsym(handle_, name));
    return slot != nullptr;
  }

  [[nodiscard]] bool opened() const noexcept { return handle_ != nullptr; }

 private:
  void* handle_;
};

}  // namespace roridud
