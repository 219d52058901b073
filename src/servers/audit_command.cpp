#include "servers/audit_command.h"

#include <fmt/format.h>

#include <deque>

#include "common/console.h"
#include "common/fs.h"
#include "common/utf8.h"
#include "servers/audit.h"
#include "store/shown.h"

namespace tavrin::servers {

namespace fs = std::filesystem;
using console::Color;
using console::styled;
using nlohmann::json;

namespace {

console::Styled product() { return std::move(styled("TAVRIN™", Color::BrightCyan).bold()); }
console::Styled success_mark() { return std::move(styled("✓", Color::Green).bold()); }
console::Styled failure_mark() { return std::move(styled("✗", Color::Red).bold()); }
console::Styled warning_mark() { return std::move(styled("⚠", Color::Yellow).bold()); }
console::Styled title(std::string_view text) { return std::move(styled(text, Color::White).bold()); }

bool log_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// How many bytes of table rows are gathered before they are written.
constexpr size_t kOutputBatch = 64 * 1024;

// One line of the log as the table and the export take it: any JSON value; none for a
// blank line or one that does not parse. A "\r" at its end is dropped.
std::optional<json> parse_audit_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!is_valid_utf8(line) || trim_unicode(line).empty()) return std::nullopt;
  json v = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

Result<AuditOutcome> verify(const fs::path& log_path, const AuditOutput& out) {
  out(console::format("\n  {} {}\n\n", product(), title("IMMUTABLE AUDIT LEDGER VERIFICATION")));
  if (!log_exists(log_path)) {
    out(console::format("  {} No audit log found. Nothing to verify.\n", warning_mark()));
    return AuditOutcome::kDone;
  }
  // A log that cannot be read says nothing about tampering: it is an error of its own.
  auto verdict = TRY(with_context(verify_audit_log(log_path),
                                  fmt::format("Could not read the audit log at {}",
                                              log_path.string())));
  if (verdict.broken_at) {
    out(console::format("  {} TAMPER DETECTED at entry index #{}!\n", failure_mark(),
                        styled(std::to_string(*verdict.broken_at), Color::BrightRed)));
    out(console::format("  {} Hash chain broken — the log has been modified after the fact.\n\n",
                        failure_mark()));
    return AuditOutcome::kChainBroken;
  }
  out(console::format("  {} Chain verified — {} entries, all SHA-256 hashes valid.\n",
                      success_mark(), styled(std::to_string(verdict.entries), Color::BrightYellow)));
  out(console::format("  {} No tampering detected. Log is cryptographically intact.\n\n",
                      success_mark()));
  return AuditOutcome::kDone;
}

Result<void> clear(const fs::path& log_path, const AuditOutput& out) {
  if (!TRY(clear_audit_log(log_path))) {
    out(console::format("{} No audit log to clear.\n", warning_mark()));
    return {};
  }
  out(console::format("{} Audit log cleared.\n", success_mark()));
  return {};
}

// A text of the log as the table shows it: the file may have been edited by hand, so
// without control characters.
std::string text_field(const json& value, const char* key) {
  if (!value.is_object()) return "-";
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? store::shown_name(it->get_ref<const std::string&>())
                                              : "-";
}

uint64_t count_field(const json& value, const char* key) {
  if (!value.is_object()) return 0;
  auto it = value.find(key);
  return it != value.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// Pads to `width` visible characters; a longer text is left whole.
std::string pad_right(std::string_view text, size_t width) {
  size_t n = count_chars(text);
  return std::string(text) + std::string(n < width ? width - n : 0, ' ');
}
std::string pad_left(std::string_view text, size_t width) {
  size_t n = count_chars(text);
  return std::string(n < width ? width - n : 0, ' ') + std::string(text);
}

// The table's row of one value.
std::string table_row(const json& v) {
  return console::format("  {}  {}  {}  {}  {}\n", styled(pad_right(text_field(v, "id"), 38)).dimmed(),
                         pad_right(truncate_bytes(text_field(v, "timestamp"), 19), 20),
                         styled(pad_right(text_field(v, "tool"), 26), Color::BrightCyan),
                         styled(pad_left(std::to_string(count_field(v, "response_bytes")), 8), Color::Yellow),
                         styled(pad_left(std::to_string(count_field(v, "duration_ms")), 7)).dimmed());
}

// One value as an element of the exported array: exactly what the array's own
// pretty form holds for it, so the elements can be kept as text and joined.
std::string export_element(const json& v) {
  std::string dumped = v.dump(2, ' ', false, json::error_handler_t::replace);
  std::string out = "  ";
  out.reserve(dumped.size() + dumped.size() / 8);
  for (char c : dumped) {
    out += c;
    if (c == '\n') out += "  ";  // strings hold no raw line feed: only the layout's
  }
  return out;
}

// The log's values rendered one by one as it is read, so that neither the file nor
// its values are ever held whole: with --tail N only the last N renderings are kept;
// without it each goes to `take` as soon as it is made. The error is the read's.
Result<void> render_values(const fs::path& log_path, std::optional<uint64_t> tail,
                           const std::function<std::string(const json&)>& render,
                           const std::function<void(std::string)>& take) {
  std::deque<std::string> last;
  TRY_VOID(with_context(read_file_lines(log_path,
                                        [&](std::string_view line) {
                                          auto v = parse_audit_line(line);
                                          if (!v || tail == uint64_t{0}) return;
                                          if (!tail) return take(render(*v));
                                          last.push_back(render(*v));
                                          if (last.size() > *tail) last.pop_front();
                                        }),
                        fmt::format("Could not read the audit log at {}", log_path.string())));
  for (auto& item : last) take(std::move(item));
  return {};
}

Result<void> print_table(const fs::path& log_path, std::optional<uint64_t> tail,
                         const AuditOutput& out) {
  auto heading = [](std::string text) { return styled(text, Color::BrightWhite).bold(); };
  const std::string separator =
      console::format("  {}\n", styled(console::repeat("─", 106)).dimmed());
  // The heading waits in `pending` with the first rows, so a log that cannot be read
  // at all prints nothing but its error.
  std::string pending = console::format("\n  {} {}\n\n", product(), title("ENTERPRISE AUDIT LOG"));
  pending += console::format("  {}  {}  {}  {}  {}\n", heading(pad_right("ENTRY ID", 38)),
                             heading(pad_right("TIMESTAMP (UTC)", 20)), heading(pad_right("TOOL", 26)),
                             heading(pad_left("BYTES", 8)), heading(pad_left("MS", 7)));
  pending += separator;
  uint64_t rows = 0;
  TRY_VOID(render_values(log_path, tail, table_row, [&](std::string row) {
    ++rows;
    pending += row;
    if (pending.size() >= kOutputBatch) {
      out(pending);
      pending.clear();
    }
  }));
  pending += separator;
  pending += console::format("  Total entries: {}  |  Log: {}\n",
                             styled(std::to_string(rows), Color::BrightYellow).bold(),
                             styled(log_path.string()).dimmed());
  pending += console::format("  Run {} to export as signed JSON.\n\n",
                             styled("tavrin audit --export <file.json>", Color::Cyan));
  out(pending);
  return {};
}

Result<void> export_values(const fs::path& log_path, const AuditCommandOptions& options,
                           const AuditOutput& out) {
  // Object keys come out in lexicographic order (nlohmann::json keeps them sorted),
  // whatever the order of the log's lines.
  std::string text;
  uint64_t count = 0;
  TRY_VOID(render_values(log_path, options.tail, export_element, [&](std::string element) {
    text += count++ == 0 ? "[\n" : ",\n";
    text += element;
  }));
  text += count == 0 ? "[]" : "\n]";
  TRY_VOID(write_output_file(*options.export_to, text));
  out(console::format("{} Audit log ({} entries) exported → {}\n", success_mark(),
                      styled(std::to_string(count), Color::BrightYellow),
                      styled(*options.export_to, Color::Cyan)));
  return {};
}

Result<void> show_or_export(const fs::path& log_path, const AuditCommandOptions& options,
                            const AuditOutput& out) {
  if (!log_exists(log_path)) {
    out(console::format("{} No audit log found at {}.\n", warning_mark(),
                        styled(log_path.string(), Color::Cyan)));
    out("  Audit entries are written automatically when the MCP server processes tool calls.\n");
    return {};
  }
  if (options.export_to) return export_values(log_path, options, out);
  return print_table(log_path, options.tail, out);
}

}  // namespace

std::vector<json> parse_audit_lines(std::string_view text) {
  std::vector<json> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (auto v = parse_audit_line(line)) out.push_back(std::move(*v));
  }
  return out;
}

Result<AuditOutcome> run_audit_command_on(const fs::path& log_path, const AuditCommandOptions& options,
                                          const AuditOutput& out) {
  if (options.verify) return verify(log_path, out);
  if (options.clear) TRY_VOID(clear(log_path, out));
  else TRY_VOID(show_or_export(log_path, options, out));
  return AuditOutcome::kDone;
}

Result<AuditOutcome> run_audit_command(const AuditCommandOptions& options) {
  return run_audit_command_on(audit_log_path(), options, console::write_out);
}

}  // namespace tavrin::servers
