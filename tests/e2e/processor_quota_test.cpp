// power-up under a processor quota (a container or a control group given a tenth of one
// processor): the clock then runs about ten times faster than the program's processor time,
// and a parse budget counted on the clock would stop valid files. Every run must end well and
// store what an unlimited run stores.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "support/index_rows.h"
#include "support/test_support.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::Sandbox;
using test::write_text;

// Writes a control group's setting; false when the kernel refuses it.
bool write_control(const fs::path& file, const std::string& value) {
  std::ofstream out(file);
  out << value;
  out.flush();
  return static_cast<bool>(out);
}

// Whether `word` is one of the words of a comma- or space-separated list.
bool listed(std::string list, std::string_view word) {
  std::replace(list.begin(), list.end(), ',', ' ');
  std::istringstream words(list);
  for (std::string w; words >> w;)
    if (w == word) return true;
  return false;
}

// Where the kernel mounts a control-group hierarchy: cgroup v2's, or v1's with `controller`.
std::optional<fs::path> mount_point(std::string_view type, std::string_view controller = {}) {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    // "<id> <parent> <dev> <root> <mount point> <options> ... - <type> <source> <super options>"
    std::istringstream fields(line);
    std::string skip, point, word;
    fields >> skip >> skip >> skip >> skip >> point;
    while (fields >> word && word != "-") {
    }
    std::string fs_type, source, options;
    fields >> fs_type >> source >> options;
    if (fs_type != type) continue;
    if (controller.empty() || listed(options, controller)) return fs::path(point);
  }
  return std::nullopt;
}

// A control group that holds what runs in it to 10 ms of processor time per 100 ms, removed
// at scope end (once nothing runs in it). Made with cgroup v2's cpu controller where it is
// available, else with cgroup v1's; `why_not` says why neither could be made.
class ProcessorQuota {
 public:
  static std::unique_ptr<ProcessorQuota> make(std::string& why_not) {
    const std::string name = "tavrin-quota-test-" + std::to_string(getpid());
    if (auto root = mount_point("cgroup2")) {
      if (listed(test::read_text(*root / "cgroup.controllers"), "cpu")) {
        write_control(*root / "cgroup.subtree_control", "+cpu");
        auto quota = std::unique_ptr<ProcessorQuota>(new ProcessorQuota(*root / name));
        if (quota->made_ && fs::exists(quota->group_ / "cpu.max") &&
            write_control(quota->group_ / "cpu.max", "10000 100000"))
          return quota;
        why_not += "cgroup v2 at " + root->string() + " refused a group with cpu.max; ";
      } else {
        why_not += "cgroup v2 at " + root->string() + " has no cpu controller; ";
      }
    }
    if (auto root = mount_point("cgroup", "cpu")) {
      auto quota = std::unique_ptr<ProcessorQuota>(new ProcessorQuota(*root / name));
      if (quota->made_ && write_control(quota->group_ / "cpu.cfs_period_us", "100000") &&
          write_control(quota->group_ / "cpu.cfs_quota_us", "10000"))
        return quota;
      why_not += "cgroup v1 at " + root->string() + " refused a group with a cfs quota";
    } else {
      why_not += "no cgroup v1 cpu controller is mounted";
    }
    return nullptr;
  }

  ~ProcessorQuota() {
    std::error_code ec;
    if (made_) fs::remove(group_, ec);
  }

  const fs::path& group() const { return group_; }

 private:
  explicit ProcessorQuota(fs::path group) : group_(std::move(group)) {
    std::error_code ec;
    made_ = fs::create_directory(group_, ec);
  }

  fs::path group_;
  bool made_ = false;
};

// Modules of long functions: much parsing for few symbols, so that most of the program's
// processor time goes to parses, and each parse runs across many of the quota's periods.
void write_tree(const fs::path& root) {
  constexpr int kFiles = 24, kFunctions = 20, kLines = 40;
  struct Language {
    const char* extension;
    const char* head;  // {0}: the function's number
    const char* line;  // {0}: the function's number, {1}: the line's
    const char* tail;
  };
  const Language kLanguages[] = {
      {"rs", "/// Step {0} of the pipeline.\npub fn step_{0}(input: &[u32], scale: u32) -> u32 {{\n",
       "    let v{1} = input.get({1} % input.len().max(1)).copied().unwrap_or({0}).wrapping_mul(scale + {1});\n",
       "    input.iter().fold(0, |a, b| a ^ b)\n}}\n\n"},
      {"py", "def step_{0}(data, scale):\n    \"\"\"Step {0} of the pipeline.\"\"\"\n",
       "    v{1} = data[{1} % len(data)] * (scale + {1}) if data else {0}\n",
       "    return sum(data)\n\n\n"},
      {"ts", "/** Step {0} of the pipeline. */\nexport function step{0}(input: number[], scale: number): number {{\n",
       "  const v{1} = (input[{1} % input.length] ?? {0}) * (scale + {1});\n",
       "  return input.reduce((a, b) => a + b, 0);\n}}\n\n"},
  };
  int n = 0;
  for (int file = 0; file < kFiles; ++file) {
    const Language& language = kLanguages[file % 3];
    std::string text;
    for (int f = 0; f < kFunctions; ++f, ++n) {
      text += fmt::format(fmt::runtime(language.head), n);
      for (int line = 0; line < kLines; ++line) text += fmt::format(fmt::runtime(language.line), n, line);
      text += language.tail;
    }
    write_text(root / fmt::format("src/part{}/module{}.{}", file % 4, file, language.extension), text);
  }
}

// What a unit is, apart from what each run makes anew (its id, times and project id).
constexpr store::Sql kStoredUnits =
    "SELECT unit_type, file_path, symbol_name, symbol_type, language, content, sha256 "
    "FROM memory_units WHERE file_path IS NOT NULL";

TEST(ProcessorQuota, PowerUpEndsWellAndStoresWhatAnUnlimitedRunStores) {
  std::string why_not;
  auto quota = ProcessorQuota::make(why_not);
  if (!quota) GTEST_SKIP() << "no processor quota can be set here: " << why_not;

  Sandbox sb;
  const fs::path root = sb.make_dir("tree");
  write_tree(root);
  auto r = sb.tavrin({"power-up", root.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto unlimited = test::rows_of(root / ".tavrin/index.sqlite", kStoredUnits);
  ASSERT_EQ(unlimited.size(), 24u + 24u * 20u);  // a unit per file and per function

  test::RunOptions limited;
  limited.control_group = quota->group();
  limited.timeout = std::chrono::minutes(5);  // only a guard against hanging for good
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(fmt::format("limited run {}", run));
    fs::remove_all(root / ".tavrin");
    r = sb.tavrin({"power-up", root.string()}, limited);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ((r.out + r.err).find("took longer than"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(test::rows_of(root / ".tavrin/index.sqlite", kStoredUnits), unlimited);
  }
}

}  // namespace
}  // namespace tavrin
