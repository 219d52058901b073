#include "store/memory_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/local_index.h"
#include "support/test_support.h"

namespace tavrin::store {
namespace {

namespace fs = std::filesystem;

class MemorySearch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / ".tavrin");
    pool_.emplace(apply_local_schema(dir_.path()).value());
  }
  // Units in rowid order: (unit_type, file_path, symbol_name, content, intent).
  void add(const std::vector<std::vector<std::optional<std::string>>>& rows) {
    auto done = pool_->transaction([&](Connection& c) -> Result<void> {
      for (const auto& r : rows)
        TRY_VOID(c.execute(
            "INSERT INTO memory_units (id, unit_type, file_path, symbol_name, symbol_type, "
            "content, semantic_intent, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?2, ?5, ?6, 't', 't')",
            "u" + std::to_string(++count_), *r[0], r[1], r[2], r[3], r[4]));
      return {};
    });
    ASSERT_TRUE(done) << done.error().full();
  }
  PooledConnection conn() { return pool_->acquire().value(); }

  test::TempDir dir_;
  std::optional<DatabasePool> pool_;
  int count_ = 0;
};

TEST_F(MemorySearch, RanksBestFirstWithExcerptsAndTiesInRowidOrder) {
  add({{"file", "src/a.rs", std::nullopt, "fn alpha() { beta(); }\nfn beta() {}", std::nullopt},
       {"function", "src/a.rs", "beta", "fn beta()", "Runs beta."},
       {"git_commit", std::nullopt, std::nullopt, "Rename alpha to beta", std::nullopt}});
  // Thirty units that rank the same.
  std::vector<std::vector<std::optional<std::string>>> same;
  for (int i = 0; i < 30; ++i)
    same.push_back({"function", "src/same.rs", "twin" + std::to_string(i), "fn gamma()", ""});
  add(same);

  auto c = conn();
  auto hits = search_memory(*c, "gamma", 20, 10).value();
  ASSERT_EQ(hits.size(), 20u);
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].symbol_name, "twin" + std::to_string(i));
    EXPECT_EQ(hits[i].snippet, "fn [gamma]()");
  }
  EXPECT_EQ(search_memory(*c, "gamma", -1, 10)->size(), 30u) << "a negative limit is none";
  EXPECT_TRUE(search_memory(*c, "gamma", 0, 10)->empty());

  auto beta = search_memory(*c, "beta", 20, 10).value();
  ASSERT_EQ(beta.size(), 3u);
  EXPECT_EQ(beta[0], (MemoryHit{"function", "src/a.rs", "beta", "Runs beta.", "fn [beta]()"}));
  EXPECT_EQ(beta[2].unit_type, "git_commit");
  EXPECT_EQ(beta[2].file_path, std::nullopt);
  EXPECT_EQ(search_memory(*c, "alpha", 20, 2)->at(0).snippet, "Rename [alpha]...");

  auto bad = search_memory(*c, "\"open", 20, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unterminated string");
}

TEST_F(MemorySearch, Fts5RanksSoTheJoinAndExcerptsAreForThePageOnly) {
  // No sort of SQLite's own: FTS5 takes ORDER BY rank and the statement stops at
  // LIMIT, however many units match.
  auto c = conn();
  auto plan = c->query(
      "EXPLAIN QUERY PLAN SELECT m.unit_type, m.file_path, m.symbol_name, m.semantic_intent, "
      "snippet(memory_fts, 1, '[', ']', '...', 10) "
      "FROM memory_fts JOIN memory_units m ON memory_fts.id = m.id "
      "WHERE memory_fts MATCH 'x' ORDER BY rank LIMIT 20");
  ASSERT_TRUE(plan) << plan.error().full();
  std::string steps;
  for (const auto& r : *plan) steps += r.text("detail") + "\n";
  EXPECT_NE(steps.find("SCAN memory_fts VIRTUAL TABLE"), std::string::npos) << steps;
  EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
}

TEST_F(MemorySearch, QueriesAreJudgedByTheirSyntaxAlone) {
  const struct {
    const char* query;
    bool valid;
  } cases[] = {
      {"parse_config", true},     {"\"fn main\"", true},      {"pars*", true},
      {"a OR b", true},           {"a NOT b", true},          {"NEAR(a b, 3)", true},
      {"symbol_name: Config", true},
      {"\"", false},              {"NEAR(", false},           {"-", false},
      {"OR", false},              {"*", false},               {"nosuch: x", false},
      {"", false},
  };
  auto c = conn();
  for (const auto& k : cases) {
    auto valid = is_valid_memory_query(*c, k.query);
    ASSERT_TRUE(valid) << k.query << ": " << valid.error().full();
    EXPECT_EQ(*valid, k.valid) << k.query;
  }
  // The check reads neither the index nor its locks: it holds while another
  // connection keeps the index exclusively locked.
  auto other = Connection::open(local_index_path(dir_.path())).value();
  ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
  EXPECT_EQ(is_valid_memory_query(*c, "NEAR("), false);
  EXPECT_EQ(is_valid_memory_query(*c, "fine"), true);
}

}  // namespace
}  // namespace tavrin::store
