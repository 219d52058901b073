// `context`, `restore`, `backup` and `export` run as processes on projects
// written into a sandbox: a `.tavrin` folder with a hand-written manifest.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_support.h"

namespace tavrin::test {
namespace {

// These markers wrap the block whenever it is exported with `-e`. kEnd has no trailing newline, so
// an exported file ends right at the closing marker.
constexpr const char* kStart = "<!-- TAVRIN_CONTEXT_START -->\n";
constexpr const char* kEnd = "\n<!-- TAVRIN_CONTEXT_END -->";

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}
// "%Y%m%d_%H%M%S": eight digits, "_", six digits.
bool is_stamp(const std::string& s) {
  if (s.size() != 15 || s[8] != '_') return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return false;
  return true;
}

// A project folder with `.tavrin` and a manifest of two ledger entries.
fs::path make_project(const fs::path& root, const std::string& name) {
  // The name and root path are spliced into the JSON as written. The intent and both ledger
  // entries are what the context tests expect to see printed.
  fs::create_directories(root / ".tavrin");
  write_text(root / ".tavrin" / "tavrin_manifest.json",
             "{\n"
             "  \"id\": \"0b3c8f0e-2a5e-4d43-9a3e-1f6a2b7c9d10\",\n"
             "  \"name\": \"" + name + "\",\n"
             "  \"version\": \"1.0.0\",\n"
             "  \"root_path\": \"" + root.string() + "\",\n"
             "  \"language\": \"rust\",\n"
             "  \"created_at\": \"2024-01-01T00:00:00Z\",\n"
             "  \"last_accessed\": \"2024-01-01T00:00:00Z\",\n"
             "  \"top_level_intent\": \"Keep the demo small.\",\n"
             "  \"evolution_ledger\": [\n"
             "    {\"timestamp\": \"2024-01-02 10:00 UTC\", \"file_path\": \"src/a.rs\",\n"
             "     \"tweak\": \"Modified a.rs\", \"reason\": \"File updated\"},\n"
             "    {\"timestamp\": \"2024-01-03 10:00 UTC\", \"file_path\": \"src/b.rs\",\n"
             "     \"tweak\": \"Modified b.rs\", \"reason\": \"File updated\"}\n"
             "  ]\n"
             "}");
  return root;
}

class ContextCommands : public ::testing::Test {
 protected:
  Sandbox box;
  // Members are initialised in declaration order. `box` must exist before make_project uses it,
  // and `session_file` is built from `root`.
  fs::path root = make_project(box.make_dir("demo"), "demo");
  fs::path session_file = root / ".tavrin" / "session_context.md";

  ProcessResult run(const std::vector<std::string>& args, const fs::path& cwd) {
    RunOptions o;
    o.cwd = cwd;
    return box.tavrin(args, o);
  }
};

TEST_F(ContextCommands, ContextToStandardOutputIsTheWrappedBlockOnly) {
  fs::create_directories(root / "src" / "deep");
  write_text(session_file, "old text that must be replaced");
  // Run from two folders below the project root, so the project has to be found through the parent
  // folders. "-e -" exports to standard output.
  auto r = run({"context", "-e", "-"}, root / "src" / "deep");
  ASSERT_EQ(r.status, 0) << r.err;

  auto start = r.out.find(kStart);
  ASSERT_NE(start, std::string::npos) << r.out;
  std::string wrapped = r.out.substr(start);
  ASSERT_TRUE(ends_with(wrapped, std::string(kEnd) + "\n")) << wrapped;
  // The block is what lies between the markers. Its length is the wrapped text minus both markers
  // and the one newline printed after kEnd.
  std::string block = wrapped.substr(std::string(kStart).size(),
                                     wrapped.size() - std::string(kStart).size() -
                                         std::string(kEnd).size() - 1);
  // The session file is overwritten with exactly the printed block, so the old text is gone.
  EXPECT_EQ(read_text(session_file), block);
  // rfind with position 0 tests for a prefix. The header shows 0 memory units because this
  // hand-written project was never indexed.
  EXPECT_EQ(block.rfind("# TAVRIN ACTIVE WORKSPACE CONTEXT\n> **Project:** demo | **Branch:** "
                        "`unknown` | **Memory Units:** 0\n\n## 🎯 TOP-LEVEL INTENT\n"
                        "Keep the demo small.\n\n",
                        0),
            0u)
      << block;
  // The default profile lists the ledger, newest first.
  EXPECT_TRUE(contains(block, "*   **2024-01-03 10:00 UTC** - *Tweak:* Modified b.rs -> *Reason:* "
                              "File updated\n*   **2024-01-02 10:00 UTC**"))
      << block;
  // With export to standard output there is neither a copy frame nor an export notice.
  EXPECT_FALSE(contains(r.out, "COPY BELOW"));
  EXPECT_FALSE(contains(r.out, "exported"));
}

TEST_F(ContextCommands, ContextOfPoweredUpProjectsWithAnAlias) {
  fs::path app = box.make_dir("app");
  fs::path lib = box.make_dir("lib");
  write_text(app / "src" / "main.rs", "/// Starts the app.\npub fn start() {}\n");
  write_text(lib / "src" / "lib.rs", "/// A shared shape.\npub struct Shape {}\n");
  for (const fs::path& p : {app, lib}) {
    // Both projects are powered up from the sandbox home. The alias "lib" given to `--include` is
    // the name of the second folder.
    auto r = run({"power-up", p.string()}, box.home());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  auto r = run({"context", "-e", "-", "--include", "lib"}, app / "src");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string block = read_text(app / ".tavrin" / "session_context.md");
  // Standard output ends with the same block the session file holds, wrapped in the markers.
  EXPECT_TRUE(ends_with(r.out, kStart + block + kEnd + "\n")) << r.out;
  EXPECT_TRUE(contains(block, "\n### Module: `" + (app / "src" / "main.rs").string() +
                                  "`\n*   `start` (function) - *Intent:* Starts the app.\n"))
      << block;
  // The included project's modules come after a rule, under a Cross-Project heading named by its
  // alias.
  EXPECT_TRUE(contains(block, "\n---\n## 🔗 Cross-Project: `lib`\n\n### Module: `" +
                                  (lib / "src" / "lib.rs").string() +
                                  "`\n*   `Shape` (struct) - *Intent:* A shared shape.\n"))
      << block;
}

TEST_F(ContextCommands, ContextExportFileHasNoTrailingNewline) {
  fs::path out = box.make_dir("exports") / "out.md";
  // The file first holds longer text, so any leftover tail would show if the export failed to
  // replace the whole file.
  write_text(out, "a much longer text that was here before the export replaced it\n\n\n");
  auto r = run({"context", "-e", "../exports/out.md"}, root);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string block = read_text(session_file);
  // The file holds the wrapped block with no newline after the end marker.
  EXPECT_EQ(read_text(out), kStart + block + kEnd);
  // The notice repeats the export path as typed, relative to the working folder.
  EXPECT_TRUE(ends_with(r.out, "\n✓  Context exported to ../exports/out.md\n\n")) << r.out;
}

TEST_F(ContextCommands, ContextFramedForCopying) {
  auto r = run({"context"}, root);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string block = read_text(session_file);
  // The bar is 54 box-drawing characters. It frames the title and closes the block.
  const std::string bar =
      "══════════════════════════════════════════════════════";  // 54
  EXPECT_TRUE(ends_with(r.out, "\n╔" + bar + "╗\n║      TAVRIN — COPY BELOW FOR YOUR AI AGENT"
                                   "          ║\n╚" + bar + "╝\n\n" + block + "\n\n" + bar +
                                   "\n\n"))
      << r.out;
  // The framed form prints the block without the export markers.
  EXPECT_FALSE(contains(r.out, kStart));
}

TEST_F(ContextCommands, ContextIncludesAnUnknownAliasAsALine) {
  // Unknown aliases do not fail the command; each one becomes a warning line in the block.
  auto r = run({"context", "-e", "-", "--include", "ghost", "--include", "phantom"}, root);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string block = read_text(session_file);
  auto ghost = block.find("\n### ⚠ Alias `ghost` not found: No project found with alias 'ghost'.");
  auto phantom = block.find("\n### ⚠ Alias `phantom` not found: ");
  EXPECT_NE(ghost, std::string::npos) << block;
  EXPECT_NE(phantom, std::string::npos) << block;
  // The warnings follow the order in which the aliases were given.
  EXPECT_LT(ghost, phantom);
}

TEST_F(ContextCommands, ContextFailures) {
  // Outside any project: the guidance error, nothing written.
  auto r = run({"context", "-e", "-"}, box.home());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Error: No Tavrin project detected in current directory or parents."))
      << r.err;
  EXPECT_FALSE(contains(r.out, kStart));

  // An export path that is a folder: the session file is already replaced.
  write_text(session_file, "stale");
  // The export target is a folder, so the write fails with error 21. The "stale" text has already
  // been replaced, which shows the session file is written before the export.
  r = run({"context", "-e", box.home().string()}, root);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Error: Is a directory (os error 21)")) << r.err;
  EXPECT_TRUE(contains(read_text(session_file), "# TAVRIN ACTIVE WORKSPACE CONTEXT"));

  // A damaged manifest: the builder's error, and the session file is not touched.
  write_text(root / ".tavrin" / "tavrin_manifest.json", "{ not json");
  // The manifest fails to parse before anything is written. The session file still holds the block
  // from the previous run.
  r = run({"context", "-e", "-"}, root);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Error: Invalid JSON in manifest: ")) << r.err;
  EXPECT_TRUE(contains(read_text(session_file), "# TAVRIN ACTIVE WORKSPACE CONTEXT"));
}

TEST_F(ContextCommands, RestoreFromADeepFolder) {
  fs::path deep = root / "a" / "b" / "c";
  fs::create_directories(deep);
  // Run from the sandbox home, so the project is found only by walking up from the `--from`
  // folder.
  auto r = run({"restore", "--from", deep.string()}, box.home());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\n◈ Restoring project context from:\n  " + root.string() + "\n\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "Context Restored: demo")) << r.out;
  EXPECT_TRUE(fs::exists(session_file));
  // Restore creates the global index under the sandbox home.
  EXPECT_TRUE(fs::exists(box.home() / ".tavrin" / "global_index.sqlite"));

  // A relative start is searched from the current directory and reported absolute.
  r = run({"restore", "-f", "a/b"}, root);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Restoring project context from:\n  " + root.string() + "\n\n"))
      << r.out;
}

TEST_F(ContextCommands, RestoreFromOutsideAnyProject) {
  fs::path elsewhere = box.make_dir("elsewhere");
  // Run from inside the project: its root is restored.
  auto r = run({"restore", "--from", elsewhere.string()}, root);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Restoring project context from:\n  " + root.string() + "\n")) << r.out;

  // Run from outside too: the guidance error.
  r = run({"restore", "--from", elsewhere.string()}, elsewhere);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "No Tavrin project detected in current directory or parents."))
      << r.err;
  // When neither place has a project, nothing is announced.
  EXPECT_FALSE(contains(r.out, "Restoring"));
}

TEST_F(ContextCommands, RestoreWithADamagedManifest) {
  write_text(root / ".tavrin" / "tavrin_manifest.json", "[");
  auto r = run({"restore"}, root);
  EXPECT_EQ(r.status, 1);
  // The announcement comes before the manifest loads, so it is printed even when loading fails.
  EXPECT_TRUE(contains(r.out, "Restoring project context from:")) << r.out;
  EXPECT_TRUE(contains(r.err, "Error: Failed to load manifest during restore\n\nCaused by:\n"))
      << r.err;
}

TEST_F(ContextCommands, BackupCopiesTheFolderWithoutBackups) {
  // These files are extra content that the backup must copy as well.
  write_text(root / ".tavrin" / "session_context.md", "session");
  fs::create_directories(root / ".tavrin" / "conversations");
  write_text(root / ".tavrin" / "conversations" / "2024-01-01_00-00-00.md", "note");
  auto r = run({"backup"}, root);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ends_with(r.out, "✓ Backup complete.\n")) << r.out;

  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(root / ".tavrin" / "backups"))
    backups.push_back(e.path());
  // A single run makes exactly one backup folder.
  ASSERT_EQ(backups.size(), 1u);
  std::string name = backups[0].filename().string();
  // substr(7) skips "backup_" and leaves the 15-character stamp.
  EXPECT_TRUE(name.rfind("backup_", 0) == 0 && is_stamp(name.substr(7))) << name;
  EXPECT_TRUE(contains(r.out, "  ✓ Backup → " + backups[0].string() + "\n")) << r.out;
  std::vector<std::string> copied;
  // The sorted recursive listing must be exactly these four entries. In particular, the `backups`
  // folder is not copied into itself.
  for (const auto& e : fs::recursive_directory_iterator(backups[0]))
    copied.push_back(fs::relative(e.path(), backups[0]).string());
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, (std::vector<std::string>{"conversations", "conversations/2024-01-01_00-00-00.md",
                                              "session_context.md", "tavrin_manifest.json"}));
  EXPECT_EQ(read_text(backups[0] / "conversations" / "2024-01-01_00-00-00.md"), "note");
}

TEST_F(ContextCommands, ExportAnnouncesTheArchiveOnly) {
  // With `-o` the command only announces the archive; no file is created.
  auto r = run({"export", "-o", "my.tgz"}, root);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ends_with(r.out, "\n📦 Exporting .tavrin/ → my.tgz\n\n  ℹ Archive creation will be "
                               "available in v5.1.\n  For now, copy " +
                                   (root / ".tavrin").string() + " manually.\n\n"))
      << r.out;
  EXPECT_FALSE(fs::exists(root / "my.tgz"));

  r = run({"export"}, root);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string announce = "Exporting .tavrin/ → tavrin_export_";
  auto at = r.out.find(announce);
  ASSERT_NE(at, std::string::npos) << r.out;
  // The default name is "tavrin_export_", a 15-character stamp, then ".tar.gz" and a newline,
  // which is 8 characters.
  EXPECT_TRUE(is_stamp(r.out.substr(at + announce.size(), 15))) << r.out;
  EXPECT_EQ(r.out.substr(at + announce.size() + 15, 8), ".tar.gz\n") << r.out;

  // Outside any project, both `backup` and `export` end with status 1.
  r = run({"backup"}, box.home());
  EXPECT_EQ(r.status, 1);
  r = run({"export"}, box.home());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "No Tavrin project detected")) << r.err;
}

}  // namespace
}  // namespace tavrin::test
