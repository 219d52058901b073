// The `sessions` command over the per-user sessions database, the record of open
// agent tabs, and the context-injection block handed to agents.
//
// The block is seven lines joined by "\n" (no line feed after the last):
//
//   [TAVRIN SESSIONS™ CONTEXT BLOCK]
//   USER_PROFILE: key=value | key=value          (by key)
//   ACTIVE_TABS: [t2: THIS SESSION] [t1: topic]  (most recently logged first)
//   CURRENT_GOALS: title, title                  (up to five active goals, newest first)
//   RECENT_EPISODES: summary (YYYY-MM-DD) | ...  (top five by importance, then newest)
//   INSTRUCTION: Do not repeat prior explanations. Adapt to the user's stated expertise and style.
//   [END CONTEXT BLOCK]
//
// An empty list leaves its line ending in the label's blank.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "store/database.h"
#include "store/masked_answer.h"

namespace tavrin::context {

// The actions of the `sessions` command, one per run.
struct InitStore {
  bool operator==(const InitStore&) const = default;
};
struct SetProfile {
  std::string key;
  std::string value;
  bool operator==(const SetProfile&) const = default;
};
struct AddEpisode {
  std::string summary;
  int64_t importance = 5;
  bool operator==(const AddEpisode&) const = default;
};
struct AddGoal {
  std::string title;
  bool operator==(const AddGoal&) const = default;
};
struct ContextBlock {
  std::string tab_id;
  bool operator==(const ContextBlock&) const = default;
};
struct LogTab {
  std::string tab_id;
  std::string topic;
  std::string llm;
  bool operator==(const LogTab&) const = default;
};
struct CloseTab {
  std::string tab_id;
  bool operator==(const CloseTab&) const = default;
};
struct ShowAll {
  bool operator==(const ShowAll&) const = default;
};
using SessionsAction =
    std::variant<InitStore, SetProfile, AddEpisode, AddGoal, ContextBlock, LogTab, CloseTab, ShowAll>;

// The options of the `sessions` command as parsed from the command line.
struct SessionsOptions {
  bool init = false;
  std::optional<std::string> set{};      // KEY=VALUE
  std::optional<std::string> episode{};  // summary
  int64_t importance = 5;
  std::optional<std::string> goal{};
  std::optional<std::string> context{};  // tab id
  std::optional<std::string> log{};      // TAB_ID:TOPIC:LLM
  std::optional<std::string> close{};    // tab id
  bool show = false;
};

// The one action the options ask for: the first of --init, --set, --episode, --goal,
// --context, --log, --close that is present, else ShowAll. Fails with
// "--set expects KEY=VALUE format" or "--log expects TAB_ID:TOPIC:LLM format" when the
// winning option's value cannot be split.
Result<SessionsAction> choose_sessions_action(const SessionsOptions& options);

// Where the command's lines go.
using OutputSink = std::function<void(std::string_view)>;

// Opens the sessions database and runs the action, printing on standard output.
// A failure to open is returned before anything is printed.
Result<void> run_sessions_command(const SessionsAction& action);
// Runs the action on an open database; lines already written stay when a later
// statement fails.
Result<void> run_sessions_action(const store::DatabasePool& db, const SessionsAction& action,
                                 const OutputSink& out);

// Records the tab as active: a new tab gets all columns; a known tab gets the new
// topic and updated_at only, so its model and start time stay those of its first log.
// The topic is stored masked (store::redact_secrets), and shown masked again, so a
// row from before holds no secret either.
Result<void> upsert_active_session(const store::DatabasePool& db, std::string_view tab_id,
                                   std::string_view topic, std::string_view llm);

// The context-injection block for the tab (which need not be logged).
Result<store::MaskedAnswer> sessions_context_block(const store::DatabasePool& db, std::string_view tab_id);

}  // namespace tavrin::context
