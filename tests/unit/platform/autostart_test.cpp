/*
 * Checks the XDG autostart code. desktop_exec_value turns an argument list into an Exec value.
 * XdgAutostart installs, reads and removes a NAME.desktop entry in the folder it is given.
 * default_folder derives that folder from XDG_CONFIG_HOME or HOME, and current_binary_path names
 * the running program. Failures come back as results whose errors carry the system's message.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/programs.h"
#include "support/test_support.h"

namespace tavrin::platform {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

struct ExecCase {
  std::vector<std::string> argv;
  std::string exec;
};

TEST(DesktopExecValue, QuotesAndEscapesPerDesktopEntryRules) {
  // The first argument is quoted in every case; later ones stay bare unless, as here, they hold a
  // space or are empty. A percent sign becomes %% inside or outside quotes, and the real newline
  // in the last case comes out as a backslash followed by an n.
  const ExecCase cases[] = {
      {{"/usr/bin/tavrin", "tray"}, R"("/usr/bin/tavrin" tray)"},
      {{"/opt/my tools/100%/tavrin", "tray"}, R"("/opt/my tools/100%%/tavrin" tray)"},
      // Inside quotes ", `, $ and \ take a backslash; then every backslash is
      // doubled by the string escapes.
      {{R"(/a$b"c\d`e)", "tray"}, R"("/a\\$b\\"c\\\\d\\`e" tray)"},
      {{"/bin/x", "two words", "50%"}, R"("/bin/x" "two words" 50%%)"},
      {{"/bin/x", ""}, R"("/bin/x" "")"},
      {{"/bin/new\nline"}, R"("/bin/new\nline")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_value(c.argv), c.exec) << c.argv[0];
}

class XdgAutostartTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::filesystem::path folder = tmp / "config" / "autostart";
  // Members are built in declaration order, so tmp and folder exist before the XdgAutostart that
  // is bound to folder.
  XdgAutostart list{folder};
};

TEST_F(XdgAutostartTest, InstallWritesEnabledEntryAndUninstallDeletesIt) {
  EXPECT_EQ(list.is_enabled("tavrin"), false);  // the folder does not exist yet
  ASSERT_TRUE(list.install("tavrin", {"/opt/my tools/tavrin", "tray"}));
  // The file is named after the entry plus .desktop, and its Exec line is built as
  // desktop_exec_value builds it.
  EXPECT_EQ(read_text(folder / "tavrin.desktop"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=tavrin\n"
            "Exec=\"/opt/my tools/tavrin\" tray\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(list.is_enabled("tavrin"), true);
  EXPECT_EQ(list.is_enabled("other"), false);

  ASSERT_TRUE(list.uninstall("tavrin"));
  EXPECT_FALSE(std::filesystem::exists(folder / "tavrin.desktop"));
  EXPECT_EQ(list.is_enabled("tavrin"), false);
  EXPECT_TRUE(list.uninstall("tavrin"));  // nothing left to delete
}

TEST_F(XdgAutostartTest, EntriesSwitchedOffOrUnreadableAreNotEnabled) {
  struct Case {
    std::string text;
    bool enabled;
  };
  // An entry is off when X-GNOME-Autostart-enabled is false, even with spaces around the equals
  // sign and a CR line end, or when Hidden is true. A Hidden key in another group is ignored, the
  // Exec target does not matter, and bytes that are not text read as not enabled.
  const Case cases[] = {
      {"[Desktop Entry]\nExec=/somewhere/else tray\n", true},
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled = false\r\n", false},
      {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=x\n[Other]\nHidden=true\n", true},
      {"[Desktop Entry]\nName=\xff\xfe\n", false},  // not text
  };
  for (const auto& c : cases) {
    write_text(folder / "tavrin.desktop", c.text);
    EXPECT_EQ(list.is_enabled("tavrin"), c.enabled) << c.text;
  }
  // A directory under the entry's file name reads as not enabled rather than as an error.
  std::filesystem::remove(folder / "tavrin.desktop");
  std::filesystem::create_directory(folder / "tavrin.desktop");
  EXPECT_EQ(list.is_enabled("tavrin"), false);
}

TEST_F(XdgAutostartTest, RegularFileInPlaceOfTheFolderIsAnError) {
  write_text(folder, "not a folder");
  auto enabled = list.is_enabled("tavrin");
  // Unlike a missing folder, a file in the folder's place makes is_enabled fail, with the system's
  // ENOTDIR text in the message.
  ASSERT_FALSE(enabled);
  EXPECT_NE(enabled.error().message().find("Not a directory"), std::string::npos)
      << enabled.error().message();
  auto installed = list.install("tavrin", {"/bin/tavrin", "tray"});
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().message().find(folder.string()), std::string::npos);
  EXPECT_EQ(read_text(folder), "not a folder");
}

TEST(XdgAutostartFolder, FollowsXdgConfigHomeWhenAbsolute) {
  const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* saved_home = std::getenv("HOME");
  std::string xdg = saved_xdg ? saved_xdg : "", home = saved_home ? saved_home : "";

  setenv("HOME", "/home/someone", 1);
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(XdgAutostart::default_folder(), std::filesystem::path("/cfg/autostart"));
  setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  EXPECT_EQ(XdgAutostart::default_folder(),
            std::filesystem::path("/home/someone/.config/autostart"));
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(XdgAutostart::default_folder(),
            std::filesystem::path("/home/someone/.config/autostart"));

  // The saved copies are restored, since the pointers getenv gave may not survive the setenv calls
  // in between.
  saved_xdg ? setenv("XDG_CONFIG_HOME", xdg.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
  saved_home ? setenv("HOME", home.c_str(), 1) : unsetenv("HOME");
}

TEST(CurrentBinaryPath, IsTheRunningExecutable) {
  auto path = current_binary_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(std::filesystem::path(*path).is_absolute());
  // equivalent compares the files themselves, so the path may be spelled differently from the link
  // as long as it names this binary.
  EXPECT_TRUE(std::filesystem::equivalent(*path, "/proc/self/exe"));
}

}  // namespace
}  // namespace tavrin::platform
