// A fixture for server tests: HOME points into a temp folder (so audit entries land
// there, not in the real profile) and a project root with an empty `.tavrin` folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "servers/audit.h"
#include "support/test_support.h"

namespace tavrin::servers {

class ServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home");
    home_env_.emplace("HOME", (dir_ / "home").string());
    root_ = dir_ / "project";
    std::filesystem::create_directories(root_ / ".tavrin");
  }
  void TearDown() override {
    home_env_.reset();
  }

  std::filesystem::path audit_log() const { return dir_ / "home" / ".tavrin" / "audit.log"; }
  std::string audit_text() const {
    std::error_code ec;
    if (!std::filesystem::exists(audit_log(), ec)) return "";
    return test::read_text(audit_log());
  }
  std::vector<AuditEntry> audit_entries() const { return read_audit_entries(audit_text()); }

  test::TempDir dir_;
  std::filesystem::path root_;
  std::optional<test::ScopedEnv> home_env_;
};

}  // namespace tavrin::servers
