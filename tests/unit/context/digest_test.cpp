#include "context/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/console.h"
#include "context/sessions_db.h"
#include "store/database.h"
#include "support/test_support.h"

namespace tavrin::context {

void PrintTo(const DigestEntry& e, std::ostream* os) {
  *os << "{" << e.timestamp << " | " << e.event << " | " << e.detail.value_or("<none>") << " | "
      << static_cast<int>(e.category) << "}";
}

namespace {

namespace fs = std::filesystem;
using test::TempDir;

Timestamp at(const char* text) { return *parse_rfc3339(text); }

TEST(DigestCutoff, DaysBeforeNowOrAClearError) {
  const Timestamp now = at("2025-03-10T12:34:56.250+00:00");
  const struct {
    int64_t days;
    const char* expected;  // nullptr: an error
  } cases[] = {
      {0, "2025-03-10T12:34:56.250+00:00"},
      {1, "2025-03-09T12:34:56.250+00:00"},
      {7, "2025-03-03T12:34:56.250+00:00"},
      {739319, "0001-01-01T12:34:56.250+00:00"},  // the last day the calendar allows
      {739320, nullptr},
      {-1, nullptr},
      {INT64_MIN, nullptr},
      {INT64_MAX, nullptr},
  };
  for (const auto& c : cases) {
    auto got = digest_cutoff(now, c.days);
    if (c.expected) {
      ASSERT_TRUE(got) << c.days << ": " << got.error().full();
      EXPECT_EQ(*got, c.expected) << c.days;
    } else {
      ASSERT_FALSE(got) << c.days << " gave " << *got;
      EXPECT_EQ(got.error().full(), "Invalid value " + std::to_string(c.days) +
                                        " for --days: expected a number of days from 0 to 739319");
    }
  }
  EXPECT_EQ(*digest_cutoff(at("2025-03-10T12:34:56+00:00"), 1), "2025-03-09T12:34:56+00:00");
}

TEST(DigestText, TimesAndImportance) {
  const struct {
    const char* in;
    const char* out;
  } times[] = {
      {"2024-03-05T10:07:59.123456+00:00", "2024-03-05 10:07 UTC"},
      {"2024-03-05T23:30:00-02:00", "2024-03-06 01:30 UTC"},
      {"2024-03-05T10:07:00Z", "2024-03-05 10:07 UTC"},
      {"last tuesday around noon", "last tuesday aro"},
      {"ééééééééé", "éééééééé"},  // 18 bytes: the cut falls back to a character boundary
      {"short", "short"},
      {"", ""},
  };
  for (const auto& t : times) EXPECT_EQ(format_utc_minutes(t.in), t.out) << t.in;

  EXPECT_EQ(importance_detail(3), "Importance: 3/10 ★★★");
  EXPECT_EQ(importance_detail(15), "Importance: 15/10 ★★★★★★★★★★");
  EXPECT_EQ(importance_detail(0), "Importance: 0/10 ");
  EXPECT_EQ(importance_detail(-4), "Importance: -4/10 ");
}

class DigestSources : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path sessions_ = dir_ / "tavrin" / "sessions.db";
  fs::path ledger_ = dir_ / "tavrin" / "audit.jsonl";
  std::string warnings_;

  store::DatabasePool sessions() { return *open_sessions_db_at(sessions_); }
  void episode(const char* summary, int64_t importance, const char* created_at) {
    ASSERT_TRUE(sessions().execute("INSERT INTO episodes (id, summary, importance, created_at) VALUES (?, ?, ?, ?)",
                                   summary, summary, importance, created_at));
  }
  void goal(const char* title, const char* status, const char* created_at) {
    ASSERT_TRUE(sessions().execute(
        "INSERT INTO goals (id, title, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?)", title,
        title, status, created_at, created_at));
  }
  void ledger_rows() {
    auto db = *store::DatabasePool::open(ledger_);
    ASSERT_TRUE(db.exec("CREATE TABLE audit_log (tool TEXT, args_json TEXT, timestamp TEXT, result_summary)"));
    ASSERT_TRUE(db.execute("INSERT INTO audit_log VALUES ('search_symbols', '{}', '2025-03-09T08:00:00+00:00', 'ok: 3 hits')"));
    ASSERT_TRUE(db.execute("INSERT INTO audit_log VALUES ('get_file_content', '{}', '2025-03-09T09:00:00+00:00', NULL)"));
    ASSERT_TRUE(db.execute("INSERT INTO audit_log VALUES ('get_symbol_info', '{}', '2025-03-09T10:00:00+00:00', '')"));
    ASSERT_TRUE(db.execute("INSERT INTO audit_log VALUES ('get_impact_graph', '{}', '2025-03-09T11:00:00+00:00', 42)"));
    ASSERT_TRUE(db.execute("INSERT INTO audit_log VALUES ('too_old', '{}', '2025-01-01T00:00:00+00:00', 'x')"));
  }
  std::vector<DigestEntry> gather(const char* cutoff = "2025-03-03T00:00:00+00:00") {
    return gather_digest_entries(sessions_, ledger_, cutoff, [&](std::string_view w) { warnings_ += w; });
  }
};

TEST_F(DigestSources, EpisodesInThePeriodGoalsOfAnyAgeAndLedgerRows) {
  episode("old work", 5, "2025-02-01T00:00:00+00:00");
  episode("fixed the login timeout", 12, "2025-03-09T10:00:30.5+00:00");
  episode("free text date", 2, "yesterday");  // not RFC 3339: kept, shown cut, sorted as text
  goal("ship the release", "active", "2025-03-09T10:00:10+00:00");
  goal("ancient goal", "paused", "2020-01-01T00:00:00+00:00");
  ledger_rows();

  auto entries = gather();
  EXPECT_EQ(warnings_, "");
  using C = DigestCategory;
  const std::vector<DigestEntry> gathered = {
      {"yesterday", "free text date", "Importance: 2/10 ★★", C::Memory},
      {"2025-03-09 10:00 UTC", "fixed the login timeout", "Importance: 12/10 ★★★★★★★★★★", C::Memory},
      {"2025-03-09 10:00 UTC", "Goal: ship the release", "Status: ACTIVE", C::Memory},
      {"2020-01-01 00:00 UTC", "Goal: ancient goal", "Status: PAUSED", C::Memory},
      {"2025-03-09 11:00 UTC", "MCP Tool Invoked: get_impact_graph", std::nullopt, C::Ledger},
      {"2025-03-09 10:00 UTC", "MCP Tool Invoked: get_symbol_info", std::nullopt, C::Ledger},
      {"2025-03-09 09:00 UTC", "MCP Tool Invoked: get_file_content", std::nullopt, C::Ledger},
      {"2025-03-09 08:00 UTC", "MCP Tool Invoked: search_symbols", "ok: 3 hits", C::Ledger},
  };
  EXPECT_EQ(entries, gathered);

  // Newest first by shown time; the same minute keeps gathering order (episode, goal, ledger).
  sort_digest_entries(entries);
  std::vector<std::string> order;
  for (const auto& e : entries) order.push_back(e.event);
  EXPECT_EQ(order, (std::vector<std::string>{
                       "free text date", "MCP Tool Invoked: get_impact_graph",
                       "fixed the login timeout", "Goal: ship the release",
                       "MCP Tool Invoked: get_symbol_info", "MCP Tool Invoked: get_file_content",
                       "MCP Tool Invoked: search_symbols", "Goal: ancient goal"}));

  // A cut-off in the future leaves the goals, and the free text that sorts after it.
  auto later = gather("2030-01-01T00:00:00+00:00");
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[0].event, "free text date");
  EXPECT_EQ(later[1].event, "Goal: ship the release");
}

TEST_F(DigestSources, UnreadableSourcesWarnOrAreSkippedAndNeverStopTheRest) {
  fs::create_directories(sessions_);  // a folder where the database should be
  test::write_text(ledger_, "not an sqlite file");
  EXPECT_TRUE(gather().empty());
  EXPECT_EQ(warnings_,
            "  [warn] Could not read episodes: Is a directory (os error 21)\n"
            "  [warn] Could not read goals: Is a directory (os error 21)\n");

  fs::remove(ledger_);
  ledger_rows();
  warnings_.clear();
  EXPECT_EQ(gather().size(), 4u);
  EXPECT_NE(warnings_.find("Could not read goals"), std::string::npos);
}

std::vector<DigestEntry> sample_entries() {
  return {
      {"2025-03-09 11:00 UTC", "MCP Tool Invoked: get_impact_graph", std::nullopt, DigestCategory::Ledger},
      {"2025-03-09 10:00 UTC", "fixed | login", "Importance: 3/10 ★★★", DigestCategory::Memory},
  };
}

TEST(DigestRendering, ConsoleReport) {
  console::set_color_enabled(false);
  const std::string rule = console::repeat("—", 72) + "\n";
  const std::string head = "\n  🧠 TAVRIN™ MEMORY DIGEST  (last 7 days)\n" + rule +
                           "  ℹ A human-readable record of everything your agents have done,\n"
                           "    learned and remembered on this machine.\n" +
                           rule + "\n";
  EXPECT_EQ(render_digest_console(sample_entries(), 7),
            head +
                "  🔗 [LEDGER] 2025-03-09 11:00 UTC  MCP Tool Invoked: get_impact_graph\n"
                "  🧠 [MEMORY] 2025-03-09 10:00 UTC  fixed | login\n"
                "           Importance: 3/10 ★★★\n"
                "\n" +
                rule +
                "  ✓ Total entries: 2  |  Tip: tavrin digest --export digest.md to export as Markdown\n"
                "\n");
  EXPECT_EQ(render_digest_console({}, 7),
            head +
                "  ○ No memory entries found for the last 7 days.\n\n"
                "  Run tavrin sessions --episode <summary> to add memories, or tavrin watch to start "
                "recording sessions.\n"
                "\n");
  console::set_color_enabled(std::nullopt);
}

TEST(DigestRendering, MarkdownPutsMemoryBeforeLedgerWhateverTheTimes) {
  const std::string head =
      "# TAVRIN™ Memory Digest — Agent Activity Ledger\n\n"
      "> Generated: 2025-03-10 12:34 UTC  \n"
      "> Period: last 7 days\n\n"
      "---\n\n"
      "A human-readable record of what the AI agents on this machine did, what they remembered "
      "and which decisions were recorded, newest first.\n\n"
      "---\n\n"
      "## Memory Timeline\n\n";
  const Timestamp generated = at("2025-03-10T12:34:56+00:00");
  EXPECT_EQ(render_ledger_markdown(sample_entries(), 7, generated),
            head +
                "### 🧠 MEMORY\n\n"
                "| Timestamp | Event | Detail |\n"
                "|-----------|-------|--------|\n"
                "| `2025-03-09 10:00 UTC` | fixed \\| login | Importance: 3/10 ★★★ |\n"
                "\n"
                "### 🔗 LEDGER\n\n"
                "| Timestamp | Event | Detail |\n"
                "|-----------|-------|--------|\n"
                "| `2025-03-09 11:00 UTC` | MCP Tool Invoked: get_impact_graph | — |\n"
                "\n"
                "---\n\n"
                "_Digest generated automatically by TAVRIN™ v1.0 — Total entries: 2_\n");
  EXPECT_EQ(render_ledger_markdown({}, 7, generated),
            head + "_No memory entries found for this period._\n\n");
}

// Text from episodes, goals and the ledger never adds a column or ends a row early:
// every row keeps its three cells, and the text reads back from them without its
// control characters.
TEST(DigestRendering, MarkdownCellsHoldPipesAndLineBreaks) {
  const struct {
    std::string text;
    std::string cell;
  } cases[] = {
      {"a | b", "a \\| b"},
      {"|leading and trailing|", "\\|leading and trailing\\|"},
      {"already \\| escaped", "already \\\\\\| escaped"},
      {"two\nlines", "two<br>lines"},
      {"crlf\r\nand cr\rend", "crlf<br>and cr<br>end"},
      {"esc\x1b[2J tab\t bel\x07", "esc\uFFFD[2J tab\uFFFD bel\uFFFD"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    for (int column = 0; column < 2; ++column) {
      DigestEntry e{"2025-03-09 10:00 UTC", column == 0 ? c.text : "event", std::nullopt,
                    DigestCategory::Session};
      if (column == 1) e.detail = c.text;
      std::string md = render_ledger_markdown({e}, 7, at("2025-03-10T00:00:00+00:00"));
      std::string row = column == 0 ? "| `2025-03-09 10:00 UTC` | " + c.cell + " | — |\n"
                                    : "| `2025-03-09 10:00 UTC` | event | " + c.cell + " |\n";
      EXPECT_NE(md.find("|-----------|-------|--------|\n" + row), std::string::npos)
          << c.text << " in column " << column << ":\n" << md;
    }
  }
}

}  // namespace
}  // namespace tavrin::context
