#include "servers/personal_tools.h"

#include <fmt/format.h>
#include <locale.h>
#include <sqlite3.h>
#include <wctype.h>

#include "common/log.h"
#include "common/utf8.h"
#include "context/sessions.h"
#include "context/sessions_db.h"
#include "store/query_bounds.h"
#include "store/masked_answer.h"
#include "store/shown.h"

namespace tavrin::servers {

namespace {

// The case tables of the C.UTF-8 locale, whatever locale the process runs in;
// null when the system lacks it, and then only ASCII letters are folded.
locale_t utf8_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// SQLite's own LOWER folds ASCII only. Folding the stored text and the query the same
// way keeps a query typed exactly like a stored title (say "Ärger") matching it.
void sql_unicode_lower(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const unsigned char* text = sqlite3_value_text(argv[0]);
  if (!text) {
    sqlite3_result_null(ctx);
    return;
  }
  std::string lowered = unicode_lower(
      std::string_view(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
  sqlite3_result_text64(ctx, lowered.data(), lowered.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

Result<void> register_unicode_lower(store::Connection& conn) {
  int rc = sqlite3_create_function_v2(
      conn.handle(), "unicode_lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
      nullptr, sql_unicode_lower, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(conn.handle()));
  return {};
}

json optional_json(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

void add_no_matches(store::MaskedAnswer& answer, std::string_view query) {
  answer.add_shown(
      "No memories found in Master Brain matching '{}'. Ask a team member to push relevant "
      "decisions using push_to_master_brain.",
      store::Shown::name(query));
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string valid = is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  locale_t loc = utf8_ctype();
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    char32_t c;
    i += decode_utf8(valid, i, c);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    } else if (loc) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    }
    append_utf8(out, c);
  }
  return out;
}

Result<ToolAnswer> get_user_context(const GetUserContextArgs& args) {
  json params{{"llm", optional_json(args.llm)},
              {"tab_id", args.tab_id},
              {"topic", optional_json(args.topic)}};
  auto db = context::open_sessions_db();
  if (!db) return fail("Failed to open sessions database: {}", db.error().message());

  if (args.topic || args.llm) {
    auto logged = context::upsert_active_session(*db, args.tab_id,
                                                 args.topic.value_or("active context"),
                                                 args.llm.value_or("unknown"));
    if (!logged)
      log::warn("tavrin::mcp", "Failed to log active session via MCP: {}", logged.error().message());
  }

  auto block = context::sessions_context_block(*db, args.tab_id);
  if (!block) return fail("Failed to generate sessions context: {}", block.error().message());
  const uint64_t bytes = block->size();
  return ToolAnswer(std::move(*block), std::move(params), bytes);
}

Result<ToolAnswer> push_to_master_brain(const PushToMasterBrainArgs& args) {
  // The title and author reach the hub, its answers and the audit log as well: they
  // are masked like the content.
  auto texts = context::MaskedContribution::mask(args.title, args.content,
                                                 args.author.value_or("agent"));
  json params{{"title", texts.title()}};
  uint64_t content_bytes = texts.content().size();

  auto db = context::open_sessions_db();
  if (!db) return fail("Failed to open sessions db: {}", db.error().message());

  auto inserted = context::insert_synced_memory(*db, args.local_episode_id, texts);
  using store::Shown;
  store::MaskedAnswer answer;
  if (inserted) {
    answer.add_shown("✓ Memory contributed to Master Brain\n")
        .add_shown("ID: {}\n", Shown::name(inserted->id))
        .add_shown("Title: {}\n", Shown::name(texts.title()))
        .add_shown("Author: {}\n", Shown::name(texts.author()))
        .add_shown("Sanitized length: {} chars\n", count_chars(texts.content()))
        .add_shown("Indexed at: {}", Shown::name(inserted->synced_at));
  } else {
    answer.add_shown("Failed to index memory: {}", Shown::line(inserted.error().message()));
  }
  return ToolAnswer(std::move(answer), std::move(params), content_bytes);
}

Result<ToolAnswer> query_master_brain(const QueryMasterBrainArgs& args) {
  constexpr std::string_view kPrefix = "Failed to query Master Brain";
  TRY_VOID(check_query_argument(kPrefix, args.query));
  uint32_t limit = args.limit.value_or(5);
  std::string pattern = "%" + unicode_lower(args.query) + "%";
  json params{{"query", args.query}};

  auto db = context::open_sessions_db();
  if (!db) return fail("Failed to open sessions db: {}", db.error().message());

  // A busy or damaged database must not read as "nothing found".
  auto rows = db->with_connection([&](store::Connection& conn) -> Result<std::vector<store::Row>> {
    TRY_VOID(register_unicode_lower(conn));
    return store::run_bounded_query(conn, args.query, [&](store::Connection& c) {
      return c.query(
          "SELECT id, title, content, author, synced_at FROM synced_memories "
          "WHERE unicode_lower(title) LIKE ?1 OR unicode_lower(content) LIKE ?1 "
          "ORDER BY synced_at DESC LIMIT ?2",
          pattern, limit);
    });
  });
  if (!rows) return fail("{}: {}", kPrefix, rows.error().message());

  // Stored titles and authors come from any agent or the portal: each stays on its line.
  // Each line of a record, and each quoted content, is an item masked on its own.
  using store::Shown;
  store::MaskedAnswer answer;
  if (rows->empty()) {
    add_no_matches(answer, args.query);
  } else {
    answer.add_shown("## Master Brain — {} result(s) for '{}'", rows->size(),
                     Shown::name(args.query));
    // A contribution's content is quoted line by line ("> "), so that no line of it
    // can stand as a heading or a field of a record of its own.
    for (const auto& r : *rows)
      answer.add_shown("\n\n### {}\n", Shown::name(r.text("title")))
          .add_shown("- **Author**: {}\n", Shown::name(r.text("author")))
          .add_shown("- **Indexed**: {}\n", Shown::name(r.text("synced_at")))
          .add_shown("- **ID**: `{}`\n\n", Shown::name(r.text("id")))
          .add_shown("{}", Shown::prose(r.text("content")).quoted());
  }
  const uint64_t bytes = answer.size();
  return ToolAnswer(std::move(answer), std::move(params), bytes);
}

}  // namespace tavrin::servers
