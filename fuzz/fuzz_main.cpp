// The libFuzzer entry. One executable serves every target; the environment
// variable TAVRIN_FUZZ_TARGET names the one to run ("list" prints the names).
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "targets.h"

namespace {
const tavrin::fuzz::FuzzTarget* g_target = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* name = std::getenv("TAVRIN_FUZZ_TARGET");
  std::string_view wanted = name ? name : "";
  if (wanted == "list") {
    for (const auto& t : tavrin::fuzz::fuzz_targets()) std::printf("%.*s\n", int(t.name.size()), t.name.data());
    std::exit(0);
  }
  g_target = tavrin::fuzz::find_fuzz_target(wanted);
  if (!g_target) {
    std::fprintf(stderr, "set TAVRIN_FUZZ_TARGET to one of the targets (TAVRIN_FUZZ_TARGET=list names them)\n");
    std::exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_target->run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
