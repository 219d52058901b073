// Secret redaction: four fixed rules that mask private keys, quoted secrets
// after key names, AWS secrets and passwords in database connection addresses;
// then well-known credential shapes, wherever they stand, each replaced by a
// fixed marker.
//
// The fixed rules are the floor. They are applied first, private-key blocks before the
// other three (the fixed rule's blocks, then those of every header form, so that a value
// holding a BEGIN line hides no block), each read within its line:
// any Unicode white space but the line feed between a key and ":" or "=" (VT, FF, CR,
// U+0085, U+2028, U+2029 included), a quoted value between two quotes of either kind
// with no quote inside (a backslash is a character like any other there), a database
// address's user up to the first ":" and its password up to the first "@" after it, and
// a private-key block from a BEGIN line with a type word ("RSA", "EC", "ENCRYPTED")
// through the first END line with one, END lines without a type between them included.
// Everything after them (the same four as code writes them, the shapes below, the
// passes over masked lines) only replaces more of the text, so what they mask on a line
// stays masked whatever the later readings make of it. A line on which a key block
// begins or ends is the exception: the other three read what the block left of it, so
// a value whose closing quote went with the block is no value there, and what stood
// before the BEGIN line stays (`password = "hunter2-----BEGIN PRIVATE KEY-----"` keeps
// "hunter2" when the END line comes later). They replace a value by its marker between
// the value's own quotes, so that the later readings see the line's quotes where they
// stood.
//
// The shapes:
//
//   AWS access key id       (AKIA|ASIA) and 16 of [0-9A-Z]     [AWS_ACCESS_KEY_REDACTED]
//   GitHub token            gh[pousr]_ and 36+ alphanumerics,   [GITHUB_TOKEN_REDACTED]
//                           github_pat_ and 20+ of [A-Za-z0-9_],
//                           wherever they stand (also glued to a word or escape)
//   "sk-" API key           sk-, optional proj-, 20+ of [A-Za-z0-9_-]   [API_KEY_REDACTED]
//   Slack token             xox[baprs]- or xapp- and 10+ of [A-Za-z0-9-]   [SLACK_TOKEN_REDACTED]
//   npm token               npm_ and 36 letters and digits      [NPM_TOKEN_REDACTED]
//   GitLab token            glpat- and 20+ of [A-Za-z0-9_-]     [GITLAB_TOKEN_REDACTED]
//   Google API key          AIza and 35 of [0-9A-Za-z_-]        [GOOGLE_API_KEY_REDACTED]
//   Stripe live key         (sk|rk)_live_ and 20+ alphanumerics [STRIPE_KEY_REDACTED]
//   JWT                     eyJ…(8+).eyJ…(8+).… base64url parts [JWT_REDACTED]
//
// and shapes of which only the secret part is replaced, the rest kept as written:
//
//   unquoted AWS secret     aws_secret_access_key = <40+ of [A-Za-z0-9/+]>
//                           (any letter case, "=" or ":")       [AWS_SECRET_REDACTED]
//   key naming a secret     a name holding api_key, auth_token, secret, password,
//                           passwd, private_key or db_pass ("SECRET_KEY", "DB_PASSWORD",
//                           "clientSecret", "\"password\"" as in JSON, a subscript
//                           `config['SECRET_KEY']`, `\"password\"` inside a string), an
//                           assignment, and a quoted value of 4+ characters up to the
//                           closing quote of its own kind (the other quote and an
//                           escaped one belong to it), possibly after a literal's prefix
//                           (b'…', r"…", u"…", f"…" without "{"), between backticks
//                           (no "${"), between escaped quotes, as a Rust raw string
//                           (r#"…"#) or between triple quotes on one line; a value
//                           holding "${" is a template, and one that opens with the
//                           other quote and a space or operator (`'" + pw + "'`) is
//                           code: the value between its quotes becomes [SECRET_REDACTED]
//   key ending in "token"   a name ending in "token" after another word ("ACCESS_TOKEN",
//                           "refresh_token", "apiToken"), an assignment, and a quoted
//                           value of 8+ token characters [A-Za-z0-9._~+/-] (and "="
//                           padding), quoted as above: the value becomes [SECRET_REDACTED]
//   bearer credential       "Authorization", ":" or "=" (or "," between quotes; quotes
//                           and a "]" around allowed), "Bearer" and 8+ token
//                           characters; or "Bearer" and 20+ token characters
//                           anywhere: the token becomes         [BEARER_TOKEN_REDACTED]
//   other Authorization     the same with the Basic or Token scheme: the credential
//                           becomes                             [SECRET_REDACTED]
//   connection string       a password, passwd, pwd, AccountKey or SharedAccessKey
//   password                parameter after "?", "&" or ";" (`?user=a&password=…`,
//                           `;Password=…;`): its value becomes   [SECRET_REDACTED]
//   database address        postgres, postgresql, mysql, mssql or mongodb+srv
//   credentials             ://user:password@, the password anything up to an "@" on
//                           its line, then on to the last "@" before the host: the user
//                           and password become                 [USER]:[PASSWORD_REDACTED]
//   address credentials     scheme://user:password@ of any scheme, the user possibly
//                           empty (redis://:password@; no white space or quote in user
//                           or password, no "/" or "@" in the user; the password runs to
//                           the last "@" before the host, and holds "/" only where no
//                           port stands before it and no ":" in it): the user and
//                           password become                     [USER]:[PASSWORD_REDACTED]
//
// An assignment is ":", "=" or ":=", an arrow "=>", a comparison ("==", "===", "!=",
// "!=="), a default "||=" or "??=", or a type annotation of a text type and "="
// (`DB_PASSWORD: str =`, `apiKey: string =`, `password?: string =`, `apiKey: string |
// undefined =`, `password: Optional[str] =`, `password: Union[str, None] =`,
// `API_KEY: &'static str =`, Go's `apiToken string =`). Any Unicode white space may
// stand around it; where one of the code rules replaces its whole match (the key and
// ":" or "=" with it), only white space on the line. The code rules, applied after
// the fixed ones (their key blocks right after the fixed rule's), read a quoted value
// the same way: up to the closing quote of its own kind on its line (or the end of the
// text, where an excerpt cut it open), every header form of a private key, and a
// connection address's password up to the last "@" before the host.
//
// Masking removes the secret and nothing else: a value, a user and a password end
// at their line's end, so the number of lines never changes (a private-key block,
// replaced whole, aside), and masking masked text changes nothing.
//
// A shape other than a GitHub token counts only where it begins a word (so
// "task-…" is no "sk-" key); the letters of the fixed token prefixes match in
// their own case. An unquoted value
// other than an AWS secret, an empty or short one, and a secret word inside a
// longer word ("secretary") are code, not secrets; so are a bare "token"
// (`token = "…"`, `self.token`), a name going on after it ("tokenizer", "tokens"),
// a vocabulary token (`eos_token = "</s>"`, `pad_token = "[PAD]"`), a template
// (`"${API_TOKEN}"`, `f"Bearer {token}"`, `` `${a}-${b}` ``, `f"{user}:{pw}"`), a
// JavaScript type name compared with a key (`typeof password !== 'string'`) and
// "Bearer" before a word in prose.
//
// The rules are compiled once per process, on first use, and then shared
// read-only by every thread. A text of ASCII characters that holds none of a few
// words (masking_words: a token's fixed prefix, a word of a key's name, "://"), which
// every match of every rule and shape holds, is left as it is without being read with
// them. Redaction never fails.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace tavrin::store {

// One compiled pattern and its replacement. The replacement is in RE2's rewrite
// form ("\1" for group 1); the texts of the rules hold no other backslash.
// `value_group`, where it is not 0, is the group of a quoted value, whose closing
// quote ends the replacement: a value that ends in an odd run of backslashes keeps
// one before that quote.
struct RedactionRule {
  std::shared_ptr<const re2::RE2> pattern;
  std::string replacement;
  int value_group = 0;
};

// The four fixed rules, in the order they are applied: private-key blocks (before
// anything else), then, after the blocks of every header form, quoted secrets after a
// key name, AWS secrets and connection-address passwords, each read within its line (a
// private-key block from its BEGIN line through the END line of the same shape). See
// the top of this file.
const std::vector<RedactionRule>& redaction_rules();

// The text with the private-key blocks replaced (private_key_blocks), then the other
// fixed rules applied in order, then the other code rules, each replacing all of its
// non-overlapping matches, then every credential shape masked (one pass for all
// shapes); the input is left as it is. A text that holds terminal escape sequences
// is masked whole and then once more in the pieces between them, so that a shape
// glued to one ("ESC[31msk-…", whose final "m" would hide the start of a word) is
// masked too.
std::string redact_secrets(std::string_view text);

// The patterns redact_secrets reads a text with (the rules', the shapes' and those
// that find a shape), and the words one of which, in some letter case, every match
// of each holds (see the top of this file).
std::vector<std::string_view> masking_patterns();
std::span<const std::string_view> masking_words();

// What stands in a private-key block's place once it is masked.
inline constexpr std::string_view kKeyBlockMarker = "[PRIVATE_KEY_REDACTED]";

// A private-key block the mask replaces: bytes [from, to) of the text it was read in.
struct KeyBlock {
  size_t from = 0;
  size_t to = 0;
};

// The private-key blocks redact_secrets replaces in `text`, in order, none
// overlapping: the fixed rule's, then those of every header form in what it left.
// They are the only replacements that take line feeds with them: the masked text has
// the text's rows less the line feeds inside these blocks.
std::vector<KeyBlock> private_key_blocks(std::string_view text);

// Where the first BEGIN line of a private-key block stands in `text`, in the one
// shape the mask pairs with an END line (every header form, "... KEY BLOCK"
// included, any letter case); npos when none does.
size_t private_key_begin(std::string_view text);

// An address as it is shown (a team hub's endpoint): redact_secrets, then the
// value of every query or fragment parameter whose name ends in a credential
// word (token, key, secret, password, passwd, pwd, auth, signature, sig,
// credential: "?access_token=", "&api_key=", "#token=") as [SECRET_REDACTED],
// whatever its length or shape; a marker already in its place stays.
std::string redact_address(std::string_view address);

}  // namespace tavrin::store
