#include "store/memory_search.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/fts_query.h"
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
  EXPECT_EQ(beta[0], (MemoryHit{"function", "src/a.rs", "beta", "Runs beta.", "fn [beta]()",
                                beta[0].rank}));
  EXPECT_LE(beta[0].rank, beta[1].rank);
  EXPECT_LE(beta[1].rank, beta[2].rank);
  EXPECT_EQ(beta[2].unit_type, "git_commit");
  EXPECT_EQ(beta[2].file_path, std::nullopt);
  EXPECT_EQ(search_memory(*c, "alpha", 20, 2)->at(0).snippet, "Rename [alpha]...");

  // A text FTS5 rejects is searched as its terms, not failed.
  auto open = search_memory(*c, "\"alpha", 20, 10);
  ASSERT_TRUE(open) << open.error().full();
  EXPECT_EQ(open->size(), 2u);
}

// Excerpts are masked first and highlighted after: a unit stored unmasked (by an
// older version) shows its secret masked whatever the query highlights in it, and
// a highlight never splits a secret or a mask's marker.
TEST_F(MemorySearch, ExcerptsAreMaskedBeforeTheyAreHighlighted) {
  const std::string token = "gh" "p_" + std::string("Zq7Wc2Lp9Xv4Rt6Yb1Nm3Kd8Hs5Fg0Jx2Ae9");
  add({{"git_commit", std::nullopt, std::nullopt,
        "commit 0a1b\nAuthor: " + token + "\n\nwombat release", std::nullopt},
       {"file", "src/cfg.py", std::nullopt, "DB_PASSWORD = \"[SECRET_REDACTED]\"  # numbat", std::nullopt}});
  auto c = conn();
  for (const std::string query : {"ghp", "Zq7Wc2Lp9Xv4Rt6Yb1Nm3Kd8Hs5Fg0Jx2Ae9", "author", "wombat"}) {
    SCOPED_TRACE(query);
    auto hits = search_memory(*c, query, 20, 10).value();
    ASSERT_EQ(hits.size(), 1u);
    ASSERT_TRUE(hits[0].snippet);
    EXPECT_EQ(hits[0].snippet->find("Zq7Wc2Lp9Xv4"), std::string::npos) << *hits[0].snippet;
    EXPECT_NE(hits[0].snippet->find("[GITHUB_TOKEN_REDACTED]"), std::string::npos) << *hits[0].snippet;
  }
  EXPECT_EQ(search_memory(*c, "wombat", 20, 10)->at(0).snippet,
            "commit 0a1b\nAuthor: [GITHUB_TOKEN_REDACTED]\n\n[wombat] release");
  // A query for a marker's words leaves the marker whole.
  EXPECT_EQ(search_memory(*c, "redacted", 20, 10)->at(0).snippet,
            "DB_PASSWORD = \"[SECRET_REDACTED]\"  # numbat");
  EXPECT_EQ(search_memory(*c, "numbat OR password", 20, 10)->at(0).snippet,
            "DB_[PASSWORD] = \"[SECRET_REDACTED]\"  # [numbat]");
}

TEST(HighlightedExcerpt, PutsBackOnlyTheHighlightsTheMaskLeftAlone) {
  const std::string token = "gh" "p_" + std::string("Zq7Wc2Lp9Xv4Rt6Yb1Nm3Kd8Hs5Fg0Jx2Ae9");
  // "{" and "}" stand for FTS5's marks.
  const auto marked = [](std::string text) {
    std::replace(text.begin(), text.end(), '{', kHighlightOpen);
    std::replace(text.begin(), text.end(), '}', kHighlightClose);
    return text;
  };
  const struct {
    std::string marked, shown;
  } cases[] = {
      {"no {marks} at {all}", "no [marks] at [all]"},
      {"{key} " + token + " after {key}", "[key] [GITHUB_TOKEN_REDACTED] after [key]"},
      {"ghp_{" + token.substr(4) + "} tail", "[GITHUB_TOKEN_REDACTED] tail"},
      {"{ghp}_" + token.substr(4), "[GITHUB_TOKEN_REDACTED]"},
      {"x [SECRET_{REDACTED}] {[USER]}", "x [SECRET_REDACTED] [USER]"},
      {"unpaired {open and }close}", "unpaired [open and ]close"},
  };
  for (const auto& c : cases) EXPECT_EQ(highlighted_excerpt(marked(c.marked)), c.shown) << c.marked;
}

TEST_F(MemorySearch, TermsQueryQuotesEveryWordAsAString) {
  const struct {
    std::string_view text;
    std::string_view terms;
  } cases[] = {
      {"helix_core::Rope", R"("helix_core::Rope")"},
      {"auto-pairs", R"("auto-pairs")"},
      {"  @Entity\tclass  ", R"("@Entity" "class")"},
      {"say \"hi\"", R"("say" """hi""")"},
      {"Map.bi*", R"("Map.bi"*)"},
      {"*", R"("*")"},
      {"", R"("")"},
      {" \n ", R"("")"},
  };
  for (const auto& k : cases) EXPECT_EQ(fts5_terms_query(k.text), k.terms) << k.text;
}

// Code as an agent types it, each found by the terms of its words; FTS5's own
// syntax keeps its meaning.
TEST_F(MemorySearch, ATextFts5RejectsFindsTheCodeThatHoldsIt) {
  add({{"file", "src/editor.rs", std::nullopt, "use helix_core::Rope;\nlet x = 1;", std::nullopt},
       {"file", "src/pairs.rs", std::nullopt, "mod auto_pairs; // auto-pairs", std::nullopt},
       {"file", "src/User.java", std::nullopt, "@Entity class User {}", std::nullopt},
       {"file", "src/bind.js", std::nullopt, "const f = Map.bind(this); say(\"hi\")", std::nullopt},
       {"file", "src/misc.py", std::nullopt,
        "if not ready: parse(input) # unterminated col cache and more", std::nullopt},
       {"file", "src/a.txt", std::nullopt, "foo only", std::nullopt},
       {"file", "src/b.txt", std::nullopt, "bar only; an exact phrase; prefixed", std::nullopt},
       {"file", "src/c.txt", std::nullopt, "phrase exact", std::nullopt}});
  const struct {
    std::string query;
    std::vector<std::string> paths;  // sorted
  } cases[] = {
      {"helix_core::Rope", {"src/editor.rs"}},
      {"auto-pairs", {"src/pairs.rs"}},
      {"@Entity", {"src/User.java"}},
      {"editor.rs", {"src/editor.rs"}},
      {"Map.bind", {"src/bind.js"}},
      {"say(\"hi\")", {"src/bind.js"}},
      {"parse(input", {"src/misc.py"}},
      {"NOT", {"src/misc.py"}},
      {"-x", {"src/editor.rs"}},
      {"cache AND", {"src/misc.py"}},
      {"\"unterminated", {"src/misc.py"}},
      {"col:", {"src/misc.py"}},
      {"Map.bi*", {"src/bind.js"}},
      {"*", {}},
      {"(", {}},
      // Valid FTS5 stays FTS5.
      {"foo OR bar", {"src/a.txt", "src/b.txt"}},
      {"\"exact phrase\"", {"src/b.txt"}},
      {"pre*", {"src/b.txt"}},
  };
  auto c = conn();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    auto hits = search_memory(*c, k.query, 20, 10);
    ASSERT_TRUE(hits) << hits.error().full();
    std::vector<std::string> paths;
    for (const auto& h : *hits) paths.push_back(h.file_path.value_or(""));
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, k.paths);
  }
  // Every terms query is one FTS5 accepts.
  for (const auto& k : cases) EXPECT_EQ(is_valid_memory_query(*c, fts5_terms_query(k.query)), true);
  // A valid query that fails for another reason is not searched again: its error stands.
  auto other = Connection::open(local_index_path(dir_.path())).value();
  ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
  ASSERT_TRUE(other.exec("DELETE FROM memory_units"));
  auto locked = search_memory(*c, "foo", 20, 10);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "database is locked");
}

// The steps SQLite plans for a statement, one line each.
std::string query_plan(Connection& conn, std::string_view sql) {
  const std::string text = "EXPLAIN QUERY PLAN " + std::string(sql);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn.handle(), text.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    return std::string("error: ") + sqlite3_errmsg(conn.handle());
  std::string steps;
  while (sqlite3_step(stmt) == SQLITE_ROW)
    steps += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)) + std::string("\n");
  sqlite3_finalize(stmt);
  return steps;
}

TEST_F(MemorySearch, Fts5RanksSoTheJoinAndExcerptsAreForThePageOnly) {
  // No sort of SQLite's own: FTS5 takes ORDER BY rank and the statement stops at
  // LIMIT, however many units match. Each match finds its unit by rowid, not through
  // its id and the key index.
  auto c = conn();
  const std::string steps = query_plan(*c, kMemorySearch);
  EXPECT_NE(steps.find("SCAN memory_fts VIRTUAL TABLE"), std::string::npos) << steps;
  EXPECT_NE(steps.find("SEARCH m USING INTEGER PRIMARY KEY (rowid=?)"), std::string::npos) << steps;
  EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
  EXPECT_EQ(steps.find("autoindex"), std::string::npos) << steps;
}

TEST_F(MemorySearch, EveryMatchComesWithItsOwnUnitAfterUnitsWereReplaced) {
  // Units replaced and removed leave rowids that no longer follow the ids: each
  // match must still come with the unit whose text matched, as the join on id gives.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::vector<std::optional<std::string>>> rows;
    for (int i = 0; i < 12; ++i)
      rows.push_back({"function", "src/f" + std::to_string(i % 4) + ".rs",
                      "sym" + std::to_string(round) + "_" + std::to_string(i),
                      "fn shared_word_" + std::to_string(i % 3) + "() round" + std::to_string(round),
                      i % 2 ? std::optional<std::string>("Intent " + std::to_string(i)) : std::nullopt});
    add(rows);
    ASSERT_TRUE(pool_->execute("DELETE FROM memory_units WHERE CAST(substr(id, 2) AS INTEGER) % 5 = ?1",
                               static_cast<int64_t>(round)));
  }
  auto c = conn();
  auto by_id = [&](const std::string& match) {
    std::vector<MemoryHit> hits;
    auto rows = c->query(
        "SELECT m.unit_type, m.file_path, m.symbol_name, m.semantic_intent, "
        "snippet(memory_fts, 1, char(2), char(3), '...', 10), rank "
        "FROM memory_fts JOIN memory_units m ON memory_fts.id = m.id "
        "WHERE memory_fts MATCH ?1 ORDER BY rank LIMIT 20",
        match);
    for (const Row& row : rows.value()) {
      auto snippet = row.optional_text(4);
      if (snippet) snippet = highlighted_excerpt(*snippet);
      hits.push_back({row.text(0), row.optional_text(1), row.optional_text(2),
                      row.optional_text(3), snippet, row.real(5)});
    }
    return hits;
  };
  for (const std::string q : {"shared_word_0", "shared_word_1", "round1", "round2 OR sym0_3",
                              "Intent", "fn", "src"}) {
    SCOPED_TRACE(q);
    auto hits = search_memory(*c, q, 20, 10);
    ASSERT_TRUE(hits) << hits.error().full();
    EXPECT_FALSE(hits->empty());
    EXPECT_EQ(*hits, by_id(q));
    // Unit symR_i holds "... roundR": the excerpt is of the unit's own content.
    for (const auto& hit : *hits) {
      ASSERT_TRUE(hit.snippet && hit.symbol_name);
      std::string plain = *hit.snippet;
      std::erase_if(plain, [](char ch) { return ch == '[' || ch == ']'; });
      EXPECT_NE(plain.find("round" + hit.symbol_name->substr(3, 1)), std::string::npos)
          << *hit.symbol_name << ": " << *hit.snippet;
    }
  }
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
