/*
 * Builds the memory digest. It reads recent episodes and goals from the sessions database and tool
 * calls from a ledger database opened read-only. It then merges them into DigestEntry values,
 * sorts them newest first and renders them for the console or as a Markdown document of tables.
 * run_digest fixes the order: the cut-off text comes first, since episode and ledger rows are
 * filtered in SQL by comparing their stored time text against it. Gathering, the optional
 * ledger-only filter, sorting and rendering follow. Each source is read on its own, so a failing
 * source costs only its own entries.
 */
#include "context/digest.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <variant>

#include "common/console.h"
#include "common/fs.h"
#include "common/utf8.h"
#include "context/sessions_db.h"
#include "store/database.h"
#include "store/sanitize.h"
#include "store/shown.h"

namespace tavrin::context {

namespace fs = std::filesystem;
using console::Color;
using console::styled;

namespace {

constexpr int64_t kSecondsPerDay = 86400;

struct CategoryStyle {
  const char* label;
  const char* mark;
  Color color;
};

// The label and mark serve both the console lines and the Markdown section headings. The final
// return is reached only for a value outside the enumerators.
CategoryStyle style_of(DigestCategory c) {
  switch (c) {
    case DigestCategory::Memory: return {"MEMORY", "🧠", Color::BrightCyan};
    case DigestCategory::LoopGuard: return {"LOOP GUARD", "🛡️", Color::BrightRed};
    case DigestCategory::Session: return {"SESSION", "💬", Color::BrightYellow};
    case DigestCategory::Ledger: return {"LEDGER", "🔗", Color::BrightMagenta};
    case DigestCategory::Project: return {"PROJECT", "📁", Color::BrightGreen};
  }
  return {"", "", Color::None};
}

std::string to_upper_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

void gather_episodes(const fs::path& sessions_db, std::string_view cutoff,
                     std::vector<DigestEntry>& out, const DigestWarn& warn) {
  // The lambda lets TRY turn both a failure to open the database and a failing query into one
  // error, handled by the single check below.
  auto rows = [&]() -> Result<std::vector<store::Row>> {
    auto db = TRY(open_sessions_db_at(sessions_db));
    return db.query(
        "SELECT summary, importance, created_at FROM episodes WHERE created_at >= ? "
        "ORDER BY created_at DESC LIMIT 100",
        cutoff);
  }();
  if (!rows) {
    // The error text passes through shown_name before it is printed.
    warn(fmt::format("  [warn] Could not read episodes: {}\n",
                     store::shown_name(rows.error().full())));
    return;
  }
  // The shown time, not the stored one, becomes the entry's timestamp, and sorting later compares
  // this text.
  for (const auto& r : *rows)
    out.push_back({format_utc_minutes(r.text("created_at")), r.text("summary"),
                   importance_detail(r.int64("importance")), DigestCategory::Memory});
}

void gather_goals(const fs::path& sessions_db, std::vector<DigestEntry>& out, const DigestWarn& warn) {
  auto rows = [&]() -> Result<std::vector<store::Row>> {
    auto db = TRY(open_sessions_db_at(sessions_db));
    // Goals are not limited by the cut-off: the 20 newest by created_at are listed, whatever their
    // age.
    return db.query("SELECT title, status, created_at FROM goals ORDER BY created_at DESC LIMIT 20");
  }();
  if (!rows) {
    warn(fmt::format("  [warn] Could not read goals: {}\n",
                     store::shown_name(rows.error().full())));
    return;
  }
  // Status is upper-cased in ASCII only, so "done" shows as "Status: DONE".
  for (const auto& r : *rows)
    out.push_back({format_utc_minutes(r.text("created_at")), "Goal: " + r.text("title"),
                   "Status: " + to_upper_ascii(r.text("status")), DigestCategory::Memory});
}

// The ledger file is another tool's; anything wrong with it leaves the section out.
void gather_ledger(const fs::path& ledger_db, std::string_view cutoff, std::vector<DigestEntry>& out) {
  // The error_code form keeps a failing existence check, such as permission denied, from throwing.
  // Such a failure then counts as a missing file.
  std::error_code ec;
  if (!fs::exists(ledger_db, ec)) return;
  store::DatabaseOptions options;
  // Read-only with a single connection, so the digest does not write to the ledger.
  options.mode = store::OpenMode::ReadOnly;
  options.max_connections = 1;
  auto db = store::DatabasePool::open(ledger_db, options);
  if (!db) return;
  auto rows = db->query(
      "SELECT tool, args_json, timestamp, result_summary FROM audit_log WHERE timestamp >= ? "
      "ORDER BY timestamp DESC LIMIT 200",
      cutoff);
  if (!rows) return;
  for (const auto& r : *rows) {
    std::optional<std::string> detail;
    // Only a stored text counts as a summary; NULL, numbers and "" give none.
    if (const auto* text = std::get_if<std::string>(&r.value(r.index_of("result_summary"))))
      if (!text->empty()) detail = *text;
    out.push_back({format_utc_minutes(r.text("timestamp")), "MCP Tool Invoked: " + r.text("tool"),
                   std::move(detail), DigestCategory::Ledger});
  }
}

// A dimmed line of 72 em dashes that separates the console sections.
std::string rule() { return styled(console::repeat("—", 72)).dimmed().render(); }

}  // namespace

Result<std::string> digest_cutoff(Timestamp now, int64_t days) {
  using namespace std::chrono;
  // Whole seconds keep the day arithmetic exact. The sub-second part is added back as text at the
  // end.
  const auto whole = floor<seconds>(now);
  const int64_t now_s = whole.time_since_epoch().count();
  // Seconds from the epoch back to the start of year 1, a negative number. max_days is the count
  // of whole days from then to now.
  const int64_t earliest =
      sys_seconds(sys_days(year(1) / January / 1)).time_since_epoch().count();
  const int64_t max_days = (now_s - earliest) / kSecondsPerDay;
  // The check also bounds days * kSecondsPerDay by now_s - earliest. The product and the
  // subtraction below therefore cannot overflow, and the year stays at 1 or later.
  if (days < 0 || days > max_days)
    return fail("Invalid value {} for --days: expected a number of days from 0 to {}", days,
                max_days);
  // With now_s = 1000000 and days = 1, cut is 913600 s. Flooring to days leaves day 10 after the
  // epoch and 49600 s into it, printed as 13:46:40.
  const sys_seconds cut{seconds(now_s - days * kSecondsPerDay)};
  const auto day = floor<std::chrono::days>(cut);
  const year_month_day ymd{day};
  const hh_mm_ss hms{cut - day};
  // The fraction and offset exactly as the system writes them: the same sub-second
  // part on the epoch's first second, after its "1970-01-01T00:00:00".
  std::string tail = format_rfc3339(Timestamp(now - whole)).substr(19);
  // The year is zero-padded to four digits, keeping the fixed RFC 3339 layout for years below
  // 1000.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(), tail);
}

std::string format_utc_minutes(std::string_view text) {
  // Times with any offset are shown in UTC. Text that is not RFC 3339 is kept, masked and cut,
  // rather than dropped.
  if (auto t = parse_rfc3339(text)) return format_utc(*t, "%Y-%m-%d %H:%M UTC");
  return store::masked_prefix(text, 16);
}

// The stars are clamped but the number is not: 15 shows as "Importance: 15/10" with ten stars, and
// -2 shows with no stars.
std::string importance_detail(int64_t importance) {
  return fmt::format("Importance: {}/10 {}", importance,
                     console::repeat("★", static_cast<size_t>(std::clamp<int64_t>(importance, 0, 10))));
}

std::vector<DigestEntry> gather_digest_entries(const fs::path& sessions_db, const fs::path& ledger_db,
                                               std::string_view cutoff, const DigestWarn& warn) {
  std::vector<DigestEntry> entries;
  // Entries are gathered as episodes, then goals, then ledger rows. Entries with equal shown times
  // keep this order, since the sort is stable.
  gather_episodes(sessions_db, cutoff, entries, warn);
  gather_goals(sessions_db, entries, warn);
  gather_ledger(ledger_db, cutoff, entries);
  return entries;
}

void sort_digest_entries(std::vector<DigestEntry>& entries) {
  // The shown form "YYYY-MM-DD HH:MM UTC" orders as text the same way as in time, so a string
  // comparison suffices. Text that did not parse sorts among these by its bytes.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DigestEntry& a, const DigestEntry& b) { return a.timestamp > b.timestamp; });
}

std::string render_digest_console(const std::vector<DigestEntry>& entries, int64_t days) {
  std::string out = "\n";
  out += console::format("  {} {}  {}\n", styled("🧠").bold(),
                         styled("TAVRIN™ MEMORY DIGEST", Color::BrightCyan).bold(),
                         styled(fmt::format("(last {} days)", days)).dimmed());
  out += rule() + "\n";
  out += console::format("  {} {}\n", styled("ℹ", Color::Cyan),
                         styled("A human-readable record of everything your agents have done,").dimmed());
  out += console::format("    {}\n", styled("learned and remembered on this machine.").dimmed());
  out += rule() + "\n\n";
  // An empty list shows hints in place of the entries and the total line.
  if (entries.empty()) {
    out += console::format("  {} No memory entries found for the last {} days.\n\n",
                           styled("○", Color::Yellow), days);
    out += console::format("  Run {} to add memories, or {} to start recording sessions.\n",
                           styled("tavrin sessions --episode <summary>", Color::Cyan),
                           styled("tavrin watch", Color::Cyan));
  } else {
    // Summaries, titles and tool names are stored text: masked, one line each, no
    // control character.
    for (const auto& e : entries) {
      CategoryStyle s = style_of(e.category);
      out += console::format("  {} {} {}  {}\n", s.mark, styled(fmt::format("[{}]", s.label), s.color),
                             styled(store::shown_name(e.timestamp)).dimmed(),
                             styled(store::shown_line(e.event), Color::BrightWhite));
      // An entry without a detail takes one line, and one with a detail takes two.
      if (e.detail) out += console::format("           {}\n", styled(store::shown_line(*e.detail)).dimmed());
    }
    out += "\n" + rule() + "\n";
    out += console::format("  {} Total entries: {}  |  Tip: {} to export as Markdown\n",
                           styled("✓", Color::Green).bold(),
                           styled(std::to_string(entries.size()), Color::Yellow),
                           styled("tavrin digest --export digest.md", Color::Cyan));
  }
  out += "\n";
  return out;
}

namespace {

// Text as one cell of a Markdown table row, its secrets masked first. A "|" would
// open a column of its own and a line break would end the row, so "|" is escaped
// as "\|" (a backslash as "\\", so that one in the text cannot undo that escape)
// and every line break becomes "<br>": the cell keeps the text's lines where
// Markdown viewers render them. Any other control character is replaced, as on
// the console.
std::string table_cell(std::string_view stored) {
  const std::string text = store::redact_secrets(stored);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '|' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r' || c == '\n') {
      // CRLF counts as one break, because the \r consumes its \n: "a\r\nb" gives "a<br>b", not two
      // breaks. A lone \r is a break too.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "<br>";
    } else {
      out += c;
    }
  }
  // printable runs after escaping, on the cell exactly as built here.
  return console::printable(out);
}

}  // namespace

std::string render_ledger_markdown(const std::vector<DigestEntry>& entries, int64_t days,
                                   Timestamp generated) {
  std::string md = "# TAVRIN™ Memory Digest — Agent Activity Ledger\n\n";
  md += fmt::format("> Generated: {}  \n", format_utc(generated, "%Y-%m-%d %H:%M UTC"));
  md += fmt::format("> Period: last {} days\n\n", days);
  md += "---\n\n";
  md += "A human-readable record of what the AI agents on this machine did, what they "
        "remembered and which decisions were recorded, newest first.\n\n";
  md += "---\n\n";
  md += "## Memory Timeline\n\n";
  // An empty digest ends here, without the closing footer.
  if (entries.empty()) {
    md += "_No memory entries found for this period._\n\n";
    return md;
  }
  // Sections follow this fixed order, not the enum's, and a category with no entries gets no
  // heading or table. Within a section, entries keep the caller's order, so sorted input stays
  // newest first.
  for (DigestCategory c : {DigestCategory::LoopGuard, DigestCategory::Memory, DigestCategory::Session,
                           DigestCategory::Ledger, DigestCategory::Project}) {
    if (std::none_of(entries.begin(), entries.end(),
                     [c](const DigestEntry& e) { return e.category == c; }))
      continue;
    CategoryStyle s = style_of(c);
    md += fmt::format("### {} {}\n\n", s.mark, s.label);
    md += "| Timestamp | Event | Detail |\n|-----------|-------|--------|\n";
    // A missing detail shows as an em dash, so every row keeps three cells.
    for (const auto& e : entries)
      if (e.category == c)
        md += fmt::format("| `{}` | {} | {} |\n", table_cell(e.timestamp), table_cell(e.event),
                          table_cell(e.detail.value_or("—")));
    md += "\n";
  }
  md += "---\n\n";
  md += fmt::format("_Digest generated automatically by TAVRIN™ v1.0 — Total entries: {}_\n",
                    entries.size());
  return md;
}

std::string render_ledger_markdown(const std::vector<DigestEntry>& entries, int64_t days) {
  // Stamps the document with the current time, whereas the three-argument form takes the time
  // explicitly.
  return render_ledger_markdown(entries, days, now_utc());
}

Result<void> run_digest(const DigestOptions& options) {
  // A bad --days value fails before any database is opened.
  std::string cutoff = TRY(digest_cutoff(now_utc(), options.days));
  fs::path sessions_db = sessions_db_path();
  // The ledger is looked for as audit.jsonl beside sessions.db. Warnings from unreadable sources
  // go to console::write_err, apart from the report, which goes to write_out.
  auto entries = gather_digest_entries(sessions_db, sessions_db.parent_path() / "audit.jsonl", cutoff,
                                       console::write_err);
  // The ledger-only filter runs before sorting, and the report's header stays the same.
  if (options.ledger)
    std::erase_if(entries, [](const DigestEntry& e) { return e.category != DigestCategory::Ledger; });
  sort_digest_entries(entries);

  if (!options.export_to) {
    console::write_out(render_digest_console(entries, options.days));
    return {};
  }
  // TRY_VOID returns a write error before any success message is printed.
  TRY_VOID(write_output_file(*options.export_to, render_ledger_markdown(entries, options.days)));
  console::print("\n  {} Memory Digest exported to: {}\n\n", styled("✓", Color::Green).bold(),
                 styled(*options.export_to, Color::BrightCyan));
  console::print("  🔗 {} entries written to the Markdown ledger.\n",
                 styled(std::to_string(entries.size()), Color::Yellow));
  return {};
}

}  // namespace tavrin::context
