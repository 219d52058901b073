#include "platform/shared_library.h"

#include <dlfcn.h>

namespace tavrin::platform {

namespace {

// The loader's message names the library and what was missing, for example
// "libnotify.so.4: cannot open shared object file: No such file or directory".
std::string loader_text(std::string fallback) {
  const char* text = ::dlerror();
  return text ? std::string(text) : fallback;
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_GLOBAL);
  if (!handle) return fail(loader_text(fmt::format("{}: cannot be loaded", soname)));
  return SharedLibrary(handle, soname);
}

Result<void*> SharedLibrary::address(const char* name) const {
  ::dlerror();  // drops an earlier message, so that the one read below is this call's
  void* found = ::dlsym(handle_, name);
  if (!found) return fail(loader_text(fmt::format("{}: undefined symbol: {}", soname_, name)));
  return found;
}

}  // namespace tavrin::platform
