// Shared libraries opened where they are first needed instead of at start-up.
//
// Some libraries bring dozens more with them: the desktop's (GTK, the application
// indicator, libnotify) about seventy, libcurl seventeen. Linked into the program,
// every command would load and relocate them before its first instruction, though
// only the tray, a notification or the cloud login calls them. They are opened by
// soname where they are first wanted, and the functions called are taken into a
// table, one entry per function, typed by the declaration in the library's own header
// (the headers are used, the libraries are not linked):
//
//   #define MY_FUNCTIONS(X) X(lib_open) X(lib_close)
//   struct MyApi { MY_FUNCTIONS(TAVRIN_FUNCTION_ENTRY) };
//   Result<MyApi> load() {
//     SharedLibrary library = TRY(SharedLibrary::open("libmy.so.1"));
//     MyApi table;
//     MY_FUNCTIONS(TAVRIN_BIND_FUNCTION)
//     return table;
//   }
//   Result<const MyApi*> my_api() {
//     static const Result<MyApi> table = load();  // once, by the first thread
//     return loaded_table(table);
//   }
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

// The table a loader made, or the loader's error (the same on every call).
template <typename Table>
Result<const Table*> loaded_table(const Result<Table>& table) {
  if (!table) return fail(table.error());
  return &*table;
}

}  // namespace tavrin::platform

// A table's entry for the function `name`, typed as its declaration.
#define TAVRIN_FUNCTION_ENTRY(name) decltype(&::name) name = nullptr;
// Inside a loader, with a SharedLibrary `library` and the table `table` in scope: sets
// the entry `name`, or returns the loader's error from the loader.
#define TAVRIN_BIND_FUNCTION(name) TRY_VOID(library.bind(table.name, #name));
