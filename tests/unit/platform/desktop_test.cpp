// The tray and the notifier open the desktop's libraries on first use; these run
// without a display or a session bus, as a server or a test machine has none.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/notifier.h"
#include "platform/tray.h"
#include "support/test_support.h"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// set_icon needs GTK's image functions, and with them every function the tray calls:
// the table is taken whole on first use. Without a display the icon is made and
// written all the same, and only showing it fails.
TEST(AppIndicatorTray, MakesItsIconWithoutADisplayAndFailsToShowItSayingWhy) {
  test::TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  ScopedEnv display("DISPLAY", "");
  ScopedEnv wayland("WAYLAND_DISPLAY", "");
  {
    AppIndicatorTray tray;
    RgbaImage image{2, 2, std::vector<uint8_t>(16, 200)};
    auto made = tray.set_icon(image);
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_FALSE(fs::is_empty(tmp.path()));
    auto shown = tray.show("tip", {{"entry", true, false}});
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().message(), "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)");
  }
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "the icon's folder goes with the tray";
}

// A session bus that is named but cannot be reached: libnotify is loaded, and the
// refusal is D-Bus's, not the loader's.
TEST(LibnotifyNotifier, AnUnreachableBusIsRefusedInItsOwnWords) {
  test::TempDir tmp;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus").string());
  LibnotifyNotifier notifier;
  auto shown = notifier.show("title", "body");
  ASSERT_FALSE(shown);
  const std::string why = shown.error().message();
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(why.find("libnotify.so"), std::string::npos) << why;
  EXPECT_EQ(why.find("undefined symbol"), std::string::npos) << why;
}

}  // namespace
}  // namespace tavrin::platform
