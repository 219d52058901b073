/*
 * Checks FileStamp, which records what kind of entry stands at a path along with its size, inode
 * and times, and StampedValue, which memoizes one value against a set of path stamps. A stamp
 * vouches for a file only when its times lie far enough before the moment of the look.
 * StampedValue keeps an offered value only when that holds, and returns it only for stamps that
 * match.
 */
#include "common/file_stamp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "support/test_support.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using Kind = FileStamp::Kind;
using std::chrono::milliseconds;

TEST(FileStamp, TellsWhatStandsThereAndWhichFileItIs) {
  test::TempDir dir;
  EXPECT_EQ(stamp_file(dir / "none")->kind, Kind::Absent);
  // A missing parent also reads as Absent, not as an error.
  EXPECT_EQ(stamp_file(dir / "none" / "below")->kind, Kind::Absent);
  test::write_text(dir / "f", "abc");
  const FileStamp file = *stamp_file(dir / "f");
  EXPECT_EQ(file.kind, Kind::File);
  EXPECT_EQ(file.size, 3);
  // A regular file in place of a parent folder likewise gives Absent.
  EXPECT_EQ(stamp_file(dir / "f" / "below")->kind, Kind::Absent) << "a file on the way";
  fs::create_symlink(dir / "f", dir / "link");
  // By default a link is stamped as the link itself. With FollowLinks::Yes the target is stamped,
  // so the result equals the file's own stamp.
  EXPECT_EQ(stamp_file(dir / "link")->kind, Kind::Link);
  EXPECT_EQ(stamp_file(dir / "link", FollowLinks::Yes), file);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(stamp_file(dir / "fifo")->kind, Kind::Other);

  // A folder is stamped by what it is: a new entry leaves its stamp as it was.
  const FileStamp folder = *stamp_file(dir.path());
  EXPECT_EQ(folder.kind, Kind::Folder);
  test::write_text(dir / "g", "x");
  EXPECT_EQ(stamp_file(dir.path()), folder);

  // Every write moves the stamp: in place (the same size), by rename, by chmod.
  test::write_text(dir / "f", "xyz");
  const FileStamp rewritten = *stamp_file(dir / "f");
  // A same-size rewrite in place keeps the inode, so the inode alone cannot reveal this write.
  EXPECT_EQ(rewritten.inode, file.inode);
  test::write_text(dir / "h", "abc");
  fs::rename(dir / "h", dir / "f");
  // Renaming another file over the name brings a different inode, even though the size and bytes
  // match.
  EXPECT_NE(stamp_file(dir / "f"), rewritten);
  const FileStamp renamed = *stamp_file(dir / "f");
  fs::permissions(dir / "f", fs::perms::owner_read);
  // chmod changes neither the bytes nor the size, yet the stamp still differs.
  EXPECT_NE(stamp_file(dir / "f"), renamed);
}

TEST(FileStamp, VouchesOnlyForTimesWellBeforeTheLook) {
  FileStamp stamp;
  stamp.kind = Kind::File;
  const Timestamp now = now_utc();
  // Both times sit 20 ms, less one nanosecond, before the look, which is too close to count as
  // settled. A look half a second later does count.
  stamp.modified_ns = stamp.changed_ns = (now - milliseconds(20)).time_since_epoch().count() + 1;
  EXPECT_FALSE(stamp.settled_before(now)) << "within a clock tick or so";
  EXPECT_TRUE(stamp.settled_before(now + milliseconds(500)));
  // Only the modified time moves back. The recent change time alone keeps the stamp unsettled.
  stamp.modified_ns = (now - milliseconds(500)).time_since_epoch().count();
  EXPECT_FALSE(stamp.settled_before(now)) << "the change time counts as much";
  // Whole seconds: a file system that keeps no fraction may round a write down by one.
  stamp.modified_ns = stamp.changed_ns = 1'000'000'000LL * 1'700'000'000;
  EXPECT_FALSE(stamp.settled_before(Timestamp(std::chrono::seconds(1'700'000'001))));
  EXPECT_TRUE(stamp.settled_before(Timestamp(std::chrono::seconds(1'700'000'003))));
  // A default stamp, with nothing at the path, is settled at any moment.
  EXPECT_TRUE(FileStamp{}.settled_before(now)) << "nothing there";
}

TEST(StampedValue, KeepsAValueOnlyUnderSettledStampsAndOnlyForThem) {
  test::TempDir dir;
  test::write_text(dir / "f", "one");
  StampedValue<int> memo;
  const Timestamp now = now_utc();
  PathStamps stamps;
  ASSERT_TRUE(stamps.add(dir / "f"));

  // Offered at the moment the file was just written, the value is not kept.
  memo.offer(stamps, now, 1);
  EXPECT_EQ(memo.find(stamps), std::nullopt) << "just written: a second write may not show";
  // Three seconds later the stamps count as settled, so the value is kept and found again for the
  // same stamps.
  memo.offer(stamps, now + std::chrono::seconds(3), 1);
  EXPECT_EQ(memo.find(stamps), 1);

  test::write_text(dir / "f", "two");
  PathStamps changed;
  ASSERT_TRUE(changed.add(dir / "f"));
  // New stamps for the same path and stamps for another path both find nothing.
  EXPECT_EQ(memo.find(changed), std::nullopt);
  PathStamps other_path;
  ASSERT_TRUE(other_path.add(dir / "g"));
  EXPECT_EQ(memo.find(other_path), std::nullopt);

  // An offer it cannot keep drops what was kept.
  memo.offer(changed, now, 2);
  // The unsettled offer under other stamps leaves nothing, not even for the stamps that held the
  // value before.
  EXPECT_EQ(memo.find(stamps), std::nullopt);
}

}  // namespace
}  // namespace tavrin
