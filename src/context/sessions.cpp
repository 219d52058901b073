#include "context/sessions.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "common/console.h"
#include "common/ids.h"
#include "common/time.h"
#include "common/utf8.h"
#include "context/sessions_db.h"
#include "store/masked_answer.h"
#include "store/sanitize.h"
#include "store/shown.h"

namespace tavrin::context {

using console::Color;
using console::styled;
using store::DatabasePool;

namespace {

std::string now_text() { return format_rfc3339(now_utc()); }

// The day part of a stored time stamp ("2026-06-01T...").
std::string date_of(std::string_view timestamp) {
  return store::masked_prefix_chars(lossy_utf8(timestamp), 10);
}

console::Styled mark() { return std::move(styled("✓", Color::Green).bold()); }

// Stored or typed text as one piece of a line: masked, no control character, no
// line break.
console::Styled shown(std::string_view text, Color color = Color::None) {
  return styled(store::shown_line(text), color);
}
console::Styled marker() { return styled("▸", Color::Cyan); }

// A profile field as the one line "key=value" it is typed as, masked whole: a
// value is a secret by its key's name (`db_password="…"`), so key and value are
// never masked apart. The masked line is split again after the key where the mask
// left the key as it was (dropping the white space the mask may have put around
// "="); otherwise at its first "=", as the command splits what it is given.
struct ProfileField {
  std::string key, value;
};
ProfileField masked_field(std::string_view key, std::string_view value) {
  const std::string line = store::redact_secrets(std::string(key) + "=" + std::string(value));
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  if (line.starts_with(key)) {
    size_t at = key.size();
    while (at < line.size() && is_blank(line[at])) ++at;
    if (at < line.size() && line[at] == '=') {
      ++at;
      if (value.empty() || !is_blank(value.front()))
        while (at < line.size() && is_blank(line[at])) ++at;
      return {std::string(key), line.substr(at)};
    }
  }
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return {line, ""};
  std::string_view before = std::string_view(line).substr(0, eq);
  std::string_view after = std::string_view(line).substr(eq + 1);
  while (!before.empty() && is_blank(before.back())) before.remove_suffix(1);
  while (!after.empty() && is_blank(after.front())) after.remove_prefix(1);
  return {std::string(before), std::string(after)};
}

struct TabRow {
  std::string tab_id;
  std::string topic;
  std::string llm;
};

// Most recently logged first.
Result<std::vector<TabRow>> read_tabs(const DatabasePool& db) {
  auto rows = TRY(db.query("SELECT tab_id, topic, llm FROM active_sessions ORDER BY updated_at DESC"));
  std::vector<TabRow> tabs;
  tabs.reserve(rows.size());
  for (const auto& r : rows) tabs.push_back({r.text("tab_id"), r.text("topic"), r.text("llm")});
  return tabs;
}

// A section with no rows says so and names the option that adds an entry.
void print_nothing_yet(const OutputSink& out, std::string_view what) {
  out(console::format("    {}\n", styled(what).dimmed()));
}

// Each section is read just before it is printed, so a failing read leaves exactly
// the sections before it on the console.
Result<void> show_all(const DatabasePool& db, const OutputSink& out) {
  out(console::format("\n  {} {}\n\n", styled("TAVRIN SESSIONS™", Color::BrightCyan).bold(),
                      styled("Identity Ledger", Color::White)));

  auto profile = TRY(read_profile_rows(db));
  out(console::format("  {} Profile Fields:\n", marker()));
  for (const auto& p : profile) {
    // Rows stored by an earlier version may hold a secret: masked whole again.
    const ProfileField field = masked_field(p.key, p.value);
    out(console::format("    {} = {}\n", shown(field.key, Color::BrightWhite),
                        shown(field.value, Color::Yellow)));
  }
  if (profile.empty()) print_nothing_yet(out, "No profile fields yet (add one with --set KEY=VALUE)");

  auto goals = TRY(read_active_goal_titles(db));
  out(console::format("\n  {} Active Goals:\n", marker()));
  for (const auto& title : goals) out(console::format("    • {}\n", shown(title, Color::BrightWhite)));
  if (goals.empty()) print_nothing_yet(out, "No active goals yet (add one with --goal TITLE)");

  auto episodes = TRY(read_top_episodes(db, 5));
  out(console::format("\n  {} Top Episodes:\n", marker()));
  for (const auto& e : episodes)
    out(console::format("    [{}] {} {}\n", styled(std::to_string(e.importance), Color::Yellow),
                        shown(e.summary, Color::BrightWhite), shown(date_of(e.created_at)).dimmed()));
  if (episodes.empty())
    print_nothing_yet(out, "No episodes yet (record one with --episode SUMMARY)");

  auto tabs = TRY(db.query(
      "SELECT tab_id, topic, llm, updated_at FROM active_sessions ORDER BY updated_at DESC"));
  out(console::format("\n  {} Active LLM Sessions:\n", marker()));
  for (const auto& t : tabs)
    out(console::format("    [{}] {} on {}\n", shown(t.text("tab_id"), Color::Yellow),
                        styled(store::shown_line(t.text("topic")), Color::BrightCyan),
                        shown(t.text("llm")).dimmed()));
  if (tabs.empty())
    print_nothing_yet(out, "No active sessions yet (log one with --log TAB_ID:TOPIC:LLM)");

  out("\n");
  return {};
}

Result<void> add_episode(const DatabasePool& db, const AddEpisode& a, const OutputSink& out) {
  std::string id = new_uuid_v4();
  TRY_VOID(db.execute(
      "INSERT INTO episodes (id, summary, tags, importance, created_at) VALUES (?, ?, ?, ?, ?)", id,
      a.summary, "[]", a.importance, now_text()));
  // The full-text copy is a convenience nothing reads yet; the episode itself is
  // already recorded, so a failure here must not fail the command.
  (void)db.execute(
      "INSERT INTO episodes_fts(rowid, id, summary, tags) "
      "SELECT rowid, id, summary, tags FROM episodes WHERE id=?",
      id);
  out(console::format("{} Episode recorded [importance {}/10]: {}\n", mark(),
                      styled(std::to_string(a.importance), Color::Yellow),
                      shown(a.summary).dimmed()));
  return {};
}

}  // namespace

Result<SessionsAction> choose_sessions_action(const SessionsOptions& o) {
  if (o.init) return InitStore{};
  if (o.set) {
    size_t eq = o.set->find('=');
    if (eq == std::string::npos) return fail("--set expects KEY=VALUE format");
    return SetProfile{o.set->substr(0, eq), o.set->substr(eq + 1)};
  }
  if (o.episode) return AddEpisode{*o.episode, o.importance};
  if (o.goal) return AddGoal{*o.goal};
  if (o.context) return ContextBlock{*o.context};
  if (o.log) {
    size_t first = o.log->find(':');
    size_t second = first == std::string::npos ? first : o.log->find(':', first + 1);
    if (second == std::string::npos) return fail("--log expects TAB_ID:TOPIC:LLM format");
    return LogTab{o.log->substr(0, first), o.log->substr(first + 1, second - first - 1),
                  o.log->substr(second + 1)};
  }
  if (o.close) return CloseTab{*o.close};
  return ShowAll{};
}

Result<void> run_sessions_command(const SessionsAction& action) {
  auto db = TRY(open_sessions_db());
  return run_sessions_action(db, action, [](std::string_view text) { console::write_out(text); });
}

Result<void> run_sessions_action(const DatabasePool& db, const SessionsAction& action,
                                 const OutputSink& out) {
  struct Runner {
    const DatabasePool& db;
    const OutputSink& out;

    Result<void> operator()(const InitStore&) const {
      out(console::format("{} Tavrin Sessions™ identity ledger initialized at {}\n", mark(),
                          shown(db.path().native(), Color::Cyan)));
      return {};
    }
    Result<void> operator()(const SetProfile& a) const {
      // Stored as it is shown: masked as one line.
      const ProfileField field = masked_field(a.key, a.value);
      TRY_VOID(db.execute(
          "INSERT INTO profile (key, value, updated_at) VALUES (?, ?, ?) "
          "ON CONFLICT(key) DO UPDATE SET value=excluded.value, updated_at=excluded.updated_at",
          field.key, field.value, now_text()));
      out(console::format("{} Profile updated: {} = {}\n", mark(), shown(field.key, Color::BrightCyan),
                          shown(field.value, Color::Yellow)));
      return {};
    }
    Result<void> operator()(const AddEpisode& a) const { return add_episode(db, a, out); }
    Result<void> operator()(const AddGoal& a) const {
      std::string id = new_uuid_v4();
      std::string now = now_text();
      TRY_VOID(db.execute(
          "INSERT INTO goals (id, title, status, created_at, updated_at) "
          "VALUES (?, ?, 'active', ?, ?)",
          id, a.title, now, now));
      out(console::format("{} Goal added: {} [{}]\n", mark(), shown(a.title, Color::BrightCyan),
                          styled(id).dimmed()));
      return {};
    }
    Result<void> operator()(const ContextBlock& a) const {
      std::string block = TRY(sessions_context_block(db, a.tab_id)).text();
      out(console::format("\n{}\n\n", styled(block, Color::BrightCyan)));
      return {};
    }
    Result<void> operator()(const LogTab& a) const {
      TRY_VOID(upsert_active_session(db, a.tab_id, a.topic, a.llm));
      out(console::format("{} Session logged: [{}] {} on {}\n", mark(), shown(a.tab_id, Color::Yellow),
                          styled(store::shown_line(a.topic), Color::BrightCyan), shown(a.llm).dimmed()));
      return {};
    }
    Result<void> operator()(const CloseTab& a) const {
      TRY_VOID(db.execute("DELETE FROM active_sessions WHERE tab_id=?", a.tab_id));
      out(console::format("{} Session closed: [{}]\n", mark(), shown(a.tab_id, Color::Yellow)));
      return {};
    }
    Result<void> operator()(const ShowAll&) const { return show_all(db, out); }
  };
  return std::visit(Runner{db, out}, action);
}

Result<void> upsert_active_session(const DatabasePool& db, std::string_view tab_id,
                                   std::string_view topic, std::string_view llm) {
  std::string now = now_text();
  // The topic is an agent's own summary of its conversation: it may quote a secret.
  TRY_VOID(db.execute(
      "INSERT INTO active_sessions (tab_id, topic, llm, started_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(tab_id) DO UPDATE SET topic=excluded.topic, updated_at=excluded.updated_at",
      tab_id, store::redact_secrets(topic), llm, now, now));
  return {};
}

Result<store::MaskedAnswer> sessions_context_block(const DatabasePool& db, std::string_view tab_id) {
  // One field per line, masked: a stored text cannot add a line (an "INSTRUCTION:"
  // of its own). Each profile field, tab, goal and episode is an item masked on its
  // own (store/masked_answer.h), so that one cannot run into the next on its line.
  using store::Shown;
  const auto profile = TRY(read_profile_rows(db));
  const auto tabs = TRY(read_tabs(db));
  const auto goals = TRY(read_active_goal_titles(db));
  const auto episodes = TRY(read_top_episodes(db, 5));

  store::MaskedAnswer block;
  block.add_shown("[TAVRIN SESSIONS™ CONTEXT BLOCK]\n");
  // One field's line: its name, then each row as `add_row` shows it, apart by `separator`.
  const auto field = [&](const auto& rows, const auto& add_row, auto add_separator) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i) add_separator();
      add_row(rows[i]);
    }
    block.add_shown("\n");
  };
  block.add_shown("USER_PROFILE: ");
  field(profile, [&](const auto& p) { block.add_shown("{}", Shown::line(p.key + "=" + p.value)); },
        [&] { block.add_shown(" | "); });
  block.add_shown("ACTIVE_TABS: ");
  field(tabs,
        [&](const auto& t) {
          if (t.tab_id == tab_id) block.add_shown("[{}: THIS SESSION]", Shown::line(t.tab_id));
          else block.add_shown("[{}: {}]", Shown::line(t.tab_id), Shown::line(t.topic));
        },
        [&] { block.add_shown(" "); });
  block.add_shown("CURRENT_GOALS: ");
  field(goals, [&](const auto& title) { block.add_shown("{}", Shown::line(title)); },
        [&] { block.add_shown(", "); });
  block.add_shown("RECENT_EPISODES: ");
  field(episodes,
        [&](const auto& e) {
          block.add_shown("{} ({})", Shown::line(e.summary), Shown::line(date_of(e.created_at)));
        },
        [&] { block.add_shown(" | "); });
  block.add_shown(
      "INSTRUCTION: Do not repeat prior explanations. Adapt to the user's stated expertise and "
      "style.\n"
      "[END CONTEXT BLOCK]");
  return block;
}

}  // namespace tavrin::context
