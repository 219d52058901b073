// `tavrin search`: the command-line query and the interactive shell, on projects
// indexed by `power-up` in a temporary HOME. Standard output is a pipe, so no
// colour is written and the lines can be compared as text.
#include <gtest/gtest.h>

#include "store/database.h"
#include "store/local_index.h"
#include "support/test_support.h"

namespace tavrin::test {
namespace {

// The last text of the banner that precedes every command's own output.
const std::string kBannerEnd = "for AI Coding Agents\n\n";

// Standard output after the banner.
std::string after_banner(const std::string& out) {
  // When the marker is missing, a failure is recorded and the whole output is returned, so the
  // comparison that follows still prints it.
  auto at = out.find(kBannerEnd);
  EXPECT_NE(at, std::string::npos) << out;
  return at == std::string::npos ? out : out.substr(at + kBannerEnd.size());
}

// SetUp writes two Rust files and indexes them with power-up, so every test starts from an indexed
// project in root.
class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    root = box.make_dir("proj");
    // The doc comment and function make config.rs match parse_config twice: once as the function
    // symbol and once as the whole file.
    write_text(root / "src" / "config.rs",
               "/// Reads the settings file.\n"
               "pub fn parse_config(path: &str) -> Config { todo!() }\n"
               "pub struct Config { pub name: String }\n");
    write_text(root / "src" / "other.rs", "pub fn unrelated() {}\n");
    auto r = box.tavrin({"power-up", root.string()}, in_dir(root));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // Prepends the subcommand and runs it in the project root. When input is given, it is fed to
  // standard input, which the interactive shell reads.
  ProcessResult search(std::vector<std::string> args, std::optional<std::string> input = {}) {
    args.insert(args.begin(), "search");
    RunOptions options = in_dir(root);
    options.stdin_text = std::move(input);
    return box.tavrin(args, options);
  }
  std::string file(const std::string& name) const { return (root / "src" / name).string(); }

  Sandbox box;
  fs::path root;
};

TEST_F(Search, HitsAreListedBestFirstAndAMissSaysSo) {
  auto hit = search({"parse_config"});
  ASSERT_EQ(hit.status, 0) << hit.err;
  // Best first: the function symbol ranks above the whole-file entry. The matched term is shown in
  // brackets inside the snippet.
  EXPECT_EQ(after_banner(hit.out),
            "\n◉ 2 result(s) for parse_config\n\n"
            "  ───────────────────────────────────────────────────────\n"
            "  1. parse_config (function)\n"
            "     📄 " + file("config.rs") + "\n"
            "     pub fn [parse_config](path: &str) -> Config { todo!() }\n\n"
            "  2. file\n"
            "     📄 " + file("config.rs") + "\n"
            // A snippet that spans lines of the file is shown on one line.
            "     ...pub fn [parse_config](path: &str) -> Config { todo!() } pub struct...\n\n");
  // A limit cuts the list.
  auto one = after_banner(search({"-l", "1", "parse_config"}).out);
  EXPECT_TRUE(one.starts_with("\n◉ 1 result(s) for parse_config\n")) << one;
  // The largest 64-bit unsigned value is accepted as a limit and lets every hit through: five for
  // "pub".
  auto all = after_banner(search({"--limit", "18446744073709551615", "pub"}).out);
  EXPECT_TRUE(all.starts_with("\n◉ 5 result(s) for pub\n")) << all;

  // A limit of 0 prints the same message as a real miss; miss.back() is the query in both cases.
  for (const std::vector<std::string>& miss : {std::vector<std::string>{"nomatchanywhere"},
                                               {"-l", "0", "parse_config"}}) {
    auto r = search(miss);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.out), "\n○ No results for: " + miss.back() + "\n\n");
  }
}

TEST_F(Search, FullTextOperatorsWorkAndBrokenExpressionsFindNothing) {
  // The first three queries use prefix, OR and column-filter syntax. The last six are broken
  // expressions, and each must come back as "No results" with status 0, not as an error.
  const struct {
    std::string query;
    std::string first_line;  // after the banner's blank line
  } cases[] = {
      {"pars*", "◉ 2 result(s) for pars*"},
      {"parse_config OR unrelated", "◉ 4 result(s) for parse_config OR unrelated"},
      {"symbol_name:Config", "◉ 2 result(s) for symbol_name:Config"},  // and parse_config
      {"\"", "○ No results for: \""},
      {"*", "○ No results for: *"},
      {"NEAR(", "○ No results for: NEAR("},
      {"-", "○ No results for: -"},
      {"OR", "○ No results for: OR"},
      {"nosuchcolumn:x", "○ No results for: nosuchcolumn:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // "--" ends option parsing, so queries such as "-" reach search as the query.
    auto r = search({"--", c.query});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(after_banner(r.out).starts_with("\n" + c.first_line + "\n")) << r.out;
  }
}

TEST_F(Search, AnIndexThatCannotBeReadIsAnErrorAndNoneIsEverCreated) {
  // Locked by another writer: an error after the busy wait, never "no results".
  {
    // The test process holds an exclusive transaction on the project's index, so search cannot
    // read it. The writer exists only inside this block, so the later steps run without it.
    auto writer = store::Connection::open(store::local_index_path(root)).value();
    ASSERT_TRUE(writer.exec("BEGIN EXCLUSIVE"));
    auto locked = search({"parse_config"});
    EXPECT_EQ(locked.status, 1);
    EXPECT_NE(locked.err.find("database is locked"), std::string::npos) << locked.err;
    // The lock must surface as an error, never as an empty result.
    EXPECT_EQ(locked.out.find("No results"), std::string::npos);
  }
  // 26 single letters plus a1 to g1 make 33 terms, one over the limit of 32, so the query is
  // refused with status 1.
  auto too_big = search({"a b c d e f g h i j k l m n o p q r s t u v w x y z a1 b1 c1 d1 e1 f1 g1"});
  EXPECT_EQ(too_big.status, 1);
  EXPECT_NE(too_big.err.find("Error: Query has too many terms: 33 (limit 32)"), std::string::npos)
      << too_big.err;

  // With the index file removed, both the one-shot search and the shell report the missing index
  // with status 0.
  fs::remove(store::local_index_path(root));
  auto missing = search({"parse_config"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(after_banner(missing.out), "\n⚠ No memory index found. Run tavrin watch first.\n\n");
  auto shell = search({"-i"}, "parse_config\n");
  EXPECT_EQ(shell.status, 0);
  EXPECT_EQ(after_banner(shell.out), "\n⚠ No memory index found. Run tavrin watch first.\n\n");
  // Neither run created a new index file.
  EXPECT_FALSE(fs::exists(store::local_index_path(root)));

  fs::create_directories(store::local_index_path(root));  // a folder where the file belongs
  auto folder = search({"parse_config"});
  // A directory at the index path cannot be opened. Unlike the missing-file case, this is an error
  // with status 1.
  EXPECT_EQ(folder.status, 1);
  EXPECT_NE(folder.err.find("Cannot open local DB: " + store::local_index_path(root).string()),
            std::string::npos)
      << folder.err;
}

TEST_F(Search, GlobalSearchesEveryRegisteredProjectAndPassesOverTheUnreadable) {
  // Four more projects: one that holds the word too, one without its index, one
  // whose index is no database and one whose index another process holds.
  auto project = [&](const std::string& name, const std::string& text) {
    // Each helper project gets one lib.rs and is indexed with power-up, after which global search
    // reaches it.
    fs::path dir = box.make_dir(name);
    write_text(dir / "src" / "lib.rs", text);
    auto r = box.tavrin({"power-up", dir.string()}, in_dir(dir));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return dir;
  };
  // Five hits are expected below: two from proj and three from second.
  fs::path second = project("second", "pub fn parse_config() {}\npub fn parse_config_twice() { parse_config(); }\n");
  fs::path missing = project("missing", "pub fn parse_config() {}\n");
  fs::path broken = project("broken", "pub fn parse_config() {}\n");
  fs::path busy = project("busy", "pub fn parse_config() {}\n");
  fs::remove(store::local_index_path(missing));
  fs::remove(store::local_index_path(broken));
  // 4096 bytes of 'x' put a file that is not a database where the index belongs.
  write_text(store::local_index_path(broken), std::string(4096, 'x'));
  // busy is held the same way as in the lock test, for as long as holder lives, which is the rest
  // of this test.
  auto holder = store::Connection::open(store::local_index_path(busy)).value();
  ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE"));

  // From outside any project; the hits of both readable indexes, best first.
  auto r = box.tavrin({"search", "-g", "parse_config"}, in_dir(box.make_dir("elsewhere")));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string out = after_banner(r.out);
  EXPECT_TRUE(out.starts_with("\n◉ 5 result(s) for parse_config\n")) << out;
  // Global hits carry their project's name in brackets.
  EXPECT_NE(out.find(". parse_config (function) [second]\n"), std::string::npos) << out;
  EXPECT_NE(out.find(". parse_config (function) [proj]\n     📄 " + file("config.rs")),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("parse_config_twice (function) [second]"), std::string::npos) << out;
  // Each unreadable project is left out of the results and reported on standard error with its
  // path, while the command still exits with status 0.
  for (const std::string skipped : {"missing", "broken", "busy"}) {
    EXPECT_EQ(out.find("[" + skipped + "]"), std::string::npos) << out;
    EXPECT_NE(r.err.find("⚠ Skipped project " + skipped + " (" + box.root().string()),
              std::string::npos)
        << r.err;
  }
  // For the missing index the reason is spelled out; the other two carry the database error text.
  EXPECT_NE(r.err.find("Skipped project missing (" + missing.string() + "): no memory index found\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("file is not a database"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("database is locked"), std::string::npos) << r.err;

  // The limit applies to the total; the shell merges the same way.
  auto limited = box.tavrin({"search", "-g", "-l", "2", "parse_config"}, in_dir(root));
  EXPECT_TRUE(after_banner(limited.out).starts_with("\n◉ 2 result(s) for parse_config\n"))
      << limited.out;
  auto shell = search({"-g", "-i"}, "parse_config_twice\n");
  EXPECT_NE(shell.out.find("  1. parse_config_twice (function) [second]\n"), std::string::npos)
      << shell.out;
  // Without --global the current project alone is searched, unlabelled.
  auto local = search({"parse_config"});
  EXPECT_TRUE(after_banner(local.out).starts_with("\n◉ 2 result(s) for parse_config\n")) << local.out;
  EXPECT_EQ(local.out.find("[proj]"), std::string::npos);
}

TEST_F(Search, PowerUpSaysWhenNoFileOfASupportedLanguageWasFound) {
  // Neither .kt nor .kts is among the listed extensions, so nothing is indexed and the warning
  // follows the zero counts.
  fs::path kotlin = box.make_dir("kotlin");
  write_text(kotlin / "src" / "Main.kt", "fun main() {}\n");
  write_text(kotlin / "build.gradle.kts", "plugins {}\n");
  auto r = box.tavrin({"power-up", kotlin.string()}, in_dir(kotlin));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  ✓ Indexed 0 file(s), 0 symbol(s)\n"
                       "  ⚠ No file of a supported language was found (indexed: .rs .py .pyw .js "
                       ".mjs .cjs .ts .mts .tsx .go .java .dart)\n"),
            std::string::npos)
      << r.out;
  // A tree with one source file has no such line.
  auto indexed = box.tavrin({"power-up", root.string()}, in_dir(root));
  EXPECT_EQ(indexed.out.find("No file of a supported language"), std::string::npos) << indexed.out;
}

TEST_F(Search, WithoutAQueryOrAProject) {
  auto none = search({});
  // With no query and no -i the status is 0, and the warning follows the banner without a leading
  // blank line.
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(after_banner(none.out), "⚠: Please specify a search query or run with --interactive.\n");
  // Outside any project the same call is an error with status 1.
  auto outside = box.tavrin({"search"}, in_dir(box.make_dir("elsewhere")));
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(outside.err.find("No Tavrin project detected"), std::string::npos) << outside.err;
}

// The exact text the shell prints when it starts, compared byte for byte.
const std::string kShellBanner =
    "\n╔══════════════════════════════════════════════════════╗\n"
    "║   TAVRIN INTERACTIVE SEARCH — FTS5 Query Shell      ║\n"
    "╚══════════════════════════════════════════════════════╝\n"
    "  › Type a search term and press Enter.\n"
    "  › Special: :q to exit, :help for help.\n\n";
// The exact text the shell prints for :help, after a leading blank line.
const std::string kHelp =
    "\n  TAVRIN INTERACTIVE SEARCH HELP\n"
    "  ─────────────────────────────────────────────────\n"
    "  Type any keyword to search symbols, file paths, and semantic intents.\n"
    "  Results are ranked by FTS5 relevance score.\n\n"
    "  Special commands:\n"
    "    :q / :quit — exit the search shell\n"
    "    :help — show this help\n"
    "    <Enter> — clear results (re-prompt)\n\n";

TEST_F(Search, TheShellReadsOneQueryPerLineFromAPipe) {
  // Traced through the input: "  :help  " is trimmed and shows help; the empty line and the
  // spaces-only line only prompt again; parse_config is searched; ":Q" is not the exit command, so
  // it is searched as a query and misses; ":q" exits, and "never" is not read. The query given on
  // the command line is not run.
  auto r = search({"-i", "ignored query", "-l", "1"}, "  :help  \n\n   \nparse_config\n:Q\n:q\nnever\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(after_banner(r.out),
            kShellBanner + "tavrin› " + kHelp + "tavrin› tavrin› tavrin› " +
                "\n  ◉ 2 result(s) for parse_config\n"
                "  ──────────────────────────────────────────────────\n\n"
                "  1. parse_config (function)\n"
                "     📄 " + file("config.rs") + "\n"
                "     💡 Reads the settings file.\n"
                "     pub fn [parse_config](path: &str) -> Config { todo!() }\n\n"
                "  2. file\n"
                "     📄 " + file("config.rs") + "\n"
                "     ...pub fn [parse_config](path: &str) -> Config { todo!() } pub struct Config { pub...\n\n"
                "tavrin›   ○ No results for: :Q\n\n"
                "tavrin› ◎ Exiting interactive search.\n\n");

  // The end of input leaves quietly, after the prompt.
  auto ended = search({"--interactive"}, "unrelated\n");
  ASSERT_EQ(ended.status, 0) << ended.err;
  std::string out = after_banner(ended.out);
  EXPECT_NE(out.find("◉ 2 result(s) for unrelated"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\n\ntavrin› ")) << out;
  EXPECT_EQ(out.find("Exiting"), std::string::npos);

  // A query the shell cannot run is reported, and the shell goes on.
  auto bounded = search({"-i"}, std::string(2000, 'x') + "\nparse_config\n:exit\n");
  ASSERT_EQ(bounded.status, 0) << bounded.err;
  EXPECT_NE(bounded.err.find("✗ Search failed: Query too long: 2000 bytes (limit 1024)"),
            std::string::npos)
      << bounded.err;
  EXPECT_NE(bounded.out.find("◉ 2 result(s) for parse_config"), std::string::npos);
  EXPECT_TRUE(bounded.out.ends_with("◎ Exiting interactive search.\n\n"));
}

}  // namespace
}  // namespace tavrin::test
