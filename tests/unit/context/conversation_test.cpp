/*
 * Tests conversation snapshots: the markdown body a snapshot holds, the UTC file name taken from
 * its time, and writing into the project's conversations folder with the git branch and last
 * commit or fallbacks. They also cover numbered names when one second already has a file, the
 * order of snapshot names, and pruning that keeps only the newest files. Each test builds a
 * project in a TempDir, calls the writer or pruner, then checks results through read_text and
 * names_in.
 */
#include "context/conversation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "context/session.h"
#include "support/test_support.h"

namespace tavrin::context {
namespace {

using test::git;
using test::git_init;
using test::read_text;
using test::TempDir;
using test::write_text;
namespace fs = std::filesystem;

// The optional from parse_rfc3339 is dereferenced unchecked, so every literal passed here must
// parse.
Timestamp at(const char* rfc3339) { return *parse_rfc3339(rfc3339); }

// Lists only direct entries by file name; a set makes the comparisons independent of directory
// order.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

TEST(SnapshotText, WithAndWithoutNote) {
  // The .250 fraction survives into the Timestamp line, and the Z zone is printed as +00:00.
  const auto t = at("2026-03-01T14:05:33.250Z");
  const std::string tail =
      "## Context at Snapshot Time\n"
      "*(Add agent context, decisions, and next steps here.)*\n"
      "\n"
      "## Files Changed This Session\n"
      "*(Populated by `tavrin watch` in future versions.)*\n"
      "\n"
      "## Open Questions\n"
      "- [ ] *(none recorded)*\n";
  const std::string head =
      "# Tavrin Conversation Snapshot\n"
      "**Timestamp**: 2026-03-01T14:05:33.250+00:00\n"
      "**Git Branch**: main\n"
      "**Last Commit**: fix the parser\n";
  // With no note the Session Note section is left out entirely, so the head is followed by one
  // blank line.
  EXPECT_EQ(snapshot_text(t, "main", "fix the parser", std::nullopt), head + "\n" + tail);
  EXPECT_EQ(snapshot_text(t, "main", "fix the parser", "line one\nline two"),
            head + "\n## Session Note\nline one\nline two\n\n" + tail);
  // An empty note still gets its heading: "## Session Note\n", then nothing, then the note's own
  // newline and a blank line.
  EXPECT_EQ(snapshot_text(t, "main", "fix the parser", ""), head + "\n## Session Note\n\n\n" + tail);
}

TEST(SnapshotFileName, IsUtcTimeToTheSecond) {
  // 14:05:33 at +02:00 is 12:05:33 UTC, and the .999 fraction is dropped, not rounded up to 34.
  EXPECT_EQ(snapshot_file_name(at("2026-03-01T14:05:33.999+02:00")), "2026-03-01_12-05-33.md");
}

TEST(WriteConversationSnapshot, OutsideGitCreatesFolderWithFallbacks) {
  TempDir tmp;
  fs::create_directories(tmp / ".tavrin");
  // Only .tavrin exists and there is no repository, so the conversations folder is made by the
  // call and the branch and commit fall back.
  auto name = write_conversation_snapshot(tmp.path(), std::nullopt, at("2026-03-01T14:05:33Z"));
  ASSERT_TRUE(name) << name.error().full();
  EXPECT_EQ(*name, "2026-03-01_14-05-33.md");
  std::string text = read_text(conversations_dir(tmp.path()) / *name);
  // A time with no fraction is printed without one.
  EXPECT_NE(text.find("**Timestamp**: 2026-03-01T14:05:33+00:00\n"
                      "**Git Branch**: unknown\n**Last Commit**: (none)\n\n## Context"),
            std::string::npos)
      << text;
}

TEST(WriteConversationSnapshot, RecordsBranchAndCommitOfTheRepository) {
  TempDir tmp;
  git_init(tmp.path());
  // The commit's message is what the Last Commit line is expected to show.
  git(tmp.path(), {"commit", "-q", "--allow-empty", "-m", "add the parser"});
  auto name = write_conversation_snapshot(tmp.path(), "note", at("2026-03-01T14:05:33Z"));
  ASSERT_TRUE(name);
  std::string text = read_text(conversations_dir(tmp.path()) / *name);
  EXPECT_NE(text.find("**Git Branch**: main\n**Last Commit**: add the parser\n\n## Session Note\nnote\n"),
            std::string::npos)
      << text;
}

TEST(WriteConversationSnapshot, SnapshotsOfOneSecondEachKeepTheirOwnFile) {
  TempDir tmp;
  const fs::path folder = conversations_dir(tmp.path());
  const char* const notes[] = {"first", "second", "third"};
  const char* const times[] = {"2026-03-01T14:05:33.1Z", "2026-03-01T14:05:33.5Z",
                               "2026-03-01T14:05:33.9Z"};
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto name = write_conversation_snapshot(tmp.path(), notes[i], at(times[i]));
    ASSERT_TRUE(name) << name.error().full();
    names.push_back(*name);
  }
  // All three times fall in second 14:05:33, so the later two get _2 and _3 instead of replacing
  // the first.
  EXPECT_EQ(names, (std::vector<std::string>{"2026-03-01_14-05-33.md", "2026-03-01_14-05-33_2.md",
                                             "2026-03-01_14-05-33_3.md"}));
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(read_text(folder / names[i]).find(std::string("## Session Note\n") + notes[i] + "\n"),
              std::string::npos)
        << names[i];
  // The newest by name order is the _3 file, and its full text is what latest_snapshot returns.
  EXPECT_EQ(latest_snapshot(folder, tmp.path()), read_text(folder / names[2]));

  // A name taken by a link inside the project is passed over: what it leads to
  // is not written through.
  write_text(tmp / "mine.md", "the user's own");
  fs::create_symlink(tmp / "mine.md", folder / "2026-03-01_14-05-34.md");
  auto name = write_conversation_snapshot(tmp.path(), std::nullopt, at("2026-03-01T14:05:34Z"));
  ASSERT_TRUE(name) << name.error().full();
  // The unsuffixed name counts as the first, so the next free name is _2.
  EXPECT_EQ(*name, "2026-03-01_14-05-34_2.md");
  EXPECT_EQ(read_text(tmp / "mine.md"), "the user's own");
}

TEST(SnapshotNameOrder, OneSecondsSnapshotsFollowByNumberOtherNamesByBytes) {
  // Names of one second sort bare first, then by suffix as a number (9, 10, 11, 100); names not of
  // that shape fall back to byte order, so notes_10 precedes notes_9.
  const std::vector<std::string> ordered = {
      ".md",
      "0-folder.md",
      "2026-03-01_14-05-32_12.md",
      "2026-03-01_14-05-33.md",
      "2026-03-01_14-05-33_2.md",
      "2026-03-01_14-05-33_9.md",
      "2026-03-01_14-05-33_10.md",
      "2026-03-01_14-05-33_11.md",
      "2026-03-01_14-05-33_100.md",
      "2026-03-01_14-05-33_x.md",  // not a number: by bytes
      "2026-03-01_14-05-34.md",
      "notes_10.md",  // not a time: by bytes
      "notes_9.md",
      "zzz",
  };
  // Sorting the reversed list makes the comparator do all the reordering.
  std::vector<std::string> names(ordered.rbegin(), ordered.rend());
  std::sort(names.begin(), names.end(), snapshot_name_before);
  EXPECT_EQ(names, ordered);
  // std::sort needs a strict weak order, so no name may precede itself.
  for (const auto& n : ordered) EXPECT_FALSE(snapshot_name_before(n, n)) << n;
}

TEST(WriteConversationSnapshot, RetentionDeletesTheOldestAcrossNumberedNames) {
  TempDir tmp;
  const fs::path folder = conversations_dir(tmp.path());
  // 11 snapshots of one second and 90 later ones: 101, and the new one makes 102.
  write_text(folder / "2025-01-01_00-00-00.md", "old");
  for (int n = 2; n <= 11; ++n) write_text(folder / fmt::format("2025-01-01_00-00-00_{}.md", n), "old");
  for (int i = 0; i < 90; ++i)
    write_text(folder / fmt::format("2025-01-02_00-{:02}-{:02}.md", i / 60, i % 60), "later");
  // 101 existing files plus the new one make 102, so the two oldest go: the bare name and _2, not
  // _10 and _11 as byte order would pick.
  ASSERT_TRUE(write_conversation_snapshot(tmp.path(), std::nullopt, at("2026-03-01T14:05:33Z")));
  auto names = names_in(folder);
  EXPECT_EQ(names.size(), 100u);
  EXPECT_FALSE(names.count("2025-01-01_00-00-00.md"));
  EXPECT_FALSE(names.count("2025-01-01_00-00-00_2.md"));
  EXPECT_TRUE(names.count("2025-01-01_00-00-00_3.md"));
  EXPECT_TRUE(names.count("2025-01-01_00-00-00_10.md"));
  EXPECT_TRUE(names.count("2026-03-01_14-05-33.md"));
}

TEST(WriteConversationSnapshot, PrunesOldestMarkdownByNameAndIgnoresOtherFiles) {
  TempDir tmp;
  const fs::path folder = conversations_dir(tmp.path());
  std::vector<std::string> old;
  // 150 old files plus the new one make 151 markdown files; keeping 100 removes the 51 oldest,
  // old[0] through old[50].
  for (int i = 0; i < 150; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "2025-01-01_00-%02d-%02d.md", i / 60, i % 60);
    old.push_back(name);
    write_text(folder / name, "old");
  }
  // These names are neither removed nor counted toward the 100 kept.
  const std::set<std::string> odd = {"notes.txt", "x.MD", ".md", "a.md.bak", "no_extension"};
  for (const auto& n : odd) write_text(folder / n, "odd");

  auto name = write_conversation_snapshot(tmp.path(), std::nullopt, at("2026-03-01T14:05:33Z"));
  ASSERT_TRUE(name);
  auto names = names_in(folder);
  std::set<std::string> expected(odd);
  expected.insert(old.begin() + 51, old.end());  // the 99 newest old ones
  expected.insert(*name);
  EXPECT_EQ(names, expected);
}

TEST(PruneSnapshots, UndeletableEntryStaysAndCountsAsDeleted) {
  TempDir tmp;
  for (int i = 0; i < 4; ++i) write_text(tmp / ("2025-0" + std::to_string(i + 1) + ".md"), "");
  // The non-empty folder sorts first and fails to delete, yet it still counts, so only 2025-01.md
  // goes with it to bring five entries down to three.
  fs::create_directories(tmp / "0-folder.md" / "inside");
  ASSERT_TRUE(prune_snapshots(tmp.path(), 3));
  EXPECT_EQ(names_in(tmp.path()),
            (std::set<std::string>{"0-folder.md", "2025-02.md", "2025-03.md", "2025-04.md"}));
  // A folder that does not exist is reported as a failure.
  EXPECT_FALSE(prune_snapshots(tmp / "missing", 3));
}

TEST(WriteConversationSnapshot, FolderThatCannotBeCreatedIsAnError) {
  TempDir tmp;
  // A plain file at the folder's path blocks creating it, and the error names that path.
  write_text(tmp / ".tavrin" / "conversations", "a file");
  auto name = write_conversation_snapshot(tmp.path(), std::nullopt);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(),
            "Failed to create directory: " + (tmp / ".tavrin" / "conversations").string());
}

}  // namespace
}  // namespace tavrin::context
