#include "store/sanitize.h"

#include <re2/re2.h>

#include <iterator>
#include <memory>
#include <vector>

namespace tavrin::store {

namespace {

// RE2's \s is ASCII only; secrets are separated from their keys by any Unicode
// White_Space, so the class is spelled out (U+000B and U+0085 included).
#define TAVRIN_WS                                                                      \
  R"([\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F})" \
  R"(\x{205F}\x{3000}])"

// A private-key armour line: "-----BEGIN RSA PRIVATE KEY-----" and the like.
// The key-type words are optional so that PKCS#8 ("BEGIN PRIVATE KEY") is
// masked as well as the typed and encrypted forms; PGP's "... KEY BLOCK" too.
#define TAVRIN_PEM_MARKER(word) "-----" word " (?:[A-Z ]+ )?PRIVATE KEY(?: BLOCK)?-----"

constexpr const char* kPrivateKeyBlock =
    "(?i)" TAVRIN_PEM_MARKER("BEGIN") "(?s:.+?)" TAVRIN_PEM_MARKER("END");

constexpr const char* kQuotedSecret =
    "(?i)(api[_-]?key|auth[_-]?token|secret|password|passwd|private[_-]?key|db[_-]?pass)"
    TAVRIN_WS "*[:=]" TAVRIN_WS R"(*['"]([^'"]{4,})['"])";

// "aws_secret_access_key", the name AWS's own tools write, is matched as well.
constexpr const char* kAwsSecret =
    "(?i)aws[_-]?(secret|access)[_-]?(?:access[_-]?)?(key|id)?" TAVRIN_WS "*[:=]" TAVRIN_WS
    R"(*['"]([^'"]{4,})['"])";

constexpr const char* kConnectionPassword =
    "(?i)(mongodb\\+srv|postgres|postgresql|mysql|mssql)://[^:]+:([^@]+)@";

// A name that holds a secret word anywhere in it ("DB_PASSWORD", "SECRET_KEY",
// "clientSecret"), as the key of a quoted value. A secret word followed by more
// of the name must end a part of it ("_", "-", "." or an upper-case letter next),
// so that "secretary" is no key of a secret. The name may stand in quotes itself,
// as in JSON. The value is what the four rules take for one: quoted, at least four
// characters, none of them a quote; an unquoted value or an empty string is code
// (`password = getpass()`, `password: string`, `"password": ""`), not a secret.
constexpr const char* kSecretNamedKey =
    "(?i:[A-Za-z0-9_.-]*?(?:api[_-]?key|auth[_-]?token|secret|password|passwd|"
    "private[_-]?key|db[_-]?pass))(?:[A-Z_.-][A-Za-z0-9_.-]*)?['\"]?" TAVRIN_WS "*[:=]" TAVRIN_WS
    R"(*['"]([^'"]{4,})['"])";

// An AWS secret access key written without quotes, as ~/.aws/credentials and .env
// files have it: 40 characters of base64 (more are masked too) after its name.
constexpr const char* kUnquotedAwsSecret =
    "(?i:[A-Za-z0-9_]*aws[_-]?secret[_-]?(?:access[_-]?)?key)" TAVRIN_WS "*[:=]" TAVRIN_WS
    "*([A-Za-z0-9/+]{40,})";

// The user and password of an address of any scheme (redis://, amqp://, mongodb://,
// https://...). Neither part holds white space, "/" or "@", so an address without
// a password ("https://host:8080/path") is not taken for one. The user may be empty,
// as in Redis's own form "redis://:password@host".
constexpr const char* kAddressPassword =
    R"([A-Za-z][A-Za-z0-9+.-]*://([^\s:/@'"]*:[^\s/@'"]+)@)";

#undef TAVRIN_PEM_MARKER
#undef TAVRIN_WS

// Credential shapes, each with its marker. They are matched as one alternation
// in one pass (a pass per shape would multiply the cost of redacting a file);
// a shape with a group of its own masks only that group (the value after its
// key), any other shape is masked whole.
struct CredentialShape {
  const char* pattern;
  const char* marker;
};
constexpr CredentialShape kCredentialShapes[] = {
    {R"((?:AKIA|ASIA)[0-9A-Z]{16}\b)", "[AWS_ACCESS_KEY_REDACTED]"},
    {R"(gh[pousr]_[A-Za-z0-9]{36,}\b)", "[GITHUB_TOKEN_REDACTED]"},
    {R"(github_pat_[A-Za-z0-9_]{20,})", "[GITHUB_TOKEN_REDACTED]"},
    {R"((?:sk|rk)_live_[0-9A-Za-z]{20,})", "[STRIPE_KEY_REDACTED]"},
    {R"(sk-(?:proj-)?[A-Za-z0-9_-]{20,})", "[API_KEY_REDACTED]"},
    {R"(xox[baprs]-[A-Za-z0-9-]{10,})", "[SLACK_TOKEN_REDACTED]"},
    {R"(AIza[0-9A-Za-z_-]{35})", "[GOOGLE_API_KEY_REDACTED]"},
    {R"(eyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]*)", "[JWT_REDACTED]"},
    {kUnquotedAwsSecret, "[AWS_SECRET_REDACTED]"},
    {kSecretNamedKey, "[SECRET_REDACTED]"},
    {kAddressPassword, "[USER]:[PASSWORD_REDACTED]"},
};
constexpr int kShapeCount = static_cast<int>(std::size(kCredentialShapes));

// The combined pattern and where each shape's groups stand in it.
struct ShapeMatcher {
  std::unique_ptr<const RE2> pattern;
  int groups = 0;                    // capturing groups of the combined pattern
  int whole[kShapeCount] = {};       // the group around shape i
  int secret[kShapeCount] = {};      // the part of shape i to mask: its own group, or `whole`
};

RE2::Options quiet_options() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

const ShapeMatcher& shape_matcher() {
  static const ShapeMatcher matcher = [] {
    ShapeMatcher m;
    std::string text = R"(\b(?:)";
    int group = 0;
    for (int i = 0; i < kShapeCount; ++i) {
      if (i) text += "|";
      text += "(" + std::string(kCredentialShapes[i].pattern) + ")";
      const int own = RE2(kCredentialShapes[i].pattern, quiet_options()).NumberOfCapturingGroups();
      m.whole[i] = ++group;
      m.secret[i] = own > 0 ? group + 1 : group;
      group += own;
    }
    text += ")";
    m.pattern = std::make_unique<const RE2>(text, quiet_options());
    m.groups = group;
    return m;
  }();
  return matcher;
}

// A marker that an earlier rule put in place ("[AWS_SECRET_REDACTED]" after
// "aws_secret = ") stays as that rule wrote it.
bool is_marker(std::string_view text) {
  return text.size() > 10 && text.front() == '[' && text.ends_with("_REDACTED]");
}

void mask_credential_shapes(std::string& text) {
  const ShapeMatcher& m = shape_matcher();
  re2::StringPiece whole(text);
  std::vector<re2::StringPiece> groups(m.groups + 1);
  std::string out;
  size_t done = 0;
  // Match from `done` on, with the whole text as context, so that \b sees the
  // character before the position where the search resumes.
  while (done < text.size() &&
         m.pattern->Match(whole, done, text.size(), RE2::UNANCHORED, groups.data(), m.groups + 1)) {
    const size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    int shape = 0;
    while (shape + 1 < kShapeCount && groups[m.whole[shape]].data() == nullptr) ++shape;
    const re2::StringPiece secret = groups[m.secret[shape]];
    if (!is_marker(std::string_view(secret.data(), secret.size()))) {
      const size_t start = static_cast<size_t>(secret.data() - text.data());
      if (out.empty()) out.reserve(text.size());
      out.append(text, done, start - done);
      out += kCredentialShapes[shape].marker;
      out.append(text, start + secret.size(), end - start - secret.size());
    } else {
      out.append(text, done, end - done);
    }
    done = end;
  }
  if (out.empty()) return;  // nothing masked
  out.append(text, done, std::string::npos);
  text = std::move(out);
}

RedactionRule make_rule(const char* pattern, const char* replacement) {
  return RedactionRule{std::make_shared<const RE2>(pattern, quiet_options()), replacement};
}

std::vector<RedactionRule> build_redaction_rules() {
  std::vector<RedactionRule> rules;
  rules.push_back(make_rule(kPrivateKeyBlock, "[PRIVATE_KEY_REDACTED]"));
  rules.push_back(make_rule(kQuotedSecret, R"(\1 = "[SECRET_REDACTED]")"));
  rules.push_back(make_rule(kAwsSecret, R"(aws_secret = "[AWS_SECRET_REDACTED]")"));
  rules.push_back(make_rule(kConnectionPassword, R"(\1://[USER]:[PASSWORD_REDACTED]@)"));
  return rules;
}

}  // namespace

const std::vector<RedactionRule>& redaction_rules() {
  // A function-local static: the first caller builds, concurrent callers wait.
  static const std::vector<RedactionRule> rules = build_redaction_rules();
  return rules;
}

std::string redact_secrets(std::string_view text) {
  std::string out(text);
  for (const RedactionRule& rule : redaction_rules()) {
    RE2::GlobalReplace(&out, *rule.pattern, rule.replacement);
  }
  mask_credential_shapes(out);
  return out;
}

}  // namespace tavrin::store
