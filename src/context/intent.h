// The focus log and the error log: two small per-project memories of what is
// being worked on right now, read by the live stream context.
//
//   <root>/.tavrin/intent_log.json   IntentLog, rewritten by every focus-tracker pass
//   <root>/.tavrin/last_error.json   ErrorLog, rewritten by every `log-error`
//
// File formats (UTF-8 JSON, pretty with a two-space indent, keys in this order,
// no newline after the closing brace; an empty list is written "[]"):
//
//   IntentLog   updated_at (RFC 3339 UTC, "+00:00"), entries ([FocusEntry], <= 500)
//   FocusEntry  file_path (the path as stored in the local index), score (u32:
//               100, 50 or 10), last_modified (RFC 3339 UTC, "+00:00")
//   ErrorLog    command, stderr, logged_at (RFC 3339 UTC, "+00:00")
//
// Time stamps carry a fraction of 3, 6 or 9 digits, none when it is zero.
//
// Readers are strict: keys in any order, unknown keys skipped; a missing or
// repeated key, a value of the wrong type, a byte-order mark, text that is not
// UTF-8 or anything but white space after the value make the file malformed.
// The loaders turn every read or parse failure into "no log".
//
// Writers replace a file through a temp file unique to the write (ending
// ".tmp"), fsync and rename, so a reader in another process sees the old or the
// new file, never a half-written one; the last writer wins. The error log's
// command and error texts are redacted before they are stored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace tavrin::context {

struct FocusEntry {
  std::string file_path;
  uint32_t score = 0;
  std::string last_modified;

  bool operator==(const FocusEntry&) const = default;
};

struct IntentLog {
  std::string updated_at;
  std::vector<FocusEntry> entries;

  bool operator==(const IntentLog&) const = default;
};

struct ErrorLog {
  std::string command;
  std::string stderr_text;  // stored under the key "stderr"
  std::string logged_at;

  bool operator==(const ErrorLog&) const = default;
};

// The largest focus log or error log that is read; a larger one counts as missing.
// The tracker keeps at most 500 entries (well under 1 MiB even with long paths),
// and an error log holds one command and its output.
inline constexpr size_t kMaxLogFileBytes = 4 * 1024 * 1024;

// <root>/.tavrin/intent_log.json
std::filesystem::path intent_log_path(const std::filesystem::path& root);
// <root>/.tavrin/last_error.json
std::filesystem::path error_log_path(const std::filesystem::path& root);

// The stored texts. Serialising fails only on text that is not UTF-8.
Result<std::string> serialize_intent_log(const IntentLog& log);
Result<std::string> serialize_error_log(const ErrorLog& log);
// Fails with the reader's message ("missing field `entries` at line 4 column 1").
Result<IntentLog> parse_intent_log(std::string_view text);
Result<ErrorLog> parse_error_log(std::string_view text);

// Any intent log file of the project at `root` (the live one or a rotated copy):
// none when it is missing, unreadable or malformed, and none with a warning when
// a symbolic link on its way leads out of the project. Never fails.
std::optional<IntentLog> read_intent_log_file(const std::filesystem::path& root,
                                              const std::filesystem::path& file);
// Replaces the file (temp file and rename; its folder must exist). The error is
// that of the serialisation or of the write, without added context, or
// "{file} is a symbolic link to {target}, outside the project; not followed".
Result<void> write_intent_log_file(const std::filesystem::path& root,
                                   const std::filesystem::path& file, const IntentLog& log);

// The project's focus log, or none (a link out of the project: none, with a warning).
std::optional<IntentLog> load_intent_log(const std::filesystem::path& root);
// Replaces the project's focus log; a link out of the project is refused, as above.
Result<void> save_intent_log(const std::filesystem::path& root, const IntentLog& log);

// The project's error log, or none when it is missing, unreadable, malformed or
// linked out of the project (then with a warning).
std::optional<ErrorLog> load_error_log(const std::filesystem::path& root);
// Replaces the project's error log as given (no redaction here); a link out of
// the project is refused.
Result<void> save_error_log(const std::filesystem::path& root, const ErrorLog& log);

// `log-error`'s record: the command and its error output redacted, stamped
// `now`, replacing any earlier record. The error is the write's.
Result<ErrorLog> write_error_log(const std::filesystem::path& root, std::string_view command,
                                 std::string_view stderr_text, Timestamp now);
Result<ErrorLog> write_error_log(const std::filesystem::path& root, std::string_view command,
                                 std::string_view stderr_text);

}  // namespace tavrin::context
