#include "context/intent.h"

#include <array>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/log.h"
#include "common/utf8.h"
#include "store/sanitize.h"
#include "store/strict_json.h"
#include "store/utils.h"

namespace tavrin::context {

namespace stdfs = std::filesystem;
using namespace store::strict_json;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr std::array<std::string_view, 2> kIntentLogFields{"updated_at", "entries"};
constexpr std::array<std::string_view, 3> kFocusEntryFields{"file_path", "score", "last_modified"};
constexpr std::array<std::string_view, 3> kErrorLogFields{"command", "stderr", "logged_at"};

const RecordShape kIntentLogShape{"struct IntentLog", kIntentLogFields, 2};
const RecordShape kFocusEntryShape{"struct FocusEntry", kFocusEntryFields, 3};
const RecordShape kErrorLogShape{"struct ErrorLog", kErrorLogFields, 3};

Result<FocusEntry> read_focus_entry(const Document& doc, const Node& node) {
  RecordReader reader(doc, kFocusEntryShape);
  RecordFields f = TRY(reader.fields(node));
  FocusEntry e;
  if (f[0]) e.file_path = TRY(read_string(doc, *f[0]));
  if (f[1]) e.score = TRY(read_u32(doc, *f[1]));
  if (f[2]) e.last_modified = TRY(read_string(doc, *f[2]));
  TRY_VOID(reader.check_missing(node, f));
  return e;
}

// Pretty JSON as stored; nlohmann throws on text that is not UTF-8.
Result<std::string> dump_pretty(const ordered_json& value) {
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail("Failed to serialize: {}", e.what());
  }
}

// The text of a file of the project when it is readable UTF-8. A link that leads
// out of the project (a cloned tree can ship one, to a user's file or to
// /dev/zero) is not read: the file counts as missing, with a warning. So does
// anything but a regular file (a pipe would block every reader) and a file over
// kMaxLogFileBytes.
std::optional<std::string> read_project_utf8(const stdfs::path& root, const stdfs::path& file) {
  if (auto inside = store::refuse_link_out(file, root); !inside) {
    log::warn("tavrin::intent", "{}", inside.error().message());
    return std::nullopt;
  }
  auto read = read_regular_file_prefix(file, kMaxLogFileBytes);
  if (!read) return std::nullopt;
  if (!read->whole) {
    log::warn("tavrin::intent", "{} is larger than {} bytes; not read", lossy_utf8(file.native()),
              kMaxLogFileBytes);
    return std::nullopt;
  }
  if (!is_valid_utf8(read->bytes)) return std::nullopt;
  return std::move(read->bytes);
}

// Replaces a file of the project, through a link that stays inside it; a link
// that leads out is neither followed nor replaced.
Result<void> write_project_file(const stdfs::path& root, const stdfs::path& file,
                                std::string_view text) {
  TRY_VOID(store::refuse_link_out(file, root));
  return write_file_atomic(store::resolved_path(file), text);
}

std::optional<IntentLog> parsed_intent_log(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto log = parse_intent_log(*text);
  if (!log) return std::nullopt;
  return std::move(*log);
}

}  // namespace

stdfs::path intent_log_path(const stdfs::path& root) { return root / ".tavrin" / "intent_log.json"; }
stdfs::path error_log_path(const stdfs::path& root) { return root / ".tavrin" / "last_error.json"; }

Result<std::string> serialize_intent_log(const IntentLog& log) {
  ordered_json entries = ordered_json::array();
  for (const FocusEntry& e : log.entries) {
    ordered_json entry = ordered_json::object();
    entry["file_path"] = e.file_path;
    entry["score"] = e.score;
    entry["last_modified"] = e.last_modified;
    entries.push_back(std::move(entry));
  }
  ordered_json value = ordered_json::object();
  value["updated_at"] = log.updated_at;
  value["entries"] = std::move(entries);
  return dump_pretty(value);
}

Result<std::string> serialize_error_log(const ErrorLog& log) {
  ordered_json value = ordered_json::object();
  value["command"] = log.command;
  value["stderr"] = log.stderr_text;
  value["logged_at"] = log.logged_at;
  return dump_pretty(value);
}

Result<IntentLog> parse_intent_log(std::string_view text) {
  Document doc = TRY(Document::parse(text));
  RecordReader reader(doc, kIntentLogShape);
  RecordFields f = TRY(reader.fields(doc.root()));
  IntentLog log;
  if (f[0]) log.updated_at = TRY(read_string(doc, *f[0]));
  if (f[1]) log.entries = TRY(read_list(doc, *f[1], read_focus_entry));
  TRY_VOID(reader.check_missing(doc.root(), f));
  return log;
}

Result<ErrorLog> parse_error_log(std::string_view text) {
  Document doc = TRY(Document::parse(text));
  RecordReader reader(doc, kErrorLogShape);
  RecordFields f = TRY(reader.fields(doc.root()));
  ErrorLog log;
  if (f[0]) log.command = TRY(read_string(doc, *f[0]));
  if (f[1]) log.stderr_text = TRY(read_string(doc, *f[1]));
  if (f[2]) log.logged_at = TRY(read_string(doc, *f[2]));
  TRY_VOID(reader.check_missing(doc.root(), f));
  return log;
}

std::optional<IntentLog> read_intent_log_file(const stdfs::path& root, const stdfs::path& file) {
  return parsed_intent_log(read_project_utf8(root, file));
}

Result<void> write_intent_log_file(const stdfs::path& root, const stdfs::path& file,
                                   const IntentLog& log) {
  std::string text = TRY(serialize_intent_log(log));
  return write_project_file(root, file, text);
}

std::optional<IntentLog> load_intent_log(const stdfs::path& root) {
  return read_intent_log_file(root, intent_log_path(root));
}

Result<void> save_intent_log(const stdfs::path& root, const IntentLog& log) {
  return write_intent_log_file(root, intent_log_path(root), log);
}

std::optional<ErrorLog> load_error_log(const stdfs::path& root) {
  auto text = read_project_utf8(root, error_log_path(root));
  if (!text) return std::nullopt;
  auto log = parse_error_log(*text);
  if (!log) return std::nullopt;
  return std::move(*log);
}

Result<void> save_error_log(const stdfs::path& root, const ErrorLog& log) {
  std::string text = TRY(serialize_error_log(log));
  return write_project_file(root, error_log_path(root), text);
}

Result<ErrorLog> write_error_log(const stdfs::path& root, std::string_view command,
                                 std::string_view stderr_text, Timestamp now) {
  // Command lines and error output often carry credentials (connection
  // addresses, keys passed as options); they are stored masked, never in clear.
  ErrorLog log{store::redact_secrets(command), store::redact_secrets(stderr_text),
               format_rfc3339(now, UtcSuffix::PlusZero, Fraction::Auto)};
  TRY_VOID(save_error_log(root, log));
  return log;
}

Result<ErrorLog> write_error_log(const stdfs::path& root, std::string_view command,
                                 std::string_view stderr_text) {
  return write_error_log(root, command, stderr_text, now_utc());
}

}  // namespace tavrin::context
