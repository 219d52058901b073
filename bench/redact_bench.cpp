// Throughput of redact_secrets on one thread: MB/s over the source files of the
// trees given (each file redacted as one text, as indexing does), or over a
// synthetic text of code with a few credentials in it.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/fs.h"
#include "store/sanitize.h"

using namespace tavrin;

namespace {

// About 1 KiB of ordinary code: key names, type annotations, addresses, and one
// masked value, so that every rule has something to look at.
std::string synthetic_block(size_t i) {
  return fmt::format(
      "def connect_{0}(password: str = getpass(), retries: int = 3) -> Session:\n"
      "    \"\"\"Opens session {0} at https://example.com:8443/api/v{0} for the user.\"\"\"\n"
      "    config = {{\"host\": \"db{0}.internal\", \"port\": 5432, \"timeout\": 30}}\n"
      "    PASSWORD_MIN_LENGTH = 8\n"
      "    api_key = \"k{0}-abcdefghijklmnop\"\n"
      "    for attempt in range(retries):\n"
      "        try:\n"
      "            return Session(config, token=os.environ.get(\"TOKEN_{0}\"))\n"
      "        except TimeoutError as err:  # retry after a short pause\n"
      "            log.warning(\"attempt %d failed: %s\", attempt, err)\n"
      "    raise ConnectionError(f\"could not reach {{config['host']}} after {{retries}} tries\")\n\n"
      "class Cache{0}:\n"
      "    def __init__(self, size: int = 1024) -> None:\n"
      "        self.items: dict[str, bytes] = {{}}\n"
      "        self.size = size\n\n",
      i);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> trees;
  size_t megabytes = 64;
  int repeat = 3;
  bench::read_options(argc, argv, "redact_bench [--tree DIR ...] [--mb N] [--repeat N]",
                      [&](const std::string& a, auto value) {
                        if (a == "--tree") trees.emplace_back(value());
                        else if (a == "--mb") megabytes = std::stoul(value());
                        else if (a == "--repeat") repeat = std::stoi(value());
                        else return false;
                        return true;
                      });

  std::vector<std::string> texts;
  size_t total = 0;
  if (trees.empty()) {
    std::string text;
    for (size_t i = 0; text.size() < megabytes * 1024 * 1024; ++i) text += synthetic_block(i);
    total = text.size();
    // Cut into file-sized texts, as indexing hands them over.
    for (size_t at = 0; at < text.size(); at += 64 * 1024) texts.push_back(text.substr(at, 64 * 1024));
  } else {
    for (const auto& tree : trees) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(
               tree, std::filesystem::directory_options::skip_permission_denied)) {
        if (!entry.is_regular_file() || entry.path().string().find("/.git/") != std::string::npos)
          continue;
        auto bytes = read_file(entry.path());
        if (!bytes || bytes->size() > 1024 * 1024) continue;
        total += bytes->size();
        texts.push_back(std::move(*bytes));
      }
    }
  }

  size_t changed = 0;
  double best = 0;
  for (int r = 0; r < repeat; ++r) {
    changed = 0;
    auto start = std::chrono::steady_clock::now();
    for (const auto& t : texts) changed += store::redact_secrets(t) != t;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double mbps = static_cast<double>(total) / (1024.0 * 1024.0) / seconds;
    best = std::max(best, mbps);
    fmt::print("run {}: {:.1f} MB in {:.3f} s = {:.1f} MB/s ({} of {} texts changed)\n", r + 1,
               static_cast<double>(total) / (1024.0 * 1024.0), seconds, mbps, changed, texts.size());
  }
  fmt::print("best: {:.1f} MB/s\n", best);
  return 0;
}
