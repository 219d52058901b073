// The `autostart` command against a sandboxed XDG autostart folder.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tavrin::test {
namespace {

class AutostartCommand : public ::testing::Test {
 protected:
  Sandbox box;
  fs::path entry = box.root() / "xdg" / "autostart" / "tavrin.desktop";
};

// The banner goes first on standard output, so only an output's tail is compared.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(AutostartCommand, AddAddAgainRemove) {
  auto r = box.tavrin({"autostart"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ends_with(r.out, "  ✅ TAVRIN Loop Guardian added to OS startup.\n")) << r.out;
  std::string text = read_text(entry);
  EXPECT_NE(text.find("Exec=\"" + fs::canonical(tavrin_binary()).string() + "\" tray\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("X-GNOME-Autostart-enabled=true\n"), std::string::npos);

  r = box.tavrin({"autostart"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(ends_with(r.out, "  ℹ️ Already registered in OS startup.\n")) << r.out;

  r = box.tavrin({"autostart", "--remove"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(ends_with(r.out, "  ✅ TAVRIN removed from OS startup.\n")) << r.out;
  EXPECT_FALSE(fs::exists(entry));

  r = box.tavrin({"autostart", "--remove"});  // nothing registered: still reported as removed
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(ends_with(r.out, "  ✅ TAVRIN removed from OS startup.\n")) << r.out;
}

TEST_F(AutostartCommand, ExecutableInFolderWithSpacesAndPercent) {
  fs::path dir = box.make_dir("my tools 100%");
  auto r = box.run(tavrin_alone_in(dir), {"autostart"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_text(entry).find("Exec=\"" + dir.string().substr(0, dir.string().size() - 1) +
                                  "%%/tavrin\" tray\n"),
            std::string::npos)
      << read_text(entry);
}

TEST_F(AutostartCommand, RegularFileWhereTheFolderShouldBeIsReportedNotFatal) {
  write_text(box.root() / "xdg" / "autostart", "occupied");
  auto r = box.tavrin({"autostart"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  ✗ Failed to register auto-start: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Not a directory"), std::string::npos) << r.out;

  r = box.tavrin({"autostart", "--remove"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  ✗ Failed to remove auto-start: "), std::string::npos) << r.out;
  EXPECT_EQ(read_text(box.root() / "xdg" / "autostart"), "occupied");
}

}  // namespace
}  // namespace tavrin::test
