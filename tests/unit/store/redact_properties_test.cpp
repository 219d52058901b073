// Masking removes the secret and nothing else, whatever the text: masking masked
// text changes nothing, and the number of lines stays as it was (a private-key
// block, replaced whole, aside). And it masks at least what the four fixed rules,
// as they are written and each read within its line, mask. Checked over generated
// texts (code lines, secrets of every shape, every white space between a key and its
// value, quotes of both kinds in every order, key blocks, cuts at any offset) and
// over every file of real trees: the third-party packages in .corpus/ and this
// repository's own src/ and tests/.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "store/sanitize.h"
#include "support/test_support.h"

namespace tavrin::store {
namespace {

namespace fs = std::filesystem;

size_t line_feeds(std::string_view text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// A private-key block of any header form, as masking replaces it after the fixed rule
// has replaced those with a type word.
const RE2 kAnyKeyBlock(
    "(?i)-----BEGIN (?:[A-Z ]+ )?PRIVATE KEY(?: BLOCK)?-----(?s:.+?)-----END (?:[A-Z ]+ )?PRIVATE KEY(?: BLOCK)?-----");

// The line feeds the masked text must keep: the input's, less those of the
// private-key blocks that are replaced whole.
size_t expected_line_feeds(std::string_view text) {
  std::string without_keys(text);
  const RedactionRule& keys = redaction_rules().front();
  RE2::GlobalReplace(&without_keys, *keys.pattern, keys.replacement);
  RE2::GlobalReplace(&without_keys, kAnyKeyBlock, "[PRIVATE_KEY_REDACTED]");
  return line_feeds(without_keys);
}

// The four fixed rules as they are written, in their order, each kept to its line:
// "\s" (Unicode white space) without the line feed, and the negated classes without
// it. The first, told in words, is kept as it reads: a block from a BEGIN line through
// the first END line of the same shape, line breaks between.
const std::string kUnicodeSpaceButLineFeed =
    R"([\t\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])";

std::string kept_to_a_line(std::string pattern) {
  const std::pair<std::string, std::string> kept[] = {
      {"\\s", kUnicodeSpaceButLineFeed}, {"[^'\"]", "[^'\"\\n]"}, {"[^:]", "[^:\\n]"}, {"[^@]", "[^@\\n]"}};
  for (const auto& [from, to] : kept)
    for (size_t at = 0; (at = pattern.find(from, at)) != std::string::npos; at += to.size()) pattern.replace(at, from.size(), to);
  return pattern;
}

struct WrittenRule {
  std::unique_ptr<RE2> pattern;
  std::string rewrite;             // RE2's form of the replacement
  std::vector<int> secret_groups;  // the groups that hold a secret; none: the whole match
};

const std::vector<WrittenRule>& written_rules() {
  static const std::vector<WrittenRule> rules = [] {
    std::vector<WrittenRule> r;
    const auto add = [&](const std::string& pattern, const std::string& rewrite, std::vector<int> groups) {
      r.push_back({std::make_unique<RE2>(pattern), rewrite, std::move(groups)});
      EXPECT_TRUE(r.back().pattern->ok()) << pattern << ": " << r.back().pattern->error();
    };
    add("(?i)-----BEGIN [A-Z ]+ PRIVATE KEY-----(?s:.+?)-----END [A-Z ]+ PRIVATE KEY-----", "[PRIVATE_KEY_REDACTED]",
        {});
    add(kept_to_a_line(R"re((?i)(api[_-]?key|auth[_-]?token|secret|password|passwd|private[_-]?key|db[_-]?pass)\s*[:=]\s*['"]([^'"]{4,})['"])re"),
        R"(\1 = "[SECRET_REDACTED]")", {2});
    add(kept_to_a_line(R"re((?i)aws[_-]?(secret|access)[_-]?(key|id)?\s*[:=]\s*['"]([^'"]{4,})['"])re"),
        R"(aws_secret = "[AWS_SECRET_REDACTED]")", {3});
    add(kept_to_a_line(R"re((?i)(mongodb\+srv|postgres|postgresql|mysql|mssql)://[^:]+:([^@]+)@)re"),
        R"(\1://[USER]:[PASSWORD_REDACTED]@)", {-1, 2});
    return r;
  }();
  return rules;
}

// The text with the written rules applied, each to the last one's output as the rules
// are written; `secrets` gets the pieces of text they mask: a value, a private-key
// block's lines, an address's user (with "://" before it and ":" after) and its
// password (with ":" before and "@" after).
std::string masked_by_written_rules(std::string_view text, std::vector<std::string>& secrets) {
  std::string current(text);
  for (const WrittenRule& rule : written_rules()) {
    const int n = 1 + rule.pattern->NumberOfCapturingGroups();
    std::vector<re2::StringPiece> group(static_cast<size_t>(n));
    std::string out;
    size_t done = 0;
    const re2::StringPiece whole(current);
    while (done < current.size() &&
           rule.pattern->Match(whole, done, current.size(), RE2::UNANCHORED, group.data(), n)) {
      const size_t start = static_cast<size_t>(group[0].data() - current.data());
      if (rule.secret_groups.empty()) {
        std::string_view block(group[0].data(), group[0].size());
        for (size_t from = 0; from <= block.size();) {
          const size_t end = std::min(block.find('\n', from), block.size());
          secrets.emplace_back(block.substr(from, end - from));
          from = end + 1;
        }
      } else if (rule.secret_groups.front() == -1) {
        // The user: from after "://" to the ":" before the password.
        const char* user = group[1].data() + group[1].size() + 3;
        secrets.push_back("://" + std::string(user, static_cast<size_t>(group[2].data() - 1 - user)) + ":");
        secrets.push_back(":" + std::string(group[2].data(), group[2].size()) + "@");
      } else {
        for (int g : rule.secret_groups) secrets.emplace_back(group[static_cast<size_t>(g)].data(), group[static_cast<size_t>(g)].size());
      }
      out.append(current, done, start - done);
      rule.pattern->Rewrite(&out, rule.rewrite, group.data(), n);
      done = start + group[0].size();
    }
    out.append(current, done, std::string::npos);
    current = std::move(out);
  }
  return current;
}

// The text with every marker a line feed: no secret piece holds one, so a piece is
// neither found in a marker nor made of the text on both sides of one.
std::string without_markers(std::string text) {
  static const RE2 marker(R"(\[USER\]|\[[A-Z_]*_REDACTED\])");
  RE2::GlobalReplace(&text, marker, "\n");
  return text;
}

size_t occurrences(std::string_view text, std::string_view piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// What the written rules mask in `text` and `masked` shows: each piece of a secret
// they mask stands in `masked` no more often than in their own output. Pieces that
// hold a marker (the text was masked before) or little but white space are left out.
// Empty when nothing is shown.
std::string shown_secret(std::string_view text, const std::string& masked) {
  std::vector<std::string> secrets;
  const std::string by_rules = without_markers(masked_by_written_rules(text, secrets));
  const std::string shown = without_markers(masked);
  for (const std::string& secret : secrets) {
    const size_t letters = static_cast<size_t>(std::count_if(secret.begin(), secret.end(), [](char c) {
      return c != ' ' && c != '\t' && c != '\r';
    }));
    if (letters < 4 || secret.find("_REDACTED]") != std::string::npos || secret.find("[USER]") != std::string::npos)
      continue;
    if (occurrences(shown, secret) > occurrences(by_rules, secret)) return secret;
  }
  return {};
}

// The text with its control characters spelled out, for a failure message.
std::string spelled(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\x1b') out += "\\e";
    else out += c;
  }
  return out;
}

// Checks both properties of a masking for one text; the message says what broke,
// empty when nothing did.
std::string property_failure(std::string_view text, std::string (*mask)(std::string_view) = redact_secrets) {
  const std::string once = mask(text);
  const std::string twice = mask(once);
  if (twice != once)
    return "masking is not idempotent.\n--- text:\n" + spelled(text) + "\n--- masked:\n" + spelled(once) +
           "\n--- masked again:\n" + spelled(twice);
  if (line_feeds(once) != expected_line_feeds(text))
    return "masking changed the number of lines (" + std::to_string(expected_line_feeds(text)) + " -> " +
           std::to_string(line_feeds(once)) + ").\n--- text:\n" + spelled(text) + "\n--- masked:\n" +
           spelled(once);
  if (const std::string secret = shown_secret(text, once); !secret.empty())
    return "masking shows what the fixed rules mask: " + spelled(secret) + "\n--- text:\n" + spelled(text) +
           "\n--- masked:\n" + spelled(once);
  return {};
}

// Lines of ordinary code, some of them half a shape: a key with no value, a prompt
// ending in a colon, a quote left open, an address without a password.
const std::vector<std::string> kCodeLines = {
    "pw = getpass.getpass(\"Password: \")",
    "check(user, pw)",
    "print(\"Logged in as\", user)",
    "def connect(password: str = getpass(), retries: int = 3) -> Session:",
    "    return Session(config, token=os.environ.get(\"TOKEN\"))",
    "if not password: error = \"Password required\"",
    "config = {\"host\": \"db.internal\", \"port\": 5432}",
    "url = \"https://example.com:8443/api/v1\"  # see http://host:8080/a@b",
    "x = 'an open quote",
    "msg = \"another open one",
    "const t = `template ${name} goes on",
    "password:",
    "secret =",
    "  Authorization: Bearer",
    "}",
    "",
    "\t\tindented(\"text\", 'more');",
    "const s = \"a\\\"b\\\\\";",
    "-----BEGIN RSA PRIVATE KEY-----",
    "postgres://app@db/a:b@c and redis://cache:6379/0",
    "eos_token = \"</s>\"; max_tokens = 512; tokenizer = load()",
    "print(\"Password:\", \"shown\")",
    "'password' => $request->input('password'),",
    "\"\"\"Docstring with \"quotes\" and 'apostrophes'.",
    "value = b'\\x00\\x01' + r\"\\d+\" + f\"{x}\"",
};

// Secret shapes; "{}" stands for the secret.
const std::vector<std::string> kSecretShapes = {
    "https://hub.example.com/api?access_token={}&x=1#sig={}",
    "password = \"{}\"",
    "api_key: '{}'",
    "secret='{}",
    "AUTH_TOKEN = \"{}",
    "aws_secret_access_key = \"{}\"",
    "AWS_SECRET_ACCESS_KEY={}",
    "DB_PASSWORD: str = \"{}\"",
    "password: Optional[str] = '{}'",
    "{\"password\": \"{}\", \"user\": \"bob\"}",
    "app.config['SECRET_KEY'] = '{}'",
    "ACCESS_TOKEN = \"{}\"",
    "apiToken: `{}`",
    "app.secret_key = b'{}'",
    "SECRET_KEY = r\"{}\"",
    "API_KEY = f\"{}\"",
    "'password' => '{}',",
    ":password => \"{}\"",
    "if password == \"{}\":",
    "if (apiKey === '{}') {",
    "password := \"{}\"",
    "const password = `{}`;",
    "Password: `{}`,",
    "body = \"{\\\"password\\\": \\\"{}\\\"}\"",
    "postgres://app:{}@db.local/prod",
    "redis://:{}@cache:6379/0",
    "https://deploy:{}@git.example.com/x.git",
    "Authorization: Bearer {}",
    "headers[\"Authorization\"] = \"Basic {}\"",
    "AUTH = \"Bearer {}\"",
    "key = AKIA{}",
    "token: gh" "p_{}",
    "sk" "-{}",
    "xox" "b-{}",
    "jwt = eyJ{}.eyJ{}.{}",
    "-----BEGIN PRIVATE KEY-----\n{}\n{}\n-----END PRIVATE KEY-----",
};

// Secrets: token characters mostly, now and then a quote, "@", "/", ":", a space,
// a backslash or a marker's bracket, which end or confuse a value.
std::string random_secret(std::mt19937& rng) {
  static const std::string plain = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz0123456789";
  static const std::string odd = "_-+/=.@:'\"` \\[]${}";
  std::uniform_int_distribution<size_t> length(2, 48);
  std::uniform_int_distribution<int> percent(0, 99);
  std::string out;
  const size_t n = length(rng);
  for (size_t i = 0; i < n; ++i) {
    const std::string& from = percent(rng) < 8 ? odd : plain;
    out += from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  }
  return out;
}

std::string random_line(std::mt19937& rng) {
  std::uniform_int_distribution<int> percent(0, 99);
  if (percent(rng) < 50)
    return kCodeLines[std::uniform_int_distribution<size_t>(0, kCodeLines.size() - 1)(rng)];
  std::string line = kSecretShapes[std::uniform_int_distribution<size_t>(0, kSecretShapes.size() - 1)(rng)];
  for (size_t at; (at = line.find("{}")) != std::string::npos;) line.replace(at, 2, random_secret(rng));
  return line;
}

// A text of a few lines, joined by "\n", "\r\n" or now and then nothing at all, with
// now and then a terminal escape sequence in it.
std::string random_text(std::mt19937& rng) {
  std::uniform_int_distribution<int> lines(1, 8);
  std::uniform_int_distribution<int> percent(0, 99);
  std::string text;
  const int n = lines(rng);
  for (int i = 0; i < n; ++i) {
    std::string line = random_line(rng);
    if (percent(rng) < 10 && !line.empty()) {
      const size_t at = std::uniform_int_distribution<size_t>(0, line.size())(rng);
      line.insert(at, percent(rng) < 50 ? "\x1b[31m" : "\x1b[0m");
    }
    text += line;
    const int join = percent(rng);
    text += join < 80 ? "\n" : join < 92 ? "\r\n" : join < 96 ? " " : "";
  }
  return text;
}

TEST(RedactProperties, HoldOverGeneratedTextsAndTheirCuts) {
  std::mt19937 rng(46);  // seeded: every run checks the same texts
  int failures = 0;
  for (int i = 0; i < 4000 && failures < 5; ++i) {
    const std::string text = random_text(rng);
    std::vector<std::string_view> pieces{text};
    // Cuts at a random offset: a start, an end, and a piece from the middle.
    const size_t a = std::uniform_int_distribution<size_t>(0, text.size())(rng);
    const size_t b = std::uniform_int_distribution<size_t>(a, text.size())(rng);
    pieces.push_back(std::string_view(text).substr(0, a));
    pieces.push_back(std::string_view(text).substr(a));
    pieces.push_back(std::string_view(text).substr(a, b - a));
    for (std::string_view piece : pieces) {
      // An address as it is shown is masked the same way, and then its parameters.
      std::string failure = property_failure(piece);
      if (failure.empty()) failure = property_failure(piece, redact_address);
      if (!failure.empty()) {
        ADD_FAILURE() << "text " << i << ": " << failure;
        ++failures;
        break;
      }
    }
  }
}

// Lines the fixed rules read: every white space of "\\s" but the line feed around ":"
// or "=", quotes of both kinds in every order, backslashes, "$", "{", markers, several
// keys and addresses on one line, and private-key blocks whose END lines have a type
// word or none, in every order.
const std::vector<std::string> kLineSpaces = {
    "\t", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f",
    "\u205f", "\u3000"};
const std::vector<std::string> kFixedKeys = {
    "password", "PASSWORD", "passwd", "secret", "client_secret", "api_key", "api-key", "APIKEY", "auth_token",
    "Auth-Token", "private_key", "privateKey", "db_pass", "DB_PASSWORD", "aws_secret", "aws_access_key",
    "AWS_SECRET_ID", "aws-access", "awsSecretKey", "aws_secret_access_key", "token", "name", "\"password\""};
const std::vector<std::string> kAssignments = {":", "=", "=", ":", "==", ": str =", ":=", "=>"};
const std::vector<std::string> kQuotes = {"\"", "'", "\"", "'", "`", "", "\\\"", "f\"", "r'"};
const std::vector<std::string> kAddressSchemes = {"postgres", "PostgreSQL", "mysql", "mssql", "mongodb+srv",
                                                  "mongodb",  "redis",      "https"};
const std::vector<std::string> kPemLines = {
    "-----BEGIN RSA PRIVATE KEY-----", "-----BEGIN PRIVATE KEY-----",     "-----BEGIN EC PRIVATE KEY-----",
    "-----END PRIVATE KEY-----",       "-----END RSA PRIVATE KEY-----",   "-----END EC PRIVATE KEY-----",
    "-----begin encrypted private key-----", "-----END ENCRYPTED PRIVATE KEY-----"};

template <typename T>
const T& pick(std::mt19937& rng, const std::vector<T>& from) {
  return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
}

// A run of characters a value, a user or a password may hold; now and then a quote of
// either kind, a backslash, "$", "{", white space, ":" or "@", or a marker.
std::string random_run(std::mt19937& rng, size_t most) {
  static const std::string plain = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz0123456789";
  static const std::string odd = "'\"\\\\$${{}; :@@/-+.";
  std::uniform_int_distribution<int> percent(0, 99);
  std::string out;
  const size_t n = std::uniform_int_distribution<size_t>(0, most)(rng);
  for (size_t i = 0; i < n; ++i) {
    const int kind = percent(rng);
    if (kind < 2) out += "[SECRET_REDACTED]";
    else if (kind < 4) out += pick(rng, kLineSpaces);
    else out += (kind < 22 ? odd : plain)[std::uniform_int_distribution<size_t>(0, (kind < 22 ? odd : plain).size() - 1)(rng)];
  }
  return out;
}

// One key, its assignment and its value, or an address, or a word of code.
std::string random_fixed_fragment(std::mt19937& rng) {
  std::uniform_int_distribution<int> percent(0, 99);
  const int kind = percent(rng);
  if (kind < 70) {
    std::string out = pick(rng, kFixedKeys);
    for (int n = std::uniform_int_distribution<int>(0, 2)(rng); n > 0; --n) out += pick(rng, kLineSpaces);
    out += pick(rng, kAssignments);
    for (int n = std::uniform_int_distribution<int>(0, 2)(rng); n > 0; --n) out += pick(rng, kLineSpaces);
    out += pick(rng, kQuotes) + random_run(rng, 14);
    if (percent(rng) < 30) out += "\\";
    if (percent(rng) < 85) out += pick(rng, kQuotes);
    return out;
  }
  if (kind < 88)
    return pick(rng, kAddressSchemes) + "://" + random_run(rng, 8) + (percent(rng) < 80 ? ":" : "") + random_run(rng, 8) +
           (percent(rng) < 80 ? "@" : "") + random_run(rng, 6);
  return random_run(rng, 10);
}

std::string random_fixed_line(std::mt19937& rng) {
  std::uniform_int_distribution<int> percent(0, 99);
  if (percent(rng) < 12) return pick(rng, kPemLines);
  if (percent(rng) < 8) return random_run(rng, 40);  // a key block's body, or code
  static const std::vector<std::string> joins = {"; ", ", ", " ", "", " + ", "\t", "&"};
  std::string line = random_fixed_fragment(rng);
  for (int n = std::uniform_int_distribution<int>(0, 3)(rng); n > 0; --n)
    line += pick(rng, joins) + random_fixed_fragment(rng);
  return line;
}

TEST(RedactProperties, NeverShowWhatTheFixedRulesMaskOnALine) {
  std::mt19937 rng(53);  // seeded: every run checks the same texts
  int failures = 0;
  for (int i = 0; i < 30000 && failures < 5; ++i) {
    std::string text;
    for (int n = std::uniform_int_distribution<int>(1, 6)(rng); n > 0; --n)
      text += random_fixed_line(rng) + (std::uniform_int_distribution<int>(0, 9)(rng) < 8 ? "\n" : "\r\n");
    if (std::uniform_int_distribution<int>(0, 1)(rng)) text.pop_back();  // ends inside its last line
    if (std::string failure = property_failure(text); !failure.empty()) {
      ADD_FAILURE() << "text " << i << ": " << failure;
      ++failures;
    }
  }
}

// Keys and values on different lines, as a formatter or a hand leaves them: a key on
// the line above its value (or further, past blank lines and a lone ":" or "="), a
// value two lines below a marker or below a shape that becomes one, and a template
// that runs across lines. "{}" stands for a secret, "~" for a line break.
const std::vector<std::string> kKeyLines = {
    "const clientSecret =",
    "password:",
    "API_KEY =",
    "  \"apiKey\":",
    "DB_PASSWORD: str =",
    "aws_secret_access_key =",
    "ACCESS_TOKEN =",
    "password ||=",
    "apiKey ?\?=",
    "k = sk" "-{}:",
    "x = [API_KEY_REDACTED]:",
    "[SECRET_REDACTED]",
    "key = AKIA{}",
    "jwt = eyJ{}.eyJ{}.{}",
    "url = postgres://app:{}@db/x",
    "Server=db;Password={};",
};
const std::vector<std::string> kBetweenLines = {"", "", "  ", "\t", ":", "=", " = ", "?:", ": str ="};
const std::vector<std::string> kValueLines = {
    "\"{}\"",
    "'{}'",
    "`{}`",
    "`{\"apiKey\": \"${key}\"}`;",
    "`{\"apiKey\": \"{}\"}`;",
    "\"{\\\"password\\\": \\\"${pw}\\\"}\"",
    "{\"password\": \"${pw}\", \"user\": \"{}\"}",
    "r#\"{}\"#;",
    "\"\"\"{}\"\"\"",
    "'''{}'''",
    "b'{}'",
    "\\\"{}\\\"",
    "\"hunter22\"",
    "\"Password: '\" + pw + \"' accepted\"",
    "f\"{user}:{pw}\"",
    "[SECRET_REDACTED]",
    "\"[SECRET_REDACTED]\"",
};
const std::vector<std::string> kTemplates = {
    "const t = `{~  \"password\": \"${pw}\",~  \"apiKey\": \"{}\"~}`;",
    "const body = `~{\"apiKey\": \"${key}\"}~`;",
    "query = `~SELECT * FROM users WHERE password = '${pw}'~`",
    "const clientSecret = `${a}~{}~`",
};

// A piece of a few lines: a key, what stands between it and its value, and the value;
// or a template across lines; or a line of code.
std::string random_split_piece(std::mt19937& rng) {
  std::uniform_int_distribution<int> percent(0, 99);
  std::string piece;
  const int kind = percent(rng);
  if (kind < 60) {
    piece = pick(rng, kKeyLines) + "~";
    for (int n = std::uniform_int_distribution<int>(0, 3)(rng); n > 0; --n) piece += pick(rng, kBetweenLines) + "~";
    piece += pick(rng, kValueLines);
  } else if (kind < 80) {
    piece = pick(rng, kTemplates);
  } else {
    piece = pick(rng, kCodeLines);
  }
  for (size_t at; (at = piece.find("{}")) != std::string::npos;) piece.replace(at, 2, random_secret(rng));
  for (size_t at; (at = piece.find('~')) != std::string::npos;) piece.replace(at, 1, percent(rng) < 85 ? "\n" : "\r\n");
  return piece;
}

TEST(RedactProperties, HoldWhereKeysAndValuesStandOnDifferentLines) {
  std::mt19937 rng(47);  // seeded: every run checks the same texts
  int failures = 0;
  for (int i = 0; i < 20000 && failures < 5; ++i) {
    std::string text;
    for (int n = std::uniform_int_distribution<int>(1, 4)(rng); n > 0; --n) text += random_split_piece(rng) + "\n";
    const size_t cut = std::uniform_int_distribution<size_t>(0, text.size())(rng);
    for (std::string_view piece : {std::string_view(text), std::string_view(text).substr(0, cut)}) {
      if (std::string failure = property_failure(piece); !failure.empty()) {
        ADD_FAILURE() << "text " << i << ": " << failure;
        ++failures;
        break;
      }
    }
  }
}

// Texts cut at every offset, as an excerpt or a read's end may cut them: inside a
// key, inside a value, between a value and its closing quote.
TEST(RedactProperties, HoldForEveryCutOfEveryShape) {
  const std::string secret = "Zq7" "hunter22/ab@cd:ef";
  std::string text;
  for (const std::string& line : kCodeLines) text += line + "\n";
  for (std::string shape : kSecretShapes) {
    for (size_t at; (at = shape.find("{}")) != std::string::npos;) shape.replace(at, 2, secret);
    text += shape + "\n" + kCodeLines[text.size() % kCodeLines.size()] + "\n";
  }
  int failures = 0;
  for (size_t cut = 0; cut <= text.size() && failures < 5; ++cut) {
    for (std::string_view piece : {std::string_view(text).substr(0, cut), std::string_view(text).substr(cut)}) {
      if (std::string failure = property_failure(piece); !failure.empty()) {
        ADD_FAILURE() << "cut at " << cut << ": " << failure;
        ++failures;
        break;
      }
    }
  }
}

// Credentials glued one to the next into one long run, each ending where the next
// begins: the run is masked as each piece would be alone. A name read before its
// secret word ("my.xoxb-….password = ") starts where the run's name starts, so the
// token inside it is part of the name and stays.
TEST(RedactProperties, RunOfGluedCredentialsIsMaskedAsItsPieces) {
  const std::string b64 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";
  const std::vector<std::string> pieces = {
      "xoxb-1234567890.",
      "AKIAABCDEFGHIJKLMNOP.",
      "ghp_" + b64 + ".",
      "password.xoxb-1234567890.",
      "a_token.sk_live_abcdefghijklmnopqrst.",
      "my.xoxb-1234567890.password = 'abcd1234' ",
      "k_password='abcd1234' ",
      "redis://u:abcd1234@host ",
      "x = '[SECRET_REDACTED]'\n",
  };
  for (const std::string& piece : pieces) {
    std::string run, masked_pieces;
    const std::string masked_piece = redact_secrets(piece);
    for (int i = 0; i < 2000; ++i) {
      run += piece;
      masked_pieces += masked_piece;
    }
    EXPECT_EQ(redact_secrets(run), masked_pieces) << "a run of " << piece;
  }
}

// Every file of real trees: the whole text, its first 8192 bytes (what the index
// keeps) and cuts at a few offsets. Files holding a NUL byte are binary and left out.
TEST(RedactProperties, HoldOverEveryFileOfRealTrees) {
  const fs::path source(TAVRIN_SOURCE_DIR);
  const fs::path corpus = source / ".corpus" / "node_modules";
  ASSERT_TRUE(fs::is_directory(corpus))
      << "The test corpus is missing: " << corpus.string()
      << ". It is fetched when the tests are built (./test, or cmake --build build --target "
         "tavrin_test_corpus; npm and the npm registry are needed).";
  size_t files = 0, corpus_files = 0;
  int failures = 0;
  for (const fs::path& tree : {corpus, source / "src", source / "tests"}) {
    for (const auto& entry : fs::recursive_directory_iterator(tree, fs::directory_options::skip_permission_denied)) {
      if (failures >= 10) break;
      if (!entry.is_regular_file() || entry.file_size() > 4 * 1024 * 1024) continue;
      const std::string text = test::read_text(entry.path());
      if (text.find('\0') != std::string::npos) continue;
      ++files;
      if (tree == corpus) ++corpus_files;
      const std::string_view whole = text;
      std::vector<std::string_view> pieces{whole, whole.substr(0, 8192)};
      for (size_t part = 1; part < 4; ++part) pieces.push_back(whole.substr(0, whole.size() * part / 4));
      for (std::string_view piece : pieces) {
        if (std::string failure = property_failure(piece); !failure.empty()) {
          ADD_FAILURE() << entry.path().string() << " (first " << piece.size() << " bytes): "
                        << failure.substr(0, 4000);
          ++failures;
          break;
        }
      }
    }
  }
  // A corpus that installed nothing is as good as none.
  EXPECT_GT(corpus_files, 100u) << "too few files in " << corpus.string();
  EXPECT_GT(files, corpus_files);
}

}  // namespace
}  // namespace tavrin::store
