// Masking removes the secret and nothing else, whatever the text: masking masked
// text changes nothing, and the number of lines stays as it was (a private-key
// block, replaced whole, aside). Checked over generated texts (code lines, secrets
// of every shape, cuts at any offset) and over every file of real trees: the
// third-party packages in .corpus/ and this repository's own src/ and tests/.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/sanitize.h"
#include "support/test_support.h"

namespace tavrin::store {
namespace {

namespace fs = std::filesystem;

size_t line_feeds(std::string_view text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// The line feeds the masked text must keep: the input's, less those of the
// private-key blocks that are replaced whole.
size_t expected_line_feeds(std::string_view text) {
  std::string without_keys(text);
  const RedactionRule& keys = redaction_rules().front();
  RE2::GlobalReplace(&without_keys, *keys.pattern, keys.replacement);
  return line_feeds(without_keys);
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

template <typename T>
const T& pick(std::mt19937& rng, const std::vector<T>& from) {
  return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
}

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
