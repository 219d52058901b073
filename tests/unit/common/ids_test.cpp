/*
 * Checks the id and hashing helpers: the text shape and uniqueness of new_uuid_v4, that a forked
 * child does not repeat its parent's next ids, SHA-256 against fixed digests and when fed in
 * pieces, and constant_time_equal on equal texts, differing texts and texts of different length.
 */
#include "common/ids.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace tavrin {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(Uuid, IsHyphenatedLowerCaseVersion4) {
  std::set<std::string> seen;
  // 200 ids are checked for shape, and the set then shows that none repeats.
  for (int i = 0; i < 200; ++i) {
    std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t p = 0; p < id.size(); ++p) {
      // Hyphens at 8, 13, 18 and 23 give the 8-4-4-4-12 grouping of a 36-character id. Every other
      // character must be a lower-case hex digit.
      if (p == 8 || p == 13 || p == 18 || p == 23) EXPECT_EQ(id[p], '-') << id;
      else EXPECT_TRUE(is_lower_hex(id[p])) << id;
    }
    EXPECT_EQ(id[14], '4') << id;                                      // version
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // RFC 4122 variant
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Ids come from a block of random bytes each thread keeps: a child made by fork must
// not hand out the ids its parent hands out next.
TEST(Uuid, AChildMadeByForkHandsOutOtherIdsThanItsParent) {
  // Draws one id so the parent's block is filled before fork copies the process.
  new_uuid_v4();  // the block is filled
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Two ids, 72 characters, go to the pipe. _exit ends the child without running the parent's
    // test teardown.
    const std::string id = new_uuid_v4() + new_uuid_v4();
    const bool ok = ::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::string child(72, '\0');
  size_t got = 0;
  // A pipe read may return fewer bytes than asked, so reading loops until all 72 bytes have
  // arrived or end of file or an error stops it.
  while (got < child.size()) {
    const ssize_t n = ::read(fds[0], child.data() + got, child.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child must have exited cleanly, meaning it wrote all of its bytes.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, child.size());
  // The parent's next two ids are compared one by one with the child's. A block shared through the
  // fork copy would make them equal.
  const std::string parent = new_uuid_v4() + new_uuid_v4();
  EXPECT_NE(child.substr(0, 36), parent.substr(0, 36));
  EXPECT_NE(child.substr(36), parent.substr(36));
}

TEST(Sha256, KnownVectors) {
  // The inputs include the empty text, a million bytes and an embedded null. The two-argument
  // std::string constructor keeps the null byte and the bytes after it.
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& [input, digest] : cases) EXPECT_EQ(sha256_hex(input), digest);
}

TEST(Sha256, IncrementalEqualsOneShot) {
  std::string text = "The quick brown fox jumps over the lazy dog";
  Sha256 h;
  // Feeds 7-byte slices. substr clamps the last slice of the 43-byte text to a single byte.
  for (size_t i = 0; i < text.size(); i += 7) h.update(std::string_view(text).substr(i, 7));
  EXPECT_EQ(h.hex_digest(), sha256_hex(text));
  EXPECT_EQ(sha256_hex(text), "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(constant_time_equal("token-123", "token-123"));
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_FALSE(constant_time_equal("token-123", "token-124"));
  // A prefix of the other text compares unequal, so the lengths count as well as the bytes.
  EXPECT_FALSE(constant_time_equal("token-123", "token-12"));
  EXPECT_FALSE(constant_time_equal("", "x"));
}

}  // namespace
}  // namespace tavrin
