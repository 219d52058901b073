// The files Tavrin keeps in a project's .tavrin folder, met as symbolic links (a
// checked-out repository can ship them): a link that stays inside the project is
// followed, one that leads out is neither read nor replaced. A refused read
// counts as a missing file and is named in a warning; a refused write is an
// error that names the link and its target.
#include <gtest/gtest.h>

#include <functional>

#include "context/conversation.h"
#include "context/intent.h"
#include "context/session.h"
#include "servers/bridge.h"
#include "servers_fixture.h"
#include "support/log_capture.h"

namespace tavrin::servers {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

const context::IntentLog kIntentLog{"2026-03-01T14:05:33+00:00", {{"src/a.rs", 100, "t"}}};
const context::ErrorLog kErrorLog{"make", "boom", "2026-03-01T14:05:33+00:00"};
const std::string kUserText = "the user's own file\n";

// Where a link leads.
enum class Leads { Out, ToDevice, Inside };

struct Case {
  const char* what;
  fs::path link;                              // below the root
  bool folder;                                // the link stands for a folder
  std::string readable;                       // an inside target's text, for `read`
  std::function<bool()> read;                 // whether the expected record was read
  std::function<Result<void>()> write;
  fs::path written = {};                      // the file a write makes below a folder link
};

class ProjectFileLinks : public ServersTest {
 protected:
  // Makes the case's link lead as asked; gives its target.
  fs::path make_link(const Case& c, Leads leads) {
    fs::path target = leads == Leads::Out        ? dir_ / "elsewhere" / c.link.filename()
                      : leads == Leads::ToDevice ? fs::path("/dev/zero")
                                                 : root_ / "kept" / c.link.filename();
    if (leads != Leads::ToDevice) {
      if (c.folder) fs::create_directories(target);
      else write_text(target, leads == Leads::Inside ? c.readable : kUserText);
    }
    fs::remove_all(root_ / c.link);
    if (c.folder) fs::create_directory_symlink(target, root_ / c.link);
    else fs::create_symlink(target, root_ / c.link);
    return target;
  }
};

TEST_F(ProjectFileLinks, FollowedInsideTheProjectRefusedOutOfIt) {
  const auto at = *parse_rfc3339("2026-03-01T14:05:33Z");
  const std::string snapshot = context::snapshot_file_name(at);
  const auto write_snapshot = [&]() -> Result<void> {
    TRY_VOID(context::write_conversation_snapshot(root_, std::nullopt, at));
    return {};
  };
  const auto write_session = [&]() -> Result<void> {
    TRY_VOID(context::replace_session_context(root_, "# fresh context\n"));
    return {};
  };
  const auto start_bridge = [&]() -> Result<void> {
    TRY_VOID(IntegrationBridge::start(root_, {.port = 0}));
    return {};
  };
  const Case cases[] = {
      {"focus log", ".tavrin/intent_log.json", false, *context::serialize_intent_log(kIntentLog),
       [&] { return context::load_intent_log(root_) == kIntentLog; },
       [&] { return context::save_intent_log(root_, kIntentLog); }},
      {"error log", ".tavrin/last_error.json", false, *context::serialize_error_log(kErrorLog),
       [&] { return context::load_error_log(root_) == kErrorLog; },
       [&] { return context::save_error_log(root_, kErrorLog); }},
      // Read before it is replaced: a link to a device must not hang that read either.
      {"session context", ".tavrin/session_context.md", false, "", nullptr, write_session},
      {"snapshot folder", ".tavrin/conversations", true, "", nullptr, write_snapshot, snapshot},
      {"snapshot file", ".tavrin/conversations/" + snapshot, false, "", nullptr, write_snapshot},
      {"bridge token", ".tavrin/bridge_token", false, "", nullptr, start_bridge},
  };
  fs::create_directories(root_ / ".tavrin" / "conversations");
  for (const Case& c : cases) {
    for (auto [leads, how] : {std::pair{Leads::Out, "out"}, std::pair{Leads::ToDevice, "to /dev/zero"},
                              std::pair{Leads::Inside, "inside"}}) {
      SCOPED_TRACE(fmt::format("{} leading {}", c.what, how));
      const fs::path link = root_ / c.link;
      const fs::path target = make_link(c, leads);
      test::LogCapture log;
      if (leads == Leads::Inside) {
        if (c.read) {
          EXPECT_TRUE(c.read());
        }
        auto written = c.write();
        ASSERT_TRUE(written) << written.error().full();
        EXPECT_TRUE(fs::is_symlink(link)) << "written through, not replaced";
        EXPECT_TRUE(fs::is_regular_file(c.written.empty() ? target : target / c.written));
        if (c.read) {
          EXPECT_TRUE(c.read());
        }
        continue;
      }
      const std::string refusal = link.string() + " is a symbolic link to " + target.string() +
                                  ", outside the project; not followed";
      if (c.read) {
        EXPECT_FALSE(c.read());
        EXPECT_NE(log.text().find(" WARN tavrin::intent: " + refusal + "\n"), std::string::npos)
            << log.text();
      }
      auto written = c.write();
      EXPECT_FALSE(written) << "written through the link";
      if (!written) {
        EXPECT_EQ(written.error().message(), refusal);
      }
      EXPECT_TRUE(fs::is_symlink(link));
      if (leads == Leads::Out) {
        EXPECT_TRUE(c.folder ? fs::is_empty(target) : read_text(target) == kUserText);
      }
    }
    fs::remove_all(root_ / c.link);
    if (c.folder) fs::create_directories(root_ / c.link);
  }
}

}  // namespace
}  // namespace tavrin::servers
