// Throughput of redact_secrets on one thread: MB/s over the source files of the
// trees given (each file redacted as one text, as indexing does), or over a
// synthetic text of code with a few credentials in it.
//
// With --runs, the time of one text made of one piece repeated (a credential shape,
// or a character that a shape's name, value or address takes) at each size given,
// next to ordinary code of the same size: masking is linear in its input, so the
// time per byte of every run stays the same from one size to the next.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// Pieces that, repeated, make one long run that each shape's pattern keeps reading:
// credential shapes glued one to the next, and the characters of names, values and
// addresses. The last ones go through redact_address as well.
struct Run {
  std::string label;
  std::string piece;
  std::string tail = {};  // after the run: a line break makes it one line of several
};

std::vector<Run> adversarial_runs() {
  const std::string b64_36 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";
  std::vector<Run> runs = {
      {"slack token + '.'", "xoxb-1234567890."},
      {"jwt part + '.'", "eyJaaaaaaaaa."},
      {"AWS key id + '.'", "AKIAABCDEFGHIJKLMNOP."},
      {"GitHub token + '.'", "ghp_" + b64_36 + "."},
      {"stripe key + '.'", "sk_live_abcdefghijklmnopqrst."},
      {"password + slack", "password.xoxb-1234567890."},
      {"name + token", "a_token.xoxb-1234567890."},
      {"a@", "a@"},
      {"a:", "a:"},
      {"a/", "a/"},
      {"a://b:c@", "a://b:c@"},
      {"a://b:", "a://b:"},
      {"quotes", "'\""},
      {"backslash quote", "\\\""},
      {"password", "password"},
      {"password = \"", "password = \""},
      {"password=a'", "password='aaaa' password=\"a "},
      {"bearer", "Bearer "},
      {"authorization", "Authorization: "},
      {"aws secret name", "aws_secret_key="},
      {"private key begin", "-----BEGIN RSA PRIVATE KEY-----\n"},
      {"key block, untyped END", "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n"},
      {"FF key, mixed quotes", "password\f= \"abcd' "},
      {"value into next key", "secret = \"abc'; "},
      {"database address, no @", "postgres://a:b "},
      {"escape", "\x1b[31mxoxb-1234567890 "},
      {"marker lines", "password = \"[SECRET_REDACTED]\"\n"},
      {"marker on one line", "x = '[SECRET_REDACTED]' "},
      {"secrets on one line", "k_password='abcd1234' ", "\nnext line\n"},
      {"addresses on one line", "redis://u:abcd1234@host ", "\nnext line\n"},
      {"parameters", "?token=a&key=b#sig=c;"},
  };
  return runs;
}

// Seconds to mask one text (the best of `repeat`).
template <typename Mask>
double time_masking(const std::string& text, int repeat, const Mask& mask) {
  double best = 0;
  for (int r = 0; r < repeat; ++r) {
    auto start = bench::SteadyClock::now();
    const std::string out = mask(text);
    const double seconds = bench::seconds_since(start);
    if (r == 0 || seconds < best) best = seconds;
    if (out.empty() && !text.empty()) bench::die("masking gave an empty text");
  }
  return best;
}

std::string repeated(const std::string& piece, size_t size) {
  std::string text;
  text.reserve(size + piece.size());
  while (text.size() < size) text += piece;
  text.resize(size);
  return text;
}

void time_runs(const std::vector<size_t>& sizes, int repeat, const std::string& only) {
  const auto secrets = [](const std::string& t) { return store::redact_secrets(t); };
  const auto address = [](const std::string& t) { return store::redact_address(t); };
  std::string plain;
  for (size_t i = 0; plain.size() < sizes.back(); ++i) plain += synthetic_block(i);
  std::vector<Run> runs = {{"plain code", ""}};
  store::redact_secrets("warm-up: the patterns are compiled on first use");
  for (Run& run : adversarial_runs()) runs.push_back(std::move(run));
  fmt::print("{:<24}", "run");
  for (size_t size : sizes) fmt::print(" {:>9} KiB  ns/B", size / 1024);
  fmt::print("\n");
  for (const Run& run : runs) {
    if (!only.empty() && run.label.find(only) == std::string::npos) continue;
    for (const bool as_address : {false, true}) {
      if (as_address && run.label != "parameters" && run.label.find('@') == std::string::npos &&
          run.label != "a:")
        continue;
      fmt::print("{:<24}", as_address ? "  (redact_address)" : run.label);
      for (size_t size : sizes) {
        const std::string text =
            run.piece.empty() ? plain.substr(0, size) : repeated(run.piece, size - run.tail.size()) + run.tail;
        const double seconds =
            as_address ? time_masking(text, repeat, address) : time_masking(text, repeat, secrets);
        fmt::print(" {:>11.4f} s {:>5.0f}", seconds, seconds * 1e9 / static_cast<double>(size));
        std::fflush(stdout);
      }
      fmt::print("\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> trees;
  size_t megabytes = 64;
  int repeat = 3;
  bool runs = false;
  std::vector<size_t> run_sizes;
  std::string only;
  bench::read_options(argc, argv,
                      "redact_bench [--tree DIR ...] [--mb N] [--repeat N]\n"
                      "       redact_bench --runs [--kib N ...] [--only LABEL] [--repeat N]",
                      [&](const std::string& a, auto value) {
                        if (a == "--tree") trees.emplace_back(value());
                        else if (a == "--mb") megabytes = std::stoul(value());
                        else if (a == "--repeat") repeat = std::stoi(value());
                        else if (a == "--runs") runs = true;
                        else if (a == "--kib") run_sizes.push_back(std::stoul(value()) * 1024);
                        else if (a == "--only") only = value();
                        else return false;
                        return true;
                      });
  if (runs) {
    if (run_sizes.empty()) run_sizes = {256 * 1024, 1024 * 1024};
    std::sort(run_sizes.begin(), run_sizes.end());
    time_runs(run_sizes, repeat, only);
    return 0;
  }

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
