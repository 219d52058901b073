// A checkout under `watch -v` with a short debounce, for tests of which commits the
// daemon records: how many commit units the index holds, what the daemon reported,
// and settle() to wait until every event given so far is handled.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/database.h"
#include "support/test_support.h"

namespace tavrin::test {

class CommitWatch : public ::testing::Test {
 protected:
  // `tavrin init` in `checkout`, then its daemon, started and ready.
  void start_watch(const std::filesystem::path& checkout) {
    project = checkout;
    auto r = sb.tavrin({"init"}, in_dir(project));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::filesystem::path path = project / ".tavrin/tavrin_manifest.json";
    auto m = nlohmann::ordered_json::parse(read_text(path));
    m["config"]["watcher_debounce_ms"] = 50;
    m["config"]["auto_backup"] = false;
    write_text(path, m.dump(2));
    auto options = in_dir(project);
    options.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
    daemon = sb.start_tavrin({"-v", "watch"}, options);
    ASSERT_TRUE(daemon->wait_for_out("Watching for changes.")) << daemon->out() << daemon->err();
  }

  int64_t count(store::Sql sql, const std::string& param) const {
    auto pool = store::DatabasePool::open(project / ".tavrin/index.sqlite", {.mode = store::OpenMode::ReadOnly});
    if (!pool) return -1;
    auto row = pool->query_one(sql, param);
    return row ? row->int64(0) : -1;
  }
  // Every event given to the daemon before this call is done once a later edit is indexed.
  void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // lets held events out; the wait below is the check
    const std::string name = "marker" + std::to_string(++markers);
    write_text(project / "src" / (name + ".rs"), "fn " + name + "() {}\n");
    ASSERT_TRUE(wait_until([&] { return count("SELECT COUNT(*) FROM memory_units WHERE symbol_name = ?1", name) == 1; }))
        << daemon->out() << daemon->err();
  }
  int64_t commit_units() const {
    return count("SELECT COUNT(*) FROM memory_units WHERE unit_type = ?1", "git_commit");
  }
  int64_t units_of_commit(const std::string& id) const {
    return count("SELECT COUNT(*) FROM memory_units WHERE unit_type = 'git_commit' AND sha256 = ?1", id);
  }
  size_t commits_reported() const { return occurrences(daemon->out(), "New git commit detected"); }
  size_t syncs_after_commit() const { return occurrences(daemon->out(), "Brain synced after commit"); }
  // The brain sync a recorded commit brings comes once the daemon's queue has drained,
  // which may be after settle()'s edit is indexed: counts of syncs are taken once
  // every commit recorded so far has been followed by one.
  void await_sync_after_last_commit() const {
    ASSERT_TRUE(wait_until([&] {
      const std::string out = daemon->out();
      const size_t commit = out.rfind("Indexed commit: ");
      const size_t sync = out.rfind("Brain synced after commit");
      return commit == std::string::npos || (sync != std::string::npos && sync > commit);
    })) << daemon->out();
  }

  Sandbox sb;
  std::filesystem::path project;
  std::unique_ptr<BackgroundProcess> daemon;
  int markers = 0;
};

}  // namespace tavrin::test
