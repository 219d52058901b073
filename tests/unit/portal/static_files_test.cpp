// The static folder: what a URL path names below `portal`, and what it may never name.
#include <gtest/gtest.h>

#include "portal/static_files.h"
#include "support/test_support.h"

namespace tavrin::portal {
namespace {

namespace fs = std::filesystem;
using Kind = StaticTarget::Kind;

class StaticFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_text(folder_ / "index.html", "home");
    test::write_text(folder_ / "app.js", "js");
    test::write_text(folder_ / "docs" / "index.html", "docs");
    test::write_text(folder_ / "with space.txt", "s");
    fs::create_directories(folder_ / "empty");
    test::write_text(dir_ / "secret.txt", "secret");
    test::write_text(dir_ / "portal-other" / "x.txt", "x");
    fs::create_symlink(dir_ / "secret.txt", folder_ / "out.txt");
    fs::create_symlink("../portal-other", folder_ / "sibling");
    fs::create_symlink(dir_.path(), folder_ / "up");
    fs::create_symlink("app.js", folder_ / "alias.js");
    fs::create_symlink(dir_ / "secret.txt", folder_ / "docs.html");
    fs::create_directories(folder_ / "leak");
    fs::create_symlink(dir_ / "secret.txt", folder_ / "leak" / "index.html");
  }

  StaticTarget resolve(std::string_view path, std::string_view query = "") {
    return resolve_static(folder_, path, query);
  }

  test::TempDir dir_;
  fs::path folder_ = dir_ / "portal";
};

TEST_F(StaticFolder, ServesFilesAndFolderIndexes) {
  struct Case {
    const char* path;
    const char* file;  // below the folder
  };
  const Case cases[] = {
      {"/", "index.html"},        {"/app.js", "app.js"},       {"/docs/", "docs/index.html"},
      {"//app.js", "app.js"},     {"/./app.js", "app.js"},     {"/with%20space.txt", "with space.txt"},
      {"/%61pp.js", "app.js"},    {"/alias.js", "app.js"},  // a link that stays inside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    StaticTarget t = resolve(c.path);
    ASSERT_EQ(t.kind, Kind::File);
    EXPECT_EQ(t.file, fs::canonical(folder_ / c.file));
  }
}

TEST_F(StaticFolder, NothingOutsideTheFolderIsEverNamed) {
  for (const char* path :
       {"/../secret.txt", "/docs/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E/secret.txt",
        "/..%2fsecret.txt", "/docs/..%2F..%2Fsecret.txt", "/out.txt", "/up/secret.txt",
        "/sibling/x.txt", "/docs.html", "/leak/", "/%00", "/app.js%00.html", "/missing.txt",
        "/empty/", "/app.js/"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(resolve(path).kind, Kind::NotFound);
  }
}

TEST_F(StaticFolder, FolderWithoutFinalSlashIsRedirectedKeepingTheQuery) {
  StaticTarget t = resolve("/docs", "a=1&b");
  ASSERT_EQ(t.kind, Kind::Redirect);
  EXPECT_EQ(t.location, "/docs/?a=1&b");
  EXPECT_EQ(resolve("/docs").location, "/docs/");
  // A browser reads a location that starts with "//" as another host's address: the
  // redirect stays on this server whatever slashes the path began with.
  const std::pair<const char*, const char*> other_host[] = {
      {"//docs", "/docs/"}, {"///docs", "/docs/"}, {"//%64ocs", "/%64ocs/"}};
  for (auto [path, location] : other_host) {
    StaticTarget redirect = resolve(path);
    ASSERT_EQ(redirect.kind, Kind::Redirect) << path;
    EXPECT_EQ(redirect.location, location) << path;
  }
}

TEST_F(StaticFolder, NoFolderMeansNothingIsFound) {
  EXPECT_EQ(resolve_static(dir_ / "absent", "/", "").kind, Kind::NotFound);
  EXPECT_EQ(resolve_static(folder_ / "app.js", "/", "").kind, Kind::NotFound);  // not a folder
}

TEST(StaticContentType, GuessedFromTheExtension) {
  EXPECT_EQ(content_type_for("a/index.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("logo.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("blob"), "application/octet-stream");
}

}  // namespace
}  // namespace tavrin::portal
