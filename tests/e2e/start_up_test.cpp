// What a command loads before it does its work: the libraries the dynamic loader
// initialises, as LD_DEBUG=libs reports them. The desktop's libraries, libcurl,
// libgit2 and libstb are opened only by what calls them (the tray, a notification,
// the cloud login, a read of a repository), and the portal's HTTP layer with its
// libraries is in the portal's program alone, so a command that calls none of them
// never loads them, and prints the same with the loader's report as without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/test_support.h"

namespace tavrin::test {
namespace {

// The file names of the libraries the loader initialised, from its report on
// standard error: "     1234:\tcalling init: /lib/x86_64-linux-gnu/libc.so.6".
std::vector<std::string> initialised_libraries(const std::string& err) {
  std::vector<std::string> names;
  std::istringstream lines(err);
  const std::string mark = "calling init: ";
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    names.push_back(fs::path(line.substr(at + mark.size())).filename().string());
  }
  return names;
}

// The libraries only some commands call, by the start of their file names.
const char* const kLoadedOnUse[] = {
    "libgtk-3.so",     "libgdk-3.so",   "libgdk_pixbuf-2.0.so", "libayatana-appindicator3.so",
    "libnotify.so",    "libglib-2.0.so", "libgobject-2.0.so",   "libgio-2.0.so",
    "libcurl.so",      "libgit2.so",     "libstb.so",           "libcpp-httplib.so",
    "libssl.so",       "libbrotli",      "libz.so"};

class StartUp : public ::testing::Test {
 protected:
  // Runs `args` in `cwd` with no display and no session bus under the loader's
  // report; with `same_output`, once more without it, and both print the same.
  std::vector<std::string> loaded_by(const std::vector<std::string>& args, const fs::path& cwd,
                                     bool same_output = true) {
    RunOptions plain = in_dir(cwd);
    plain.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    RunOptions reported = plain;
    reported.env["LD_DEBUG"] = "libs";
    ProcessResult with = box.tavrin(args, reported);
    EXPECT_EQ(with.status, 0) << with.out;
    if (same_output) {
      EXPECT_EQ(with.out, box.tavrin(args, plain).out);
    }
    std::vector<std::string> loaded = initialised_libraries(with.err);
    EXPECT_FALSE(loaded.empty()) << "no report from the loader: " << with.err;
    return loaded;
  }
  static void expect_none_loaded_on_use(const std::vector<std::string>& loaded,
                                        const std::string& what) {
    for (const std::string& name : loaded)
      for (const char* prefix : kLoadedOnUse)
        EXPECT_FALSE(name.starts_with(prefix)) << what << " loaded " << name;
  }

  Sandbox box;
};

TEST_F(StartUp, VersionAndHelpLoadNoLibraryThatOnlySomeCommandsCall) {
  const fs::path empty = box.make_dir("empty");
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"--help"}}) {
    const std::vector<std::string> loaded = loaded_by(args, empty);
    expect_none_loaded_on_use(loaded, args.front());
    EXPECT_LT(loaded.size(), 30u) << args.front();
  }
}

TEST_F(StartUp, SearchInAGitProjectLoadsNeitherGitNorTheDesktop) {
  const fs::path root = box.make_dir("proj");
  git_init(root);
  write_text(root / "src" / "config.rs", "pub fn parse_config() {}\n");
  git(root, {"add", "."});
  git(root, {"commit", "-q", "-m", "first"});
  ProcessResult indexed = box.tavrin({"power-up", root.string()}, in_dir(root));
  ASSERT_EQ(indexed.status, 0) << indexed.out << indexed.err;

  expect_none_loaded_on_use(loaded_by({"search", "parse_config"}, root), "search");
  // A command that reads the repository opens libgit2 where it does.
  const std::vector<std::string> snapshot = loaded_by({"snapshot"}, root, false);
  EXPECT_NE(std::find_if(snapshot.begin(), snapshot.end(),
                         [](const std::string& name) { return name.starts_with("libgit2.so"); }),
            snapshot.end());
}

// The commands that serve the portal become the portal's program beside `tavrin`,
// before they write anything: it alone loads the HTTP layer. Without it beside the
// program they say which program they could not run, and nothing else.
TEST_F(StartUp, ThePortalsCommandsRunInThePortalsProgramBesideThisOne) {
  const fs::path empty = box.make_dir("empty");
  std::unique_ptr<BackgroundProcess> served = box.start_tavrin({"start-portal", "-p", "0"}, in_dir(empty));
  ASSERT_TRUE(served->wait_for_out("Listening on")) << served->err();
  const fs::path process = "/proc/" + std::to_string(served->pid());
  EXPECT_TRUE(fs::equivalent(process / "exe", tavrin_binary().parent_path() / "tavrin-portal"));
  EXPECT_NE(read_text(process / "maps").find("libcpp-httplib.so"), std::string::npos);
  EXPECT_EQ(occurrences(served->out(), "Starting TAVRIN"), 1u) << served->out();
  served->stop();

  const fs::path alone = tavrin_alone_in(box.make_dir("alone"));
  for (const auto& args : std::vector<std::vector<std::string>>{{"start-portal", "-p", "0"},
                                                                 {"tray", "--no-autostart", "-p", "0"}}) {
    ProcessResult r = box.run(alone, args, in_dir(empty));
    EXPECT_EQ(r.status, 1) << args.front();
    EXPECT_EQ(r.out, "") << args.front();
    EXPECT_NE(r.err.find("Cannot run the portal's program " + (alone.parent_path() / "tavrin-portal").string() +
                         ": No such file or directory"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace tavrin::test
