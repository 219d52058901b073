/*
 * Checks the file helpers: file identity by the file rather than its name, writes that replace
 * through links or go into pipes in place, writes and renames that never replace an existing
 * entry, staged atomic writes and their fallbacks, naming a full disk in errors, line reading, and
 * the refusal of anything but regular files. Several tests watch folders with inotify, or mount a
 * small file system, to see what the helpers leave behind. Tests that need such a mount or a
 * second file system skip when they cannot have one.
 */
#include "common/fs.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/small_disk.h"
#include "support/test_support.h"

namespace tavrin {
namespace {

// Counts the entries directly inside a folder, without recursing. Tests use it to show that no
// temp file was left behind.
size_t entries_in(const fs::path& folder) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) n += !e.path().empty();
  return n;
}

TEST(FileIdentity, NamesTheFileNotThePath) {
  test::TempDir dir;
  const fs::path a = dir / "a", b = dir / "b";
  test::write_text(a, "same bytes");
  test::write_text(b, "same bytes");
  fs::create_symlink(a, dir / "link");
  fs::create_hard_link(a, dir / "hard");
  // file_identity follows links and names the underlying file. A symlink and a hard link both
  // match it, while a second file with the same bytes does not.
  const auto first = file_identity(a);
  ASSERT_TRUE(first);
  EXPECT_EQ(file_identity(dir / "link"), first);
  EXPECT_EQ(file_identity(dir / "hard"), first);
  EXPECT_NE(file_identity(b), first);
  fs::rename(b, a);  // another file renamed over the name
  // After the rename the name holds b's file, but the hard link still holds the first file.
  EXPECT_NE(file_identity(a), first);
  EXPECT_EQ(file_identity(dir / "hard"), first);
  fs::remove(a);
  // A missing path gives no identity rather than an error.
  EXPECT_EQ(file_identity(a), std::nullopt);
}

TEST(WriteOutputFile, ReplacesFilesThroughLinksAndWritesDevicesInPlace) {
  test::TempDir dir;
  fs::path file = dir / "out.md";
  ASSERT_TRUE(write_output_file(file, "first"));
  ASSERT_TRUE(write_output_file(file, "second"));
  EXPECT_EQ(test::read_text(file), "second");

  fs::path link = dir / "link.md";
  fs::create_symlink(file, link);
  // Writing through the link replaces the target's contents and leaves the link itself a symlink.
  ASSERT_TRUE(write_output_file(link, "through the link"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::read_text(file), "through the link");
  // Only out.md and link.md remain, so the replacement's temp file did not stay behind.
  EXPECT_EQ(entries_in(dir.path()), 2u) << "no temp file left behind";

  // A pipe stays a pipe: the bytes go to its reader.
  fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO to write blocks until a reader opens it, so the reader must run on another
  // thread.
  std::thread reader([&] { received = test::read_text(fifo); });
  ASSERT_TRUE(write_output_file(fifo, "to the reader"));
  reader.join();
  EXPECT_EQ(received, "to the reader");
  struct stat st{};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  // stat shows a FIFO still at the path, so it was written in place and not replaced by a regular
  // file.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  auto folder = write_output_file(dir.path(), "x");
  ASSERT_FALSE(folder);
  // A folder as the target is refused with the system's error for it.
  EXPECT_EQ(folder.error().full(), "Is a directory (os error 21)");
}

TEST(WriteOutputFile, ReplacingAFileKeepsItsPermissions) {
  // A user who made an export private (the audit log is 0600) must not find it
  // readable by everyone after the next export; a new file gets the usual mode.
  test::TempDir dir;
  // Each mode is checked with the file named directly and through a link to it. stat follows the
  // link, so the mode is always read from the file itself.
  for (unsigned mode : {0600u, 0640u, 0755u}) {
    fs::path file = dir / fmt::format("out-{:o}", mode);
    test::write_text(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    fs::path link = dir / fmt::format("link-{:o}", mode);
    fs::create_symlink(file, link);
    for (const fs::path& named : {file, link}) {
      ASSERT_TRUE(write_output_file(named, "new"));
      struct stat st{};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode) << named;
      EXPECT_EQ(test::read_text(file), "new");
    }
  }
  fs::path fresh = dir / "fresh";
  // The umask is pinned to 022 so the expected mode of a new file does not depend on the
  // environment, and it is restored afterwards.
  mode_t mask = ::umask(022);
  ASSERT_TRUE(write_output_file(fresh, "x"));
  ::umask(mask);
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(NewNames, AnEntryThatStandsThereIsNeverReplaced) {
  test::TempDir dir;
  const fs::path file = dir / "a.md", dangling = dir / "dangling.md", folder = dir / "sub";
  fs::create_symlink(dir / "missing", dangling);
  fs::create_directory(folder);

  // write_new_file returns true when it created the file, and false rather than an error when an
  // entry already stands at the name.
  EXPECT_EQ(write_new_file(file, "first"), true);
  EXPECT_EQ(write_new_file(file, "second"), false);
  // A dangling link counts as taken, and its target is not created through it.
  EXPECT_EQ(write_new_file(dangling, "through"), false);
  EXPECT_FALSE(fs::exists(dir / "missing")) << "not created through the link";
  EXPECT_EQ(test::read_text(file), "first");
  // A missing parent folder is an error, unlike a taken name.
  auto in_missing = write_new_file(dir / "none" / "x", "x");
  ASSERT_FALSE(in_missing);
  EXPECT_EQ(in_missing.error().full(), "No such file or directory (os error 2)");

  ASSERT_TRUE(write_new_file(dir / "b.tmp", "b"));
  // rename_no_replace likewise answers false for a file, a dangling link or a folder at the
  // target, and leaves both sides in place.
  for (const fs::path& taken : {file, dangling, folder})
    EXPECT_EQ(rename_no_replace(dir / "b.tmp", taken), false) << taken;
  EXPECT_EQ(test::read_text(file), "first");
  EXPECT_EQ(rename_no_replace(dir / "b.tmp", dir / "b.md"), true);
  EXPECT_EQ(test::read_text(dir / "b.md"), "b");
  EXPECT_FALSE(fs::exists(dir / "b.tmp"));
  EXPECT_FALSE(rename_no_replace(dir / "b.tmp", dir / "c.md")) << "nothing to rename";
}

// The names that came and went in each watched folder, in order, "+" made or moved in,
// "-" moved out.
std::map<int, std::vector<std::string>> drained_names(int inotify_fd) {
  // Keyed by watch descriptor, so each watched folder gets its own ordered list.
  std::map<int, std::vector<std::string>> names;
  // The buffer is aligned for inotify_event, so each record can be read in place through a cast.
  alignas(inotify_event) char buf[8192];
  // The descriptor is non-blocking, so read fails and the loop ends once no queued events remain.
  for (ssize_t n; (n = ::read(inotify_fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      // Events without a name are skipped. Only create and move events are watched, so anything
      // other than a move out is marked "+".
      if (ev->len > 0)
        names[ev->wd].push_back(((ev->mask & IN_MOVED_FROM) ? "-" : "+") + std::string(ev->name));
      // Each record is the fixed header followed by len bytes of name, padding included.
      p += sizeof(inotify_event) + ev->len;
    }
  }
  return names;
}

// A file staged in another folder of its file system (a project's .tavrin): its temp
// name shows there only, and the file appears in its own folder whole, by a rename.
TEST(WriteFileAtomic, TheTempFileIsMadeInTheStagingFolderOnly) {
  test::TempDir dir;
  const fs::path staging = dir / ".tavrin";
  fs::create_directory(staging);
  test::write_text(dir / "CLAUDE.md", "old");
  // Non-blocking, so drained_names stops once the queue is empty instead of waiting.
  UniqueFd events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(events.valid());
  const uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM;
  const int at_root = ::inotify_add_watch(events.get(), dir.path().c_str(), mask);
  const int in_staging = ::inotify_add_watch(events.get(), staging.c_str(), mask);
  ASSERT_GE(at_root, 0);
  ASSERT_GE(in_staging, 0);

  // Both replacing an existing file and creating a new one are staged.
  ASSERT_TRUE(write_file_atomic(dir / "CLAUDE.md", "new", 0644, staging));
  ASSERT_TRUE(write_file_atomic(dir / "fresh.md", "made", 0644, staging));

  auto names = drained_names(events.get());
  // The root folder sees only the final names arriving, never a temp name.
  EXPECT_EQ(names[at_root], (std::vector<std::string>{"+CLAUDE.md", "+fresh.md"}));
  ASSERT_EQ(names[in_staging].size(), 4u);
  // In staging each write shows a .tmp name created and then that same name moved out, for example
  // "+x.tmp" followed by "-x.tmp".
  for (size_t i = 0; i < 4; i += 2) {
    EXPECT_TRUE(names[in_staging][i].ends_with(".tmp")) << names[in_staging][i];
    EXPECT_EQ(names[in_staging][i + 1], "-" + names[in_staging][i].substr(1));
  }
  EXPECT_EQ(test::read_text(dir / "CLAUDE.md"), "new");
  EXPECT_EQ(test::read_text(dir / "fresh.md"), "made");
  // The staging folder ends empty.
  EXPECT_EQ(entries_in(staging), 0u);
}

// A staging folder on another file system cannot be renamed from: the file is still
// written, through a temp beside it, and nothing is left in either folder.
TEST(WriteFileAtomic, AStagingFolderOnAnotherFileSystemFallsBackToBesideTheFile) {
  test::TempDir dir;
  // /dev/shm is tried as a second file system, with the pid keeping the name apart from other
  // runs. The test skips if the folder cannot be made or shares a device with the temp folder.
  const fs::path elsewhere = fs::path("/dev/shm") / ("tavrin-staging-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directory(elsewhere, ec);
  struct stat here {}, there {};
  // Equal st_dev values mean the same file system, where the cross-device fallback would not be
  // exercised.
  if (ec || ::stat(dir.path().c_str(), &here) != 0 || ::stat(elsewhere.c_str(), &there) != 0 ||
      here.st_dev == there.st_dev) {
    fs::remove_all(elsewhere, ec);
    GTEST_SKIP() << "no second file system to stage on";
  }
  auto written = write_file_atomic(dir / "CLAUDE.md", "text", 0644, elsewhere);
  EXPECT_TRUE(written) << (written ? "" : written.error().full());
  EXPECT_EQ(test::read_text(dir / "CLAUDE.md"), "text");
  EXPECT_EQ(entries_in(elsewhere), 0u);
  // Only the written file remains in the project folder.
  EXPECT_EQ(entries_in(dir.path()), 1u);
  fs::remove_all(elsewhere, ec);
}

// A staging folder that cannot take the temp file (full, a file or nothing where it
// should be): the file is still written, through a temp beside it, whole and with
// nothing left over.
struct RefusingStaging {
  // The label, used both as the test name and by PrintTo.
  const char* name;
  // Makes `staging` refuse the temp file; false when it cannot be made here.
  std::function<bool(const fs::path& staging, std::unique_ptr<test::SmallDisk>& disk)> make;
};
// Lets gtest print a case by its label instead of its bytes.
void PrintTo(const RefusingStaging& c, std::ostream* os) { *os << c.name; }

class WriteFileAtomicStaging : public ::testing::TestWithParam<RefusingStaging> {};

TEST_P(WriteFileAtomicStaging, FallsBackToBesideTheFile) {
  test::TempDir dir;
  const fs::path staging = dir / ".tavrin";
  std::unique_ptr<test::SmallDisk> disk;
  // Only the Full case can fail to be set up; the others always return true.
  if (!GetParam().make(staging, disk)) GTEST_SKIP() << "cannot mount a small file system here";
  test::write_text(dir / "CLAUDE.md", "old");
  // The first name replaces an existing file, and the second is created new.
  for (const char* name : {"CLAUDE.md", ".cursorrules"}) {
    auto written = write_file_atomic(dir / name, "new bytes", 0644, staging);
    ASSERT_TRUE(written) << name << ": " << written.error().full();
    EXPECT_EQ(test::read_text(dir / name), "new bytes") << name;
  }
  // Any .tmp entry left in the project folder would be a fallback temp that was not cleaned up.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().extension() == ".tmp") << "left behind: " << entry.path();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFileAtomicStaging,
    ::testing::Values(
        RefusingStaging{"Full",
                        [](const fs::path& staging, std::unique_ptr<test::SmallDisk>& disk) {
                          fs::create_directory(staging);
                          // A 64 KiB file system is mounted on the staging folder and filled, so
                          // no temp file fits.
                          disk = test::SmallDisk::mount(staging, 64 * 1024);
                          return disk && disk->fill();
                        }},
        RefusingStaging{"AFileInTheWay",
                        [](const fs::path& staging, std::unique_ptr<test::SmallDisk>&) {
                          // Writing text at the staging path leaves a file where the folder should
                          // be.
                          test::write_text(staging, "not a folder");
                          return true;
                        }},
        RefusingStaging{"Missing", [](const fs::path&, std::unique_ptr<test::SmallDisk>&) { return true; }}),
    [](const auto& info) { return std::string(info.param.name); });

// A copy names the disk that is full, never the system's bare "No space left on
// device" (nor the "Input/output error" a library copy gives for it), and leaves no
// half file; a source that is not a regular file is refused before it is opened.
TEST(CopyRegularFile, NamesAFullDiskAndRefusesAFifo) {
  test::TempDir dir;
  const fs::path source = dir / "source", disk_folder = dir / "disk";
  // 256 KiB of data, more than the 64 KiB disk below holds, so the last copy must run out of
  // space.
  test::write_text(source, std::string(256 * 1024, 's'));
  ASSERT_TRUE(copy_regular_file(source, dir / "copy"));
  EXPECT_EQ(test::read_text(dir / "copy"), test::read_text(source));
  // The copy never overwrites. The second attempt fails with the system's "File exists" text.
  auto again = copy_regular_file(source, dir / "copy");
  ASSERT_FALSE(again) << "a file already there is not replaced";
  EXPECT_EQ(again.error().full(), "File exists (os error 17)");

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = copy_regular_file(dir / "fifo", dir / "from-fifo");
  ASSERT_FALSE(fifo);
  // The FIFO is refused by its kind, and nothing is created at the target.
  EXPECT_EQ(fifo.error().full(), "not a regular file (a FIFO)");
  EXPECT_FALSE(fs::exists(dir / "from-fifo"));

  fs::create_directory(disk_folder);
  auto disk = test::SmallDisk::mount(disk_folder, 64 * 1024);
  if (!disk) GTEST_SKIP() << "cannot mount a small file system here";
  auto full = copy_regular_file(source, disk_folder / "copy");
  ASSERT_FALSE(full);
  // The outer message names the folder holding the target, and the system's text follows as the
  // cause.
  EXPECT_EQ(full.error().full(),
            "The disk holding " + disk_folder.string() + " is full: No space left on device (os error 28)");
  EXPECT_FALSE(fs::exists(disk_folder / "copy")) << "no half file is left";
}

TEST(WriteError, AFullDiskOrQuotaIsNamedWithTheFolder) {
  // write_error names the parent folder of the path, so a path ending in watcher.lock reports
  // /p/.tavrin.
  EXPECT_EQ(write_error(ENOSPC, "/p/.tavrin/watcher.lock").full(),
            "The disk holding /p/.tavrin is full: No space left on device (os error 28)");
  // A quota error is reported as a full disk too, and the error_code overload names the folder the
  // same way.
  EXPECT_EQ(write_error(EDQUOT, "/p/.tavrin/x").chain().front(), "The disk holding /p/.tavrin is full");
  EXPECT_EQ(write_error(std::make_error_code(std::errc::no_space_on_device), "/p/f").chain().front(),
            "The disk holding /p is full");
  // Other errno values pass through as the plain system message, with no folder named.
  EXPECT_EQ(write_error(EACCES, "/p/.tavrin/watcher.lock").full(), "Permission denied (os error 13)");
}

TEST(ReadFileLines, LinesAcrossReadPiecesInOrder) {
  test::TempDir dir;
  fs::path file = dir / "lines.txt";
  const std::string long_line(200000, 'x');  // spans several read pieces
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  // Only line feeds split lines. A carriage return stays in its line, an empty file gives no
  // lines, and a last line without a line feed is still delivered. In the boundary case the line
  // feed sits at offset 65535.
  const Case cases[] = {
      {"empty file", "", {}},
      {"last line without a line feed", "a\nb", {"a", "b"}},
      {"blank lines and a carriage return kept", "\n\r\nc\r\n", {"", "\r", "c\r"}},
      {"long lines", long_line + "\n" + long_line + "y", {long_line, long_line + "y"}},
      {"a line feed on a piece boundary", std::string(65535, 'p') + "\nq\n",
       {std::string(65535, 'p'), "q"}},
  };
  for (const auto& c : cases) {
    test::write_text(file, c.text);
    std::vector<std::string> got;
    // The callback receives each line in file order.
    ASSERT_TRUE(read_file_lines(file, [&](std::string_view l) { got.emplace_back(l); })) << c.name;
    EXPECT_EQ(got, c.lines) << c.name;
  }
  // A folder fails with the system's error rather than reading as empty.
  auto folder = read_file_lines(dir.path(), [](std::string_view) {});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().full(), "Is a directory (os error 21)");
}

// What is not a regular file is refused by every reader and by a replacing write,
// before anything waits on it: a FIFO with no writer would hold open() forever.
TEST(RegularFilesOnly, EveryReaderAndReplacingWriterRefusesWithoutWaiting) {
  test::TempDir dir;
  const fs::path fifo = dir / "fifo", socket_path = dir / "socket", file = dir / "file";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Binding a Unix socket leaves a socket entry on disk at socket_path.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a fixed-size array. The path must be shorter than it so the strcpy below also fits
  // the terminating null.
  ASSERT_LT(socket_path.native().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  test::write_text(file, "bytes");
  // A link to the FIFO checks that the refusal looks through links.
  fs::create_symlink(fifo, dir / "link-to-fifo");

  struct Case {
    fs::path path;
    std::string refusal;
  };
  // Each case gives the refusal text: the kind for a FIFO, a socket or a device, and the system's
  // error for a folder.
  const Case cases[] = {
      {fifo, "not a regular file (a FIFO)"},
      {dir / "link-to-fifo", "not a regular file (a FIFO)"},
      {socket_path, "not a regular file (a socket)"},
      {"/dev/zero", "not a regular file (a device)"},  // a read of it would never end
      {dir.path(), "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    // irregular_file_kind reports a kind for every one of these paths, the folder included.
    EXPECT_EQ(irregular_file_kind(c.path).has_value(), true) << c.path;
    auto opened = open_regular_file(c.path, O_RDONLY);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error().full(), c.refusal) << c.path;
    auto read = read_file(c.path);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().full(), c.refusal) << c.path;
    auto prefix = read_regular_file_prefix(c.path, 16);
    ASSERT_FALSE(prefix) << c.path;
    EXPECT_EQ(prefix.error().full(), c.refusal) << c.path;
    if (c.path.native().starts_with("/dev/")) continue;  // never written by a test
    // A replacing write refuses an irregular target with the same text as the readers.
    auto replaced = write_file_atomic(c.path, "new", 0644, dir.path());
    ASSERT_FALSE(replaced) << c.path;
    EXPECT_EQ(replaced.error().full(), c.refusal) << c.path;
  }
  ::close(sock);
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  // lstat shows the FIFO itself is still in place after the refused write.
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO stays";

  // A regular file and a missing path both report no irregular kind.
  EXPECT_EQ(irregular_file_kind(file), std::nullopt);
  EXPECT_EQ(irregular_file_kind(dir / "missing"), std::nullopt);
  auto fd = open_regular_file(file, O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().full();
  // The descriptor for a regular file comes back without O_NONBLOCK.
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << "a regular file is read as usual";
  EXPECT_EQ(read_file(file).value_or(""), "bytes");
  auto missing = read_file(dir / "missing");
  ASSERT_FALSE(missing);
  // A missing file gives the ordinary system error, not a refusal.
  EXPECT_EQ(missing.error().full(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavrin
