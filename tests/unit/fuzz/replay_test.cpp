// Replays every seed input and every input that once made a fuzz target fail
// (fuzz/corpus/<target>/, fuzz/regressions/<target>/) through the target in
// the normal build, so a fixed fault stays fixed without the fuzzing build.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "targets.h"

namespace {

namespace fs = std::filesystem;
using tavrin::test::read_text;

class FuzzReplay : public testing::TestWithParam<tavrin::fuzz::FuzzTarget> {};

TEST_P(FuzzReplay, SeedsAndPastFailuresPass) {
  const auto& target = GetParam();
  size_t replayed = 0;
  for (const char* set : {"corpus", "regressions"}) {
    fs::path dir = fs::path(TAVRIN_SOURCE_DIR) / "fuzz" / set / std::string(target.name);
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      SCOPED_TRACE(entry.path().string());
      target.run(read_text(entry.path()));  // a failed property aborts the test binary
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0u) << "no seed inputs for " << target.name;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(tavrin::fuzz::fuzz_targets().begin(),
                                                                tavrin::fuzz::fuzz_targets().end()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
