#include "store/project_files_memo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/test_support.h"

namespace tavrin::store {
namespace {

namespace fs = std::filesystem;
using test::write_text;

// Lets the files' times fall behind the clock, so that what a memo reads next is
// kept and the change after it meets a kept value.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }

std::string outcome(const Result<TavrinManifest>& manifest) {
  if (!manifest) return "error: " + manifest.error().full();
  return manifest->name + " | " + manifest->top_level_intent;
}

class ProjectFilesMemo : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root() / ".tavrin"); }
  const fs::path& root() const { return dir_.path(); }
  // A manifest of the same size whatever five-letter name it carries.
  void write_manifest(const std::string& name) {
    TavrinManifest m = new_manifest(name, root(), "rust");
    m.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    m.created_at = m.last_accessed = parse_rfc3339("2024-03-01T10:00:00Z").value();
    write_text(manifest_path(root()), serialize_manifest(m).value());
  }

  test::TempDir dir_;
  test::TempDir outside_;
};

TEST_F(ProjectFilesMemo, AManifestIsReadAgainWheneverItMayHaveChanged) {
  ManifestMemo memo;
  auto expect_as_read = [&](const std::string& name) {
    SCOPED_TRACE(name);
    const auto read = memo.read(root());
    EXPECT_EQ(outcome(read), outcome(read_manifest(root())));
    if (!name.empty()) {
      EXPECT_EQ(read ? read->name : "", name);
    }
  };
  write_manifest("alpha");
  expect_as_read("alpha");
  // Rewritten in place at once to the same size, within a tick of the file's clock:
  // its stamp may be the one the first read saw.
  write_manifest("bravo");
  expect_as_read("bravo");

  settle();
  expect_as_read("bravo");
  expect_as_read("bravo");
  write_manifest("charl");
  expect_as_read("charl");

  settle();
  expect_as_read("charl");
  TavrinManifest saved = read_manifest(root()).value();
  saved.name = "delta";
  ASSERT_TRUE(save_manifest(saved, root()));  // renamed into place
  expect_as_read("delta");

  // A link on the way that leads out of the project is refused as read_manifest
  // refuses it; so is a manifest that is gone.
  settle();
  expect_as_read("delta");
  fs::rename(root() / ".tavrin", outside_ / ".tavrin");
  fs::create_directory_symlink(outside_ / ".tavrin", root() / ".tavrin");
  EXPECT_FALSE(memo.read(root()));
  expect_as_read("");
  fs::remove(root() / ".tavrin");
  fs::rename(outside_ / ".tavrin", root() / ".tavrin");
  expect_as_read("delta");
  settle();
  expect_as_read("delta");
  fs::remove(manifest_path(root()));
  EXPECT_FALSE(memo.read(root()));
  expect_as_read("");
}

TEST_F(ProjectFilesMemo, TavrinTomlIsReadAgainWheneverItMayHaveChanged) {
  BrainConfigMemo memo;
  const fs::path toml = brain_config_path(root());
  auto expect_profile = [&](const std::string& profile) {
    SCOPED_TRACE(profile);
    const BrainConfig config = memo.load(root());
    EXPECT_EQ(config, load_brain_config(root()));
    EXPECT_EQ(config.profile, profile);
  };
  expect_profile("antigravity");
  settle();
  expect_profile("antigravity");
  write_text(toml, "profile = \"claude\"\n");
  expect_profile("claude");
  write_text(toml, "profile = \"openai\"\n");  // the same size, at once
  expect_profile("openai");
  settle();
  expect_profile("openai");
  write_text(toml, "profile = \"claude\"\n");
  expect_profile("claude");

  // A Tavrin.toml linked out of the project gives the defaults, as load_brain_config does.
  settle();
  expect_profile("claude");
  write_text(outside_ / "Tavrin.toml", "profile = \"openai\"\n");
  fs::remove(toml);
  fs::create_symlink(outside_ / "Tavrin.toml", toml);
  expect_profile("antigravity");
  fs::remove(toml);
  expect_profile("antigravity");
}

}  // namespace
}  // namespace tavrin::store
