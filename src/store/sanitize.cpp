#include "store/sanitize.h"

#include <re2/re2.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrin::store {

namespace {

// RE2's \s is ASCII only; secrets are separated from their keys by any Unicode
// White_Space, so the class is spelled out (U+000B and U+0085 included).
#define TAVRIN_WS                                                                      \
  R"([\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F})" \
  R"(\x{205F}\x{3000}])"
// The same without the line breaks, for rules that replace their whole match: white
// space there stays on one line, so that a replacement never takes a line with it.
#define TAVRIN_LINE_WS R"([\t \x{A0}\x{1680}\x{2000}-\x{200A}\x{202F}\x{205F}\x{3000}])"

// The four fixed rules, each read within its line: every Unicode White_Space but the
// line feed (VT, FF, CR, U+0085, U+2028 and U+2029 stand inside a line), and a value,
// a user or a password of any characters but its own end and the line feed, a
// backslash included. A private-key block runs from its BEGIN line through the first
// END line of the same shape (a type word, or more, before PRIVATE KEY), whatever
// END lines of another shape stand between.
//
// They are the floor of masking: they are applied first, key blocks before the other
// three (the fixed rule's, then those of every header form), and every reading after
// them (the same four read as code has them, the credential shapes, the passes over
// masked lines) only replaces more of what they left, so what they mask on a line is
// masked whatever those readings find there. A line on which a key block begins or
// ends is read by the other three as the block left it: a value whose closing quote
// went with the block is no value there, and what stood before the BEGIN line stays. A
// value is replaced by its marker between its own quotes, as written, so that the
// readings after them see the quotes of the line where they stood (`api_key: 'say "hi"
// …'` stays one single-quoted value to them); a value that ends in an escape (an odd
// run of backslashes) keeps one backslash before its closing quote, for the same reason
// (`"pass\"word"` stays one value to a reading that takes `\"` for an escaped quote).
#define TAVRIN_FIXED_WS                                                              \
  R"([\t\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F})" \
  R"(\x{205F}\x{3000}])"
#define TAVRIN_FIXED_VALUE "(['\"])([^'\"\\n]{4,})(['\"])"
constexpr const char* kFixedPrivateKeyBlock =
    "(?i)-----BEGIN [A-Z ]+ PRIVATE KEY-----(?s:.+?)-----END [A-Z ]+ PRIVATE KEY-----";
constexpr const char* kFixedQuotedSecret =
    "(?i)(api[_-]?key|auth[_-]?token|secret|password|passwd|private[_-]?key|db[_-]?pass)"
    TAVRIN_FIXED_WS "*[:=]" TAVRIN_FIXED_WS "*" TAVRIN_FIXED_VALUE;
constexpr const char* kFixedAwsSecret =
    "(?i)aws[_-]?(secret|access)[_-]?(key|id)?" TAVRIN_FIXED_WS "*[:=]" TAVRIN_FIXED_WS
    "*" TAVRIN_FIXED_VALUE;
constexpr const char* kFixedConnectionPassword =
    "(?i)(mongodb\\+srv|postgres|postgresql|mysql|mssql)://[^:\\n]+:([^@\\n]+)@";
#undef TAVRIN_FIXED_VALUE
#undef TAVRIN_FIXED_WS

// A private-key armour line: "-----BEGIN RSA PRIVATE KEY-----" and the like.
// The key-type words are optional so that PKCS#8 ("BEGIN PRIVATE KEY") is
// masked as well as the typed and encrypted forms; PGP's "... KEY BLOCK" too.
#define TAVRIN_PEM_MARKER(word) "-----" word " (?:[A-Z ]+ )?PRIVATE KEY(?: BLOCK)?-----"

constexpr const char* kPrivateKeyBlock =
    "(?i)" TAVRIN_PEM_MARKER("BEGIN") "(?s:.+?)" TAVRIN_PEM_MARKER("END");
// The BEGIN line alone: where a window holds a block's start and not its END.
constexpr const char* kPrivateKeyBegin = "(?i)" TAVRIN_PEM_MARKER("BEGIN");

// A quoted value of 4 or more characters, running to the closing quote of the
// kind that opened it: the other kind of quote, and a quote escaped with a
// backslash, are part of the value (`"quo'te"`, `'say "hi"'`, `"pa\"ss"`). A value
// ends at its line's end: one whose closing quote is not on its line is no value
// (`getpass("Password: ")` and the lines after it are code), unless the text
// itself ends there, as an excerpt or a reader's "last read" cut inside a value
// does (`password="hunter2sec`).
// A value that opens with the other kind of quote and then a space or an operator is
// code that closes a string and joins a variable to it (`"Password: '" + pw + "'"`),
// not a secret between quotes.
// Group 1 holds the value between double quotes, group 2 between single ones.
#define TAVRIN_IN_DOUBLE \
  R"re((?:[^"'\\\n\r]|\\[^\n\r]|'[^"\\\n\r+.,;) \t])(?:[^"\\\n\r]|\\[^\n\r]){3,})re"
#define TAVRIN_IN_SINGLE \
  R"re((?:[^'"\\\n\r]|\\[^\n\r]|"[^'\\\n\r+.,;) \t])(?:[^'\\\n\r]|\\[^\n\r]){3,})re"
#define TAVRIN_QUOTE_PAIR(in_double, in_single) \
  "(?:\"(" in_double ")(?:\"|\\z)|'(" in_single ")(?:'|\\z))"
#define TAVRIN_RULE_VALUE TAVRIN_QUOTE_PAIR(TAVRIN_IN_DOUBLE, TAVRIN_IN_SINGLE)

// The same for the shapes of code (TAVRIN_QUOTED_VALUE), where a value holding "${" is a template (`"${key}"`
// inside a JavaScript template): code, as a backtick string holding one is. Read as a
// secret, its marker would leave the template around it without "${", and masking the
// text again would take the whole template for a value.
#define TAVRIN_IN_DOUBLE_CODE                                                                  \
  R"re((?:[^"'\\\n\r$]|\\[^\n\r]|'[^"\\\n\r+.,;) \t$]|\$+(?:[^{"\\\n\r$]|\\[^\n\r])))re" \
  R"re((?:[^"\\\n\r$]|\\[^\n\r]|\$+(?:[^{"\\\n\r$]|\\[^\n\r])){3,}\$*)re"
#define TAVRIN_IN_SINGLE_CODE                                                                  \
  R"re((?:[^'"\\\n\r$]|\\[^\n\r]|"[^'\\\n\r+.,;) \t$]|\$+(?:[^{'\\\n\r$]|\\[^\n\r])))re" \
  R"re((?:[^'\\\n\r$]|\\[^\n\r]|\$+(?:[^{'\\\n\r$]|\\[^\n\r])){3,}\$*)re"
#define TAVRIN_QUOTED_VALUE TAVRIN_QUOTE_PAIR(TAVRIN_IN_DOUBLE_CODE, TAVRIN_IN_SINGLE_CODE)

constexpr const char* kQuotedSecret =
    "(?i)(api[_-]?key|auth[_-]?token|secret|password|passwd|private[_-]?key|db[_-]?pass)"
    TAVRIN_LINE_WS "*[:=]" TAVRIN_LINE_WS "*" TAVRIN_RULE_VALUE;

// "aws_secret_access_key", the name AWS's own tools write, is matched as well.
constexpr const char* kAwsSecret =
    "(?i)aws[_-]?(secret|access)[_-]?(?:access[_-]?)?(key|id)?" TAVRIN_LINE_WS "*[:=]"
    TAVRIN_LINE_WS "*" TAVRIN_RULE_VALUE;

// The password of an address: no white space or quote, so that it ends at its
// line's end and at the end of a string. It runs to the last "@" before the host:
// a password may hold "@" ("app:P@ss@db.local/prod"), the host holds none, and the
// "@" of a later path, query or word ("@db/x?by=a@b", "@db contact a@b") is no part
// of it. It may hold "/" ("app:pa/ss@db", "redis://:ab/cd+ef==@cache") where what
// stands before the first "/" is no port: "host:8080/a@b" is a host, a port and a
// path, and a password holding "/" holds no ":".
#define TAVRIN_ADDRESS_PASSWORD                                                            \
  R"((?:[^\s/'"@]+|[^\s/:'"@]*[^\s/:'"@0-9][^\s/:'"@]*/[^\s:'"@]*)(?:@[^@/\s'"]*)*)"

// The user and password of these database schemes are what the rule has always read
// on their line: the user anything up to the first ":" (so a user and a path,
// "postgres://app@db/a:b@c", are masked as the rule reads them: a value that may be
// a password is never shown), the password anything up to an "@" on its line
// (`app:2024/Secret@db`, `root:p'ss@db`, `app:pa/ss:x@db`), and then runs on to the
// last "@" before the host: the parts after the first "@" may hold "/" (`p@ss/w0rd@db`)
// but no white space, quote, bracket, comma, "?" or "#", so that the "@" of a query or
// of a word after the address ("@db/x?by=a@b", "@db/x) by a@b") is no part of it.
#define TAVRIN_DATABASE_PASSWORD R"([^@\n]+(?:@[^@\s'"?#()<>\[\],]*)*)"
constexpr const char* kConnectionPassword =
    "(?i)(mongodb\\+srv|postgres|postgresql|mysql|mssql)://[^:\\n]+:(" TAVRIN_DATABASE_PASSWORD
    ")@";

// What stands between a key name (or its closing quote or subscript bracket) and
// the opening quote of its value: ":", "=" or ":=", an arrow or a comparison ("=>"
// of PHP and Ruby, "==", "===", "!=", "!=="), a default's "||=" or "??=", or a type
// annotation and "=":
// `DB_PASSWORD: str =`, `password?: string =`, `apiKey: string | undefined =`,
// `password: Optional[str] =`, `password: Union[str, None] =`, `api_token: str |
// None =`, `API_KEY: &'static str =`, `val apiKey: String? =`, Go's `apiToken
// string =`. The type is one of the names a text has (str, string, String, bytes,
// Text, SecretStr, or Final alone), possibly in Optional[…], Final[…], ClassVar[…]
// or Union[…, None], possibly with "?" or with "| None", "| null" or "| undefined"
// after it, so that a statement after a colon (`if not password: error = "…"`, `case
// PASSWORD: msg = "…"`) is not taken for an annotation.
#define TAVRIN_TYPE                                                                          \
  R"((?:(?:typing\.)?(?:Optional|Final|ClassVar|Union)\[)?(?:&(?:'static)?)?)" TAVRIN_WS          \
  R"(*(?:str|string|String|bytes|Text|SecretStr|Final)(?:,[ \t]*None)?\]?\??(?:)" TAVRIN_WS       \
  R"(*\|)" TAVRIN_WS "*(?:None|null|undefined))*"
#define TAVRIN_PLAIN_ASSIGN TAVRIN_WS "*(?:[:=]|:=|=>|===?|!==?|\\|\\|=|\\?\\?=)" TAVRIN_WS "*"
#define TAVRIN_TYPED_ASSIGN                                                                  \
  TAVRIN_WS "*(?:\\??:" TAVRIN_WS "*" TAVRIN_TYPE TAVRIN_WS "*=|[ \t]+string[ \t]*=)" TAVRIN_WS "*"
#define TAVRIN_ASSIGN "(?:" TAVRIN_PLAIN_ASSIGN "|" TAVRIN_TYPED_ASSIGN ")"

// The end of a key name: its closing quote, as in JSON (escaped, as JSON inside a
// string has it: `"{\"password\": \"…\"}"`), or a subscript's
// (`app.config['SECRET_KEY'] =`, `os.environ["DB_PASSWORD"] =`, `settings[api_key] =`).
#define TAVRIN_KEY_END R"((?:\\?['"])?\]?)"

// The value of a key in code other than a plain quoted one: a quoted value after a
// string literal's prefix (Python's b'…', r"…", u"…", rb'…'; an f-string
// holds no "{": `f"{user}:{pw}"` is a template, not a secret), between backticks
// (JavaScript's template and Go's raw string; a template holding "${" is code),
// between escaped double quotes, as JSON inside a string holds it, a Rust raw string
// on one line (r#"…"#, br##"…"##: the value runs to the first quote followed by "#"),
// or a string between triple quotes on one line ("""…""", '''…''', with a literal's
// prefix or not). Like a quoted value it ends at its line's end, or at the end of
// the text.
#define TAVRIN_PREFIX "[bBrRuU]{1,2}"
#define TAVRIN_F_PREFIX "(?:[fF][rR]?|[rR][fF])"
#define TAVRIN_CODE_VALUE                                                                       \
  "(?:" TAVRIN_PREFIX "\"(" TAVRIN_IN_DOUBLE_CODE ")(?:\"|\\z)|" TAVRIN_PREFIX "'("               \
  TAVRIN_IN_SINGLE_CODE ")(?:'|\\z)|" TAVRIN_F_PREFIX                                              \
  R"re("((?:[^"\\\n\r{]|\\[^\n\r]){4,})(?:"|\z)|)re" TAVRIN_F_PREFIX                              \
  R"re('((?:[^'\\\n\r{]|\\[^\n\r]){4,})(?:'|\z)|)re"                                              \
  R"re(`((?:[^`\\\n\r$]|\\[^\n\r]|\$+(?:[^{`\\\n\r$]|\\[^\n\r])){4,}\$*)(?:`|\z)|)re"             \
  R"re(\\"((?:[^"\\\n\r$]|\\[^"\n\r]|\$+(?:[^{"\\\n\r$]|\\[^"\n\r])){4,}\$*)(?:\\"|\z)|)re"       \
  R"re([bB]?[rR]#+"((?:[^"\n\r]|"+[^"#\n\r]){4,})(?:"+#|\z)|)re"                                  \
  "(?:" TAVRIN_PREFIX ")?" R"re("""((?:[^"\\\n\r]|\\[^\n\r]|"{1,2}(?:[^"\\\n\r]|\\[^\n\r])){4,}))re" \
  R"re((?:"""|\z)|)re"                                                                           \
  "(?:" TAVRIN_PREFIX ")?" R"re('''((?:[^'\\\n\r]|\\[^\n\r]|'{1,2}(?:[^'\\\n\r]|\\[^\n\r])){4,}))re" \
  R"re((?:'''|\z)))re"

// A name that holds a secret word anywhere in it ("DB_PASSWORD", "SECRET_KEY",
// "clientSecret"), as the key of a quoted value. A secret word followed by more
// of the name must end a part of it ("_", "-", "." or an upper-case letter next),
// so that "secretary" is no key of a secret. The name may stand in quotes itself,
// as in JSON, or as a subscript. The value is a quoted or code value of at least
// four characters; an unquoted value or an empty string is code (`password = getpass()`,
// `password: string`, `"password": ""`), not a secret.
//
// The key and its value are three shapes, as each shape's groups are read by its own
// pattern and a smaller pattern reads them faster: the common quoted value after a
// plain assignment, the same after a type annotation, and a value of code's other
// forms after either.
#define TAVRIN_SECRET_NAME                                                                     \
  "(?i:[A-Za-z0-9_.-]*?(?:api[_-]?key|auth[_-]?token|secret|password|passwd|"                   \
  "private[_-]?key|db[_-]?pass))(?:[A-Z_.-][A-Za-z0-9_.-]*)?" TAVRIN_KEY_END
constexpr const char* kSecretNamedKey = TAVRIN_SECRET_NAME TAVRIN_PLAIN_ASSIGN TAVRIN_QUOTED_VALUE;
constexpr const char* kSecretNamedKeyTyped = TAVRIN_SECRET_NAME TAVRIN_TYPED_ASSIGN TAVRIN_QUOTED_VALUE;
constexpr const char* kSecretNamedKeyInCode = TAVRIN_SECRET_NAME TAVRIN_ASSIGN TAVRIN_CODE_VALUE;
// The three as one, for finding where one stands: the name read once.
constexpr const char* kSecretNamedKeyFound =
    TAVRIN_SECRET_NAME "(?:" TAVRIN_PLAIN_ASSIGN TAVRIN_QUOTED_VALUE "|" TAVRIN_TYPED_ASSIGN
    TAVRIN_QUOTED_VALUE "|" TAVRIN_ASSIGN TAVRIN_CODE_VALUE ")";

// The characters of a token as HTTP carries one (RFC 6750's b64token): letters,
// digits and "-._~+/", then "=" padding.
#define TAVRIN_TOKEN_CHARS "[A-Za-z0-9._~+/-]"

// A name that ends in "token" after another word ("ACCESS_TOKEN", "refresh_token",
// "x-api-token", "apiToken", "GitHubToken"), as the key of a quoted value. A bare
// "token" (`token = "abc"`, `self.token`, `_token`) is no such name, nor one that
// goes on after it ("tokenizer", "tokens", "ACCESS_TOKEN_URL"). Parsers and
// tokenizers name their vocabulary's tokens the same way (`eos_token = "</s>"`,
// `pad_token = "[PAD]"`), so the value is a token's own characters, 8 or more of
// them: a marker, a placeholder in brackets or a template (`"${GITHUB_TOKEN}"`) is
// no secret.
constexpr const char* kTokenNamedKey =
    "(?:[A-Za-z0-9_.-]*[A-Za-z0-9][_-](?i:token)|[A-Za-z0-9_.-]*[a-z0-9]Token)" TAVRIN_KEY_END TAVRIN_ASSIGN
    "(?:[bBrRuUfF]{1,2})?\\\\?['\"`](" TAVRIN_TOKEN_CHARS "{8,}=*)(?:\\\\?['\"`]|\\z)";

// The name of an HTTP Authorization header and what stands between it and the
// scheme, as a header text, a curl argument or code writes it
// (`Authorization: Bearer`, `"Authorization": "Bearer`, `headers["Authorization"] =
// "Bearer`, `("Authorization", "Bearer`). A comma counts only between quotes, so
// that prose ("Authorization, Bearer authentication") is no header.
#define TAVRIN_AUTHORIZATION                                                              \
  R"((?i:authorization)(?:['"`]?\]?)" TAVRIN_WS R"(*[:=]|['"`])" TAVRIN_WS R"(*,))" TAVRIN_WS \
  R"(*['"`]?)"

// The credential of an Authorization header: a token of 8 or more characters
// after the scheme. Code that builds the header (`f"Bearer {token}"`,
// `"Bearer " + token`) holds no token characters there.
constexpr const char* kAuthorizationBearer =
    TAVRIN_AUTHORIZATION "(?i:bearer)" TAVRIN_WS "+(" TAVRIN_TOKEN_CHARS "{8,}=*)";
// The same with the Basic scheme (a user and password in base64) or the Token
// scheme of several web frameworks.
constexpr const char* kAuthorizationCredentials =
    TAVRIN_AUTHORIZATION "(?i:basic|token)" TAVRIN_WS "+(" TAVRIN_TOKEN_CHARS "{8,}=*)";

// "Bearer" and a token with no header name in view (`AUTH = "Bearer …"`): 20 or
// more token characters, so that "Bearer" and a word in prose ("Bearer
// authentication") is left as it is.
constexpr const char* kBareBearer =
    "(?i:bearer)" TAVRIN_WS "+(" TAVRIN_TOKEN_CHARS "{20,}=*)";

// An AWS secret access key written without quotes, as ~/.aws/credentials and .env
// files have it: 40 characters of base64 (more are masked too) after its name.
constexpr const char* kUnquotedAwsSecret =
    "(?i:[A-Za-z0-9_]*aws[_-]?secret[_-]?(?:access[_-]?)?key)" TAVRIN_WS "*[:=]" TAVRIN_WS
    "*([A-Za-z0-9/+]{40,})";

// The user and password of an address of any scheme (redis://, amqp://, mongodb://,
// https://...). Neither part holds white space, "/" or a quote, and the user holds
// no "@", so an address without a password ("https://host:8080/path") is not taken
// for one. The password runs to the last "@" before the host, as it may hold "@"
// itself ("app:P@ss@db"). The user may be empty, as in Redis's own form
// "redis://:password@host".
constexpr const char* kAddressPassword =
    R"([A-Za-z][A-Za-z0-9+.-]*://([^\s:/@'"]*:)" TAVRIN_ADDRESS_PASSWORD ")@";

// The password parameter of a connection string (JDBC's `?user=root&password=…&ssl=true`,
// ADO.NET's `Server=db;User Id=sa;Password=…;` or `Pwd=…;`, Azure Storage's
// `AccountKey=…;`): the value (group 1) up to the next parameter, the address and
// the other parameters kept. It follows a parameter's separator, so that an
// assignment in code (`password = hunter22`) is no parameter; a value that begins a
// placeholder or template (`%s`, `${PW}`, `{pw}`, `<password>`) or a string that code
// joins (`"&pwd=" + pw`) is code.
constexpr const char* kConnectionStringPassword =
    "[?&;](?i:password|passwd|pwd|account[_-]?key|shared[_-]?access[_-]?key)[ \t]*=[ \t]*"
    R"(([^&;#'"\s%${<][^&;#'"\s]*))";

#undef TAVRIN_PEM_MARKER
#undef TAVRIN_AUTHORIZATION
#undef TAVRIN_TOKEN_CHARS
#undef TAVRIN_ASSIGN
#undef TAVRIN_PLAIN_ASSIGN
#undef TAVRIN_TYPED_ASSIGN
#undef TAVRIN_TYPE
#undef TAVRIN_KEY_END
#undef TAVRIN_QUOTED_VALUE
#undef TAVRIN_CODE_VALUE
#undef TAVRIN_SECRET_NAME
#undef TAVRIN_PREFIX
#undef TAVRIN_F_PREFIX
#undef TAVRIN_IN_DOUBLE
#undef TAVRIN_IN_SINGLE
#undef TAVRIN_ADDRESS_PASSWORD
#undef TAVRIN_DATABASE_PASSWORD
#undef TAVRIN_QUOTE_PAIR
#undef TAVRIN_RULE_VALUE
#undef TAVRIN_IN_DOUBLE_CODE
#undef TAVRIN_IN_SINGLE_CODE
#undef TAVRIN_LINE_WS
#undef TAVRIN_WS

// Credential shapes, each with its marker. They are matched as one alternation
// in one pass (a pass per shape would multiply the cost of redacting a file);
// a shape with groups of its own (one of which at most takes part in a match:
// the value after its key) masks only that group, any other shape is masked
// whole. A shape counts only where it begins a word, apart from GitHub's tokens:
// their prefixes are distinctive enough to be masked wherever they stand, glued
// to an escape ("\nghp_…"), a percent-encoded "=" ("%3Dghp_…") or a name.
// A shape may be found by a pattern of its own (`found_by`) that finds the shapes
// after it as well (marked `found_above`).
//
// Masking stays linear in its input only if no search reads a long run again and
// again. A search from one position goes on for as long as any match begun before
// the one it found might still go on: a name read before the word that marks it
// (`[A-Za-z0-9_.-]*password`) or a scheme before "://" goes on to the end of a run
// of name characters ("xoxb-1234567890.xoxb-…" is one), and the shapes found inside
// that run would each read it to its end. So a shape whose pattern begins with such
// a run (a name, a scheme: any repetition before its own fixed text) is marked
// `leads_with_name`, and once a match is glued to such a run those shapes are found
// apart from the others (see mask_credential_shapes); any other shape must begin
// with a fixed text of its own ("xox", "eyJ", "Bearer"), and no part of any shape
// may go on past white space or a quote except a quoted value (which ends at its
// own quote).
struct CredentialShape {
  const char* pattern;
  const char* marker;
  bool begins_word = true;
  const char* found_by = nullptr;
  bool found_above = false;
  bool leads_with_name = false;
};
constexpr CredentialShape kCredentialShapes[] = {
    {R"((?:AKIA|ASIA)[0-9A-Z]{16}\b)", "[AWS_ACCESS_KEY_REDACTED]"},
    {R"(gh[pousr]_[A-Za-z0-9]{36,})", "[GITHUB_TOKEN_REDACTED]", false},
    {R"(github_pat_[A-Za-z0-9_]{20,})", "[GITHUB_TOKEN_REDACTED]", false},
    {R"((?:sk|rk)_live_[0-9A-Za-z]{20,})", "[STRIPE_KEY_REDACTED]"},
    {R"(sk-(?:proj-)?[A-Za-z0-9_-]{20,})", "[API_KEY_REDACTED]"},
    {R"(xox[baprs]-[A-Za-z0-9-]{10,})", "[SLACK_TOKEN_REDACTED]"},
    {R"(xapp-[A-Za-z0-9-]{10,})", "[SLACK_TOKEN_REDACTED]"},
    {R"(npm_[A-Za-z0-9]{36}\b)", "[NPM_TOKEN_REDACTED]"},
    {R"(glpat-[A-Za-z0-9_-]{20,})", "[GITLAB_TOKEN_REDACTED]"},
    {R"(AIza[0-9A-Za-z_-]{35})", "[GOOGLE_API_KEY_REDACTED]"},
    {R"(eyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]*)", "[JWT_REDACTED]"},
    {.pattern = kUnquotedAwsSecret, .marker = "[AWS_SECRET_REDACTED]", .leads_with_name = true},
    {.pattern = kSecretNamedKey,
     .marker = "[SECRET_REDACTED]",
     .found_by = kSecretNamedKeyFound,
     .leads_with_name = true},
    {kSecretNamedKeyTyped, "[SECRET_REDACTED]", true, nullptr, true},
    {kSecretNamedKeyInCode, "[SECRET_REDACTED]", true, nullptr, true},
    {.pattern = kTokenNamedKey, .marker = "[SECRET_REDACTED]", .leads_with_name = true},
    {kAuthorizationBearer, "[BEARER_TOKEN_REDACTED]"},
    {kAuthorizationCredentials, "[SECRET_REDACTED]"},
    {kBareBearer, "[BEARER_TOKEN_REDACTED]"},
    {kConnectionStringPassword, "[SECRET_REDACTED]", false},
    {.pattern = kAddressPassword, .marker = "[USER]:[PASSWORD_REDACTED]", .leads_with_name = true},
};
constexpr int kShapeCount = static_cast<int>(std::size(kCredentialShapes));
// The whole match and the groups of the shape with the most (a code value's nine).
constexpr int kMaxShapeGroups = 10;

// The combined patterns find where a shape stands; the shape's own pattern then
// takes its group from the match. Taking every shape's groups from the combined
// pattern would cost, for each match, work in proportion to the whole alternation.
// One pattern of all the shapes finds them in one pass. Where a match is glued to a
// run that a name may go on in, the shapes that lead with a name are found by a
// pattern of their own (finder 1), the others by finder 0; each finder is searched on
// its own, and the match that begins first (the shape first in the list, where two
// begin together) is taken: the same match as the one pattern's.
//
// Compiling a pattern costs more than reading a short text with it, and most texts
// hold no secret: the one pattern is compiled by the first text masked, the shapes'
// own patterns and the finders by the first match.
constexpr int kFinderCount = 2;

struct ShapePatterns {
  std::unique_ptr<const RE2> finders[kFinderCount];
  std::unique_ptr<const RE2> shapes[kShapeCount];
};

RE2::Options quiet_options() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// The pattern by which a shape is found, in the one pattern and in a finder; null
// for a shape found above.
std::optional<std::string> finding_pattern(const CredentialShape& shape) {
  // A shape found above is found by the finder of the shape that finds it.
  if (shape.found_above) return std::nullopt;
  return std::string(shape.begins_word ? R"((?:\b(?:)" : "(?:(?:") +
         (shape.found_by ? shape.found_by : shape.pattern) + "))";
}

void add_alternative(std::string& text, const std::string& pattern) {
  if (!text.empty()) text += "|";
  text += pattern;
}

// The one pattern of all the shapes.
const RE2& any_shape() {
  static const RE2 any = [] {
    std::string all;
    for (const CredentialShape& shape : kCredentialShapes)
      if (auto pattern = finding_pattern(shape)) add_alternative(all, *pattern);
    return RE2(all, quiet_options());
  }();
  return any;
}

const ShapePatterns& shape_patterns() {
  static const ShapePatterns patterns = [] {
    ShapePatterns p;
    std::string texts[kFinderCount];
    for (int i = 0; i < kShapeCount; ++i) {
      const CredentialShape& shape = kCredentialShapes[i];
      p.shapes[i] = std::make_unique<const RE2>(shape.pattern, quiet_options());
      if (auto pattern = finding_pattern(shape))
        add_alternative(texts[shape.leads_with_name ? 1 : 0], *pattern);
    }
    for (int f = 0; f < kFinderCount; ++f)
      p.finders[f] = std::make_unique<const RE2>(texts[f], quiet_options());
    return p;
  }();
  return patterns;
}

// How every marker ends ("[SECRET_REDACTED]", "[PASSWORD_REDACTED]"...).
constexpr std::string_view kMarkerEnd = "_REDACTED]";

// A marker that an earlier rule put in place ("[AWS_SECRET_REDACTED]" after
// "aws_secret = ") stays as that rule wrote it.
bool is_marker(std::string_view text) {
  return text.size() > kMarkerEnd.size() && text.front() == '[' && text.ends_with(kMarkerEnd);
}

// What `typeof` gives in JavaScript: a value compared with one (`typeof password
// !== 'string'`) or a schema's type (`"password": "string"`) names a type, not a secret.
bool is_type_name(std::string_view text) {
  static constexpr std::string_view kTypeNames[] = {"string", "number",    "boolean", "object",
                                                   "function", "undefined", "symbol",  "bigint"};
  return std::find(std::begin(kTypeNames), std::end(kTypeNames), text) != std::end(kTypeNames);
}

struct MaskedPart {
  re2::StringPiece secret;
  const char* marker;
};

// The first shape of the list that matches text[start, end) exactly: the shape
// whose alternative a combined pattern took for that match. The alternation took
// the first shape that matches at `start`: no shape before it matches there at all,
// and it matches exactly this span. -1 for none (not reached).
int shape_of(re2::StringPiece text, size_t start, size_t end, re2::StringPiece* groups,
             int max_groups) {
  const ShapePatterns& p = shape_patterns();
  for (int shape = 0; shape < kShapeCount; ++shape) {
    const int count = std::min(max_groups, 1 + p.shapes[shape]->NumberOfCapturingGroups());
    if (p.shapes[shape]->Match(text, start, end, RE2::ANCHOR_BOTH, groups, count)) return shape;
  }
  return -1;
}

// What to mask in a combined pattern's match text[start, end): the group of the
// shape that matched, or the whole match.
MaskedPart part_to_mask(re2::StringPiece text, size_t start, size_t end) {
  re2::StringPiece groups[kMaxShapeGroups];
  const int shape = shape_of(text, start, end, groups, kMaxShapeGroups);
  // Not reached; were it, the whole match is masked rather than shown.
  if (shape < 0) return {text.substr(start, end - start), "[SECRET_REDACTED]"};
  const int count =
      std::min(kMaxShapeGroups, 1 + shape_patterns().shapes[shape]->NumberOfCapturingGroups());
  for (int group = 1; group < count; ++group)
    if (groups[group].data() != nullptr) return {groups[group], kCredentialShapes[shape].marker};
  return {groups[0], kCredentialShapes[shape].marker};
}

// Whether a match ends in a marker as a whole quoted value (`KEY = "[SECRET_REDACTED]"`,
// as rule 2 writes it, or between backticks or escaped quotes): then the value is that
// marker, whichever shape matched, since a value holds no unescaped quote of its own
// kind, and the match stays as it is. Known without reading the shape's groups, which
// is the costly part of a match.
bool ends_in_quoted_marker(std::string_view match) {
  if (match.empty()) return false;
  const char quote = match.back();
  if (quote != '"' && quote != '\'' && quote != '`') return false;
  match.remove_suffix(1);
  const bool escaped = quote == '"' && match.ends_with('\\');
  if (escaped) match.remove_suffix(1);
  if (!match.ends_with(kMarkerEnd)) return false;
  const size_t open = match.rfind('[');
  if (open == std::string_view::npos || open < 2 || match[open - 1] != quote) return false;
  if ((match[open - 2] == '\\') != escaped) return false;
  return is_marker(match.substr(open));
}

// The next match of each finder, from where the last search began. A match found
// stays the finder's next one until the text taken passes its start, so a finder
// is searched again only then: a search that read far (a name to the end of its
// run) is not made again for every match of another finder inside what it read.
// The one pattern of all shapes is used for as long as each match ends before white
// space or a quote, which ends every name: then no search reads on past the next
// match's end, and plain text is read in one pass, not two.
struct NextMatch {
  bool known = false;
  re2::StringPiece match;  // null data: none left
};

// Whether a match that ends before `c` may leave a search reading on: white space
// and quotes end every name, scheme and address part, and a value ends at its quote.
bool glued(char c) {
  return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '"' && c != '\'' && c != '`';
}

void mask_credential_shapes(std::string& text) {
  const re2::StringPiece whole(text);
  NextMatch next[kFinderCount];
  bool apart = false;  // the finders, not the one pattern, find the matches
  std::string out;
  size_t done = 0;
  const auto start_of = [&](const re2::StringPiece& match) {
    return static_cast<size_t>(match.data() - text.data());
  };
  while (done < text.size()) {
    re2::StringPiece match;
    if (!apart) {
      // Match from `done` on, with the whole text as context, so that \b sees the
      // character before the position where the search resumes.
      if (!any_shape().Match(whole, done, text.size(), RE2::UNANCHORED, &match, 1)) break;
      const size_t end = start_of(match) + match.size();
      apart = end < text.size() && glued(text[end]);
    } else {
      int taken = -1;
      for (int f = 0; f < kFinderCount; ++f) {
        NextMatch& n = next[f];
        if (!n.known || (n.match.data() != nullptr && start_of(n.match) < done)) {
          n.known = true;
          if (!shape_patterns().finders[f]->Match(whole, done, text.size(), RE2::UNANCHORED,
                                              &n.match, 1))
            n.match = re2::StringPiece();
        }
        if (n.match.data() == nullptr) continue;
        if (taken < 0 || start_of(n.match) < start_of(next[taken].match)) {
          taken = f;
        } else if (start_of(n.match) == start_of(next[taken].match)) {
          // Two shapes begin together: the one first in the list is taken.
          const size_t start = start_of(n.match);
          if (shape_of(whole, start, start + n.match.size(), nullptr, 0) <
              shape_of(whole, start, start + next[taken].match.size(), nullptr, 0))
            taken = f;
        }
      }
      if (taken < 0) break;
      match = next[taken].match;
    }
    const size_t start = start_of(match);
    const size_t end = start + match.size();
    if (ends_in_quoted_marker(std::string_view(match.data(), match.size()))) {
      out.append(text, done, end - done);
      done = end;
      continue;
    }
    const MaskedPart part = part_to_mask(whole, start, end);
    const re2::StringPiece secret = part.secret;
    const std::string_view secret_text(secret.data(), secret.size());
    if (!is_marker(secret_text) && !is_type_name(secret_text)) {
      const size_t at = start_of(secret);
      if (out.empty()) out.reserve(text.size());
      out.append(text, done, at - done);
      out += part.marker;
      out.append(text, at + secret.size(), end - at - secret.size());
    } else {
      out.append(text, done, end - done);
    }
    done = end;
    // An empty match (none of the shapes has one) would take nothing.
    if (match.empty()) break;
  }
  if (out.empty()) return;  // nothing masked
  out.append(text, done, std::string::npos);
  text = std::move(out);
}

// A query or fragment parameter of an address whose name ends in a credential
// word ("?access_token=", "&token=", "&api_key=", "&key=", "&X-Amz-Signature="),
// and its value (group 1) up to the next parameter.
constexpr const char* kCredentialParameter =
    "[?&#;](?i:[A-Za-z0-9_.~-]*(?:token|key|secret|password|passwd|pwd|auth|signature|sig|"
    "credential|credentials))=([^&#\\s]+)";

RedactionRule make_rule(const char* pattern, const char* replacement, int value_group = 0) {
  return RedactionRule{std::make_shared<const RE2>(pattern, quiet_options()), replacement, value_group};
}

// The same four as code has them, applied after the fixed ones: every header form of
// a private key, a value up to the closing quote of its own kind, `aws_secret_access_key`,
// a database password up to the last "@" before the host.
const std::vector<RedactionRule>& code_rules() {
  static const std::vector<RedactionRule> rules = [] {
    std::vector<RedactionRule> r;
    r.push_back(make_rule(kPrivateKeyBlock, kKeyBlockMarker.data()));
    r.push_back(make_rule(kQuotedSecret, R"(\1 = "[SECRET_REDACTED]")"));
    r.push_back(make_rule(kAwsSecret, R"(aws_secret = "[AWS_SECRET_REDACTED]")"));
    r.push_back(make_rule(kConnectionPassword, R"(\1://[USER]:[PASSWORD_REDACTED]@)"));
    return r;
  }();
  return rules;
}

std::vector<RedactionRule> build_redaction_rules() {
  std::vector<RedactionRule> rules;
  rules.push_back(make_rule(kFixedPrivateKeyBlock, kKeyBlockMarker.data()));
  rules.push_back(make_rule(kFixedQuotedSecret, R"(\1 = \2[SECRET_REDACTED]\4)", 3));
  rules.push_back(make_rule(kFixedAwsSecret, R"(aws_secret = \3[AWS_SECRET_REDACTED]\5)", 4));
  rules.push_back(make_rule(kFixedConnectionPassword, R"(\1://[USER]:[PASSWORD_REDACTED]@)"));
  return rules;
}

// Every match of a fixed rule replaced, from left to right, none overlapping. A
// replacement ends in its value's closing quote; a value that ends in an odd run of
// backslashes gets one before it.
void apply_fixed_rule(std::string& text, const RedactionRule& rule) {
  const RE2& re = *rule.pattern;
  const int groups = 1 + re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> group(static_cast<size_t>(groups));
  const re2::StringPiece whole(text);
  std::string out;
  size_t done = 0;
  while (done < text.size() && re.Match(whole, done, text.size(), RE2::UNANCHORED, group.data(), groups)) {
    const size_t start = static_cast<size_t>(group[0].data() - text.data());
    if (out.empty()) out.reserve(text.size());
    out.append(text, done, start - done);
    re.Rewrite(&out, rule.replacement, group.data(), groups);
    if (rule.value_group > 0) {
      const re2::StringPiece value = group[static_cast<size_t>(rule.value_group)];
      size_t escapes = 0;
      while (escapes < value.size() && value[value.size() - 1 - escapes] == '\\') ++escapes;
      if (escapes % 2 == 1) out.insert(out.size() - 1, 1, '\\');
    }
    done = start + group[0].size();
  }
  if (done == 0) return;  // no match: a match takes at least one character
  out.append(text, done, std::string::npos);
  text = std::move(out);
}

// The rules after the private-key blocks, the fixed ones and then the code ones, in
// order. None of their matches crosses a line feed, and what one writes stays on its
// line, so each line is masked by them apart from the others: the lines where one of
// them matches are found in one pass, and only those are read by each rule in turn,
// as one text (each keeps its line feed, so a value still open at a line's end is no
// value unless the text ends there).
void apply_line_rules(std::string& text) {
  const std::vector<RedactionRule>& fixed = redaction_rules();
  const std::vector<RedactionRule>& code = code_rules();
  const auto apply = [&](std::string& lines) {
    for (size_t i = 1; i < fixed.size(); ++i) apply_fixed_rule(lines, fixed[i]);
    for (size_t i = 1; i < code.size(); ++i) RE2::GlobalReplace(&lines, *code[i].pattern, code[i].replacement);
  };
  static const RE2 any = [&] {
    std::string all;
    for (const std::vector<RedactionRule>* rules : {&fixed, &code})
      for (size_t i = 1; i < rules->size(); ++i)
        all += (all.empty() ? "(?:" : "|(?:") + (*rules)[i].pattern->pattern() + ")";
    return RE2(all, quiet_options());
  }();
  if (!any.ok()) return apply(text);  // not reached: the patterns are fixed
  const re2::StringPiece whole(text);
  re2::StringPiece match;
  std::vector<std::pair<size_t, size_t>> spans;  // [from, to) of each line found
  std::string lines;
  for (size_t done = 0;
       done < text.size() && any.Match(whole, done, text.size(), RE2::UNANCHORED, &match, 1);) {
    const size_t start = static_cast<size_t>(match.data() - text.data());
    const size_t from = start == 0 ? 0 : text.rfind('\n', start - 1) + 1;  // npos + 1 is 0
    const size_t feed = text.find('\n', start);
    done = feed == std::string::npos ? text.size() : feed + 1;
    spans.emplace_back(from, done);
    lines.append(text, from, done - from);
  }
  if (spans.empty()) return;
  apply(lines);
  std::string out;
  out.reserve(text.size() + lines.size() / 4);
  size_t copied = 0, at = 0;
  for (const auto& [from, to] : spans) {
    const size_t feed = lines.find('\n', at);
    const size_t next = feed == std::string::npos ? lines.size() : feed + 1;
    out.append(text, copied, from - copied);
    out.append(lines, at, next - at);
    copied = to;
    at = next;
  }
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

// The [from, to) of every match of `re` in `text`, from left to right, none overlapping.
std::vector<KeyBlock> matches_of(const RE2& re, std::string_view text) {
  std::vector<KeyBlock> found;
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece match;
  for (size_t done = 0;
       done < text.size() && re.Match(whole, done, text.size(), RE2::UNANCHORED, &match, 1);) {
    const size_t start = static_cast<size_t>(match.data() - text.data());
    found.push_back({start, start + match.size()});
    done = found.back().to;
  }
  return found;
}

}  // namespace

const std::vector<RedactionRule>& redaction_rules() {
  // A function-local static: the first caller builds, concurrent callers wait.
  static const std::vector<RedactionRule> rules = build_redaction_rules();
  return rules;
}

std::vector<KeyBlock> private_key_blocks(std::string_view text) {
  const std::vector<KeyBlock> typed = matches_of(*redaction_rules()[0].pattern, text);
  const RE2& any_form = *code_rules()[0].pattern;
  if (typed.empty()) return matches_of(any_form, text);
  // The blocks of every header form are read in the text with the typed ones replaced,
  // as the mask reads them: one may hold typed blocks whole, none begins or ends inside
  // a marker (which holds no hyphen).
  const size_t marker = kKeyBlockMarker.size();
  std::string replaced;
  std::vector<size_t> marker_at;  // where each typed block's marker stands in `replaced`
  size_t done = 0;
  for (const KeyBlock& block : typed) {
    replaced.append(text, done, block.from - done);
    marker_at.push_back(replaced.size());
    replaced += kKeyBlockMarker;
    done = block.to;
  }
  replaced.append(text, done, std::string_view::npos);
  std::vector<KeyBlock> blocks;
  size_t next = 0;   // the first typed block not yet placed
  size_t taken = 0;  // bytes the markers before the place reached took out of the text
  const auto pass_typed_before = [&](size_t at, bool keep) {
    for (; next < typed.size() && marker_at[next] < at; ++next) {
      if (keep) blocks.push_back(typed[next]);
      taken += typed[next].to - typed[next].from - marker;
    }
  };
  for (const KeyBlock& block : matches_of(any_form, replaced)) {
    pass_typed_before(block.from, /*keep=*/true);
    const size_t from = block.from + taken;
    pass_typed_before(block.to, /*keep=*/false);  // held whole by this block
    blocks.push_back({from, block.to + taken});
  }
  pass_typed_before(std::string_view::npos, /*keep=*/true);
  return blocks;
}

size_t private_key_begin(std::string_view text) {
  static const RE2 begin(kPrivateKeyBegin, quiet_options());
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece found;
  if (!begin.Match(whole, 0, whole.size(), RE2::UNANCHORED, &found, 1))
    return std::string_view::npos;
  return static_cast<size_t>(found.data() - text.data());
}

namespace {

constexpr char kEsc = '\x1b';

// Where the terminal escape sequence that starts at text[at] (an ESC) ends: past
// the final byte of a control sequence (ESC [, parameters, intermediates, final
// byte), else past the one byte after the ESC.
size_t escape_sequence_end(std::string_view text, size_t at) {
  size_t i = at + 1;
  if (i < text.size() && text[i] == '[') {
    ++i;
    while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x3F) ++i;
    return i < text.size() && text[i] >= 0x40 && text[i] <= 0x7E ? i + 1 : i;
  }
  return std::min(i + 1, text.size());
}

// Every match of the key-block rules replaced by the marker.
void replace_key_blocks(std::string& text) {
  const std::vector<KeyBlock> blocks = private_key_blocks(text);
  if (blocks.empty()) return;
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (const KeyBlock& block : blocks) {
    out.append(text, done, block.from - done);
    out += kKeyBlockMarker;
    done = block.to;
  }
  out.append(text, done, std::string::npos);
  text = std::move(out);
}

// The text with the rules and then the shapes applied. `ends_text`: the text ends
// where the caller's text ends, so a value still open there runs to it; a piece that
// ends elsewhere (before an escape sequence, or a line that goes on) is matched with
// a line feed after it, which no rule takes and which is dropped again.
std::string masked_whole(std::string_view text, bool ends_text) {
  std::string out(text);
  if (!ends_text) out += '\n';
  // Private-key blocks first, the fixed rule's and then those of every header form: a
  // value that holds a BEGIN line (`privateKey = '-----BEGIN PRIVATE KEY-----\n' +`)
  // does not hide the block after it, and the rules after read every line outside a
  // block as it stands.
  replace_key_blocks(out);
  apply_line_rules(out);
  mask_credential_shapes(out);
  if (!ends_text && !out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// One masking pass: the text whole, then once more in the pieces between escape
// sequences: a shape counts only where it begins a word, and a sequence glued to it
// ("ESC[31msk-…") leaves its final letter in front of it.
std::string masked_once(std::string_view text, bool ends_text) {
  std::string whole = masked_whole(text, ends_text);
  if (whole.find(kEsc) == std::string::npos) return whole;
  std::string out;
  out.reserve(whole.size());
  std::string_view rest = whole;
  for (size_t esc = rest.find(kEsc); esc != std::string_view::npos; esc = rest.find(kEsc)) {
    out += masked_whole(rest.substr(0, esc), /*ends_text=*/false);
    const size_t end = escape_sequence_end(rest, esc);
    out += rest.substr(esc, end - esc);
    rest.remove_prefix(end);
  }
  out += masked_whole(rest, ends_text);
  return out;
}

// What a pass wrote can be read anew by the next: a rule that writes `KEY =
// "[SECRET_REDACTED]"` puts a double quote where a single one stood, a marker after a
// prompt reads as a value, a marker's own name as a key. So the lines that hold a
// marker (and the lines after each up to the one where a value may follow its key,
// past blank lines) are masked again until nothing changes
// there: masking masked text then changes nothing. Only those lines are read again,
// so a text with a few secrets costs little more than one pass, and one with none
// costs nothing.
constexpr int kMaxPasses = 4;

// `text`, which one pass wrote, with `pass` applied again until it changes nothing,
// at most kMaxPasses passes in all.
template <typename Pass>
std::string until_unchanged(std::string text, const Pass& pass) {
  for (int done = 1; done < kMaxPasses; ++done) {
    std::string again = pass(text);
    if (again == text) break;
    text = std::move(again);
  }
  return text;
}

// Whether a character may stand between a key and its value: white space, an
// assignment or comparison, or a text type (`: Optional[str] =`, `: &'static str =`).
bool may_stand_in_assignment(char c) {
  static constexpr std::string_view kPunctuation = " \t\r\v\f.[]&',?|:=!>";
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || byte >= 0x80 ||
         kPunctuation.find(c) != std::string_view::npos;
}

// From `end`, the line feed that ends a line holding a marker, the end (a line feed,
// or npos at the text's end) of the lines where a value read after that marker as its
// key may open: the next line, and past it every line that holds nothing but white
// space, an assignment and a type, as may stand between a key and its value. `last`
// becomes the start of the last line taken.
size_t end_of_value_lines(const std::string& text, size_t end, size_t& last) {
  while (end != std::string::npos) {
    last = end + 1;
    const size_t next = text.find('\n', last);
    const std::string_view line = std::string_view(text).substr(last, next - last);
    if (next == std::string::npos || !std::all_of(line.begin(), line.end(), may_stand_in_assignment))
      return next;
    end = next;
  }
  return std::string::npos;
}

// The lines to mask again: each marker's line and the lines after it up to its value's,
// as [from, to) ranges in order, none overlapping; `to` is the text's end or a line feed.
// Every search goes on from where the last one ended, so that a long line with many
// markers on it is read once, not once per marker.
std::vector<std::pair<size_t, size_t>> marker_lines(const std::string& text) {
  constexpr size_t npos = std::string::npos;
  std::vector<std::pair<size_t, size_t>> lines;
  for (size_t at = text.find(kMarkerEnd); at != npos;) {
    // The last group ended at a line feed before `at`, so this stops there at most.
    const size_t line = text.rfind('\n', at);
    const size_t from = line == npos ? 0 : line + 1;
    size_t last = from;  // the start of the last line taken
    size_t to = text.find('\n', at);
    if (to != npos) to = end_of_value_lines(text, to, last);
    size_t next = text.find(kMarkerEnd, at + kMarkerEnd.size());
    // A marker on a line taken before the last has its value's lines taken already; one
    // on the last line, or on the line just after them, takes the lines after its own.
    while (to != npos && next != npos) {
      if (next >= last && next < to) {
        to = end_of_value_lines(text, to, last);
      } else if (next > to) {
        const size_t after = text.find('\n', to + 1);  // the end of the line after them
        if (after != npos && after < next) break;
        last = to + 1;
        to = after == npos ? npos : end_of_value_lines(text, after, last);
      }
      next = text.find(kMarkerEnd, next + kMarkerEnd.size());
    }
    if (to == npos) to = text.size();
    lines.emplace_back(std::max(from, lines.empty() ? 0 : lines.back().second), to);
    at = to == text.size() ? npos : next;
  }
  return lines;
}

// The groups of lines are masked as one text, kept apart by a line holding only a NUL
// (no white space, value or key of a shape takes a NUL, and a line feed ends every
// value), so that a text with many markers costs one pass, not one per marker. Where
// the parts do not come back as they went (a private-key block that spans them, or a
// NUL in the text), each group is masked on its own.
constexpr std::string_view kApart{"\n\0\n", 3};

std::string remasked_marker_lines(const std::string& text) {
  const auto lines = marker_lines(text);
  const auto ends_text = [&](size_t i) { return lines[i].second == text.size(); };
  std::vector<std::string> masked;
  if (text.find('\0') == std::string::npos) {
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) joined += kApart;
      joined.append(text, lines[i].first, lines[i].second - lines[i].first);
    }
    const std::string out = masked_once(joined, ends_text(lines.size() - 1));
    for (size_t from = 0;;) {
      const size_t apart = out.find(kApart, from);
      masked.emplace_back(out, from, apart == std::string::npos ? std::string::npos : apart - from);
      if (apart == std::string::npos) break;
      from = apart + kApart.size();
    }
  }
  if (masked.size() != lines.size()) {
    masked.clear();
    for (size_t i = 0; i < lines.size(); ++i)
      masked.push_back(masked_once(
          std::string_view(text).substr(lines[i].first, lines[i].second - lines[i].first), ends_text(i)));
  }
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    out.append(text, done, lines[i].first - done);
    out += masked[i];
    done = lines[i].second;
  }
  out.append(text, done, std::string::npos);
  return out;
}

// Words one of which, in some letter case, every match of every pattern masking
// reads with holds: a token's fixed prefix, a word of a key's name or a header's, an
// address's "://". The tests check them against the literals each pattern needs.
constexpr std::string_view kSecretWords[] = {
    "akia", "asia", "ghp_", "gho_", "ghu_",   "ghs_", "ghr_", "github_pat_", "_live_",
    "sk-",  "xox",  "xapp-", "npm_", "glpat-", "aiza", "eyj",  "aws",         "key",
    "token", "secret", "pass", "assw", "pwd", "bearer", "authorization", "://"};

// Whether `text` may hold a secret: whether masking must read it with its patterns.
// Compiling them costs a short-lived command more than the rest of its work, and most
// texts (a query, a name, a line of code) hold none of the words. A letter beyond ASCII
// may be one of them in another case ("ſ" is an "s" to a pattern that ignores case, "K"
// the Kelvin sign a "k"), so a text that holds one is always read.
bool may_hold_secret(std::string_view text) {
  static const RE2 words = [] {
    std::string any;
    for (std::string_view word : kSecretWords)
      add_alternative(any, RE2::QuoteMeta(re2::StringPiece(word.data(), word.size())));
    return RE2("(?i)(?:" + any + ")", quiet_options());
  }();
  const re2::StringPiece whole(text.data(), text.size());
  if (!words.ok() || words.Match(whole, 0, whole.size(), RE2::UNANCHORED, nullptr, 0)) return true;
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

std::vector<std::string_view> masking_patterns() {
  std::vector<std::string_view> patterns;
  for (const std::vector<RedactionRule>* rules : {&redaction_rules(), &code_rules()})
    for (const RedactionRule& rule : *rules) patterns.push_back(rule.pattern->pattern());
  for (const CredentialShape& shape : kCredentialShapes) {
    patterns.push_back(shape.pattern);
    if (shape.found_by) patterns.push_back(shape.found_by);
  }
  return patterns;
}

std::span<const std::string_view> masking_words() { return kSecretWords; }

std::string redact_secrets(std::string_view text) {
  if (!may_hold_secret(text)) return std::string(text);
  std::string out = masked_once(text, /*ends_text=*/true);
  // A text the pass left as it was is masked already; one without a marker holds
  // nothing a pass wrote.
  if (out == text || out.find(kMarkerEnd) == std::string::npos) return out;
  return until_unchanged(std::move(out), remasked_marker_lines);
}

namespace {

// The text with the value of every credential parameter masked.
std::string masked_parameters(const std::string& text) {
  static const RE2 parameter(kCredentialParameter, quiet_options());
  re2::StringPiece rest(text);
  re2::StringPiece value;
  std::string out;
  size_t done = 0;
  while (RE2::FindAndConsume(&rest, parameter, &value)) {
    if (is_marker(std::string_view(value.data(), value.size()))) continue;
    const size_t at = static_cast<size_t>(value.data() - text.data());
    out.append(text, done, at - done);
    out += "[SECRET_REDACTED]";
    done = at + value.size();
  }
  out.append(text, done, std::string::npos);
  return out;
}

}  // namespace

std::string redact_address(std::string_view address) {
  // A parameter's marker can stand where the mask reads a key next time (`#sig=[SECRET_REDACTED]
  // = '…'`): both are applied again until nothing changes, as redact_secrets does.
  const auto masked = [](std::string_view text) { return masked_parameters(redact_secrets(text)); };
  return until_unchanged(masked(address), masked);
}

}  // namespace tavrin::store
