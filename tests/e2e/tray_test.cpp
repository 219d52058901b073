// `tavrin tray`: the portal in the foreground with the tray beside it, under a virtual
// X display (xvfb-run) and with no display at all; SIGTERM ends it cleanly.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>

#include "portal_e2e_support.h"

namespace tavrin::test::portal {
namespace {

// The pid of `parent`'s child process named `name`; 0 when there is none (yet).
int child_named(int parent, const std::string& name) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "<pid> (<comm>) <state> <ppid> ..."
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close - open - 1);
    int ppid = std::atoi(line.c_str() + close + 4);
    if (comm == name && ppid == parent) return std::atoi(line.c_str());
  }
  return 0;
}

class Tray : public ::testing::Test {
 protected:
  RunOptions options(bool display) {
    RunOptions o;
    o.env["TMPDIR"] = tmp_.string();  // where the tray keeps its icon file
    if (!display) o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    return o;
  }
  bool tmp_is_empty() const { return fs::is_empty(tmp_); }

  Sandbox sandbox_;
  fs::path tmp_ = sandbox_.make_dir("tmp");
};

TEST_F(Tray, UnderAVirtualDisplayServesThePortalAndEndsCleanlyOnSigterm) {
  if (run_process({"sh", "-c", "command -v xvfb-run"}).status != 0)
    GTEST_SKIP() << "xvfb-run is not installed (Debian package xvfb)";
  RunOptions o = options(true);
  o.cwd = sandbox_.make_dir("site");
  auto xvfb = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"xvfb-run", "-a", tavrin_binary().string(), "tray", "-p", "0", "--no-autostart"},
      [&] {
        for (auto& [k, v] : sandbox_.env()) o.env.try_emplace(k, v);
        return o;
      }());
  ASSERT_TRUE(xvfb->wait_for_out("/api/v1/admin/stats\n", std::chrono::seconds(30)))
      << xvfb->out() << xvfb->err();
  uint16_t port = listening_port(xvfb->out());
  EXPECT_EQ(curl({}, "http://127.0.0.1:" + std::to_string(port) + "/api/v1/health").status, 200);
  EXPECT_FALSE(tmp_is_empty());  // the icon is up

  int tray = 0;
  // The tray runs in the portal's program, which `tavrin tray` becomes.
  wait_until([&] { return (tray = child_named(xvfb->pid(), "tavrin-portal")) != 0; });
  ASSERT_NE(tray, 0);
  // Should the test stop early, the tray goes first, so that xvfb-run takes its X
  // server down with it.
  struct KillOnExit {
    int pid;
    ~KillOnExit() {
      if (pid != 0) kill(pid, SIGKILL);
    }
  } guard{tray};
  ASSERT_EQ(kill(tray, SIGTERM), 0);
  std::optional<int> status = xvfb->wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status) << xvfb->err();
  guard.pid = 0;  // ended, and reaped by xvfb-run
  EXPECT_EQ(*status, 0) << xvfb->err();
  std::string err = xvfb->err();
  // The announcement names the port the portal bound, not the 0 it was asked for.
  EXPECT_NE(err.find("[tavrin] ✅ Loop Guardian tray active. Portal at http://localhost:" +
                     std::to_string(port) + "\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Tray exited with error"), std::string::npos) << err;
  EXPECT_EQ(err.find("Portal server error"), std::string::npos) << err;
  EXPECT_TRUE(tmp_is_empty());  // the icon was taken away
}

TEST_F(Tray, WithoutADisplayTheTraySaysWhyAndThePortalServesOn) {
  RunOptions o = options(false);
  PortalProcess portal(sandbox_, sandbox_.make_dir("site"), {"tray"}, o);
  BackgroundProcess& process = portal.process();
  ASSERT_TRUE(process.wait_for_err("[tavrin-tray] Tray exited with error: Failed to show tray icon: no display "
                                   "(neither DISPLAY nor WAYLAND_DISPLAY is set)\n"))
      << process.err();
  EXPECT_EQ(curl({}, portal.base() + "/api/v1/dev/machines").status, 200);
  EXPECT_EQ(process.stop(SIGTERM), 0) << process.err();
  std::string err = process.err();
  EXPECT_TRUE(err.starts_with("[tavrin] ✅  Registered in OS startup (auto-start enabled).\n")) << err;
  // The tray runs in the portal's program; what starts at login is `tavrin`.
  const fs::path entry = sandbox_.root() / "xdg" / "autostart" / "tavrin.desktop";
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(read_text(entry).find("Exec=\"" + fs::canonical(tavrin_binary()).string() + "\" tray\n"),
            std::string::npos)
      << read_text(entry);
}

TEST_F(Tray, APortalErrorEndsTrayModeWithStatus1) {
  PortalProcess first(sandbox_, sandbox_.make_dir("site"));
  RunOptions o = options(false);
  o.cwd = sandbox_.root();
  ProcessResult r = sandbox_.tavrin({"tray", "--no-autostart", "-p", std::to_string(first.port())}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[tavrin] Portal server error: Address already in use (os error 98)\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("Registered in OS startup"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::test::portal
