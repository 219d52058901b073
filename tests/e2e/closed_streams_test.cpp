// Commands started with one standard stream closed, as launchers, supervisors and
// some agent hosts start programs. Every command that opens the index works as it
// does with the stream open. What a command cannot print it reports: with standard
// output closed it does its work, then ends with status 1 and the write error on
// standard error. `start-mcp` with standard input closed meets the end of its input
// at once and ends with status 0; with standard output closed its first reply fails
// and it ends with status 1, as for any failed write.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp_e2e_support.h"
#include "store/database.h"
#include "store/local_index.h"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

struct ClosedStreamCase {
  const char* name;
  int stream;
};
void PrintTo(const ClosedStreamCase& c, std::ostream* os) { *os << c.name; }

const ClosedStreamCase kStreams[] = {{"Stdin", 0}, {"Stdout", 1}, {"Stderr", 2}};

const std::string kStdoutLost =
    "Error: Failed to write to standard output: Bad file descriptor (os error 9)\n";

class ClosedStream : public ::testing::TestWithParam<ClosedStreamCase> {
 protected:
  void SetUp() override { root = mcp::indexed_project(sb); }

  ProcessResult run(const std::vector<std::string>& args, std::optional<std::string> input = {}) const {
    RunOptions options = mcp::run_in(root, std::move(input));
    options.closed_stream = GetParam().stream;
    options.timeout = 60s;
    return sb.tavrin(args, options);
  }

  // How many units the index holds, all of them or those of one symbol.
  int64_t units(const std::optional<std::string>& symbol = {}) const {
    auto pool = store::DatabasePool::open(store::local_index_path(root), {.mode = store::OpenMode::ReadOnly});
    if (!pool) return -1;
    auto row = symbol ? pool->query_one("SELECT COUNT(*) FROM memory_units WHERE symbol_name = ?1", *symbol)
                      : pool->query_one("SELECT COUNT(*) FROM memory_units");
    return row ? row->int64(0) : -1;
  }

  // Nothing printed went into the project's own files.
  void expect_own_files_intact() const {
    EXPECT_TRUE(nlohmann::json::accept(read_text(root / ".tavrin/tavrin_manifest.json")));
    for (const char* lock : {".tavrin/tavrin_manifest.lock", ".tavrin/bulk_index.lock"})
      EXPECT_EQ(read_text(root / lock), "") << lock;
  }

  Sandbox sb;
  fs::path root;
};

TEST_P(ClosedStream, CommandsThatOpenTheIndexWork) {
  write_text(root / "src" / "later.rs", "fn later_fn() {}\n");  // for power-up to index
  struct Command {
    std::vector<std::string> args;
    std::string printed;  // on standard output, when it is open
  };
  const Command commands[] = {
      {{"search", "parse_config"}, "parse_config"},
      {{"status"}, fmt::format("  {:<20} {}\n", "Memory Units:", units())},
      {{"power-up", "."}, "is powered up and registered."},
  };
  for (const auto& command : commands) {
    const std::string named = command.args.front();
    auto r = run(command.args);
    ASSERT_FALSE(r.timed_out) << named;
    if (GetParam().stream == 1) {
      EXPECT_EQ(r.status, 1) << named << "\n" << r.err;
      EXPECT_EQ(r.err, kStdoutLost) << named;
    } else {
      EXPECT_EQ(r.status, 0) << named << "\n" << r.out << r.err;
      EXPECT_NE(r.out.find(command.printed), std::string::npos) << named << "\n" << r.out << r.err;
      EXPECT_EQ(r.err, "") << named;
    }
  }
  EXPECT_EQ(units("later_fn"), 1) << "power-up did its work";
  expect_own_files_intact();
}

TEST_P(ClosedStream, StartMcpAnswersUntilItsInputEnds) {
  const std::string input = std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})") + "\n" +
                            mcp::call_line(2, "search_symbols", {{"query", "parse_config"}});
  auto r = run({"start-mcp"}, input);
  ASSERT_FALSE(r.timed_out);
  const auto replies = mcp::split_lines(r.out);
  switch (GetParam().stream) {
    case 0:  // no input at all
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "");
      break;
    case 1:
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("Error: Failed to write standard output\n\nCaused by:\n    Bad file "
                           "descriptor (os error 9)\n"),
                std::string::npos)
          << r.err;
      break;
    case 2:
      EXPECT_EQ(r.status, 0) << r.out;
      ASSERT_EQ(replies.size(), 2u) << r.out;
      EXPECT_EQ(mcp::json::parse(replies[0])["result"]["serverInfo"]["name"], "tavrin-mcp");
      EXPECT_NE(replies[1].find("parse_config"), std::string::npos) << replies[1];
      EXPECT_EQ(replies[1].find("\"error\""), std::string::npos) << replies[1];
      break;
  }
  expect_own_files_intact();
}

INSTANTIATE_TEST_SUITE_P(Streams, ClosedStream, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::test
