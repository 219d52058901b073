#include "store/sanitize.h"

#include <re2/re2.h>

#include <iterator>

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

#undef TAVRIN_PEM_MARKER
#undef TAVRIN_WS

// Credential shapes, each with its marker. They are matched as one alternation
// in one pass (eight passes would triple the cost of redacting a file); group i
// of the combined pattern is shape i.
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
};
constexpr int kShapeCount = static_cast<int>(std::size(kCredentialShapes));

const RE2& credential_shape_pattern() {
  static const RE2 pattern = [] {
    std::string text = R"(\b(?:)";
    for (int i = 0; i < kShapeCount; ++i) {
      if (i) text += "|";
      text += "(" + std::string(kCredentialShapes[i].pattern) + ")";
    }
    text += ")";
    RE2::Options options;
    options.set_log_errors(false);
    return RE2(text, options);
  }();
  return pattern;
}

void mask_credential_shapes(std::string& text) {
  const RE2& pattern = credential_shape_pattern();
  re2::StringPiece whole(text);
  re2::StringPiece groups[kShapeCount + 1];
  std::string out;
  size_t done = 0;
  // Match from `done` on, with the whole text as context, so that \b sees the
  // character before the position where the search resumes.
  while (done < text.size() &&
         pattern.Match(whole, done, text.size(), RE2::UNANCHORED, groups, kShapeCount + 1)) {
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    if (out.empty()) out.reserve(text.size());
    out.append(text, done, start - done);
    int shape = 1;
    while (shape < kShapeCount && groups[shape].data() == nullptr) ++shape;
    out += kCredentialShapes[shape - 1].marker;
    done = start + groups[0].size();
  }
  if (done == 0) return;  // nothing matched
  out.append(text, done, std::string::npos);
  text = std::move(out);
}

RedactionRule make_rule(const char* pattern, const char* replacement) {
  RE2::Options options;
  options.set_log_errors(false);
  return RedactionRule{std::make_shared<const RE2>(pattern, options), replacement};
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
