#include "platform/password_prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "common/console.h"

namespace tavrin::platform {

namespace {

// The terminal settings to put back when the prompt is interrupted.
struct termios saved_terminal;

void restore_and_reraise(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Echo off for its lifetime; SIGINT, SIGTERM and SIGHUP put it back before they end
// the process.
class EchoOff {
 public:
  EchoOff() {
    ok_ = ::tcgetattr(STDIN_FILENO, &saved_terminal) == 0;
    if (!ok_) return;
    struct sigaction on_signal {};
    on_signal.sa_handler = restore_and_reraise;
    sigemptyset(&on_signal.sa_mask);
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &on_signal, &previous_[i]);
    struct termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    // TCSANOW, not TCSAFLUSH: a line typed as soon as the prompt showed must not be lost.
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  ~EchoOff() {
    if (!ok_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  bool ok() const { return ok_; }

 private:
  static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
  bool ok_ = false;
  struct sigaction previous_[3] {};
};

// One line without its end; false at the end of input before any line end.
bool read_line(std::string& line) {
  line.clear();
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

}  // namespace

Result<std::string> prompt_hidden(std::string_view title) {
  if (!::isatty(STDERR_FILENO) || !::isatty(STDIN_FILENO)) return fail("not a terminal");
  // Echo goes off before the first prompt shows, so nothing typed after it is echoed or lost.
  EchoOff quiet;
  if (!quiet.ok()) return fail("not a terminal");
  for (;;) {
    console::eprint("{}: ", title);
    std::string line;
    bool got = read_line(line);
    console::write_err("\n");  // the typed line end was not shown
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) return line;
    if (!got) return fail("no input");
  }
}

}  // namespace tavrin::platform
