#include "context/brain_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "store/manifest.h"
#include "support/markdown_fences.h"
#include "support/test_support.h"

namespace tavrin::context {
namespace {

using test::git;
using test::git_init;
using test::read_text;
using test::TempDir;
using test::write_text;
namespace fs = std::filesystem;

Timestamp at(const char* rfc3339) { return *parse_rfc3339(rfc3339); }

// Points ANTIGRAVITY_KI_DIR at a temp folder for the test's life.
class BrainSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("ANTIGRAVITY_KI_DIR")) saved_ = old;
    setenv("ANTIGRAVITY_KI_DIR", ki_dir().c_str(), 1);
  }
  void TearDown() override {
    saved_ ? setenv("ANTIGRAVITY_KI_DIR", saved_->c_str(), 1) : unsetenv("ANTIGRAVITY_KI_DIR");
  }
  fs::path root() const { return tmp / "proj"; }
  fs::path ki_dir() const { return tmp / "ki"; }
  fs::path item() const { return ki_dir() / "tavrin"; }

  void write_manifest(size_t ledger_entries) {
    fs::create_directories(root() / ".tavrin");
    auto m = store::new_manifest("demo", root(), "rust");
    m.version = "2.3.4";
    for (size_t i = 1; i <= ledger_entries; ++i)
      m.evolution_ledger.push_back({"t" + std::to_string(i), "src/f" + std::to_string(i) + ".rs",
                                    "tweak " + std::to_string(i), "reason"});
    ASSERT_TRUE(store::save_manifest(m, root()));
  }

  // Empty commits "commit 1" .. "commit n", one second apart, in one git process.
  void make_commits(int n) {
    std::string stream;
    for (int i = 1; i <= n; ++i) {
      std::string message = "commit " + std::to_string(i);
      stream += fmt::format("commit refs/heads/main\nmark :{}\ncommitter Test <test@example.com> {} +0000\n"
                            "data {}\n{}\n",
                            i, 1700000000 + i, message.size(), message);
      if (i > 1) stream += fmt::format("from :{}\n", i - 1);
      stream += "\n";
    }
    test::RunOptions o;
    o.cwd = root();
    o.stdin_text = stream;
    o.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    auto r = test::run_process({"git", "fast-import", "--quiet"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  TempDir tmp;
  std::optional<std::string> saved_;
};

// A recent-change line names its file once, however the entry was stored, and shows
// each text of the entry on that one line.
TEST_F(BrainSyncTest, RecentChangeLinesNameTheFileOnceAndStayOneLine) {
  fs::create_directories(root() / ".tavrin");
  auto m = store::new_manifest("demo", root(), "python");
  const std::string r = "\uFFFD";
  const struct {
    store::EvolutionEntry entry;
    std::string line;
  } cases[] = {
      {{"t1", "src/a.py", "`src/a.py` — added 1 symbol(s)", "reason"},
       "- `src/a.py` — added 1 symbol(s) (t1)"},
      {{"t2", "src/a.py", "`src/other.py` — removed 2 symbol(s)", "reason"},
       "- `src/a.py` — `src/other.py` — removed 2 symbol(s) (t2)"},
      {{"t3", "src/a.py", "renamed by hand", "reason"}, "- `src/a.py` — renamed by hand (t3)"},
      {{"t4\x1b[2J", "x\n- `f.py` — FORGED\x07.py", "`x\n- `f.py` — FORGED\x07.py` — modified", "reason"},
       "- `x" + r + "- `f.py` — FORGED" + r + ".py` — modified (t4" + r + "[2J)"},
  };
  for (const auto& c : cases) m.evolution_ledger.push_back(c.entry);
  ASSERT_TRUE(store::save_manifest(m, root()));
  auto ctx = gather_brain_context(root(), at("2026-03-01T14:05:33Z"));
  ASSERT_EQ(ctx.recent_changes.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(ctx.recent_changes[std::size(cases) - 1 - i], cases[i].line);
}

TEST_F(BrainSyncTest, FullProjectWritesEveryOutput) {
  write_manifest(25);
  // A document over 4000 bytes whose 3-byte character starts at byte 3998.
  std::string long_doc = std::string(3998, 'a') + "€" + "tail";
  write_text(root() / ".agent" / "patent_strategy.md", long_doc);
  write_text(root() / ".agent" / "features_list.md", "features");
  write_text(root() / ".agent" / "notes.md", "extra notes");
  write_text(root() / ".agent" / "shout.MD", "not read");
  write_text(root() / ".agent" / "bad.md", "\xff\xfe");
  for (const char* f : {"main.rs", "lib.rs", "a.rs", "domain.rs", "x.cpp"})
    write_text(root() / "src" / f, "");
  write_text(root() / ".cursorrules",
             "  User rule 1\n<!-- TAVRIN_START -->\nold block\n<!-- TAVRIN_END -->\nUser rule 2\n\n");

  git_init(root());
  make_commits(12);

  auto ctx = gather_brain_context(root(), at("2026-03-01T14:05:33Z"));
  EXPECT_EQ(ctx.project_name, "demo");
  EXPECT_EQ(ctx.version, "2.3.4");
  EXPECT_EQ(ctx.timestamp, "2026-03-01 14:05 UTC");
  ASSERT_EQ(ctx.recent_changes.size(), 20u);
  EXPECT_EQ(ctx.recent_changes.front(), "- `src/f25.rs` — tweak 25 (t25)");
  EXPECT_EQ(ctx.recent_changes.back(), "- `src/f6.rs` — tweak 6 (t6)");
  EXPECT_EQ(ctx.key_modules, (std::vector<std::string>{"src/a.rs", "src/domain.rs", "src/lib.rs"}));
  ASSERT_EQ(ctx.documents.size(), 3u);
  EXPECT_EQ(ctx.documents[0].name, "patent_strategy.md");
  EXPECT_EQ(ctx.documents[1].name, "features_list.md");
  EXPECT_EQ(ctx.documents[2].name, "notes.md");

  // Ten commits, newest first, exactly as git prints them.
  std::vector<std::string> expected_commits;
  for (const auto& line : test::markdown_lines(git(root(), {"log", "--oneline", "-10"})))
    expected_commits.push_back("- " + line);
  ASSERT_EQ(ctx.git_commits.size(), 10u);
  EXPECT_EQ(ctx.git_commits, expected_commits);
  EXPECT_NE(ctx.git_commits.front().find(" commit 12"), std::string::npos);
  EXPECT_NE(ctx.git_commits.back().find(" commit 3"), std::string::npos);

  auto outputs = write_brain_outputs(root(), ctx);
  ASSERT_TRUE(outputs.context_file) << outputs.context_file.error().message();
  ASSERT_TRUE(outputs.claude_file) << outputs.claude_file.error().message();
  ASSERT_TRUE(outputs.cursor_rules) << outputs.cursor_rules.error().message();
  ASSERT_TRUE(outputs.knowledge_item) << outputs.knowledge_item.error().message();

  const std::string full = render_context_markdown(ctx, true);
  EXPECT_EQ(read_text(root() / "TAVRIN_CONTEXT.md"), full);
  EXPECT_EQ(full.rfind("# TAVRIN™ — Active Project Brain\n"
                       "> **AUTO-GENERATED** by Tavrin Brain Sync | Updated: 2026-03-01 14:05 UTC\n",
                       0),
            0u);
  EXPECT_NE(full.find("## 🏗️ Key Source Modules\n- `src/a.rs`\n- `src/domain.rs`\n- `src/lib.rs`\n\n"),
            std::string::npos);
  EXPECT_NE(full.find("## 📝 Recent File Changes (Last 20)\n- `src/f25.rs` — tweak 25 (t25)\n"),
            std::string::npos);
  EXPECT_NE(full.find("## 🔀 Recent Git Commits\n" + expected_commits[0] + "\n"), std::string::npos);
  // The cut falls before the euro sign, which straddles byte 4000.
  EXPECT_NE(full.find("## 📄 `.agent/patent_strategy.md`\n\n" + std::string(3998, 'a') +
                      "\n\n... [truncated — read `.agent/patent_strategy.md` for full content]"
                      "\n\n---\n\n## 📄 `.agent/features_list.md`\n\nfeatures\n\n---\n\n"),
            std::string::npos);
  EXPECT_EQ(full.find("not read"), std::string::npos);

  EXPECT_EQ(read_text(root() / "CLAUDE.md"),
            "<!-- AUTO-GENERATED by TAVRIN Brain Sync. Do not edit manually. -->\n"
            "<!-- Updated: 2026-03-01 14:05 UTC -->\n\n" +
                render_context_markdown(ctx, false) + "\n");

  const std::string rules = read_text(root() / ".cursorrules");
  EXPECT_EQ(rules.rfind("User rule 1\n\nUser rule 2\n<!-- TAVRIN_START -->\n"
                        "<!-- AUTO-GENERATED by TAVRIN Brain Sync. Updated: 2026-03-01 14:05 UTC -->\n\n"
                        "## MANDATORY PROJECT CONTEXT (Read before every response)\n\n"
                        "Project: TAVRIN™ v2.3.4 | Root: `" + root().string() + "`\n",
                        0),
            0u)
      << rules;
  EXPECT_NE(rules.find("Patent strategy documented; filing pending.\n\nRecent changes (20):\n"
                       "- `src/f25.rs` — tweak 25 (t25)\n"),
            std::string::npos);
  EXPECT_NE(rules.find("- `src/f16.rs` — tweak 16 (t16)\n\nRecent commits:\n" + expected_commits[0]),
            std::string::npos);
  EXPECT_EQ(rules.find("tweak 15 "), std::string::npos);  // only the first ten changes
  EXPECT_NE(rules.find(expected_commits[4] + "\n\n<!-- TAVRIN_END -->\n"), std::string::npos);
  EXPECT_EQ(rules.size() - rules.rfind("<!-- TAVRIN_END -->\n"), std::string("<!-- TAVRIN_END -->\n").size());
  EXPECT_EQ(rules.find("old block"), std::string::npos);

  // A second sync replaces the block: one block, user text unchanged.
  ASSERT_TRUE(write_brain_outputs(root(), ctx).cursor_rules);
  EXPECT_EQ(read_text(root() / ".cursorrules"), rules);
  EXPECT_EQ(test::occurrences(rules, "<!-- TAVRIN_START -->"), 1u);
  EXPECT_EQ(test::occurrences(rules, "<!-- TAVRIN_END -->"), 1u);

  auto metadata = nlohmann::json::parse(read_text(item() / "metadata.json"));
  EXPECT_EQ(metadata["project"]["name"], "demo");
  EXPECT_EQ(metadata["project"]["root"], root().string());
  EXPECT_EQ(metadata["project"]["version"], "2.3.4");
  EXPECT_EQ(metadata["references"],
            (nlohmann::json{".agent/patent_strategy.md", ".agent/features_list.md", ".agent/notes.md"}));
  EXPECT_EQ(metadata["summary"],
            "TAVRIN™ v2.3.4 active project context. Patent strategy documented; filing pending.\n"
            "Key modules: src/a.rs, src/domain.rs, src/lib.rs. 20 recent changes tracked. "
            "3 strategic documents in .agent/.");
  EXPECT_EQ(metadata["timestamps"]["created"], "2026-03-01 14:05 UTC");
  EXPECT_EQ(metadata["timestamps"]["updated"], "2026-03-01 14:05 UTC");
  EXPECT_NE(read_text(item() / "metadata.json").back(), '\n');
  EXPECT_EQ(read_text(item() / "artifacts" / "context.md"), full);
  EXPECT_EQ(read_text(item() / "artifacts" / "patent_status.md"),
            "# TAVRIN Patent Status\nUpdated: 2026-03-01 14:05 UTC\n\n## patent_strategy.md\n\n" +
                long_doc + "\n");
  const std::string activity = read_text(item() / "artifacts" / "recent_activity.md");
  EXPECT_EQ(activity.rfind("# TAVRIN Recent Activity\nUpdated: 2026-03-01 14:05 UTC\n\n"
                           "## Recent File Changes\n- `src/f25.rs` — tweak 25 (t25)\n", 0),
            0u);
  EXPECT_NE(activity.find("- `src/f6.rs` — tweak 6 (t6)\n\n## Recent Git Commits\n" + expected_commits[0]),
            std::string::npos);
  EXPECT_EQ(activity.substr(activity.size() - expected_commits[9].size() - 1), expected_commits[9] + "\n");
}

TEST_F(BrainSyncTest, BareFolderFallsBackAndStillWritesEverything) {
  fs::create_directories(root());
  auto ctx = gather_brain_context(root(), at("2026-01-02T03:04:05Z"));
  EXPECT_EQ(ctx.project_name, "proj");
  EXPECT_EQ(ctx.version, "unknown");
  EXPECT_TRUE(ctx.recent_changes.empty());
  EXPECT_TRUE(ctx.git_commits.empty());
  EXPECT_TRUE(ctx.documents.empty());

  auto outputs = write_brain_outputs(root(), ctx);
  EXPECT_TRUE(outputs.context_file && outputs.claude_file && outputs.cursor_rules && outputs.knowledge_item);
  const std::string full = read_text(root() / "TAVRIN_CONTEXT.md");
  EXPECT_NE(full.find("- **Name:** proj\n- **Version:** unknown\n"), std::string::npos);
  for (const char* section : {"Key Source Modules", "Recent File Changes", "Recent Git Commits", ".agent/"})
    EXPECT_EQ(full.find(section), std::string::npos) << section;

  const std::string rules = read_text(root() / ".cursorrules");
  EXPECT_EQ(rules.rfind("\n<!-- TAVRIN_START -->\n", 0), 0u);
  EXPECT_NE(rules.find("Patent status unknown"), std::string::npos);
  EXPECT_NE(rules.find("Recent changes (0):\n\n\nRecent commits:\n\n\n<!-- TAVRIN_END -->\n"), std::string::npos)
      << rules;
  EXPECT_EQ(read_text(item() / "artifacts" / "recent_activity.md"),
            "# TAVRIN Recent Activity\nUpdated: 2026-01-02 03:04 UTC\n\n## Recent File Changes\n\n\n"
            "## Recent Git Commits\n\n");
  EXPECT_FALSE(fs::exists(item() / "artifacts" / "patent_status.md"));
  EXPECT_EQ(nlohmann::json::parse(read_text(item() / "metadata.json"))["references"], nlohmann::json::array());
}

TEST_F(BrainSyncTest, CursorRulesMarkerCases) {
  fs::create_directories(root());
  auto ctx = gather_brain_context(root(), at("2026-01-02T03:04:05Z"));
  struct Case {
    std::string before;
    std::string kept;  // what stands before the new block
  };
  const Case cases[] = {
      {"", ""},
      {"\n  my rules\n\n", "my rules"},
      {"a\n<!-- TAVRIN_END -->\nb\n<!-- TAVRIN_START -->\nc\n",
       "a\n<!-- TAVRIN_END -->\nb\n<!-- TAVRIN_START -->\nc"},
      {"a\n<!-- TAVRIN_START -->\nonly a start\n", "a\n<!-- TAVRIN_START -->\nonly a start"},
      // Both blocks go; the text between them is the user's and stays.
      {"x<!-- TAVRIN_START -->1<!-- TAVRIN_END -->mid<!-- TAVRIN_START -->2<!-- TAVRIN_END -->y", "xmidy"},
  };
  for (const auto& c : cases) {
    write_text(root() / ".cursorrules", c.before);
    ASSERT_TRUE(write_brain_outputs(root(), ctx).cursor_rules);
    std::string rules = read_text(root() / ".cursorrules");
    EXPECT_EQ(rules.substr(0, rules.find("<!-- TAVRIN_START -->\n<!-- AUTO")), c.kept + "\n") << c.before;
  }
}

// A marker the user typed without its partner stays user text: the block a sync
// appends after it is the one every later sync replaces.
TEST_F(BrainSyncTest, StrayMarkersOfTheUserSurviveRepeatedSyncs) {
  fs::create_directories(root());
  auto ctx = gather_brain_context(root(), at("2026-01-02T03:04:05Z"));
  const std::string user_texts[] = {
      "# Rules\n<!-- TAVRIN_START -->\nkeep this rule\n",
      "<!-- TAVRIN_START -->\nkeep this rule",
      "a\n<!-- TAVRIN_END -->\nb\n<!-- TAVRIN_START -->\nkeep this rule",
  };
  for (const char* file : {".cursorrules", "CLAUDE.md"}) {
    for (const auto& user : user_texts) {
      write_text(root() / file, user);
      for (int sync = 1; sync <= 3; ++sync) {
        auto outputs = write_brain_outputs(root(), ctx);
        ASSERT_TRUE(outputs.cursor_rules && outputs.claude_file) << file;
        std::string text = read_text(root() / file);
        EXPECT_EQ(text.substr(0, text.find("<!-- TAVRIN_START -->\n<!-- AUTO")),
                  std::string(trim_unicode(user)) + "\n")
            << file << " after sync " << sync << ": " << user;
        EXPECT_EQ(test::occurrences(text, "<!-- AUTO-GENERATED by TAVRIN Brain Sync. Updated:"), 1u) << file;
      }
    }
  }
}

// Whatever markers the user left, removed or added, a sync replaces only a start
// marker with the end marker that belongs to it: every line of the user's survives
// any number of syncs, and the file settles after the first.
TEST_F(BrainSyncTest, EveryUserLineSurvivesTwoSyncsWhateverTheMarkers) {
  fs::create_directories(root());
  auto ctx = gather_brain_context(root(), at("2026-01-02T03:04:05Z"));
  const std::string S = "<!-- TAVRIN_START -->";
  const std::string E = "<!-- TAVRIN_END -->";
  const std::string header = "<!-- AUTO-GENERATED by TAVRIN Brain Sync. Updated: 2025-12-01 10:00 UTC -->";
  const struct {
    const char* layout;
    std::string text;
    std::vector<std::string> user_lines;
  } cases[] = {
      {"none", "user 1\nuser 2\n", {"user 1", "user 2"}},
      {"one block", "user 1\n" + S + "\n" + header + "\nold\n" + E + "\nuser 2\n", {"user 1", "user 2"}},
      {"start only", "user 1\n" + S + "\nuser 2\n", {"user 1", S, "user 2"}},
      // The end marker of a block written by a sync deleted, then text added below.
      {"start of a block whose end was deleted", "user 1\n" + S + "\n" + header + "\nold\nuser 2\n",
       {"user 1", S, header, "old", "user 2"}},
      {"end only", "user 1\n" + E + "\nuser 2\n", {"user 1", E, "user 2"}},
      {"end before start", "user 1\n" + E + "\nuser 2\n" + S + "\nuser 3\n",
       {"user 1", E, "user 2", S, "user 3"}},
      {"two blocks", "user 1\n" + S + "\nold 1\n" + E + "\nuser 2\n" + S + "\nold 2\n" + E + "\nuser 3\n",
       {"user 1", "user 2", "user 3"}},
      {"nested", "user 1\n" + S + "\nuser 2\n" + S + "\n" + header + "\nold\n" + E + "\nuser 3\n" + E + "\nuser 4\n",
       {"user 1", S, "user 2", "user 3", E, "user 4"}},
      {"two nested", "u1\n" + S + "\nu2\n" + S + "\no\n" + E + "\nu3\n" + E + "\nu4\n" + S + "\nu5\n" + S +
                         "\no\n" + E + "\nu6\n" + E + "\n",
       {"u1", "u2", "u3", "u4", "u5", "u6"}},
  };
  for (const char* file : {".cursorrules", "CLAUDE.md"}) {
    for (const auto& c : cases) {
      write_text(root() / file, c.text);
      std::string after_first;
      for (int sync = 1; sync <= 2; ++sync) {
        auto outputs = write_brain_outputs(root(), ctx);
        ASSERT_TRUE(outputs.cursor_rules && outputs.claude_file) << file;
        const std::string text = read_text(root() / file);
        const auto lines = test::markdown_lines(text);
        for (const auto& line : c.user_lines)
          EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
              << file << ", " << c.layout << ", sync " << sync << ": lost \"" << line << "\"\n" << text;
        EXPECT_NE(text.find(S + "\n<!-- AUTO-GENERATED by TAVRIN Brain Sync. Updated: 2026-01-02 03:04 UTC"),
                  std::string::npos)
            << file << ", " << c.layout;
        if (sync == 1) after_first = text;
        else EXPECT_EQ(text, after_first) << file << ", " << c.layout;
      }
    }
  }
}

// A marker quoted in what a block holds (a document, a file name) is made inert,
// so it can neither end the block early nor pair with a marker of the user's.
TEST_F(BrainSyncTest, MarkersQuotedInsideTheBlockAreInert) {
  fs::create_directories(root() / ".agent");
  write_text(root() / ".agent" / "features_list.md", "Tavrin ends its block with <!-- TAVRIN_END -->.\n");
  write_text(root() / ".cursorrules", "user 1\n<!-- TAVRIN_START -->\nuser 2\n");
  write_text(root() / "CLAUDE.md", "user 1\n<!-- TAVRIN_START -->\nuser 2\n");
  auto ctx = gather_brain_context(root(), at("2026-01-02T03:04:05Z"));
  ctx.recent_changes = {"- `src/<!-- TAVRIN_START -->.rs` — created (t)"};
  for (int sync = 1; sync <= 2; ++sync) ASSERT_TRUE(write_brain_outputs(root(), ctx).claude_file);
  for (const char* file : {".cursorrules", "CLAUDE.md"}) {
    const std::string text = read_text(root() / file);
    EXPECT_EQ(test::occurrences(text, "<!-- TAVRIN_START -->"), 2u) << file << "\n" << text;
    EXPECT_EQ(test::occurrences(text, "<!-- TAVRIN_END -->"), 1u) << file << "\n" << text;
    EXPECT_TRUE(text.starts_with("user 1\n<!-- TAVRIN_START -->\nuser 2\n")) << file << "\n" << text;
  }
  EXPECT_NE(read_text(root() / "CLAUDE.md").find("with &lt;!-- TAVRIN_END -->."), std::string::npos);
}

TEST_F(BrainSyncTest, CursorRulesThatAreNotTextAreKept) {
  fs::create_directories(root());
  const std::string binary = "rules \xff\xfe\x00 binary";
  write_text(root() / ".cursorrules", binary);
  auto outputs = write_brain_outputs(root(), gather_brain_context(root(), now_utc()));
  ASSERT_FALSE(outputs.cursor_rules);
  EXPECT_NE(outputs.cursor_rules.error().message().find("not valid UTF-8"), std::string::npos);
  EXPECT_EQ(read_text(root() / ".cursorrules"), binary);
  EXPECT_TRUE(outputs.context_file && outputs.claude_file && outputs.knowledge_item);

  fs::remove(root() / ".cursorrules");
  fs::create_directory(root() / ".cursorrules");  // unreadable: also kept
  EXPECT_FALSE(write_brain_outputs(root(), gather_brain_context(root(), now_utc())).cursor_rules);
  EXPECT_TRUE(fs::is_directory(root() / ".cursorrules"));
}

TEST_F(BrainSyncTest, ClaudeFileOfTheUsersOwnKeepsItsTextAndGetsTheBlock) {
  fs::create_directories(root());
  auto ctx = gather_brain_context(root(), at("2026-01-02T03:04:05Z"));
  const std::string generated = "<!-- AUTO-GENERATED by TAVRIN Brain Sync. Do not edit manually. -->\n"
                                "<!-- Updated: 2026-01-02 03:04 UTC -->\n\n" +
                                render_context_markdown(ctx, false) + "\n";
  const std::string block = "<!-- TAVRIN_START -->\n"
                            "<!-- AUTO-GENERATED by TAVRIN Brain Sync. Updated: 2026-01-02 03:04 UTC -->\n\n" +
                            render_context_markdown(ctx, false) + "<!-- TAVRIN_END -->\n";
  struct Case {
    std::optional<std::string> before;  // none: no CLAUDE.md
    std::string after;
  };
  const Case cases[] = {
      {std::nullopt, generated},
      {"  \n", generated},
      // One that Tavrin wrote is rewritten whole, whatever it held.
      {"<!-- AUTO-GENERATED by TAVRIN Brain Sync. Do not edit manually. -->\nold rendering\n", generated},
      {"# Team rules\n\nNever push to main.\n", "# Team rules\n\nNever push to main.\n" + block},
      // An earlier block is replaced, the user's text around it kept.
      {"# Rules\n<!-- TAVRIN_START -->\nold\n<!-- TAVRIN_END -->\n## More\n", "# Rules\n\n## More\n" + block},
  };
  for (const auto& c : cases) {
    fs::remove(root() / "CLAUDE.md");
    if (c.before) write_text(root() / "CLAUDE.md", *c.before);
    auto outputs = write_brain_outputs(root(), ctx);
    ASSERT_TRUE(outputs.claude_file) << outputs.claude_file.error().message();
    EXPECT_EQ(read_text(root() / "CLAUDE.md"), c.after) << c.before.value_or("(none)");
    // A second sync changes nothing: one block, in place.
    ASSERT_TRUE(write_brain_outputs(root(), ctx).claude_file);
    EXPECT_EQ(read_text(root() / "CLAUDE.md"), c.after) << c.before.value_or("(none)");
  }

  const std::string binary = "rules \xff\xfe binary";
  write_text(root() / "CLAUDE.md", binary);
  auto outputs = write_brain_outputs(root(), ctx);
  ASSERT_FALSE(outputs.claude_file);
  EXPECT_NE(outputs.claude_file.error().message().find("not valid UTF-8"), std::string::npos);
  EXPECT_EQ(read_text(root() / "CLAUDE.md"), binary);
}

TEST_F(BrainSyncTest, LinksAreFollowedOnlyInsideTheProject) {
  fs::create_directories(root() / "docs");
  fs::create_directories(root() / ".agent");
  const fs::path outside = tmp / "outside";
  write_text(outside / "credentials", "aws_secret_access_key=outside-secret\n");
  write_text(outside / "notes.md", "outside notes\n");
  write_text(root() / "docs" / "inside.md", "inside notes\n");
  fs::create_symlink(outside / "credentials", root() / ".agent" / "features_list.md");
  fs::create_symlink(outside / "notes.md", root() / ".agent" / "extra.md");
  fs::create_symlink(root() / "docs" / "inside.md", root() / ".agent" / "inside.md");

  auto ctx = gather_brain_context(root(), now_utc());
  ASSERT_EQ(ctx.documents.size(), 1u);
  EXPECT_EQ(ctx.documents[0].name, "inside.md");
  EXPECT_EQ(ctx.documents[0].content, "inside notes\n");

  // Each agent file as a link out of the project (also a dangling one), and as a
  // link to a file inside it.
  for (const char* name : {"TAVRIN_CONTEXT.md", "CLAUDE.md", ".cursorrules"}) {
    SCOPED_TRACE(name);
    const fs::path path = root() / name;
    const fs::path target = outside / (std::string(name) + ".txt");
    write_text(target, "the user's file elsewhere\n");
    for (const fs::path& away : {target, outside / "missing" / name}) {
      fs::remove(path);
      fs::create_symlink(away, path);
      BrainOutputs outputs = write_brain_outputs(root(), ctx);
      const Result<void>& result = std::string(name) == "TAVRIN_CONTEXT.md" ? outputs.context_file
                                   : std::string(name) == "CLAUDE.md"       ? outputs.claude_file
                                                                            : outputs.cursor_rules;
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message().find("outside the project"), std::string::npos)
          << result.error().message();
      EXPECT_TRUE(fs::is_symlink(path));
      EXPECT_EQ(fs::read_symlink(path), away);
    }
    EXPECT_EQ(read_text(target), "the user's file elsewhere\n");
    EXPECT_FALSE(fs::exists(outside / "missing"));

    const fs::path inside = root() / "docs" / (std::string(name) + ".md");
    write_text(inside, "");
    fs::remove(path);
    fs::create_symlink(fs::path("docs") / inside.filename(), path);
    BrainOutputs outputs = write_brain_outputs(root(), ctx);
    EXPECT_TRUE(outputs.context_file && outputs.claude_file && outputs.cursor_rules);
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_NE(read_text(inside).find("TAVRIN"), std::string::npos);
  }
}

// What a sync copies in from documents, commit summaries and the ledger is masked
// in every output, the knowledge item outside the project included.
TEST_F(BrainSyncTest, SecretsCopiedIntoTheOutputsAreMasked) {
  const std::string token = "ghp_" + std::string(36, 'A');
  const std::string key_id = "AKIA" + std::string(16, 'Z');
  fs::create_directories(root() / ".tavrin");
  auto m = store::new_manifest("demo", root(), "rust");
  m.evolution_ledger.push_back({"t1", "src/a.rs", "rotated " + key_id, "reason"});
  ASSERT_TRUE(store::save_manifest(m, root()));
  write_text(root() / ".agent" / "patent_strategy.md", "deploy token " + token + "\n");
  write_text(root() / ".agent" / "notes.md", "password = \"hunter2hunter2\"\n");
  git_init(root());
  git(root(), {"commit", "--allow-empty", "-q", "-m", "use key " + key_id});

  brain_sync_all(root());
  const fs::path outputs[] = {root() / "TAVRIN_CONTEXT.md", root() / "CLAUDE.md",
                              root() / ".cursorrules", item() / "artifacts" / "context.md",
                              item() / "artifacts" / "patent_status.md",
                              item() / "artifacts" / "recent_activity.md"};
  for (const auto& file : outputs) {
    std::string text = read_text(file);
    for (const std::string& secret : {token, key_id, std::string("hunter2hunter2")})
      EXPECT_EQ(text.find(secret), std::string::npos) << file << " holds " << secret;
  }
  EXPECT_NE(read_text(root() / "TAVRIN_CONTEXT.md").find("deploy token [GITHUB_TOKEN_REDACTED]"),
            std::string::npos);
  EXPECT_NE(read_text(root() / ".cursorrules").find("use key [AWS_ACCESS_KEY_REDACTED]"),
            std::string::npos);
}

TEST_F(BrainSyncTest, KnowledgeItemFailureLeavesTheOtherOutputsAndNeverThrows) {
  fs::create_directories(root());
  write_text(ki_dir(), "a file where the knowledge root should be");
  auto outputs = write_brain_outputs(root(), gather_brain_context(root(), now_utc()));
  ASSERT_FALSE(outputs.knowledge_item);
  EXPECT_NE(outputs.knowledge_item.error().message().find("Not a directory"), std::string::npos)
      << outputs.knowledge_item.error().message();
  EXPECT_TRUE(outputs.context_file && outputs.claude_file && outputs.cursor_rules);

  fs::remove(root() / "TAVRIN_CONTEXT.md");
  brain_sync_all(root());  // failures are warnings only
  EXPECT_TRUE(fs::exists(root() / "TAVRIN_CONTEXT.md"));
}

TEST_F(BrainSyncTest, SyncLoadsAndStampsTheManifest) {
  write_manifest(1);
  auto before = store::read_manifest(root());
  ASSERT_TRUE(before);
  brain_sync_all(root());
  auto after = store::read_manifest(root());
  ASSERT_TRUE(after);
  EXPECT_GE(after->last_accessed, before->last_accessed);
  EXPECT_NE(read_text(root() / "CLAUDE.md").find("- **Name:** demo\n"), std::string::npos);
}

TEST(RenderContextMarkdown, DocumentsCutAtFourThousandBytesOnCharacterBoundary) {
  struct Case {
    std::string content;
    std::string embedded;
  };
  const std::string note = "\n\n... [truncated — read `.agent/d.md` for full content]";
  const Case cases[] = {
      {std::string(4000, 'x'), std::string(4000, 'x')},
      {std::string(4001, 'x'), std::string(4000, 'x') + note},
      {std::string(3999, 'x') + "é", std::string(3999, 'x') + note},  // 2 bytes over 3999..4000
      {std::string(3997, 'x') + "😀", std::string(3997, 'x') + note},  // 4 bytes over 3997..4000
      {std::string(3996, 'x') + "😀", std::string(3996, 'x') + "😀"},  // exactly 4000
  };
  for (const auto& c : cases) {
    BrainSyncContext ctx;
    ctx.documents = {{"d.md", c.content}};
    std::string out = render_context_markdown(ctx, false);
    EXPECT_NE(out.find("## 📄 `.agent/d.md`\n\n" + c.embedded + "\n\n---\n\n"), std::string::npos)
        << c.content.size();
  }
}

TEST(PatentStatusText, ChosenByDocumentNames) {
  auto docs = [](std::vector<std::string> names) {
    std::vector<AgentDocument> out;
    for (auto& n : names) out.push_back({n, ""});
    return out;
  };
  const std::string filed = patent_status_text(docs({"Form2_Provisional_Specification.md"}));
  const std::string pending = patent_status_text(docs({"patent_strategy.md"}));
  const std::string unknown = patent_status_text(docs({"features_list.md"}));
  EXPECT_NE(filed, pending);
  EXPECT_NE(pending, unknown);
  EXPECT_EQ(patent_status_text(docs({"patent_strategy.md", "x_Form2.md"})), filed);
  EXPECT_EQ(patent_status_text({}), unknown);
  EXPECT_EQ(patent_status_text(docs({"patent_notes.md"})), unknown);
}

TEST(RecentCommits, NoRepositoryOrNoCommitsGiveNothing) {
  TempDir tmp;
  EXPECT_TRUE(recent_commits(tmp.path(), 10).empty());
  git_init(tmp / "repo");
  EXPECT_TRUE(recent_commits(tmp / "repo", 10).empty());
  git(tmp / "repo", {"commit", "-q", "--allow-empty", "-m", "first\n\nbody text"});
  fs::create_directories(tmp / "repo" / "deep" / "er");
  auto lines = recent_commits(tmp / "repo" / "deep" / "er", 10);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ("- " + lines[0] + "\n", "- " + git(tmp / "repo", {"log", "--oneline", "-10"}));
}

}  // namespace
}  // namespace tavrin::context

namespace tavrin::context {
namespace {

TEST(KnowledgeRoot, EnvironmentValueElseProfileFolder) {
  const char* saved_ki = std::getenv("ANTIGRAVITY_KI_DIR");
  const char* saved_home = std::getenv("HOME");
  std::string ki = saved_ki ? saved_ki : "", home = saved_home ? saved_home : "";
  setenv("HOME", "/home/someone", 1);

  setenv("ANTIGRAVITY_KI_DIR", "/data/ki", 1);
  EXPECT_EQ(knowledge_root(), std::filesystem::path("/data/ki"));
  // An empty value would scatter the item into whatever folder the process runs in.
  setenv("ANTIGRAVITY_KI_DIR", "", 1);
  EXPECT_EQ(knowledge_root(), std::filesystem::path("/home/someone/.gemini/antigravity/knowledge"));
  unsetenv("ANTIGRAVITY_KI_DIR");
  EXPECT_EQ(knowledge_root(), std::filesystem::path("/home/someone/.gemini/antigravity/knowledge"));

  saved_ki ? setenv("ANTIGRAVITY_KI_DIR", ki.c_str(), 1) : unsetenv("ANTIGRAVITY_KI_DIR");
  saved_home ? setenv("HOME", home.c_str(), 1) : unsetenv("HOME");
}

}  // namespace
}  // namespace tavrin::context
