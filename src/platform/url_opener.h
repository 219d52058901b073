// Opening an address in the user's default browser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavrin::platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands the address to the browser and returns without waiting for it; an error
  // when the opener cannot be started.
  virtual Result<void> open(std::string_view url) = 0;
};

// `xdg-open URL`, started with an argument vector (no shell); the child is reaped in
// the background.
class XdgOpen final : public UrlOpener {
 public:
  Result<void> open(std::string_view url) override;
};

class FakeUrlOpener final : public UrlOpener {
 public:
  Result<void> open(std::string_view url) override {
    opened.emplace_back(url);
    return {};
  }
  std::vector<std::string> opened;
};

}  // namespace tavrin::platform
