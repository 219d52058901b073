#include "store/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "common/ids.h"
#include "support/test_support.h"

namespace tavrin::store {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using test::read_text;
using test::TempDir;
using test::write_text;
namespace fs = std::filesystem;

// The seven required keys; tests append or replace pieces of it.
const std::string kRequired =
    R"("id": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "name": "demo",
  "version": "1.0.0",
  "root_path": "/work/demo",
  "language": "rust",
  "created_at": "2024-03-01T10:00:00Z",
  "last_accessed": "2024-03-02T11:30:00.500Z")";

const std::string kConfig =
    R"("config": {
    "watcher_debounce_ms": 300,
    "loop_guard_window_sec": 60,
    "loop_guard_threshold": 5,
    "auto_backup": true,
    "backup_on_switch": true,
    "max_conversation_snapshots": 100,
    "ignored_paths": []
  })";

std::string object(const std::string& body) { return "{\n  " + body + "\n}"; }

fs::path make_project(const TempDir& dir) {
  fs::create_directories(dir / ".tavrin");
  return dir.path();
}

TavrinManifest sample_manifest() {
  TavrinManifest m = new_manifest("demo", "C:\\work\\démo", "rust");
  m.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  m.created_at = parse_rfc3339("2024-03-01T10:00:00Z").value();
  m.last_accessed = parse_rfc3339("2024-03-02T11:30:00.123456Z").value();
  m.evolution_ledger.push_back({"2024-03-02 11:30 UTC", "src/main.rs", "edited \"main\"", "fix\n"});
  m.tags = {"cli", "日本語"};
  m.config.loop_guard_threshold = 7;
  m.config.ignored_paths = {"target/"};
  return m;
}

TEST(ManifestFormat, WritesPrettyJsonWithKeysInDeclaredOrder) {
  const std::string expected = R"({
  "id": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "name": "demo",
  "version": "1.0.0",
  "root_path": "C:\\work\\démo",
  "language": "rust",
  "created_at": "2024-03-01T10:00:00Z",
  "last_accessed": "2024-03-02T11:30:00.123456Z",
  "top_level_intent": "A universal persistent memory layer and context compiler for AI coding agents.",
  "evolution_ledger": [
    {
      "timestamp": "2024-03-02 11:30 UTC",
      "file_path": "src/main.rs",
      "tweak": "edited \"main\"",
      "reason": "fix\n"
    }
  ],
  "tags": [
    "cli",
    "日本語"
  ],
  "config": {
    "watcher_debounce_ms": 300,
    "loop_guard_window_sec": 60,
    "loop_guard_threshold": 7,
    "auto_backup": true,
    "backup_on_switch": true,
    "max_conversation_snapshots": 100,
    "ignored_paths": [
      "target/"
    ]
  }
})";
  EXPECT_EQ(serialize_manifest(sample_manifest()).value(), expected);
}

TEST(ManifestFormat, RoundTripKeepsEveryField) {
  TavrinManifest m = sample_manifest();
  auto back = parse_manifest(serialize_manifest(m).value());
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, m);
}

TEST(ManifestFormat, NewManifestHasDefaultsAndOneClockReading) {
  TavrinManifest m = new_manifest("p", "/p", "python");
  EXPECT_THAT(m.id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(m.version, "1.0.0");
  EXPECT_EQ(m.created_at, m.last_accessed);
  EXPECT_EQ(m.top_level_intent.size(), 78u);
  EXPECT_EQ(m.config, manifest_config_default());
  EXPECT_EQ(m.config.ignored_paths,
            (std::vector<std::string>{"target/", ".git/", "node_modules/", "*.tmp", "*.lock"}));
  auto text = serialize_manifest(m).value();
  EXPECT_THAT(text, HasSubstr("\"evolution_ledger\": [],"));
  EXPECT_THAT(text, HasSubstr("\"tags\": [],"));
  EXPECT_THAT(text, EndsWith("}"));
}

TEST(ManifestFormat, OptionalKeysTakeDefaults) {
  auto m = parse_manifest(object(kRequired));
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(m->top_level_intent, default_top_level_intent());
  EXPECT_TRUE(m->evolution_ledger.empty());
  EXPECT_TRUE(m->tags.empty());
  EXPECT_EQ(m->config, manifest_config_default());
}

struct AcceptedCase {
  const char* name;
  std::string text;
  std::function<void(const TavrinManifest&)> check;
};

void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class ManifestAccepts : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(ManifestAccepts, Reads) {
  auto m = parse_manifest(GetParam().text);
  ASSERT_TRUE(m) << m.error().full();
  GetParam().check(*m);
}

std::string with_id(const std::string& id) {
  std::string body = kRequired;
  body.replace(body.find("0f8fad5b-d9cb-469f-a165-70867728950e"), 36, id);
  return object(body);
}

std::string with_created(const std::string& t) {
  std::string body = kRequired;
  body.replace(body.find("2024-03-01T10:00:00Z"), 20, t);
  return object(body);
}

auto id_is_canonical = [](const TavrinManifest& m) {
  EXPECT_EQ(m.id, "0f8fad5b-d9cb-469f-a165-70867728950e");
};

auto created_written_as(std::string expected) {
  return [expected](const TavrinManifest& m) {
    EXPECT_EQ(format_rfc3339(m.created_at, UtcSuffix::Z), expected);
  };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestAccepts,
    ::testing::Values(
        AcceptedCase{"uuid_upper", with_id("0F8FAD5B-D9CB-469F-A165-70867728950E"), id_is_canonical},
        AcceptedCase{"uuid_simple", with_id("0f8fad5bd9cb469fa16570867728950e"), id_is_canonical},
        AcceptedCase{"uuid_braced", with_id("{0f8fad5b-d9cb-469f-a165-70867728950e}"), id_is_canonical},
        AcceptedCase{"uuid_urn", with_id("urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"),
                     id_is_canonical},
        AcceptedCase{"offset_to_utc", with_created("2024-03-01T12:00:00+02:00"),
                     created_written_as("2024-03-01T10:00:00Z")},
        AcceptedCase{"half_second", with_created("2024-03-01T10:00:00.5Z"),
                     created_written_as("2024-03-01T10:00:00.500Z")},
        AcceptedCase{"micros", with_created("2024-03-01T10:00:00.000123Z"),
                     created_written_as("2024-03-01T10:00:00.000123Z")},
        AcceptedCase{"nanos", with_created("2024-03-01T10:00:00.1234567Z"),
                     created_written_as("2024-03-01T10:00:00.123456700Z")},
        AcceptedCase{"unknown_keys_skipped",
                     object(kRequired + R"(,
  "extra": {"deep": [1, {"x": null}], "deep": 2},
  "evolution_ledger": [{"timestamp": "t", "file_path": "f", "tweak": "w", "reason": "r", "more": 1}],
  "config": {"watcher_debounce_ms": 1, "loop_guard_window_sec": 2, "loop_guard_threshold": 3,
             "auto_backup": false, "backup_on_switch": false, "max_conversation_snapshots": 4,
             "ignored_paths": ["a"], "unknown": "x"})"),
                     [](const TavrinManifest& m) {
                       ASSERT_EQ(m.evolution_ledger.size(), 1u);
                       EXPECT_EQ(m.evolution_ledger[0].reason, "r");
                       EXPECT_EQ(m.config.watcher_debounce_ms, 1u);
                       EXPECT_FALSE(m.config.auto_backup);
                     }},
        AcceptedCase{"keys_in_any_order_and_surrounding_space",
                     " \r\n\t{\"tags\": [\"x\"], " + kRequired + "}\n\n ",
                     [](const TavrinManifest& m) { EXPECT_EQ(m.tags, std::vector<std::string>{"x"}); }},
        AcceptedCase{"array_form_seven_values",
                     R"(["0f8fad5b-d9cb-469f-a165-70867728950e", "n", "1.0.0", "/r", "go",
                        "2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z"])",
                     [](const TavrinManifest& m) {
                       EXPECT_EQ(m.name, "n");
                       EXPECT_EQ(m.top_level_intent, default_top_level_intent());
                       EXPECT_EQ(m.config, manifest_config_default());
                     }},
        AcceptedCase{"array_form_nested_records",
                     R"(["0f8fad5b-d9cb-469f-a165-70867728950e", "n", "1.0.0", "/r", "go",
                        "2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z", "intent",
                        [["t", "f", "w", "r"]], [], [1, 2, 3, true, false, 9, ["z"]]])",
                     [](const TavrinManifest& m) {
                       EXPECT_EQ(m.evolution_ledger.at(0).tweak, "w");
                       EXPECT_EQ(m.config.max_conversation_snapshots, 9u);
                     }}),
    [](const ::testing::TestParamInfo<AcceptedCase>& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::string text;
  std::string message;  // the reader's message up to the position suffix
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class ManifestRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ManifestRefuses, WithItsMessage) {
  auto m = parse_manifest(GetParam().text);
  ASSERT_FALSE(m) << "accepted: " << GetParam().text;
  EXPECT_THAT(m.error().message(), StartsWith(GetParam().message));
  EXPECT_THAT(m.error().message(), MatchesRegex(".* at line [0-9]+ column [0-9]+"));
}

std::string config_without(const std::string& key) {
  std::string c = kConfig;
  auto at = c.find("\"" + key + "\"");
  auto end = c.find('\n', at);
  c.erase(at, end - at + 1);
  if (key == "ignored_paths") c.replace(c.rfind(",\n"), 1, "");  // keep the JSON valid
  return object(kRequired + ",\n  " + c);
}

std::string replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestRefuses,
    ::testing::Values(
        RefusedCase{"duplicate_top_key", object(kRequired + ",\n  \"name\": \"again\""),
                    "duplicate field `name`"},
        RefusedCase{"duplicate_config_key",
                    object(kRequired + ",\n  " + replace(kConfig, "\"auto_backup\": true",
                                                         "\"auto_backup\": true, \"auto_backup\": false")),
                    "duplicate field `auto_backup`"},
        RefusedCase{"duplicate_entry_key",
                    object(kRequired + R"(, "evolution_ledger": [{"timestamp": "t", "file_path": "f",
                        "tweak": "w", "reason": "r", "tweak": "x"}])"),
                    "duplicate field `tweak`"},
        RefusedCase{"missing_name", object(replace(kRequired, "\"name\": \"demo\",", "")),
                    "missing field `name`"},
        RefusedCase{"missing_first_in_declared_order",
                    object(replace(replace(kRequired, "\"language\": \"rust\",", ""),
                                   "\"version\": \"1.0.0\",", "")),
                    "missing field `version`"},
        RefusedCase{"config_missing_debounce", config_without("watcher_debounce_ms"),
                    "missing field `watcher_debounce_ms`"},
        RefusedCase{"config_missing_auto_backup", config_without("auto_backup"),
                    "missing field `auto_backup`"},
        RefusedCase{"config_missing_ignored_paths", config_without("ignored_paths"),
                    "missing field `ignored_paths`"},
        RefusedCase{"entry_missing_reason",
                    object(kRequired + R"(, "evolution_ledger": [{"timestamp": "t", "file_path": "f",
                        "tweak": "w"}])"),
                    "missing field `reason`"},
        RefusedCase{"config_is_string", object(kRequired + ", \"config\": \"x\""),
                    "invalid type: string \"x\", expected struct ManifestConfig"},
        RefusedCase{"tags_null", object(kRequired + ", \"tags\": null"),
                    "invalid type: null, expected a sequence"},
        RefusedCase{"name_number", object(replace(kRequired, "\"demo\"", "12")),
                    "invalid type: integer `12`, expected a string"},
        RefusedCase{"top_level_string", "\"manifest\"",
                    "invalid type: string \"manifest\", expected struct TavrinManifest"},
        RefusedCase{"negative_debounce",
                    object(kRequired + ",\n  " + replace(kConfig, "300", "-1")),
                    "invalid value: integer `-1`, expected u64"},
        RefusedCase{"fractional_window",
                    object(kRequired + ",\n  " + replace(kConfig, "60", "1.5")),
                    "invalid type: floating point `1.5`, expected u64"},
        RefusedCase{"threshold_over_u32",
                    object(kRequired + ",\n  " + replace(kConfig, ": 5,", ": 4294967296,")),
                    "invalid value: integer `4294967296`, expected u32"},
        RefusedCase{"bool_as_text",
                    object(kRequired + ",\n  " + replace(kConfig, "\"auto_backup\": true",
                                                         "\"auto_backup\": \"true\"")),
                    "invalid type: string \"true\", expected a boolean"},
        RefusedCase{"bad_uuid", with_id("0f8fad5b-d9cb-469f-a165-70867728950z"),
                    "UUID parsing failed: "},
        RefusedCase{"short_uuid", with_id("0f8fad5b"), "UUID parsing failed: "},
        RefusedCase{"bad_time", with_created("2024-03-01 10:00"), "invalid RFC 3339 date-time"},
        RefusedCase{"array_six_values",
                    R"(["0f8fad5b-d9cb-469f-a165-70867728950e", "n", "1.0.0", "/r", "go",
                        "2024-03-01T10:00:00Z"])",
                    "invalid length 6, expected struct TavrinManifest with 11 elements"},
        RefusedCase{"array_twelve_values",
                    R"(["0f8fad5b-d9cb-469f-a165-70867728950e", "n", "1.0.0", "/r", "go",
                        "2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z", "i", [], [], null, 1])",
                    "invalid length 12, expected struct TavrinManifest with 11 elements"},
        RefusedCase{"entry_array_short",
                    object(kRequired + R"(, "evolution_ledger": [["t", "f"]])"),
                    "invalid length 2, expected struct EvolutionEntry with 4 elements"},
        RefusedCase{"trailing_text", object(kRequired) + "\nx", "trailing characters"},
        RefusedCase{"second_object", object(kRequired) + " {}", "trailing characters"},
        RefusedCase{"byte_order_mark", "\xEF\xBB\xBF" + object(kRequired), "expected value"},
        RefusedCase{"syntax_error", "{\"id\": }", "syntax error"},
        RefusedCase{"empty", "", "syntax error"},
        RefusedCase{"too_deep", object(kRequired + ", \"x\": " + std::string(200, '[') +
                                       std::string(200, ']')),
                    "recursion limit exceeded"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST(ManifestFormat, MessagesPointAtTheOffendingPlace) {
  auto dup = parse_manifest("{\n  \"name\": \"a\",\n  \"name\": \"b\"\n}");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate field `name` at line 3 column 8");
  auto trailing = parse_manifest(object(kRequired) + "\n  }");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "trailing characters at line 10 column 3");
}

// ---- files ------------------------------------------------------------------

TEST(ManifestFile, LoadStampsLastAccessedAndRewritesTheFile) {
  TempDir dir;
  fs::path root = make_project(dir);
  write_text(manifest_path(root), object(kRequired + ",\n  \"unknown\": 1"));
  Timestamp before = now_utc();
  auto m = load_manifest(root);
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_GE(m->last_accessed, before);
  std::string text = read_text(manifest_path(root));
  EXPECT_EQ(text, serialize_manifest(*m).value());
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  // All eleven keys, in declared order.
  size_t at = 0;
  for (const char* key : {"\"id\"", "\"name\"", "\"version\"", "\"root_path\"", "\"language\"",
                          "\"created_at\"", "\"last_accessed\"", "\"top_level_intent\"",
                          "\"evolution_ledger\"", "\"tags\"", "\"config\""}) {
    size_t next = text.find(key, at);
    ASSERT_NE(next, std::string::npos) << key;
    at = next;
  }
  // A second load differs only in last_accessed.
  auto again = load_manifest(root);
  ASSERT_TRUE(again);
  TavrinManifest a = *m, b = *again;
  EXPECT_GE(b.last_accessed, a.last_accessed);
  a.last_accessed = b.last_accessed;
  EXPECT_EQ(a, b);
  // The stored root path is left alone even though the file lies elsewhere.
  EXPECT_EQ(b.root_path, "/work/demo");
  // Nothing but the manifest and its lock remain in .tavrin.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root / ".tavrin")) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"tavrin_manifest.json", "tavrin_manifest.lock"}));
}

TEST(ManifestFile, ReadManifestDoesNotWrite) {
  TempDir dir;
  fs::path root = make_project(dir);
  std::string original = object(kRequired);
  write_text(manifest_path(root), original);
  auto m = read_manifest(root);
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(format_rfc3339(m->last_accessed, UtcSuffix::Z), "2024-03-02T11:30:00.500Z");
  EXPECT_EQ(read_text(manifest_path(root)), original);
}

TEST(ManifestFile, LoadErrorsNameTheManifestPath) {
  TempDir dir;
  fs::path path = manifest_path(dir.path());
  // No .tavrin at all.
  auto missing = load_manifest(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to read manifest at: " + path.string());
  EXPECT_THAT(missing.error().chain().at(1), HasSubstr("os error 2"));
  EXPECT_FALSE(fs::exists(dir / ".tavrin"));

  make_project(dir);
  auto no_file = load_manifest(dir.path());
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().message(), "Failed to read manifest at: " + path.string());

  write_text(path, "{\"name\": \"\xff\"}");
  auto not_utf8 = load_manifest(dir.path());
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(), "Failed to read manifest at: " + path.string());

  std::string damaged = object(kRequired) + "}";
  write_text(path, damaged);
  auto invalid = load_manifest(dir.path());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "Invalid JSON in manifest: " + path.string());
  EXPECT_THAT(invalid.error().chain().at(1), StartsWith("trailing characters at line"));
  EXPECT_EQ(read_text(path), damaged) << "a damaged manifest must stay as it was";
}

TEST(ManifestFile, SaveWithoutTavrinFolderCreatesNothing) {
  TempDir dir;
  auto r = save_manifest(sample_manifest(), dir.path());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("Failed to write temp manifest: " +
                                              (dir / ".tavrin" / "tavrin_manifest.json.").string()));
  EXPECT_THAT(r.error().message(), EndsWith(".tmp"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ManifestFile, FailedRenameKeepsThePreviousManifestAndNoTempFile) {
  TempDir dir;
  fs::path root = make_project(dir);
  // A non-empty folder where the manifest belongs cannot be replaced by a file.
  fs::create_directories(manifest_path(root) / "keep");
  auto r = save_manifest(sample_manifest(), root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to rename manifest into place: " + manifest_path(root).string());
  EXPECT_TRUE(fs::is_directory(manifest_path(root) / "keep"));
  for (const auto& e : fs::directory_iterator(root / ".tavrin"))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST(ManifestFile, UnserializableManifestTouchesNothing) {
  TempDir dir;
  fs::path root = make_project(dir);
  TavrinManifest bad_path = sample_manifest();
  bad_path.root_path = std::string("/work/\xff");
  auto r = save_manifest(bad_path, root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to serialize manifest");
  EXPECT_EQ(r.error().chain().at(1), "path contains invalid UTF-8 characters");

  TavrinManifest bad_name = sample_manifest();
  bad_name.name = "\xc3";
  auto r2 = save_manifest(bad_name, root);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "Failed to serialize manifest");
  EXPECT_TRUE(fs::is_empty(root / ".tavrin"));
}

TEST(ManifestFile, FailedEditWritesNothing) {
  TempDir dir;
  fs::path root = make_project(dir);
  std::string original = object(kRequired);
  write_text(manifest_path(root), original);
  auto r = update_manifest(root, [](TavrinManifest& m) -> Result<void> {
    m.name = "changed";
    return fail("edit refused");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "edit refused");
  EXPECT_EQ(read_text(manifest_path(root)), original);
}

TEST(ManifestFile, UpdateOrCreateSeesWhatIsStored) {
  TempDir dir;
  fs::path root = make_project(dir);
  auto decide_keep_id = [](Result<TavrinManifest> stored) -> Result<TavrinManifest> {
    TavrinManifest fresh = new_manifest("renamed", "/x", "go");
    if (stored) fresh.id = stored->id;
    return fresh;
  };
  auto created = update_or_create_manifest(root, decide_keep_id);
  ASSERT_TRUE(created) << created.error().full();
  auto kept = update_or_create_manifest(root, decide_keep_id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id, created->id);
  EXPECT_EQ(load_manifest(root)->id, created->id);
}

TEST(ManifestFile, SaveRemovesTempFilesThatKilledSavesLeft) {
  TempDir dir;
  fs::path root = make_project(dir);
  const fs::path tavrin = root / ".tavrin";
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto plant = [&](const std::string& name, bool old) {
    write_text(tavrin / name, "half a save");
    if (old) fs::last_write_time(tavrin / name, hour_ago);
  };
  struct Case {
    std::string name;
    bool old;
    bool removed;
  };
  const Case cases[] = {
      {"tavrin_manifest.json." + new_uuid_v4() + ".tmp", false, true},  // no save runs beside ours
      {"tavrin_manifest.json.tmp", false, true},
      {"session_context.md." + new_uuid_v4() + ".tmp", true, true},
      {"session_context.md." + new_uuid_v4() + ".tmp", false, false},  // may be another save's
      {"notes.txt", true, false},
  };
  for (const auto& c : cases) plant(c.name, c.old);
  fs::create_directories(tavrin / "folder.tmp");
  ASSERT_TRUE(save_manifest(sample_manifest(), root));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(tavrin / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(tavrin / "folder.tmp"));
}

TEST(ManifestFile, DamagedManifestIsKeptByteForByteUnderANewName) {
  TempDir dir;
  fs::path root = make_project(dir);
  const std::string damaged = "{\"id\": \"trunc";
  write_text(manifest_path(root), damaged);
  auto first = keep_damaged_manifest(root);
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_THAT(first->filename().string(),
              MatchesRegex("tavrin_manifest\\.json\\.damaged-[0-9]{8}_[0-9]{6}(-[0-9]+)?"));
  EXPECT_EQ(first->parent_path(), root / ".tavrin");
  EXPECT_EQ(read_text(*first), damaged);
  auto second = keep_damaged_manifest(root);  // never over an earlier copy
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(read_text(*first), damaged);

  fs::remove(manifest_path(root));
  auto missing = keep_damaged_manifest(root);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Failed to keep the damaged manifest: " + manifest_path(root).string());
}

// Forked processes, each with some threads, append ledger entries through the
// read-modify-write at the same time; every entry must survive.
// The lock is under test here, not durability: on a slow disk the fsyncs of
// hundreds of saves take seconds, so the project lives in memory-backed
// storage when the system has it.
class ScratchProject {
 public:
  ScratchProject() {
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    root_ = base / ("tavrin-manifest-test-" + new_uuid_v4());
    fs::create_directories(root_ / ".tavrin");
  }
  ~ScratchProject() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

void run_parallel_writers(int processes, int threads_per_process, int appends) {
  ScratchProject project;
  const fs::path& root = project.root();
  ASSERT_TRUE(save_manifest(new_manifest("shared", root, "rust"), root));

  auto run_writers = [&](int who) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_per_process; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < appends; ++i) {
          auto r = update_manifest(root, [&](TavrinManifest& m) -> Result<void> {
            m.evolution_ledger.push_back(
                {"now", fmt::format("{}-{}-{}", who, t, i), "tweak", "reason"});
            return {};
          });
          if (!r) ok = false;
        }
      });
    }
    for (auto& th : threads) th.join();
    return ok.load();
  };

  std::vector<pid_t> children;
  for (int who = 0; who < processes; ++who) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(run_writers(who) ? 0 : 1);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  auto m = load_manifest(root);
  ASSERT_TRUE(m) << m.error().full();
  const size_t total = static_cast<size_t>(processes * threads_per_process * appends);
  std::set<std::string> paths;
  for (const auto& e : m->evolution_ledger) paths.insert(e.file_path);
  EXPECT_EQ(m->evolution_ledger.size(), total);
  EXPECT_EQ(paths.size(), total);
  for (const auto& e : fs::directory_iterator(root / ".tavrin"))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST(ManifestConcurrency, TwoProcessesSaving200TimesEachKeepEveryEntry) {
  run_parallel_writers(/*processes=*/2, /*threads_per_process=*/1, /*appends=*/200);
}

TEST(ManifestConcurrency, ThreadsOfTwoProcessesKeepEveryEntry) {
  run_parallel_writers(/*processes=*/2, /*threads_per_process=*/2, /*appends=*/50);
}

}  // namespace
}  // namespace tavrin::store
