#include "store/query_bounds.h"

#include <gtest/gtest.h>

#include <string>

#include "store/local_index.h"
#include "support/test_support.h"

namespace tavrin::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// n words joined by `separator`.
std::string words(size_t n, const std::string& separator = " OR ") {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? separator : "") + "w" + std::to_string(i);
  return out;
}

TEST(QueryBounds, TermsAreCountedAsTheTokenizerSplitsText) {
  const struct {
    const char* query;
    size_t terms;
  } cases[] = {
      {"", 0},
      {"   ", 0},
      {"parse_config", 2},                // "_" separates
      {"\"fn main\" OR NEAR(a b, 3)", 7},  // operators written as words count too
      {"a* -b ^c", 3},
      {"Ärger über", 2},                  // non-ASCII characters belong to terms
      {"symbol_name:Config", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(count_query_terms(c.query), c.terms) << c.query;
}

TEST(QueryBounds, SizeLimitsAreExactAndNamed) {
  EXPECT_TRUE(check_query_size(std::string(kMaxQueryBytes, 'a')));
  auto long_query = check_query_size(std::string(kMaxQueryBytes + 1, 'a'));
  ASSERT_FALSE(long_query);
  EXPECT_EQ(long_query.error().message(), "Query too long: 1025 bytes (limit 1024)");

  EXPECT_TRUE(check_query_size(words(kMaxQueryTerms, " ")));
  EXPECT_FALSE(check_query_size(words(kMaxQueryTerms + 1, " ")));
  auto many = check_query_size(words(100));  // short enough, too many terms
  ASSERT_FALSE(many);
  // Operators count as terms: 100 words joined by 99 ORs.
  EXPECT_EQ(many.error().message(), "Query has too many terms: 199 (limit 32)");
  EXPECT_FALSE(check_query_size(words(17)));  // 17 words and 16 ORs
}

// A statement that runs for minutes unless stopped.
constexpr const char* kEndless =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000000000) "
    "SELECT count(*) FROM n";

class Budget : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(dir_ / "t.sqlite");
    ASSERT_TRUE(c) << c.error().full();
    conn_.emplace(std::move(*c));
  }
  Connection& conn() { return *conn_; }
  test::TempDir dir_;
  std::optional<Connection> conn_;
};

TEST_F(Budget, AStatementPastItsDeadlineIsStoppedAndTheConnectionStaysUsable) {
  Result<Row> stopped = fail("not run");
  bool expired = false;
  {
    StatementDeadline deadline(conn(), 20ms);
    auto stmt = conn().prepare(kEndless);
    ASSERT_TRUE(stmt);
    stopped = stmt->fetch_one();
    expired = deadline.expired();
  }
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "interrupted");
  EXPECT_TRUE(expired);
  // The handler is gone with the guard: later statements run to their end.
  auto after = conn().query_one(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
      "SELECT count(*) FROM n");
  ASSERT_TRUE(after) << after.error().full();
  EXPECT_EQ(after->int64(0), 200000);
}

TEST_F(Budget, BoundedQueriesCheckTheTextThenKeepTheBudget) {
  auto count = [](Connection& c) { return c.query_one(kEndless); };
  auto heavy = run_bounded_query(conn(), "endless", count, 20ms);
  ASSERT_FALSE(heavy);
  EXPECT_EQ(heavy.error().full(), "Query took longer than its time budget of 20 ms");

  // The text is refused before anything runs.
  bool ran = false;
  auto refused = run_bounded_query(conn(), words(40), [&](Connection& c) {
    ran = true;
    return c.query_one("SELECT 1");
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Query has too many terms: ")) << refused.error().message();
  EXPECT_FALSE(ran);

  // Within its budget a query and its own errors pass through unchanged.
  auto light = run_bounded_query(conn(), "x", [](Connection& c) { return c.query_one("SELECT 7"); });
  ASSERT_TRUE(light);
  EXPECT_EQ(light->int64(0), 7);
  auto broken = run_bounded_query(conn(), "x", [](Connection& c) { return c.query_one("SELECT nope"); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "no such column: nope");
}

TEST(BudgetInFullTextSearch, StopsTheRankingThatFts5RunsInsideOneStep) {
  test::TempDir dir;
  fs::create_directories(dir / ".tavrin");
  auto pool = apply_local_schema(dir.path()).value();
  auto filled = pool.transaction([](Connection& c) -> Result<void> {
    auto insert = TRY(c.prepare(
        "INSERT INTO memory_units (id, unit_type, file_path, symbol_name, content, created_at, "
        "updated_at) VALUES (?1, 'function', 'f.rs', ?2, 'fn common words here', 't', 't')"));
    for (int i = 0; i < 3000; ++i)
      TRY_VOID(insert.bind("u" + std::to_string(i), "name" + std::to_string(i)).run());
    return {};
  });
  ASSERT_TRUE(filled) << filled.error().full();
  auto conn = pool.acquire().value();
  // A budget that has already run out stops the statement at the first check,
  // which falls inside FTS5's own ranking statement.
  auto ranked = run_bounded_query(*conn, "common", [](Connection& c) {
    return c.query("SELECT rowid FROM memory_fts WHERE memory_fts MATCH 'common' ORDER BY rank LIMIT 20");
  }, 0ms);
  ASSERT_FALSE(ranked);
  EXPECT_EQ(ranked.error().message(), "Query took longer than its time budget of 0 ms");
  auto again = conn->query("SELECT rowid FROM memory_fts WHERE memory_fts MATCH 'common' ORDER BY rank LIMIT 20");
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(again->size(), 20u);
}

}  // namespace
}  // namespace tavrin::store
