// `list`, `switch` and `link-deps`: commands on the per-user project registry,
// run as processes on projects made with `init` in a sandbox.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "common/time.h"
#include "store/database.h"
#include "support/test_support.h"

namespace tavrin::test {
namespace {

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Strips only spaces, the padding a table cell carries. An empty or all-space string has no
// non-space character, so b is npos and the result is empty; the check must come before substr
// because e is then npos as well.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  size_t e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The cells of every table row ("│ a │ b │") in the output, header first.
std::vector<std::vector<std::string>> table_rows(const std::string& out) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(out);
  const std::string bar = "│";
  for (std::string line; std::getline(lines, line);) {
    // Only header and data rows start with the vertical bar. The rounded top and bottom borders
    // and the rule under the header start with other glyphs, so they are skipped.
    if (!line.starts_with(bar)) continue;
    std::vector<std::string> cells;
    // The bar is one multi-byte UTF-8 character, so offsets step by bar.size() and not by 1. Each
    // cell is the trimmed text between one bar and the next, and the closing bar ends the last
    // cell. For example, "│ 1 │ odd │" gives {"1", "odd"}.
    size_t at = bar.size();
    for (size_t next; (next = line.find(bar, at)) != std::string::npos; at = next + bar.size())
      cells.push_back(trim(line.substr(at, next - at)));
    rows.push_back(cells);
  }
  return rows;
}

// The output holds one framed table: rounded corners, one rule under the header.
void expect_one_framed_table(const std::string& out) {
  // Counts every occurrence by restarting the search one byte after each hit. The patterns put a
  // newline before each corner glyph, so a table that opened the output would not be counted.
  auto count = [&](const std::string& part) {
    size_t n = 0;
    for (size_t at = out.find(part); at != std::string::npos; at = out.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("\n╭"), 1u) << out;
  EXPECT_EQ(count("\n├"), 1u) << out;
  EXPECT_EQ(count("\n╰"), 1u) << out;
  // The bottom-right corner followed by a blank line shows the table closes with its border and
  // then an empty line.
  EXPECT_TRUE(contains(out, "╯\n\n")) << out;
}

// Each test gets a fresh Sandbox. The helpers read and edit the registry database directly, to
// plant states the commands themselves would not write and to check what they stored.
class Registry : public ::testing::Test {
 protected:
  Sandbox box;
  // Declared after box so that box is constructed first; this initializer calls box.home().
  fs::path global = box.home() / ".tavrin" / "global_index.sqlite";

  ProcessResult run(const std::vector<std::string>& args) { return box.tavrin(args); }

  // Creates work/<name> inside the sandbox and runs init there under that name. A failing init is
  // recorded as a non-fatal failure, and the path is still returned.
  fs::path make_project(const std::string& name) {
    fs::path root = box.make_dir("work/" + name);
    auto r = box.tavrin({"init", "-n", name}, in_dir(root));
    EXPECT_EQ(r.status, 0) << r.err;
    return root;
  }
  // Opens a new read-write pool on every call, so each query sees what the last tavrin process
  // wrote.
  store::DatabasePool db() {
    auto pool = store::DatabasePool::open(global, {.mode = store::OpenMode::ReadWrite});
    EXPECT_TRUE(pool.has_value());
    return *pool;
  }
  // Writes any text, not only a timestamp, so a test can plant values such as "not a time".
  void set_last_accessed(const std::string& name, const std::string& text) {
    ASSERT_TRUE(db().execute("UPDATE projects SET last_accessed = ?1 WHERE name = ?2", text, name));
  }
  // Gives an empty string when no project has that name.
  std::string last_accessed(const std::string& name) {
    auto row = db().query_one("SELECT last_accessed FROM projects WHERE name = ?1", name);
    return row ? row->text(0) : "";
  }
  // Gives -1 when the count query returns no row, a value no real count can take.
  int64_t arc_count() {
    auto row = db().query_one("SELECT COUNT(*) FROM workspace_dependencies");
    return row ? row->int64(0) : -1;
  }
};

// Formats the instant s before now in RFC 3339 with a +00:00 suffix. For example, ago(hours(2) +
// minutes(30)) is two and a half hours back.
std::string ago(std::chrono::seconds s) {
  return format_rfc3339(now_utc() - s, UtcSuffix::PlusZero);
}

TEST_F(Registry, ListOnAFreshMachineCreatesTheRegistryAndSaysItIsEmpty) {
  auto r = run({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\nℹ No projects registered yet. Run tavrin init to initialize one.\n\n"))
      << r.out;
  // COUNT(*) only succeeds if the projects table exists, so a value here shows list created the
  // schema even though it holds zero rows.
  EXPECT_TRUE(db().query_one("SELECT COUNT(*) FROM projects").has_value());
}

// Ages are chosen so that a slow machine cannot move them across a unit.
TEST_F(Registry, ListShowsEveryProjectNewestFirstWithItsAge) {
  // All five projects are made by init and share one language; each then gets a planted
  // last_accessed below.
  for (const char* name : {"hours", "days", "minutes", "odd", "future"}) make_project(name);
  using std::chrono::hours, std::chrono::minutes, std::chrono::seconds;
  set_last_accessed("hours", ago(hours(2) + minutes(30)));
  set_last_accessed("days", ago(hours(24 * 3 + 5)));
  set_last_accessed("minutes", ago(minutes(10) + seconds(30)));
  set_last_accessed("odd", "not a time");  // written by another tool; sorts first as text
  // This one uses the Z suffix instead of +00:00, and its age is still computed below, so list
  // reads both forms.
  set_last_accessed("future", format_rfc3339(now_utc() + hours(1), UtcSuffix::Z));

  auto r = run({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\n◉ 5 known project(s):\n\n╭")) << r.out;
  expect_one_framed_table(r.out);
  auto rows = table_rows(r.out);
  // The header plus one row for each of the five projects.
  ASSERT_EQ(rows.size(), 6u) << r.out;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"#", "Name", "Language", "Last Accessed"}));
  // Rows are ordered newest first by the stored text. "not a time" starts with 'n', which sorts
  // after every digit, so it comes first and is shown exactly as stored.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"1", "odd", "rust", "not a time"}));
  EXPECT_EQ(rows[2][1], "future");
  // The future time is the largest real timestamp, so it comes second. Its age is negative and is
  // printed with a leading minus and a seconds unit; only the sign and the unit are checked, since
  // the exact count depends on when the test runs.
  EXPECT_TRUE(rows[2][3].starts_with("-") && rows[2][3].ends_with("s ago")) << rows[2][3];
  // The fraction is dropped: 10m30s shows as 10m, 2h30m as 2h, and 3 days 5 hours as 3d.
  EXPECT_EQ(rows[3], (std::vector<std::string>{"3", "minutes", "rust", "10m ago"}));
  EXPECT_EQ(rows[4], (std::vector<std::string>{"4", "hours", "rust", "2h ago"}));
  EXPECT_EQ(rows[5], (std::vector<std::string>{"5", "days", "rust", "3d ago"}));

  // --long appends a Root Path column and keeps the row order, so row 5 is still days.
  auto wide = run({"list", "--long"});
  ASSERT_EQ(wide.status, 0) << wide.err;
  auto long_rows = table_rows(wide.out);
  ASSERT_EQ(long_rows.size(), 6u);
  EXPECT_EQ(long_rows[0].back(), "Root Path");
  EXPECT_EQ(long_rows[5].back(), (box.root() / "work" / "days").string());
  // Listing changes nothing.
  EXPECT_EQ(last_accessed("odd"), "not a time");
}

TEST_F(Registry, SwitchFindsAProjectByNameOrPathAndPrintsTheRestoreReport) {
  fs::path alpha = make_project("alpha");
  make_project("beta");
  set_last_accessed("alpha", "2020-01-01T00:00:00+00:00");
  // Each target is paired with a description that is streamed into failure messages, so a failure
  // names the way of lookup that broke.
  const std::pair<std::string, const char*> targets[] = {
      {"alpha", "by its exact name"},
      {"WORK/ALPH", "by a fragment of its path, in any letter case"},
      {alpha.string(), "by its whole path"},
  };
  for (const auto& [target, how] : targets) {
    // Resetting the time and deleting the session file on every pass makes each target prove on
    // its own that switch touches the project and rewrites the file.
    set_last_accessed("alpha", "2020-01-01T00:00:00+00:00");
    fs::remove(alpha / ".tavrin" / "session_context.md");
    auto r = run({"switch", target});
    ASSERT_EQ(r.status, 0) << how << "\n" << r.err;
    EXPECT_TRUE(contains(r.out, "\n⇄ Switching to project: alpha\n  " + alpha.string() + "\n\n"))
        << how << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, "◈ Context Restored: alpha")) << how;
    EXPECT_TRUE(contains(r.out, "Root:                  " + alpha.string())) << how;
    // The session file is regenerated, and the project is now the most recent.
    EXPECT_TRUE(contains(read_text(alpha / ".tavrin" / "session_context.md"),
                         "*Auto-generated by Tavrin v7."))
        << how;
    // alpha was set back to 2020 while beta keeps its time from init, so alpha can head the list
    // only if switch updated its last_accessed.
    auto listed = table_rows(run({"list"}).out);
    ASSERT_GE(listed.size(), 2u);
    EXPECT_EQ(listed[1][1], "alpha") << how;
  }
}

TEST_F(Registry, SwitchToAnUnknownOrVanishedProjectSaysSoAndWritesNothing) {
  auto none = run({"switch", "nowhere"});
  // An unknown target is not a failure: the exit status is 0 and the message goes to standard
  // output.
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(none.out.ends_with("\n✗ No project found matching: nowhere\n\n"
                                 "  Run tavrin list to see all known projects.\n\n"))
      << none.out;

  fs::path gone = make_project("gone");
  // An old planted time lets the checks below show that switch leaves a vanished project's entry
  // untouched.
  set_last_accessed("gone", "2020-01-01T00:00:00+00:00");
  fs::remove_all(gone);
  auto r = run({"switch", "gone"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\n⚠ Project 'gone' was at path:\n  " + gone.string() +
                              "\n  but that path no longer exists on this machine.\n\n"
                              "  If you moved the project, run tavrin init inside the new "
                              "location.\n\n"))
      << r.out;
  // The time is unchanged, so switch wrote nothing to the registry.
  EXPECT_EQ(last_accessed("gone"), "2020-01-01T00:00:00+00:00");
  // switch did not recreate the missing directory either.
  EXPECT_FALSE(fs::exists(gone));
}

// The advice above works: a moved project registers at its new place under its own
// identity, and a copy of a project that is still in place is refused clearly.
TEST_F(Registry, AMovedProjectFollowsInitAndACopyIsRefused) {
  fs::path old_root = make_project("mover");
  fs::path new_root = box.root() / "work" / "moved-here";
  fs::rename(old_root, new_root);
  // init runs with no -n in the moved tree.
  auto init = box.tavrin({"init"}, in_dir(new_root));
  ASSERT_EQ(init.status, 0) << init.err;
  // One row whose root_path is the new place means init updated the existing entry instead of
  // adding a second one. With a single row, MAX(root_path) is simply that row's path.
  auto row = db().query_one("SELECT COUNT(*), MAX(root_path) FROM projects");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->int64(0), 1);
  EXPECT_EQ(row->text(1), new_root.string());
  auto sw = run({"switch", "moved-here"});  // init names the project after its folder
  EXPECT_EQ(sw.status, 0) << sw.err;
  // There is no vanished-path warning, so the registry now points at the moved tree.
  EXPECT_EQ(sw.out.find("no longer exists"), std::string::npos) << sw.out;

  fs::path copy = box.root() / "work" / "copy";
  // A recursive copy brings along everything init wrote inside new_root, while the original still
  // sits there.
  fs::copy(new_root, copy, fs::copy_options::recursive);
  auto refused = box.tavrin({"init"}, in_dir(copy));
  // Refused with status 1. The registry below still has one row, pointing at the original.
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("which still holds the same project"), std::string::npos) << refused.err;
  row = db().query_one("SELECT COUNT(*), MAX(root_path) FROM projects");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->int64(0), 1);
  EXPECT_EQ(row->text(1), new_root.string());
}

// Names, commit messages and file names come from the project (a cloned
// repository included); control characters in them must not reach the terminal
// as they are, where escape sequences would steer it and line breaks forge lines.
TEST_F(Registry, SwitchAndStatusShowControlCharactersAsReplacements) {
  // Mixes escape, bell and newline bytes with printable text. Each control byte is expected to
  // come out as U+FFFD, while the printable runs stay as they are.
  const std::string hostile = "x\x1b]0;title\x07\x1b[31m\nforged";
  fs::path root = box.make_dir("work/hostile");
  git_init(root);
  // The same text goes into a file name, a commit message and the project name: the three sources
  // the comment above names.
  write_text(root / ("app" + hostile + ".py"), "def f():\n    pass\n");
  git(root, {"add", "-A"});
  git(root, {"commit", "-q", "-m", "summary " + hostile});
  ASSERT_EQ(box.tavrin({"init", "-n", "name " + hostile}, in_dir(root)).status, 0);
  ASSERT_EQ(box.tavrin({"power-up", root.string()}).status, 0);

  // plain has a clean name, so in the link-deps runs only the parent carries the hostile text.
  make_project("plain");
  // All four commands run while the array is built, in order. The plain link is made before the
  // --list run, so that run has an arc to show.
  const std::pair<ProcessResult, const char*> runs[] = {
      {run({"switch", "work/hostile"}), "switch"},
      {box.tavrin({"status"}, in_dir(root)), "status"},
      {run({"link-deps", "-p", "name " + hostile, "-c", "plain"}), "link-deps"},
      {run({"link-deps", "-p", "name " + hostile, "-c", "plain", "--list"}), "link-deps --list"},
  };
  for (const auto& [r, command] : runs) {
    SCOPED_TRACE(command);
    ASSERT_EQ(r.status, 0) << r.err;
    // Traced byte by byte: x, ESC becomes U+FFFD, "]0;title", BEL becomes U+FFFD, ESC becomes
    // U+FFFD, "[31m", the newline becomes U+FFFD, then "forged".
    EXPECT_TRUE(contains(r.out, "name x\uFFFD]0;title\uFFFD\uFFFD[31m\uFFFDforged")) << r.out;
    // No escape or bell byte survives anywhere in standard output.
    EXPECT_EQ(r.out.find_first_of("\x1b\x07"), std::string::npos) << r.out;
    // The newline was replaced as well, so "forged" never starts a line of its own.
    EXPECT_FALSE(contains(r.out, "\nforged")) << r.out;
  }
}

TEST_F(Registry, LinkDepsLinksListsAndUnlinksArcs) {
  for (const char* name : {"core", "app", "cli"}) make_project(name);

  auto first = run({"link-deps", "-p", "core", "-c", "app"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(first.out.ends_with("\n✓ Dependency arc registered:\n  Parent: core → app\n\n"))
      << first.out;
  // The first arc's id and time are kept to compare with after relinking.
  auto arc = db().query_one("SELECT id, created_at FROM workspace_dependencies");
  ASSERT_TRUE(arc.has_value());

  // Linking again keeps the arc (and its id) and refreshes its time.
  ASSERT_TRUE(db().execute("UPDATE workspace_dependencies SET created_at = '2020-01-01T00:00:00+00:00'"));
  ASSERT_EQ(run({"link-deps", "-p", "core", "-c", "app"}).status, 0);
  auto again = db().query_one("SELECT id, created_at FROM workspace_dependencies");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(arc_count(), 1);
  // The same id shows the row was updated, not deleted and inserted again.
  EXPECT_EQ(again->text(0), arc->text(0));
  EXPECT_NE(again->text(1), "2020-01-01T00:00:00+00:00");

  ASSERT_EQ(run({"link-deps", "--parent", "core", "--child", "cli"}).status, 0);
  ASSERT_EQ(run({"link-deps", "-p", "app", "-c", "core"}).status, 0);  // cycles are allowed

  // From the parent's side: its parent first, then its children.
  auto core = run({"link-deps", "-p", "core", "-c", "x", "--list"});
  ASSERT_EQ(core.status, 0) << core.err;
  EXPECT_TRUE(contains(core.out, "\n◈ Dependency topology for: core\n\n╭")) << core.out;
  expect_one_framed_table(core.out);
  auto rows = table_rows(core.out);
  // Four rows: the header, app as core's parent (from the app → core arc), and cli and app as
  // core's children. Only the direction of the two child rows is checked, not their order.
  ASSERT_EQ(rows.size(), 4u) << core.out;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Direction", "Workspace"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"↑ Parent", "app"}));
  EXPECT_EQ(rows[2][0], "↓ Child");
  EXPECT_EQ(rows[3][0], "↓ Child");
  // From a child's side, and --list with --unlink only lists.
  auto cli = run({"link-deps", "-p", "cli", "-c", "core", "-l", "--unlink"});
  ASSERT_EQ(cli.status, 0) << cli.err;
  // cli has a single arc, with core as its parent, and no child rows.
  EXPECT_EQ(table_rows(cli.out),
            (std::vector<std::vector<std::string>>{{"Direction", "Workspace"}, {"↑ Parent", "core"}}));
  // Three arcs remain: core → app, core → cli and app → core.
  EXPECT_EQ(arc_count(), 3);

  // Unlinking removes that direction only.
  auto removed = run({"link-deps", "-p", "core", "-c", "app", "--unlink"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(removed.out.ends_with("\n✓ Dependency arc removed: core → app\n\n")) << removed.out;
  // Only core → app is gone. The reverse arc app → core is still found by looking for an arc whose
  // parent is app.
  EXPECT_EQ(arc_count(), 2);
  EXPECT_TRUE(db().query_optional("SELECT 1 FROM workspace_dependencies d JOIN projects p "
                                  "ON p.id = d.parent_id WHERE p.name = 'app'")
                  ->has_value());

  // An arc that is not there is not reported as removed.
  auto missing = run({"link-deps", "-p", "core", "-c", "app", "--unlink"});
  // Repeating the unlink finds nothing to delete and says so, still with status 0.
  ASSERT_EQ(missing.status, 0) << missing.err;
  EXPECT_FALSE(contains(missing.out, "Dependency arc removed")) << missing.out;
  EXPECT_TRUE(missing.out.ends_with(
      "\nℹ No dependency arc core → app is registered; nothing was removed.\n\n"))
      << missing.out;
  EXPECT_EQ(arc_count(), 2);

  // A workspace without arcs.
  make_project("lonely");
  // "x" is again ignored in list mode. lonely has no arcs in either direction, so a hint is
  // printed instead of a table.
  auto lonely = run({"link-deps", "-p", "lonely", "-c", "x", "-l"});
  ASSERT_EQ(lonely.status, 0) << lonely.err;
  EXPECT_TRUE(lonely.out.ends_with(
      "\n◈ Dependency topology for: lonely\n\n  ℹ No arcs registered. Use tavrin link-deps "
      "--parent <alias> --child <alias> to add one.\n\n"))
      << lonely.out;
}

TEST_F(Registry, LinkDepsRefusesUnknownAliasesAndSelfLinksWithoutWriting) {
  make_project("core");
  make_project("app");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // When both aliases are unknown, the parent is the one reported. --unlink and --list fail with
  // the same error as linking.
  const Case cases[] = {
      {{"-p", "nope", "-c", "also-nope"},
       "Error: No project found with alias 'nope'. Run tavrin list to see registered workspaces.\n"},
      {{"-p", "core", "-c", "nope"},
       "Error: No project found with alias 'nope'. Run tavrin list to see registered workspaces.\n"},
      {{"-p", "Core", "-c", "app"},  // aliases are case-sensitive
       "Error: No project found with alias 'Core'. Run tavrin list to see registered workspaces.\n"},
      {{"-p", "nope", "-c", "app", "--unlink"},
       "Error: No project found with alias 'nope'. Run tavrin list to see registered workspaces.\n"},
      {{"-p", "nope", "-c", "app", "--list"},
       "Error: No project found with alias 'nope'. Run tavrin list to see registered workspaces.\n"},
      {{"-p", "core", "-c", "core"}, "Error: A project cannot depend on itself.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"link-deps"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    // c.args[1] is the parent alias, streamed into failure messages.
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.error) << c.args[1];
    // No refused case may leave an arc behind.
    EXPECT_EQ(arc_count(), 0) << c.args[1];
  }
}

TEST_F(Registry, LinkDepsBeforeAnyProjectIsRegisteredFailsTheLookup) {
  // In a fresh sandbox nothing has created the registry tables. This run does not create them
  // either: it fails with status 1 and reports the database error under a Caused by section.
  auto r = run({"link-deps", "-p", "a", "-c", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Global index lookup failed\n\nCaused by:\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "no such table: projects")) << r.err;
}

}  // namespace
}  // namespace tavrin::test
