/*
 * Tests parse_brain_config through a table of texts with their expected configs, then tests
 * load_brain_config and template writing on real folders. The cases show the line rules. Each line
 * is split at its first '=', and the key and value are trimmed, Unicode spaces included. Keys
 * match only in exact case. A profile line applies its preset, and any later line overrides it.
 * Text that is not a valid cap or the exact word true or false is ignored. Comment lines, section
 * headers, unknown keys and lines without '=' leave the defaults as they are.
 */
#include "store/config.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tavrin::store {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// The name labels each instance, both through PrintTo and through the suite's name generator.
struct ConfigCase {
  const char* name;
  std::string text;
  BrainConfig expected;
};

// gtest prints a failing parameter through this overload, so a failure shows the case name rather
// than raw bytes.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

// The arguments go in field order: profile, token cap, max_granularity, include_evolution_ledger.
// The cases for those two keys confirm which switch is third and which is fourth.
BrainConfig config(std::string profile, uint64_t cap, bool granularity, bool ledger) {
  return BrainConfig{std::move(profile), cap, granularity, ledger};
}

// This is what empty text gives. A profile with no preset, such as "Claude", keeps these numbers
// but stores its own name. The antigravity preset itself differs, with a 250000 cap.
const BrainConfig kDefaults = config("antigravity", 150000, true, true);

class BrainConfigText : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(BrainConfigText, Parses) {
  EXPECT_EQ(parse_brain_config(GetParam().text), GetParam().expected);
}

// The pairs of cases whose lines come in opposite order show that a profile line resets an earlier
// cap, while a cap or switch after it wins. The bad_caps case keeps 7, because each later value is
// rejected: a sign without digits, a suffix, an underscore, a decimal, and 2^64, one past the
// accepted 2^64-1.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrainConfigText,
    ::testing::Values(
        ConfigCase{"empty", "", kDefaults},
        ConfigCase{"claude_preset", "profile = \"claude\"\n", config("claude", 100000, true, false)},
        ConfigCase{"openai_preset", "profile = \"openai\"", config("openai", 30000, false, false)},
        ConfigCase{"antigravity_preset", "profile='antigravity'", config("antigravity", 250000, true, true)},
        ConfigCase{"preset_overrides_earlier_cap", "token_cap = 5000\nprofile = \"openai\"\n",
                   config("openai", 30000, false, false)},
        ConfigCase{"later_cap_overrides_preset", "profile = \"openai\"\ntoken_cap = 5000\n",
                   config("openai", 5000, false, false)},
        ConfigCase{"later_switch_overrides_preset", "profile = claude\ninclude_evolution_ledger = true",
                   config("claude", 100000, true, true)},
        ConfigCase{"unquoted_profile", "profile = claude", config("claude", 100000, true, false)},
        ConfigCase{"single_quoted_profile", "profile = 'claude'", config("claude", 100000, true, false)},
        ConfigCase{"capitalised_profile_no_preset", "profile = \"Claude\"",
                   config("Claude", 150000, true, true)},
        ConfigCase{"trailing_comment_is_value", "profile = \"openai\" # fast",
                   config("openai\" # fast", 150000, true, true)},
        ConfigCase{"single_around_double_keeps_double", "profile = '\"claude\"'",
                   config("\"claude\"", 150000, true, true)},
        ConfigCase{"plus_sign_cap", "token_cap = +42", config("antigravity", 42, true, true)},
        ConfigCase{"bad_caps_ignored",
                   "token_cap = 7\ntoken_cap = -42\ntoken_cap = 42k\ntoken_cap = 100_000\n"
                   "token_cap = +\ntoken_cap =\ntoken_cap = 18446744073709551616\ntoken_cap = 1.5",
                   config("antigravity", 7, true, true)},
        ConfigCase{"max_cap", "token_cap = 18446744073709551615",
                   config("antigravity", 18446744073709551615ull, true, true)},
        ConfigCase{"switch_words", "max_granularity = false\ninclude_evolution_ledger = \"false\"",
                   config("antigravity", 150000, false, false)},
        ConfigCase{"switch_other_spellings_ignored",
                   "max_granularity = false\nmax_granularity = TRUE\nmax_granularity = 1\n"
                   "max_granularity = yes",
                   config("antigravity", 150000, false, true)},
        ConfigCase{"value_keeps_later_equals", "profile = a=b", config("a=b", 150000, true, true)},
        ConfigCase{"empty_key_ignored", "= claude", kDefaults},
        ConfigCase{"empty_profile", "profile =", config("", 150000, true, true)},
        ConfigCase{"comments_sections_and_unknown_keys",
                   "# profile = \"claude\"\n   # token_cap = 1\n[section]\nlanguage = \"rust\"\n"
                   "no equals here\n",
                   kDefaults},
        ConfigCase{"key_is_trimmed_and_exact", "  profile\t=  openai  \nProfile = claude\n",
                   config("openai", 30000, false, false)},
        ConfigCase{"windows_line_ends", "profile = \"claude\"\r\ntoken_cap = 9\r\n",
                   config("claude", 9, true, false)},
        ConfigCase{"unicode_space_trimmed", "\u00a0token_cap\u3000=\u200a12\u00a0",
                   config("antigravity", 12, true, true)}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

// A valid profile line does not survive a single invalid UTF-8 byte, even inside a comment. The
// whole file is dropped and the defaults come back.
TEST(BrainConfigFile, MissingUnreadableOrNotUtf8GivesDefaults) {
  TempDir dir;
  EXPECT_EQ(load_brain_config(dir.path()), kDefaults);
  fs::create_directory(dir / "Tavrin.toml");  // a folder cannot be read as a file
  EXPECT_EQ(load_brain_config(dir.path()), kDefaults);
  fs::remove(dir / "Tavrin.toml");
  write_text(dir / "Tavrin.toml", "profile = \"claude\"\n# \xff\n");
  EXPECT_EQ(load_brain_config(dir.path()), kDefaults);
  write_text(dir / "Tavrin.toml", "profile = \"claude\"\n");
  // The same text without the bad byte is read, and it gives the claude preset's cap.
  EXPECT_EQ(load_brain_config(dir.path()).token_cap, 100000u);
}

// The result is true when a template was written. When a Tavrin.toml already exists, it is false
// and the file keeps its contents.
TEST(BrainConfigFile, TemplateIsWrittenOnceAndReadsBackAsAntigravity) {
  TempDir dir;
  auto wrote = write_tavrin_toml_template(dir.path(), "rust");
  ASSERT_TRUE(wrote) << wrote.error().full();
  EXPECT_TRUE(*wrote);
  // The language appears only on a comment line, so it never changes what is parsed.
  EXPECT_EQ(read_text(dir / "Tavrin.toml"),
            "# Tavrin Configuration — auto-generated by `tavrin power-up`\n"
            "profile = \"antigravity\"\n"
            "token_cap = 250000\n"
            "max_granularity = true\n"
            "include_evolution_ledger = true\n"
            "# primary_language = \"rust\"\n");
  EXPECT_EQ(load_brain_config(dir.path()), config("antigravity", 250000, true, true));

  write_text(dir / "Tavrin.toml", "profile = \"openai\"\n");
  auto again = write_tavrin_toml_template(dir.path(), "go");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(read_text(dir / "Tavrin.toml"), "profile = \"openai\"\n");
}

// A language containing a newline must not add a live profile line. The parsed template stays the
// antigravity preset.
TEST(BrainConfigFile, TemplateLanguageCannotAddLines) {
  EXPECT_EQ(parse_brain_config(brain_config_template("x\nprofile = openai")),
            config("antigravity", 250000, true, true));
}

TEST(BrainConfigFile, TemplateWriteFailureIsReported) {
  TempDir dir;
  write_text(dir / "file", "");
  // The root passed in is an ordinary file, so the template cannot be created under it, and the
  // error carries the OS message.
  auto r = write_tavrin_toml_template(dir / "file", "rust");  // root is not a folder
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("os error"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::store
