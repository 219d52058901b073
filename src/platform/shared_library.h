// Shared libraries opened where they are first needed instead of at start-up.
//
// The desktop's libraries (GTK, the application indicator, libnotify) bring about a
// hundred more with them; linked into the program, every command would load them
// before its first instruction. They are opened by soname when a tray or a
// notification is first wanted, and their functions are taken into typed tables.
#pragma once

#include <string>

#include "common/error.h"

namespace tavrin::platform {

// A library opened for the rest of the process's life: never closed, since GLib
// keeps threads and type registrations that would outlive its code.
class SharedLibrary {
 public:
  // Opens `soname` with every symbol resolved at once and made global, as when it
  // was linked (plug-ins it loads itself find them); the loader's text when it
  // cannot be opened.
  static Result<SharedLibrary> open(const char* soname);

  // The address of the symbol `name` in the library or those it brings; the
  // loader's text when there is none.
  Result<void*> address(const char* name) const;

  // Sets `function` to the library's function `name`, typed as the pointer is.
  template <typename F>
  Result<void> bind(F*& function, const char* name) const {
    void* found = TRY(address(name));
    function = reinterpret_cast<F*>(found);
    return {};
  }

 private:
  SharedLibrary(void* handle, const char* soname) : handle_(handle), soname_(soname) {}
  void* handle_;
  const char* soname_;
};

}  // namespace tavrin::platform
