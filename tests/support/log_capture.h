// Collects the process's log lines while it lives, without colour (the filter
// of `verbose`), for tests of what a module warns about.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log.h"

namespace tavrin::test {

class LogCapture {
 public:
  explicit LogCapture(unsigned verbose = 0) : file_(std::tmpfile()) {
    ::setenv("NO_COLOR", "1", 1);
    log::init(verbose, file_);
  }
  ~LogCapture() {
    log::init(0, nullptr);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);  // later lines are appended after a read
    return out;
  }

 private:
  std::FILE* file_;
};

}  // namespace tavrin::test
