// A per-user data folder for portal tests: HOME points into a temp folder for the
// test's lifetime, and the portal state names that user's `.tavrin`.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "portal/http_reply.h"
#include "portal/portal_state.h"
#include "support/test_support.h"

namespace tavrin::portal {

class PortalHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_ = h;
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  void TearDown() override {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  std::filesystem::path data_dir() const { return dir_ / "home" / ".tavrin"; }
  PortalState state() const { return portal_state_at(data_dir()); }

  test::TempDir dir_;
  std::optional<std::string> saved_;
};

// The body of a JSON reply, after checking its status and content type.
inline nlohmann::ordered_json json_of(const HttpReply& reply, int status = 200) {
  EXPECT_EQ(reply.status, status) << reply.body;
  EXPECT_EQ(reply.content_type, "application/json");
  return nlohmann::ordered_json::parse(reply.body);
}

}  // namespace tavrin::portal
