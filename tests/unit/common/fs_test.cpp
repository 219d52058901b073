#include "common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/test_support.h"

namespace tavrin {
namespace {

size_t entries_in(const fs::path& folder) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) n += !e.path().empty();
  return n;
}

TEST(WriteOutputFile, ReplacesFilesThroughLinksAndWritesDevicesInPlace) {
  test::TempDir dir;
  fs::path file = dir / "out.md";
  ASSERT_TRUE(write_output_file(file, "first"));
  ASSERT_TRUE(write_output_file(file, "second"));
  EXPECT_EQ(test::read_text(file), "second");

  fs::path link = dir / "link.md";
  fs::create_symlink(file, link);
  ASSERT_TRUE(write_output_file(link, "through the link"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::read_text(file), "through the link");
  EXPECT_EQ(entries_in(dir.path()), 2u) << "no temp file left behind";

  // A pipe stays a pipe: the bytes go to its reader.
  fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] { received = test::read_text(fifo); });
  ASSERT_TRUE(write_output_file(fifo, "to the reader"));
  reader.join();
  EXPECT_EQ(received, "to the reader");
  struct stat st{};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  auto folder = write_output_file(dir.path(), "x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().full(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace tavrin
