// What `init`, `power-up`, `context` and `watch` leave in a project and say about
// it, end to end: the agent files beside a user's own files and links, a damaged
// manifest, the intent, the legal lines and the hints printed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/database.h"
#include "support/markdown_fences.h"
#include "support/test_support.h"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

// True when part occurs anywhere in text; an empty part always counts as contained, since find of
// an empty string returns 0.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Counts every occurrence, including overlapping ones, because the next search starts one byte
// past the last hit: "aaa" holds "aa" twice, at 0 and 1.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

fs::path manifest_path(const fs::path& root) { return root / ".tavrin" / "tavrin_manifest.json"; }

// nlohmann parse throws on text that is not JSON, so callers use this only after init has written
// a manifest it can read.
nlohmann::ordered_json manifest_of(const fs::path& root) {
  return nlohmann::ordered_json::parse(read_text(manifest_path(root)));
}

// Runs init with the project folder as the working directory, which is how the command finds its
// project.
ProcessResult init(const Sandbox& sb, const fs::path& root) { return sb.tavrin({"init"}, in_dir(root)); }

// The user's text must survive byte for byte as the start of the file, with the start marker right
// after it; rfind with position 0 only matches at offset 0, so the check is a starts-with that
// reports where else the text went.
TEST(AgentFiles, AUsersOwnClaudeFileKeepsItsTextAndTheWatcherSettles) {
  Sandbox sb;
  fs::path root = sb.make_dir("proj");
  git_init(root);
  fs::create_directories(root / "src");
  const std::string own = "# Team rules\n\nAlways run the linter before a commit.\n";
  write_text(root / "CLAUDE.md", own);
  auto r = init(sb, root);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string claude = read_text(root / "CLAUDE.md");
  EXPECT_EQ(claude.rfind(own + "<!-- TAVRIN_START -->\n", 0), 0u) << claude;
  EXPECT_TRUE(contains(claude, "# TAVRIN™ Project Context\n")) << claude;
  EXPECT_TRUE(claude.ends_with("<!-- TAVRIN_END -->\n"));

  auto m = manifest_of(root);
  // The config is edited before the watch starts, so the daemon begins with a 50 ms debounce and
  // auto_backup off instead of the values init wrote.
  m["config"]["watcher_debounce_ms"] = 50;
  m["config"]["auto_backup"] = false;
  write_text(manifest_path(root), m.dump(2));
  auto options = in_dir(root);
  options.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
  auto daemon = sb.start_tavrin({"-v", "watch"}, options);
  // Nothing is written until the ready line appears, so both source files change while the watch
  // is already running; 60 s allows for a slow start.
  ASSERT_TRUE(daemon->wait_for_out(kWatchReady, 60s)) << daemon->out() << daemon->err();

  // The manifest is read again on each call, so the paths reflect whatever the daemon last wrote
  // to the ledger.
  auto ledger_paths = [&] {
    std::vector<std::string> paths;
    const auto manifest = manifest_of(root);
    for (const auto& e : manifest["evolution_ledger"]) paths.push_back(e["file_path"]);
    return paths;
  };
  // A change is processed and synced into the block; the daemon's own rewrite of
  // CLAUDE.md then reaches it as an event before the second change does.
  write_text(root / "src" / "one.rs", "pub fn one() {}\n");
  // Waiting for the first entry in the block before writing the second file makes the daemon's own
  // CLAUDE.md rewrite arrive as an event before the second change does.
  ASSERT_TRUE(wait_until([&] { return contains(read_text(root / "CLAUDE.md"), "- `src/one.rs` — "); }, 20s))
      << daemon->out() << daemon->err();
  write_text(root / "src" / "two.rs", "pub fn two() {}\n");
  ASSERT_TRUE(wait_until([&] { return contains(read_text(root / "CLAUDE.md"), "- `src/two.rs` — "); }, 20s))
      << daemon->out() << daemon->err();
  // Exactly two ledger entries, in write order, show that the daemon's rewrite of CLAUDE.md added
  // no entry of its own.
  EXPECT_EQ(ledger_paths(), (std::vector<std::string>{"src/one.rs", "src/two.rs"}))
      << daemon->out() << daemon->err();
  claude = read_text(root / "CLAUDE.md");
  EXPECT_EQ(claude.rfind(own + "<!-- TAVRIN_START -->\n", 0), 0u) << claude;
  EXPECT_EQ(count_of(claude, "<!-- TAVRIN_START -->"), 1u);
  // In verbose output this line would mean CLAUDE.md was treated as a changed file; its absence
  // shows the daemon settled instead of reacting to its own write.
  EXPECT_FALSE(contains(daemon->out(), "↺ CLAUDE.md")) << daemon->out();
  // A zero wait that yields no exit status means the daemon is still running and did not crash
  // while handling the events.
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt);
}

TEST(AgentFiles, LinksOutOfTheProjectAreLeftAloneWithAWarning) {
  Sandbox sb;
  fs::path root = sb.make_dir("proj");
  fs::path outside = sb.make_dir("elsewhere");
  write_text(outside / "credentials", "[default]\ntoken-marker-7731\n");
  write_text(outside / "CLAUDE.md", "someone else's file\n");
  fs::create_directories(root / ".agent");
  // The link's target holds a marker string, so any generated file that read through the link
  // would carry the marker and fail the check below.
  fs::create_symlink(outside / "credentials", root / ".agent" / "notes.md");
  fs::create_symlink(outside / "CLAUDE.md", root / "CLAUDE.md");

  auto r = init(sb, root);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_text(outside / "CLAUDE.md"), "someone else's file\n");
  EXPECT_TRUE(fs::is_symlink(root / "CLAUDE.md"));
  // Every file init generates, inside the project and under the sandbox's ki folder, is searched
  // for the marker.
  for (const fs::path& written : {root / "TAVRIN_CONTEXT.md", root / ".cursorrules",
                                  sb.root() / "ki" / "tavrin" / "artifacts" / "context.md",
                                  sb.root() / "ki" / "tavrin" / "metadata.json"})
    EXPECT_FALSE(contains(read_text(written), "token-marker-7731")) << written;
  const std::string said = r.out + r.err;
  EXPECT_TRUE(contains(said, "CLAUDE.md is a symbolic link to " + (outside / "CLAUDE.md").string() +
                                 ", outside the project; left unchanged"))
      << said;
  EXPECT_TRUE(contains(said, ".agent/notes.md leads outside the project")) << said;
  // Only what was written is announced.
  EXPECT_TRUE(contains(r.out, "✅ TAVRIN_CONTEXT.md, .cursorrules generated\n")) << r.out;
  // CLAUDE.md was a link left unchanged, so it must not appear in the list of generated files.
  EXPECT_FALSE(contains(r.out, "CLAUDE.md, .cursorrules generated")) << r.out;
}

TEST(AgentFiles, InitKeepsADamagedManifestAsACopyAndGoesOn) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> damage;
  };
  // Three kinds of damage: valid JSON with a value the test names out of range, text cut at half
  // its length, and an empty file.
  const Case cases[] = {
      {"a field out of range",
       [](const std::string& text) {
         auto m = nlohmann::ordered_json::parse(text);
         m["config"]["loop_guard_threshold"] = 99999999999;
         return m.dump(2);
       }},
      {"truncated", [](const std::string& text) { return text.substr(0, text.size() / 2); }},
      {"empty", [](const std::string&) { return std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    fs::path root = sb.make_dir("proj");
    // A first init creates a good manifest; the intent and tags set next give the damaged copy
    // content that can be compared afterwards.
    ASSERT_EQ(init(sb, root).status, 0);
    auto m = manifest_of(root);
    m["top_level_intent"] = "Keep the ledger.";
    m["tags"] = {"kept"};
    const std::string damaged = c.damage(m.dump(2));
    write_text(manifest_path(root), damaged);

    auto r = init(sb, root);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<fs::path> copies;
    // The copy's name is the manifest name plus a "damaged-" suffix; each case runs in a fresh
    // sandbox, so exactly one copy is expected.
    for (const auto& e : fs::directory_iterator(root / ".tavrin"))
      if (e.path().filename().string().starts_with("tavrin_manifest.json.damaged-")) copies.push_back(e.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_text(copies[0]), damaged);
    EXPECT_TRUE(contains(r.err, "⚠️  Existing manifest could not be read (")) << r.err;
    EXPECT_TRUE(contains(r.err, "kept it as " + copies[0].string())) << r.err;
    auto fresh = manifest_of(root);
    EXPECT_EQ(fresh["name"], "proj");
    // A different id shows init started a new manifest instead of salvaging fields from the
    // damaged one.
    EXPECT_NE(fresh["id"], m["id"]);
  }
}

// A manifest linked to a file outside the project (a cloned tree can carry one) is
// never read, copied or replaced: init stops and names the link.
TEST(AgentFiles, InitRefusesAManifestLinkedOutOfTheProject) {
  Sandbox sb;
  fs::path root = sb.make_dir("proj");
  fs::path outside = sb.make_dir("elsewhere");
  const std::string credentials = "aws_secret_access_key = marker-5521\n";
  write_text(outside / "credentials", credentials);
  fs::create_directories(root / ".tavrin");
  // The manifest path itself is the link, with the .tavrin folder real, so init meets the link
  // where it would read the manifest.
  fs::create_symlink(outside / "credentials", manifest_path(root));

  auto r = init(sb, root);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, manifest_path(root).string() + " is a symbolic link to " +
                                  (outside / "credentials").string() +
                                  ", outside the project; not followed"))
      << r.err;
  EXPECT_TRUE(fs::is_symlink(manifest_path(root)));
  EXPECT_EQ(read_text(outside / "credentials"), credentials);
  // Regular files anywhere in the project are searched and links are skipped, so a marker found
  // here would mean the target's text was copied into the project.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    EXPECT_FALSE(contains(read_text(e.path()), "marker-5521")) << e.path();
  }

  // A .tavrin folder that leads out: nothing is made through it, by init or power-up.
  fs::remove_all(root / ".tavrin");
  // This time the whole .tavrin folder is a link leading out, and the refusal must also hold for
  // power-up on the current folder.
  fs::create_directory_symlink(outside, root / ".tavrin");
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"init"}, std::vector<std::string>{"power-up", "."}}) {
    auto refused = sb.tavrin(command, in_dir(root));
    EXPECT_EQ(refused.status, 1) << command[0];
    EXPECT_TRUE(contains(refused.err, (root / ".tavrin").string() + " is a symbolic link to " +
                                          outside.string() + ", outside the project; not followed"))
        << refused.err;
  }
  // The outside folder still holds only its one file, so neither command created anything through
  // the linked folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1)
      << "only the credentials file";
}

TEST(AgentFiles, TheDefaultIntentIsShownAsNotSet) {
  Sandbox sb;
  fs::path root = sb.make_dir("proj");
  ASSERT_EQ(init(sb, root).status, 0);
  auto r = sb.tavrin({"context", "-e", "-"}, in_dir(root));
  ASSERT_EQ(r.status, 0) << r.err;
  // The default intent is rendered as "(not set)" rather than quoted, while the manifest still
  // stores the default sentence, as the next check shows.
  EXPECT_TRUE(contains(r.out, "## 🎯 TOP-LEVEL INTENT\n— (not set)\n\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "context compiler for AI coding agents")) << r.out;
  EXPECT_EQ(manifest_of(root)["top_level_intent"],
            "A universal persistent memory layer and context compiler for AI coding agents.");

  auto m = manifest_of(root);
  // Once the intent differs from the default it is rendered verbatim under the heading.
  m["top_level_intent"] = "Ship a fast parser.";
  write_text(manifest_path(root), m.dump(2));
  r = sb.tavrin({"context", "-e", "-"}, in_dir(root));
  EXPECT_TRUE(contains(r.out, "## 🎯 TOP-LEVEL INTENT\nShip a fast parser.\n\n")) << r.out;
}

TEST(AgentFiles, LegalLinesSpeakOfTavrinOnly) {
  Sandbox sb;
  fs::path root = sb.make_dir("proj");
  ASSERT_EQ(init(sb, root).status, 0);
  // The two bullet lines after the root in each rendering, the line after the
  // project line in the Cursor block.
  auto lines_after = [](const std::string& text, const std::string& marker, int count) {
    std::vector<std::string> lines;
    size_t at = text.find(marker);
    if (at == std::string::npos) return lines;
    at = text.find('\n', at) + 1;
    for (int i = 0; i < count; ++i) {
      size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  };
  std::vector<std::string> legal;
  for (const fs::path& file : {root / "TAVRIN_CONTEXT.md", root / "CLAUDE.md",
                               sb.root() / "ki" / "tavrin" / "artifacts" / "context.md"})
    for (auto& line : lines_after(read_text(file), "- **Root:**", 2)) legal.push_back(line);
  for (auto& line : lines_after(read_text(root / ".cursorrules"), "Project: TAVRIN™", 1))
    legal.push_back(line);
  // Three renderings with two lines each plus one line from .cursorrules make 7.
  ASSERT_EQ(legal.size(), 7u);
  for (const auto& line : legal) {
    EXPECT_TRUE(contains(line, "Tavrin") || contains(line, "TAVRIN")) << line;
    // A legal line must name Tavrin and must make no claim about the user's project or about
    // copying.
    for (const char* claim : {"project", "Project", "proprietary", "Proprietary", "copy"})
      EXPECT_FALSE(contains(line, claim)) << line;
  }
}

// A document cut inside a code block it opened gets the block closed before the cut's
// note: otherwise the note, the rule and every later document render as code.
TEST(AgentFiles, ADocumentCutInsideAFenceHasItClosedBeforeTheNote) {
  Sandbox sb;
  fs::path root = sb.make_dir("proj");
  fs::create_directories(root / ".agent");
  std::string prose;
  while (prose.size() < 3000) prose += "Plain words about the feature, line after line.\n";
  // A four-backtick block with a three-backtick line inside it, cut at 4,000 bytes.
  std::string code = "````python\n```\n";
  while (code.size() < 3000) code += "def step(x):\n    return x + 1\n";
  // The three-backtick line inside the four-backtick block must not be taken as the block's close.
  write_text(root / ".agent/features_list.md", "# Features\n\n" + prose + code + "````\n\nAfter.\n");
  // A tilde block, indented, cut too.
  std::string tilde = "  ~~~~ yaml\n";
  while (tilde.size() < 5000) tilde += "key: value\n";
  // The tilde block is indented and over 5000 bytes long, so its cut also falls inside the block.
  write_text(root / ".agent/launch_action_plan.md", prose + tilde + "~~~~\n");
  write_text(root / ".agent/pricing_strategy.md", "# Pricing\n\nShort and whole.\n");
  // A whole document that never closes its block takes no more of the page either.
  write_text(root / ".agent/patent_strategy.md", "# Strategy\n\n```\nnever closed\n");
  // A short document whose heading must still render outside any block even when it follows the
  // cut documents.
  write_text(root / ".agent/Form2_Provisional_Specification.md", "# Filing\n");
  ASSERT_EQ(init(sb, root).status, 0);

  // The patent_status artifact gets the same check for the Form2 heading.
  const auto status_lines = markdown_lines(read_text(sb.root() / "ki/tavrin/artifacts/patent_status.md"));
  EXPECT_NE(first_line_outside_fences(status_lines, "## Form2_Provisional_Specification.md"), std::string::npos)
      << numbered(status_lines);

  for (const fs::path& file : {root / "CLAUDE.md", root / "TAVRIN_CONTEXT.md"}) {
    const auto lines = markdown_lines(read_text(file));
    SCOPED_TRACE(file.filename().string());
    // Each heading and truncation note must be found on a line outside every fenced block, which
    // only holds if each cut block was closed before its note.
    for (const char* page_line :
         {"## 📄 `.agent/Form2_Provisional_Specification.md`",
          "... [truncated — read `.agent/features_list.md` for full content]",
          "## 📄 `.agent/launch_action_plan.md`",
          "... [truncated — read `.agent/launch_action_plan.md` for full content]",
          "## 📄 `.agent/pricing_strategy.md`"})
      EXPECT_NE(first_line_outside_fences(lines, page_line), std::string::npos)
          << page_line << "\n" << numbered(lines);
    // The page ends outside every block.
    const auto blocks = fenced_blocks(lines);
    ASSERT_FALSE(blocks.empty());
    // A last block whose close index lies below the line count was closed inside the page.
    EXPECT_LT(blocks.back().close, lines.size()) << numbered(lines);
  }
}

TEST(AgentFiles, PathHintPrintsEachCommandOnce) {
  Sandbox sb;
  fs::path root = sb.make_dir("proj");
  auto options = in_dir(root);
  // A PATH of only the system folders leaves out the folder holding the tavrin binary, so the hint
  // is printed.
  options.env["PATH"] = "/usr/bin:/bin";
  auto r = sb.tavrin({"init"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(contains(r.out, "tavrin is NOT on your system PATH.")) << r.out;
  const std::string folder = tavrin_binary().parent_path().string();
  // The shell export line and the fish line each appear exactly once in the hint.
  EXPECT_EQ(count_of(r.out, "export PATH=\"$PATH:" + folder + "\""), 1u) << r.out;
  EXPECT_EQ(count_of(r.out, "fish_add_path \"" + folder + "\""), 1u) << r.out;
}

TEST(AgentFiles, PowerUpNamesTheNameItRegisteredWhenAnAliasIsNotApplied) {
  Sandbox sb;
  fs::path root = sb.make_dir("proj");
  write_text(root / "a.rs", "fn a() {}\n");
  ASSERT_EQ(sb.tavrin({"power-up", root.string(), "-a", "first"}).status, 0);
  // A second power-up with a different alias does not rename the project; the output keeps the
  // first name and the error output explains the refusal.
  auto r = sb.tavrin({"power-up", root.string(), "-a", "second"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "'first' is powered up and registered.")) << r.out;
  EXPECT_TRUE(contains(r.out, "tavrin switch first")) << r.out;
  EXPECT_FALSE(contains(r.out, "tavrin switch second")) << r.out;
  EXPECT_TRUE(contains(r.err, "Alias 'second' was not applied")) << r.err;
  EXPECT_TRUE(contains(r.err, "'first'")) << r.err;

  // The global index is opened read-only, to check that only one project row exists and that it
  // still has the first name.
  auto pool = store::DatabasePool::open(sb.home() / ".tavrin" / "global_index.sqlite",
                                        {.mode = store::OpenMode::ReadOnly});
  ASSERT_TRUE(pool);
  auto names = pool->query("SELECT name FROM projects");
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].text(0), "first");

  // Without an alias nothing is said about one.
  r = sb.tavrin({"power-up", root.string()});
  // A run with no alias gives no alias warning and still reports the registered name.
  EXPECT_FALSE(contains(r.err, "was not applied")) << r.err;
  EXPECT_TRUE(contains(r.out, "'first' is powered up and registered.")) << r.out;
}

}  // namespace
}  // namespace tavrin::test
