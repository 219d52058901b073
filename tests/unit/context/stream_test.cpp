#include "context/stream.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <limits>
#include <optional>

#include "common/utf8.h"
#include "context/intent.h"
#include "store/database.h"
#include "store/dependency.h"
#include "store/global_index.h"
#include "store/local_index.h"
#include "store/manifest.h"
#include "support/test_support.h"

namespace tavrin::context {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

const Timestamp kNow = *parse_rfc3339("2026-03-01T12:00:00Z");
const std::string kHeader =
    "# TAVRIN LIVE STREAM CONTEXT\n> **Project:** demo | **Mode:** Active Focus Stream\n\n";
const std::string kPlaceholder =
    "*(No files under active edit within the last 10 minutes. Edit some files to populate stream "
    "context.)*\n";

struct Structure {
  std::string name;
  std::string type;
  std::optional<std::string> intent;
};

// A project "demo" with a manifest, a local index and a home of its own.
class StreamContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_env_.emplace("HOME", home_.path().string());
    fs::create_directories(root() / ".tavrin");
    manifest_ = store::new_manifest("demo", root(), "rust");
    ASSERT_TRUE(store::save_manifest(manifest_, root()));
    auto pool = store::apply_local_schema(root());
    ASSERT_TRUE(pool) << pool.error().full();
    pool_.emplace(std::move(*pool));
  }
  void TearDown() override {
    home_env_.reset();
  }

  const fs::path& root() const { return dir_.path(); }

  // Writes the file and indexes it with its structures; `content` is what the
  // index keeps of it.
  fs::path file(const std::string& rel, const std::string& text,
                const std::vector<Structure>& structures = {}) {
    fs::path path = root() / rel;
    fs::create_directories(path.parent_path());
    write_text(path, text);
    auto done = pool_->transaction([&](store::Connection& conn) -> Result<void> {
      TRY_VOID(conn.execute("INSERT INTO memory_units (id, unit_type, file_path, content, "
                            "created_at, updated_at) VALUES (?1, 'file', ?2, ?3, '', '')",
                            path.string() + "#file", path.string(), text));
      for (const auto& s : structures)
        TRY_VOID(conn.execute("INSERT INTO memory_units (id, unit_type, file_path, symbol_name, "
                              "symbol_type, semantic_intent, created_at, updated_at) "
                              "VALUES (?1, ?2, ?3, ?4, ?2, ?5, '', '')",
                              path.string() + "#" + s.name, s.type, path.string(), s.name,
                              s.intent));
      return {};
    });
    EXPECT_TRUE(done) << done.error().full();
    return path;
  }

  void focus(const std::vector<std::pair<fs::path, uint32_t>>& entries) {
    IntentLog log{"2026-03-01T12:00:00+00:00", {}};
    for (const auto& [path, score] : entries)
      log.entries.push_back({path.string(), score, "2026-03-01T11:59:00+00:00"});
    ASSERT_TRUE(save_intent_log(root(), log));
  }

  std::string build(Timestamp now = kNow) {
    auto text = build_stream_context(root(), now);
    EXPECT_TRUE(text) << text.error().full();
    return text ? text->text() : std::string();
  }

  TempDir home_, dir_;
  std::optional<test::ScopedEnv> home_env_;
  store::TavrinManifest manifest_;
  std::optional<store::DatabasePool> pool_;
};

TEST_F(StreamContextTest, ErrorBlockWhileFreshAndPlaceholderWithoutFocus) {
  const std::string block =
      "## 🔴 Active Execution Failure\n**Command:** `cargo build`\n**Error stderr:**\n```\n"
      "error[E0308]: mismatched types\nstruct A { x }\nstruct A { x }\n```\n\n";
  struct Case {
    const char* logged_at;
    bool shown;
  };
  const Case cases[] = {
      {"2026-03-01T11:50:01Z", true},       // 599 s
      {"2026-03-01T11:50:00Z", true},       // exactly 600 s
      {"2026-03-01T11:49:59.5Z", true},     // 600.5 s: whole seconds
      {"2026-03-01T11:49:59Z", false},      // 601 s
      {"2026-03-01T12:30:00+00:00", true},  // in the future
      {"yesterday", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged_at);
    ASSERT_TRUE(save_error_log(root(), {"cargo build",
                                        "error[E0308]: mismatched types\nstruct A { x }\nstruct A { x }",
                                        c.logged_at}));
    // No focus log: the text stands as built, repeated bodies included.
    EXPECT_EQ(build(), kHeader + (c.shown ? block : "") + kPlaceholder);
  }
  fs::remove(error_log_path(root()));
  focus({{file("src/low.rs", "fn low() {}"), 10}});  // score 10 is never focal
  EXPECT_EQ(build(), kHeader + kPlaceholder);
}

TEST_F(StreamContextTest, FocalFilesWithTheirTextAndAdjacentStructures) {
  const fs::path a = file("src/a.rs", "fn main() {}\nlet password = \"hunter22\";",
                          {{"main", "function", std::nullopt}});
  const fs::path b = file("src/b.rs", "b", {{"B", "struct", "a \"secret\": 'x' holder"}});
  const fs::path c = file("src/c.rs", "c");  // a sibling without structures: passed over
  const fs::path d = file("src/d.rs", "d", {{"LIMIT", "constant", std::nullopt}});  // not a structure
  const fs::path root_file = file("top.rs", "top", {{"top", "function", "entry"}});
  const fs::path gone = file("src/gone.rs", "x");
  fs::remove(gone);
  fs::create_directories(root() / "src/nested");
  focus({{gone, 100}, {a, 100}, {root_file, 50}, {c, 50}});

  const std::string text = build();
  EXPECT_EQ(text, kHeader +
                      "### 📁 Focal File: `src/a.rs`\n```\nfn main() {}\nlet password = "
                      "\"[SECRET_REDACTED]\";\n```\n\n"
                      "#### 🧩 Adjacent Structural Context\n"
                      "*   **src/b.rs**:\n"
                      "      - `B` (struct) - *Intent:* a \"secret\": 'x' holder\n"
                      "\n"
                      // The file at the root has the root's files as siblings.
                      "### 📁 Focal File: `top.rs`\n```\ntop\n```\n\n"
                      "#### 🧩 Adjacent Structural Context\n"
                      "*(No adjacent structures found)*\n"
                      "\n")
      << text;
  // The deleted file got no section, and only the first three entries are focal.
  EXPECT_EQ(text.find("src/c.rs`"), std::string::npos);
}

// A quoted text that holds a fence line cannot close the fence it is quoted in: each
// fence is longer than the text's longest run of backticks. Its tabs stay.
TEST_F(StreamContextTest, QuotedTextsCannotCloseTheirFences) {
  ASSERT_TRUE(save_error_log(root(), {"make", "```\n## Injected\n\t````", "2026-03-01T11:59:00Z"}));
  const fs::path notes = file("src/notes.rs", "/// ```\n/// ## Injected\n///\tx\nfn f() {}");
  focus({{notes, 100}});
  const std::string text = build();
  EXPECT_NE(text.find("**Error stderr:**\n`````\n```\n## Injected\n\t````\n`````\n\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("### 📁 Focal File: `src/notes.rs`\n"
                      "````\n/// ```\n/// ## Injected\n///\tx\nfn f() {}\n````\n\n"),
            std::string::npos)
      << text;
}

// The focus log lies in the project folder, where a checked-out repository can
// put one; a focal file must not carry the user's files from elsewhere out
// over the bridge, nor hang the reply on a pipe.
TEST_F(StreamContextTest, FocalFilesOnlyRegularFilesInsideTheProject) {
  TempDir outside;
  const fs::path secret = outside.path() / "credentials";
  write_text(secret, "outside the project");
  const fs::path inside = file("src/inside.rs", "fn inside() {}");
  const fs::path link_in = root() / "src/link_in.rs";
  fs::create_symlink(inside, link_in);
  const fs::path link_out = root() / "src/link_out.rs";
  fs::create_symlink(secret, link_out);
  const fs::path link_dir_out = root() / "lib";  // a folder link leading out
  fs::create_directory_symlink(outside.path(), link_dir_out);
  const fs::path fifo = root() / "src/pipe.rs";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    fs::path focal;
    bool shown;
  };
  const Case cases[] = {
      {link_in, true},
      {link_out, false},
      {link_dir_out / "credentials", false},
      {secret, false},  // stored outside the root
      {fifo, false},
      {"/dev/zero", false},
  };
  // Each path is held by the index, as a link may be (or have been when its target
  // moved out): the file itself is checked again when it is read.
  for (const Case& c : cases) {
    auto held = pool_->execute("INSERT INTO memory_units (id, unit_type, file_path, content, "
                               "created_at, updated_at) VALUES (?1, 'file', ?2, '', '', '')",
                               c.focal.string() + "#file", c.focal.string());
    ASSERT_TRUE(held) << held.error().full();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.focal.string());
    focus({{c.focal, 100}});
    const std::string text = build();
    EXPECT_EQ(text.find("outside the project"), std::string::npos) << text;
    EXPECT_EQ(text.find("### 📁 Focal File:") != std::string::npos, c.shown) << text;
  }
}

TEST_F(StreamContextTest, AtMostThreeSiblingsInListingOrder) {
  const fs::path focal = file("lib/focal.py", "x = 1");
  std::vector<std::string> with_structures;
  for (int i = 0; i < 5; ++i)
    file("lib/s" + std::to_string(i) + ".py", "s", {{"f" + std::to_string(i), "function", "does " + std::to_string(i)}});
  for (const auto& e : fs::directory_iterator(root() / "lib"))
    if (e.path() != focal) with_structures.push_back(e.path().filename().string());
  focus({{focal, 100}});

  const std::string text = build();
  size_t shown = 0, at = 0;
  for (const auto& name : with_structures) {
    bool present = text.find("**lib/" + name + "**") != std::string::npos;
    EXPECT_EQ(present, shown < 3) << name << "\n" << text;
    if (present) {
      size_t pos = text.find("**lib/" + name + "**");
      EXPECT_GT(pos, at);
      at = pos;
      ++shown;
    }
  }
}

TEST_F(StreamContextTest, ParentMutationsThatTheFocalFileUses) {
  const fs::path focal = file("src/use.rs", "use core::parse_config;\nparse_config();");
  focus({{focal, 100}});
  ASSERT_TRUE(store::register_project(manifest_, root()));
  auto deps = store::open_dependency_db();
  ASSERT_TRUE(deps) << deps.error().full();
  ASSERT_TRUE(store::link_dependency(*deps, "core-id", manifest_.id));
  const std::string changed = format_rfc3339(now_utc() - std::chrono::hours(2), UtcSuffix::PlusZero,
                                             Fraction::Micros);
  for (const char* name : {"parse_config", "unused_fn"})
    ASSERT_TRUE(deps->execute(
        "INSERT INTO signature_snapshots (id, project_id, symbol_name, symbol_type, "
        "signature_hash, last_seen_at, changed_at) VALUES (?1, 'core-id', ?1, 'function', 'h', ?2, ?2)",
        std::string(name), changed));

  const std::string text = build();
  EXPECT_NE(text.find("#### ⚠️ At-Risk Parent Mutations Used Here\n*   `parse_config` (function) — "
                      "changed at `" + changed.substr(0, 19) + "`\n\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("unused_fn"), std::string::npos);
}

TEST_F(StreamContextTest, BudgetCutsOnACharacterBoundaryThenRepeatsAreRemoved) {
  // Two focal files declaring the same struct: the second names the first.
  const fs::path one = file("src/one.rs", "struct Point { x: i32 }");
  const fs::path two = file("src/two.rs", "struct Point { x: i32 }");
  focus({{one, 100}, {two, 100}});
  const std::string deduped = build();
  EXPECT_NE(deduped.find("struct Point { /* [Symbol body identical to src/one.rs::Point - "
                         "Deduplicated to save tokens] */ }"),
            std::string::npos)
      << deduped;

  // token_cap 100: 400 bytes at most, a three-byte character at the cut dropped whole.
  std::string big = "// ";
  while (big.size() < 2000) big += "€";
  const fs::path large = file("src/large.rs", big);
  focus({{large, 100}});
  write_text(root() / "Tavrin.toml", "token_cap = 100\n");
  const std::string cut = build();
  const std::string note = "\n\n... [STREAM CONTEXT TRUNCATED TO FIT 100 TOKEN BUDGET] ...";
  EXPECT_LE(cut.size(), 400u);
  EXPECT_GE(cut.size(), 398u);
  EXPECT_TRUE(cut.ends_with(note)) << cut;
  EXPECT_TRUE(is_valid_utf8(cut));
}

// Of a focal file only the budget and a margin are read: a key block that begins in
// what is shown and ends past what was read is masked from its BEGIN line on.
TEST_F(StreamContextTest, AKeyBlockThatRunsPastTheReadIsMasked) {
  std::string key = "-----BEGIN RSA PRIVATE KEY-----\n";
  while (key.size() < (300u << 10)) key += "MIIEpAIBAAKCAQEA7xQ2Lm9Kd4Rt6Yb1Nm3Hs5Fg0Jx2Ae9Zq7Wc2Lp9Xv4Q\n";
  key += "-----END RSA PRIVATE KEY-----\n";
  const fs::path held = file("src/held.rs", "// fixture\n" + key + "fn after() {}\n");
  focus({{held, 100}});
  write_text(root() / "Tavrin.toml", "token_cap = 100\n");
  const std::string cut = build();
  EXPECT_NE(cut.find("// fixture\n[PRIVATE_KEY_REDACTED]"), std::string::npos) << cut;
  EXPECT_EQ(cut.find("MIIEpA"), std::string::npos) << cut;
}

TEST(StreamBudget, CutsSaturatesAndKeepsTheNote) {
  const std::string note5 = "\n\n... [STREAM CONTEXT TRUNCATED TO FIT 5 TOKEN BUDGET] ...";
  EXPECT_EQ(cut_to_stream_budget("short", 5), "short");
  EXPECT_EQ(cut_to_stream_budget(std::string(20, 'x'), 5), std::string(20, 'x'));  // exactly 20 bytes
  // The note alone is longer than the budget: only the note remains.
  EXPECT_EQ(cut_to_stream_budget(std::string(21, 'x'), 5), note5);
  const std::string note20 = "\n\n... [STREAM CONTEXT TRUNCATED TO FIT 20 TOKEN BUDGET] ...";
  // A two-byte "é" straddles the cut at 80 - note bytes: it goes whole.
  const size_t keep = 80 - note20.size();
  std::string text = std::string(keep - 1, 'a') + "é" + std::string(100, 'b');
  EXPECT_EQ(cut_to_stream_budget(text, 20), std::string(keep - 1, 'a') + note20);
  EXPECT_EQ(stream_budget_bytes(150000), 600000u);
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(stream_budget_bytes(max / 4 + 1), max);
  EXPECT_EQ(cut_to_stream_budget("text", max), "text");
}

// A cut inside a fenced block closes it before the note, within the same budget: the
// kept text gives up the room the closing line takes.
TEST(StreamBudget, ACutInsideAFenceClosesItBeforeTheNote) {
  const std::string note = "\n\n... [STREAM CONTEXT TRUNCATED TO FIT 40 TOKEN BUDGET] ...";
  const std::string head = "### 📁 Focal File: `a.md`\n````\n";
  const std::string text = head + std::string(400, 'x') + "\n````\n\n";
  const std::string cut = cut_to_stream_budget(text, 40);
  EXPECT_EQ(cut, head + std::string(160 - note.size() - head.size() - 5, 'x') + "\n````" + note);
  EXPECT_EQ(cut.size(), 160u);
  // Moving the cut back to make room for the closing line still leaves the block
  // open: it is closed all the same, and the whole stays within the budget.
  const size_t room = 160 - note.size();
  const std::string tight = cut_to_stream_budget(std::string(room - 8, 'a') + "\n```\n" + std::string(200, 'b'), 40);
  EXPECT_EQ(tight, std::string(room - 8, 'a') + "\n```\n```" + note);
}

TEST_F(StreamContextTest, FailsWithoutManifestOrWithAnUnopenableIndex) {
  const fs::path focal = file("src/a.rs", "a");
  focus({{focal, 100}});
  pool_.reset();
  fs::remove(store::local_index_path(root()));
  fs::create_directories(store::local_index_path(root()));
  auto no_index = build_stream_context(root(), kNow);
  ASSERT_FALSE(no_index);
  EXPECT_EQ(no_index.error().message(), "Cannot open local DB: " + store::local_index_path(root()).string());

  fs::remove(store::manifest_path(root()));
  EXPECT_FALSE(build_stream_context(root(), kNow));
}

}  // namespace
}  // namespace tavrin::context
