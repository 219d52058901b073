#include "store/sanitize.h"

#include <gtest/gtest.h>
#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::store {
namespace {

struct RedactionCase {
  const char* name;
  std::string input;
  std::string expected;
};

void PrintTo(const RedactionCase& c, std::ostream* os) { *os << c.name; }

class RedactSecrets : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(RedactSecrets, MasksExactlyWhatItShould) {
  EXPECT_EQ(redact_secrets(GetParam().input), GetParam().expected);
  // And what it wrote is masked already: masking it again changes nothing.
  EXPECT_EQ(redact_secrets(GetParam().expected), GetParam().expected);
}

const std::string kBody = "MIIEpAIBAAKCAQEA0Z3VS5JJcds3xfn\n/ygWyF8PbnGy0AHB7MhgHcTz6sE2I2yPB\n";

std::string pem(const std::string& label) {
  return "-----BEGIN " + label + "-----\n" + kBody + "-----END " + label + "-----";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedactSecrets,
    ::testing::Values(
        RedactionCase{"plain_text", "fn main() { println!(\"hi\"); }\nlet x = 4;\n",
                      "fn main() { println!(\"hi\"); }\nlet x = 4;\n"},
        RedactionCase{"empty", "", ""},
        // Private-key blocks of every header form.
        RedactionCase{"rsa_key", "key:\n" + pem("RSA PRIVATE KEY") + "\nafter",
                      "key:\n[PRIVATE_KEY_REDACTED]\nafter"},
        RedactionCase{"ec_key", pem("EC PRIVATE KEY"), "[PRIVATE_KEY_REDACTED]"},
        RedactionCase{"openssh_key", pem("OPENSSH PRIVATE KEY"), "[PRIVATE_KEY_REDACTED]"},
        RedactionCase{"pkcs8_key", pem("PRIVATE KEY"), "[PRIVATE_KEY_REDACTED]"},
        RedactionCase{"pkcs8_encrypted_key", pem("ENCRYPTED PRIVATE KEY"),
                      "[PRIVATE_KEY_REDACTED]"},
        RedactionCase{"dsa_key", pem("DSA PRIVATE KEY"), "[PRIVATE_KEY_REDACTED]"},
        RedactionCase{"pgp_key_block", pem("PGP PRIVATE KEY BLOCK"), "[PRIVATE_KEY_REDACTED]"},
        RedactionCase{"lower_case_markers", pem("rsa private key"), "[PRIVATE_KEY_REDACTED]"},
        RedactionCase{"two_blocks",
                      pem("RSA PRIVATE KEY") + "\nmiddle\n" + pem("PRIVATE KEY") + "\n",
                      "[PRIVATE_KEY_REDACTED]\nmiddle\n[PRIVATE_KEY_REDACTED]\n"},
        RedactionCase{"public_key_untouched", pem("PUBLIC KEY"), pem("PUBLIC KEY")},
        RedactionCase{"certificate_untouched", pem("CERTIFICATE"), pem("CERTIFICATE")},
        // Quoted secrets after a key name.
        RedactionCase{"api_key_colon", "api_key: \"abcd1234\"", "api_key = \"[SECRET_REDACTED]\""},
        RedactionCase{"single_quotes", "password='hunter22'", "password = \"[SECRET_REDACTED]\""},
        RedactionCase{"key_case_kept", "Auth-Token = \"tok_12345\"",
                      "Auth-Token = \"[SECRET_REDACTED]\""},
        RedactionCase{"longer_name_masked_from_keyword", "let db_password = \"s3cr3t!\";",
                      "let db_password = \"[SECRET_REDACTED]\";"},
        RedactionCase{"client_secret", "CLIENT_SECRET=\"xyzw\"", "CLIENT_SECRET = \"[SECRET_REDACTED]\""},
        RedactionCase{"three_chars_kept", "password = \"abc\"", "password = \"abc\""},
        RedactionCase{"unquoted_kept", "password = hunter22", "password = hunter22"},
        RedactionCase{"json_key_value_masked", "{\"password\": \"hunter22\"}",
                      "{\"password\": \"[SECRET_REDACTED]\"}"},
        RedactionCase{"unicode_spaces", "password\u00a0=\u3000\"hunter22\"",
                      "password = \"[SECRET_REDACTED]\""},
        // Lines are kept: over line breaks only the value is replaced, and a value
        // whose closing quote is on another line is no value.
        RedactionCase{"line_break_spaces", "secret\n=\n\t'hunter22'", "secret\n=\n\t'[SECRET_REDACTED]'"},
        RedactionCase{"value_across_lines_is_no_value", "passwd = \"line one\nline two\"",
                      "passwd = \"line one\nline two\""},
        // AWS secrets.
        RedactionCase{"aws_secret_both_rules", "aws_secret = \"AKIAIOSFODNN7EXAMPLE\"",
                      "aws_secret = \"[AWS_SECRET_REDACTED]\""},
        RedactionCase{"aws_access_key", "AWS_ACCESS_KEY: 'AKIAIOSFODNN7EXAMPLE'",
                      "aws_secret = \"[AWS_SECRET_REDACTED]\""},
        RedactionCase{"aws_secret_access_key",
                      "aws_secret_access_key = \"wJalrXUtnFEMI\"",
                      "aws_secret = \"[AWS_SECRET_REDACTED]\""},
        RedactionCase{"aws_unquoted_kept", "aws_secret=abcdefgh", "aws_secret=abcdefgh"},
        // Connection addresses.
        RedactionCase{"postgresql", "url = postgresql://admin:pa55word@db.example.com:5432/app",
                      "url = postgresql://[USER]:[PASSWORD_REDACTED]@db.example.com:5432/app"},
        RedactionCase{"scheme_case_kept", "MySQL://root:toor@localhost/db",
                      "MySQL://[USER]:[PASSWORD_REDACTED]@localhost/db"},
        RedactionCase{"mongodb_srv", "mongodb+srv://u:p@cluster0.example.net",
                      "mongodb+srv://[USER]:[PASSWORD_REDACTED]@cluster0.example.net"},
        RedactionCase{"plain_mongodb", "mongodb://u:p@cluster0.example.net",
                      "mongodb://[USER]:[PASSWORD_REDACTED]@cluster0.example.net"},
        RedactionCase{"invalid_utf8_kept", std::string("\xff\xfe ok"), std::string("\xff\xfe ok")}),
    [](const ::testing::TestParamInfo<RedactionCase>& info) { return std::string(info.param.name); });

// Credential-like texts are put together at run time, so that no whole token stands
// in the source: `n` characters drawn in turn from `alphabet`.
std::string chars(std::string_view alphabet, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += alphabet[(i * 7) % alphabet.size()];
  return out;
}
const std::string kAlnum = "aB3dE5fG7hJ9kLmN0pQrS2tUvW4xYz";
const std::string kUpperDigits = "QWERTY234567UIOPASDF";
const std::string kBase64Url = "aZ09-_bY18";
const std::string kJwt = "eyJ" + chars(kAlnum, 20) + ".eyJ" + chars(kAlnum, 30) + "." + chars(kBase64Url, 43);

INSTANTIATE_TEST_SUITE_P(
    CredentialShapes, RedactSecrets,
    ::testing::Values(
        RedactionCase{"aws_key_id", "id = AKIA" + chars(kUpperDigits, 16) + "\n",
                      "id = [AWS_ACCESS_KEY_REDACTED]\n"},
        RedactionCase{"aws_session_key_id", "ASIA" + chars(kUpperDigits, 16),
                      "[AWS_ACCESS_KEY_REDACTED]"},
        RedactionCase{"github_classic", "token: \"gh" "p_" + chars(kAlnum, 36) + "\"",
                      "token: \"[GITHUB_TOKEN_REDACTED]\""},
        RedactionCase{"github_app", "gh" "s_" + chars(kAlnum, 40) + " and more",
                      "[GITHUB_TOKEN_REDACTED] and more"},
        RedactionCase{"github_fine_grained", "GH=github" "_pat_" + chars(kAlnum + "_", 82),
                      "GH=[GITHUB_TOKEN_REDACTED]"},
        RedactionCase{"sk_key", "OPENAI_API_KEY=sk" "-" + chars(kAlnum, 48),
                      "OPENAI_API_KEY=[API_KEY_REDACTED]"},
        RedactionCase{"sk_project_key", "key sk" "-proj-" + chars(kBase64Url + kAlnum, 60) + ".",
                      "key [API_KEY_REDACTED]."},
        RedactionCase{"slack", "xox" "b-" + chars("0123456789", 12) + "-" + chars(kAlnum, 24),
                      "[SLACK_TOKEN_REDACTED]"},
        RedactionCase{"google", "maps(\"AI" "za" + chars(kBase64Url + kAlnum, 35) + "\")",
                      "maps(\"[GOOGLE_API_KEY_REDACTED]\")"},
        RedactionCase{"stripe_live", "sk" "_live_" + chars(kAlnum, 24) + " rk" "_live_" + chars(kAlnum, 30),
                      "[STRIPE_KEY_REDACTED] [STRIPE_KEY_REDACTED]"},
        RedactionCase{"jwt", "id = " + kJwt + "\n", "id = [JWT_REDACTED]\n"},
        // A JWT as a bearer credential is masked as the header's token.
        RedactionCase{"jwt_as_bearer", "Authorization: Bearer " + kJwt + "\n",
                      "Authorization: Bearer [BEARER_TOKEN_REDACTED]\n"},
        RedactionCase{"two_in_a_row", "ASIA" + chars(kUpperDigits, 16) + " " + kJwt,
                      "[AWS_ACCESS_KEY_REDACTED] [JWT_REDACTED]"},
        // Ordinary code with look-alike words stays as it is.
        RedactionCase{"lookalikes_kept",
                      "task-runner-configuration-options risk-assessment-framework-version "
                      "sk-short ghp_short xoxz-not-a-slack-token AIzaTooShort "
                      "sk_test_" + chars(kAlnum, 24) + " akia" + chars("qwerty234567", 16) +
                      " MYAKIA" + chars(kUpperDigits, 16) + " AKIA" + chars(kUpperDigits, 20) +
                      " eyJhbGciOiJIUzI1NiJ9 obj.eyJ.x",
                      "task-runner-configuration-options risk-assessment-framework-version "
                      "sk-short ghp_short xoxz-not-a-slack-token AIzaTooShort "
                      "sk_test_" + chars(kAlnum, 24) + " akia" + chars("qwerty234567", 16) +
                      " MYAKIA" + chars(kUpperDigits, 16) + " AKIA" + chars(kUpperDigits, 20) +
                      " eyJhbGciOiJIUzI1NiJ9 obj.eyJ.x"},
        // After a match the search goes on with the character before it in view, and a
        // word that only ends in a shape's prefix stays; a shape glued to the end of
        // another begins a word once the other is a marker, so it is masked too (masking
        // masked text changes nothing).
        RedactionCase{"resumed_search_sees_the_word",
                      "AI" "za" + chars(kAlnum, 35) + "sk-" + chars(kAlnum, 24) + " mask-" + chars(kAlnum, 24),
                      "[GOOGLE_API_KEY_REDACTED][API_KEY_REDACTED] mask-" + chars(kAlnum, 24)}),
    [](const ::testing::TestParamInfo<RedactionCase>& info) { return std::string(info.param.name); });

// Credentials as configuration files, .env files and JSON hold them, and the
// ordinary code around them that looks alike but holds no secret.
const std::string kAwsSecretKey = chars("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", 40);

// Code that only looks like a credential.
const std::string kLookalikeCode =
    "password = getpass()\n"
    "def login(user: str, password: str) -> bool:\n"
    "interface Creds { password: string; secretKey?: string }\n"
    "{\"password\": \"\", \"secret\": \"\"}\n"
    "PASSWORD_MIN_LENGTH = 8\n"
    "SECRET_KEY = os.environ[\"SECRET_KEY\"]\n"
    "secretary: \"Jane Doe\"\n"
    "password_len = \"abc\"\n"
    "<input type=\"password\" name=\"pw\" placeholder=\"Your password\">\n"
    "aws_secret_access_key = os.environ.get(\"AWS_SECRET_ACCESS_KEY\")\n"
    "aws_secret_access_key=" + chars(kAlnum, 20) + "\n"
    "see https://example.com:8443/path and mail me@example.com\n"
    "ssh://git@github.com:22/org/repo.git http://host:8080/a@b\n"
    "listen tcp://:8080 or http://[::1]:8080/a@b, mail :team@example.com\n"
    "git@github.com:org/repo.git\n";

INSTANTIATE_TEST_SUITE_P(
    KeyedSecrets, RedactSecrets,
    ::testing::Values(
        RedactionCase{"aws_credentials_file",
                      "[default]\naws_access_key_id = AKIA" + chars(kUpperDigits, 16) +
                          "\naws_secret_access_key = " + kAwsSecretKey + "\nregion = eu-west-1\n",
                      "[default]\naws_access_key_id = [AWS_ACCESS_KEY_REDACTED]\n"
                      "aws_secret_access_key = [AWS_SECRET_REDACTED]\nregion = eu-west-1\n"},
        RedactionCase{"aws_env_file", "AWS_SECRET_ACCESS_KEY=" + kAwsSecretKey + "\nNEXT=1",
                      "AWS_SECRET_ACCESS_KEY=[AWS_SECRET_REDACTED]\nNEXT=1"},
        RedactionCase{"aws_yaml_prefixed", "  TF_VAR_aws_secret_key: " + kAwsSecretKey,
                      "  TF_VAR_aws_secret_key: [AWS_SECRET_REDACTED]"},
        RedactionCase{"secret_key_django", "SECRET_KEY = 'django-insecure-" + chars(kAlnum, 20) + "'",
                      "SECRET_KEY = '[SECRET_REDACTED]'"},
        RedactionCase{"db_password_env", "DB_PASSWORD=\"" + chars(kAlnum, 12) + "\"",
                      "DB_PASSWORD = \"[SECRET_REDACTED]\""},
        RedactionCase{"client_secret_yaml", "client_secret: \"" + chars(kAlnum, 24) + "\"",
                      "client_secret = \"[SECRET_REDACTED]\""},
        RedactionCase{"camel_case_key", "const clientSecretValue = \"" + chars(kAlnum, 16) + "\";",
                      "const clientSecretValue = \"[SECRET_REDACTED]\";"},
        RedactionCase{"dotted_key", "app.secret-key: '" + chars(kAlnum, 10) + "'",
                      "app.secret-key: '[SECRET_REDACTED]'"},
        RedactionCase{"json_keys",
                      "{\"user\": \"bob\", \"password\": \"" + chars(kAlnum, 10) +
                          "\", \"API_KEY_V2\": \"" + chars(kAlnum, 30) + "\"}",
                      "{\"user\": \"bob\", \"password\": \"[SECRET_REDACTED]\", "
                      "\"API_KEY_V2\": \"[SECRET_REDACTED]\"}"},
        RedactionCase{"js_object_key", "{ 'db_password' : '" + chars(kAlnum, 9) + "' }",
                      "{ 'db_password' : '[SECRET_REDACTED]' }"},
        RedactionCase{"redis_address", "REDIS_URL=redis://default:" + chars(kAlnum, 20) + "@cache:6379/0",
                      "REDIS_URL=redis://[USER]:[PASSWORD_REDACTED]@cache:6379/0"},
        RedactionCase{"redis_address_without_user", "redis://:p4ssw0rd@localhost:6379/0",
                      "redis://[USER]:[PASSWORD_REDACTED]@localhost:6379/0"},
        RedactionCase{"amqp_address", "amqp://guest:gu3st!pw@rabbit/vhost",
                      "amqp://[USER]:[PASSWORD_REDACTED]@rabbit/vhost"},
        RedactionCase{"https_address_in_quotes", "url = \"https://deploy:" + chars(kAlnum, 20) + "@git.example.com/x.git\"",
                      "url = \"https://[USER]:[PASSWORD_REDACTED]@git.example.com/x.git\""},
        RedactionCase{"mongodb_srv_kept_as_rule_wrote_it", "mongodb+srv://u:" + chars(kAlnum, 8) + "@c0.example.net/db",
                      "mongodb+srv://[USER]:[PASSWORD_REDACTED]@c0.example.net/db"},
        // Code that only looks like a credential stays as it is.
        RedactionCase{"lookalike_code", kLookalikeCode, kLookalikeCode},
        // What the four rules wrote stays as they wrote it, and a second pass
        // changes nothing.
        RedactionCase{"markers_stay",
                      "aws_secret = \"[AWS_SECRET_REDACTED]\" password = \"[SECRET_REDACTED]\" "
                      "mysql://[USER]:[PASSWORD_REDACTED]@db",
                      "aws_secret = \"[AWS_SECRET_REDACTED]\" password = \"[SECRET_REDACTED]\" "
                      "mysql://[USER]:[PASSWORD_REDACTED]@db"}),
    [](const ::testing::TestParamInfo<RedactionCase>& info) { return std::string(info.param.name); });

// Key names ending in "token" after another word, bearer credentials and a type
// annotation between a key and its value; and the code around them that only
// looks alike.
const std::string kToken = "tk" + chars(kAlnum, 22);  // token characters only
const std::string kB64 = chars(kAlnum, 30) + "+/" + chars(kAlnum, 6) + "==";

// Code that names tokens, builds headers or annotates types but holds no secret.
const std::string kTokenLookalikes =
    "token = get_token()\n"
    "token = \"" + kToken + "\"\n"
    "self.token = \"" + kToken + "\"\n"
    "_token = '" + kToken + "'\n"
    "tokenizer = \"bert-base-uncased\"\n"
    "tokens: list = []\n"
    "eos_token = \"</s>\"; pad_token: str = \"[PAD]\"; unk_token=\"<unk>\"\n"
    "mask_token = '<|endoftext|>'\n"
    "GITHUB_TOKEN: ${{ secrets.GITHUB_TOKEN }}\n"
    "api_token = \"${API_TOKEN}\"\n"
    "ACCESS_TOKEN_URL = \"https://example.com/oauth/token\"\n"
    "ACCESS_TOKEN = \"short\"; refresh_token = \"\"\n"
    "<input type=\"hidden\" name=\"csrf_token\" value=\"{{ csrf_token() }}\">{% csrf_token %}\n"
    "headers = {\"Authorization\": f\"Bearer {token}\"}\n"
    "req.Header.Set(\"Authorization\", \"Bearer \"+token)\n"
    "fetch(url, { headers: { Authorization: `Bearer ${token}` } })\n"
    "Authorization: Bearer <token>\n"
    "Use Bearer authentication; the Bearer credentials go in the header.\n"
    "It takes an Authorization, Bearer credentials or a cookie.\n"
    "if not password: error = \"Password required\"\n"
    "case PASSWORD: msg = \"Enter your password\"; break;\n"
    "return password\nmessage = \"Wrong credentials\"\n"
    "def login(password: str = getpass()) -> bool:\n";

INSTANTIATE_TEST_SUITE_P(
    CommonShapes, RedactSecrets,
    ::testing::Values(
        // Key names ending in "token" after another word.
        RedactionCase{"upper_token_key", "ACCESS_TOKEN = \"" + kToken + "\"",
                      "ACCESS_TOKEN = \"[SECRET_REDACTED]\""},
        RedactionCase{"env_token_key", "API_TOKEN=\"" + kToken + "\"\nGITHUB_TOKEN='" + kToken + "'",
                      "API_TOKEN=\"[SECRET_REDACTED]\"\nGITHUB_TOKEN='[SECRET_REDACTED]'"},
        RedactionCase{"camel_token_keys",
                      "{ apiToken: \"" + kToken + "\", accessToken: '" + kB64 + "' }",
                      "{ apiToken: \"[SECRET_REDACTED]\", accessToken: '[SECRET_REDACTED]' }"},
        RedactionCase{"snake_token_key", "refresh_token = '" + kToken + "'",
                      "refresh_token = '[SECRET_REDACTED]'"},
        RedactionCase{"json_token_key", "{\"access_token\": \"ya29." + kToken + "\", \"expires_in\": 3599}",
                      "{\"access_token\": \"[SECRET_REDACTED]\", \"expires_in\": 3599}"},
        RedactionCase{"dashed_token_key", "X-Api-Token: \"" + kToken + "\"",
                      "X-Api-Token: \"[SECRET_REDACTED]\""},
        RedactionCase{"go_short_declaration", "apiToken := \"" + kToken + "\"\npassword := \"hunter22\"",
                      "apiToken := \"[SECRET_REDACTED]\"\npassword := \"[SECRET_REDACTED]\""},
        // A type annotation between the key and "=".
        RedactionCase{"python_annotation", "DB_PASSWORD: str = \"hunter22\"",
                      "DB_PASSWORD: str = \"[SECRET_REDACTED]\""},
        RedactionCase{"typescript_annotation", "private apiKey: string = '" + kToken + "';",
                      "private apiKey: string = '[SECRET_REDACTED]';"},
        RedactionCase{"optional_annotation",
                      "password: Optional[str] = \"hunter22\"\napi_token: str | None = \"" + kToken + "\"",
                      "password: Optional[str] = \"[SECRET_REDACTED]\"\n"
                      "api_token: str | None = \"[SECRET_REDACTED]\""},
        RedactionCase{"rust_annotation",
                      "const API_KEY: &'static str = \"" + kToken + "\";\n"
                      "static GITHUB_TOKEN: &str = \"" + kToken + "\";",
                      "const API_KEY: &'static str = \"[SECRET_REDACTED]\";\n"
                      "static GITHUB_TOKEN: &str = \"[SECRET_REDACTED]\";"},
        RedactionCase{"kotlin_annotation", "val clientSecret: String? = \"hunter22\"",
                      "val clientSecret: String? = \"[SECRET_REDACTED]\""},
        RedactionCase{"go_typed_var", "var dbPassword string = \"hunter22\"",
                      "var dbPassword string = \"[SECRET_REDACTED]\""},
        // Bearer credentials.
        RedactionCase{"json_authorization", "{\"Authorization\": \"Bearer " + kToken + "\"}",
                      "{\"Authorization\": \"Bearer [BEARER_TOKEN_REDACTED]\"}"},
        RedactionCase{"curl_authorization",
                      "curl -H \"Authorization: Bearer " + kB64 + "\" https://api.example.com",
                      "curl -H \"Authorization: Bearer [BEARER_TOKEN_REDACTED]\" https://api.example.com"},
        RedactionCase{"http_header_text", "GET / HTTP/1.1\r\nauthorization: bearer " + kToken + "\r\n\r\n",
                      "GET / HTTP/1.1\r\nauthorization: bearer [BEARER_TOKEN_REDACTED]\r\n\r\n"},
        RedactionCase{"header_in_code",
                      "headers[\"Authorization\"] = \"Bearer " + kToken + "\"\n"
                      "xhr.setRequestHeader('Authorization', 'Bearer " + kToken + "');",
                      "headers[\"Authorization\"] = \"Bearer [BEARER_TOKEN_REDACTED]\"\n"
                      "xhr.setRequestHeader('Authorization', 'Bearer [BEARER_TOKEN_REDACTED]');"},
        RedactionCase{"bare_bearer", "AUTH_HEADER = \"Bearer " + kToken + "\"",
                      "AUTH_HEADER = \"Bearer [BEARER_TOKEN_REDACTED]\""},
        RedactionCase{"basic_and_token_schemes",
                      "-H 'Authorization: Basic dXNlcjpwYXNzd29yZA=='\n"
                      "{\"authorization\": \"Token " + kToken + "\"}",
                      "-H 'Authorization: Basic [SECRET_REDACTED]'\n"
                      "{\"authorization\": \"Token [SECRET_REDACTED]\"}"},
        // Code that only looks alike stays as it is; markers stay as written.
        RedactionCase{"token_lookalikes_kept", kTokenLookalikes, kTokenLookalikes},
        RedactionCase{"new_markers_stay",
                      "ACCESS_TOKEN = \"[SECRET_REDACTED]\" DB_PASSWORD: str = \"[SECRET_REDACTED]\" "
                      "Authorization: Bearer [BEARER_TOKEN_REDACTED]",
                      "ACCESS_TOKEN = \"[SECRET_REDACTED]\" DB_PASSWORD: str = \"[SECRET_REDACTED]\" "
                      "Authorization: Bearer [BEARER_TOKEN_REDACTED]"}),
    [](const ::testing::TestParamInfo<RedactionCase>& info) { return std::string(info.param.name); });

// Shapes of real code: a subscript as the key, a value holding the other kind of
// quote (or an escaped quote of its own kind), an address password holding "@",
// more annotations, and GitHub tokens wherever they stand; beside each, code that
// looks alike and stays as written.
const std::string kGithubToken = "gh" "p_" + chars(kAlnum, 36);

// Code beside the shapes of code that only looks alike: addresses without a password,
// vocabulary tokens, templates, empty values, a prompt, a type compared with a key.
const std::string kCodeShapeLookalikes =
    "https://host:8080/path https://user@host/a:b@c http://host:8080/a@b\n"
    "redis://cache:6379/0@x\n"
    "tokenizer = AutoTokenizer()\nmax_tokens = 512\neos_token = \"</s>\"\n"
    "if not password: error = \"Password required\"\n"
    "password = f\"{user}:{pw}\"\nconst password = `${prefix}-${suffix}`;\n"
    "if password == \"\": pass\nif (password !== confirmPassword) {}\n"
    "'password' => $request->input('password'),\n"
    "print(\"Password:\", \"x\")\n"
    "if (typeof password !== 'string') {}\nif (typeof this.password === 'function') {}\n";

INSTANTIATE_TEST_SUITE_P(
    RealCodeShapes, RedactSecrets,
    ::testing::Values(
        // Subscript keys.
        RedactionCase{"flask_config_subscript", "app.config['SECRET_KEY'] = '" + kToken + "'",
                      "app.config['SECRET_KEY'] = '[SECRET_REDACTED]'"},
        RedactionCase{"environ_subscript", "os.environ[\"DB_PASSWORD\"] = \"hunter22\"",
                      "os.environ[\"DB_PASSWORD\"] = \"[SECRET_REDACTED]\""},
        RedactionCase{"settings_subscript", "settings[\"api_key\"] = \"" + kToken + "\"",
                      "settings[\"api_key\"] = \"[SECRET_REDACTED]\""},
        RedactionCase{"token_subscript", "env['GITHUB_TOKEN'] = '" + kToken + "'",
                      "env['GITHUB_TOKEN'] = '[SECRET_REDACTED]'"},
        RedactionCase{"ordinary_subscripts_kept",
                      "config['DEBUG'] = 'true'\nos.environ[\"HOME\"] = \"/home/app\"\n"
                      "SECRET_KEY = os.environ[\"SECRET_KEY\"]\nif os.environ[\"DB_PASSWORD\"] == x:\n",
                      "config['DEBUG'] = 'true'\nos.environ[\"HOME\"] = \"/home/app\"\n"
                      "SECRET_KEY = os.environ[\"SECRET_KEY\"]\nif os.environ[\"DB_PASSWORD\"] == x:\n"},
        // A value runs to the closing quote of its own kind.
        RedactionCase{"other_quote_inside_double", "password = \"quo'te" + chars(kAlnum, 10) + "\"\nnext = 1",
                      "password = \"[SECRET_REDACTED]\"\nnext = 1"},
        RedactionCase{"other_quote_inside_single", "api_key: 'say \"hi\" " + chars(kAlnum, 10) + "'",
                      "api_key = \"[SECRET_REDACTED]\""},
        RedactionCase{"escaped_quote_inside", "{\"password\": \"pa\\\"ss" + chars(kAlnum, 8) + "\", \"user\": \"bob\"}",
                      "{\"password\": \"[SECRET_REDACTED]\", \"user\": \"bob\"}"},
        RedactionCase{"other_quote_in_named_key", "DB_PASSWORD = 'it\"s-" + chars(kAlnum, 10) + "'",
                      "DB_PASSWORD = \"[SECRET_REDACTED]\""},
        RedactionCase{"aws_value_other_quote", "aws_secret_key = \"ab'" + chars(kAlnum, 12) + "\"",
                      "aws_secret = \"[AWS_SECRET_REDACTED]\""},
        // A shape glued to a terminal escape sequence, whose final letter would hide the
        // start of its word; the sequence itself stays for the printable step to show.
        RedactionCase{"shapes_glued_to_escapes",
                      "\x1b[31msk-" + chars(kAlnum, 24) + " \x1b[0mxoxb-" + chars(kAlnum, 12) +
                          " \x1b[1mAKIA" + chars(kUpperDigits, 16),
                      "\x1b[31m[API_KEY_REDACTED] \x1b[0m[SLACK_TOKEN_REDACTED] \x1b[1m[AWS_ACCESS_KEY_REDACTED]"},
        RedactionCase{"escapes_without_shapes_kept", "\x1b[31mtask-" + chars(kAlnum, 24) + "\x1b[0m",
                      "\x1b[31mtask-" + chars(kAlnum, 24) + "\x1b[0m"},
        // A value still open where the text ends (an excerpt cut inside it) runs to the end.
        RedactionCase{"value_cut_at_the_end", "last read: '\"password=\"hunter2sec",
                      "last read: '\"password = \"[SECRET_REDACTED]\""},
        RedactionCase{"token_cut_at_the_end", "ACCESS_TOKEN = '" + chars(kAlnum, 12),
                      "ACCESS_TOKEN = '[SECRET_REDACTED]"},
        RedactionCase{"short_value_cut_kept", "password=\"abc", "password=\"abc"},
        // An address password holding "@": the host is after the last "@".
        RedactionCase{"postgres_password_with_at",
                      "DATABASE_URL=postgresql://app:P@ss" + chars(kAlnum, 8) + "@db.local/prod",
                      "DATABASE_URL=postgresql://[USER]:[PASSWORD_REDACTED]@db.local/prod"},
        RedactionCase{"redis_password_with_two_ats", "redis://:a@b@" + chars(kAlnum, 8) + "@cache:6379/0",
                      "redis://[USER]:[PASSWORD_REDACTED]@cache:6379/0"},
        RedactionCase{"at_after_the_host_kept",
                      "mysql://root:pw@db/x?owner=a@b.org and https://u:pw@h contact a@b.org",
                      "mysql://[USER]:[PASSWORD_REDACTED]@db/x?owner=a@b.org and "
                      "https://[USER]:[PASSWORD_REDACTED]@h contact a@b.org"},
        // Annotations of TypeScript and Python.
        RedactionCase{"typescript_optional_property", "  password?: string = \"hunter22\";",
                      "  password?: string = \"[SECRET_REDACTED]\";"},
        RedactionCase{"typescript_union_undefined",
                      "apiKey: string | undefined = \"" + kToken + "\"\nclientSecret: string | null = 'hunter22'",
                      "apiKey: string | undefined = \"[SECRET_REDACTED]\"\n"
                      "clientSecret: string | null = '[SECRET_REDACTED]'"},
        RedactionCase{"python_union_none",
                      "password: Union[str, None] = \"hunter22\"\n"
                      "api_token: typing.Union[str, None] = \"" + kToken + "\"",
                      "password: Union[str, None] = \"[SECRET_REDACTED]\"\n"
                      "api_token: typing.Union[str, None] = \"[SECRET_REDACTED]\""},
        RedactionCase{"annotation_lookalikes_kept",
                      "password?: string;\nretries: Union[int, None] = \"three\"\n"
                      "user = password ? \"shown\" : \"hidden\"\n$password ?: 'default1';\n",
                      "password?: string;\nretries: Union[int, None] = \"three\"\n"
                      "user = password ? \"shown\" : \"hidden\"\n$password ?: 'default1';\n"},
        // A value ends at its line's end: a prompt's colon and quote are no key and value,
        // and the lines after it stay as they are.
        RedactionCase{"getpass_prompt_keeps_its_lines",
                      "pw = getpass.getpass(\"Password: \")\ncheck(user, pw)\nprint(\"Logged in as\", user)\n",
                      "pw = getpass.getpass(\"Password: \")\ncheck(user, pw)\nprint(\"Logged in as\", user)\n"},
        RedactionCase{"open_values_end_at_their_line",
                      "secret: \"no close here\nnext(line)\napi_key = 'x\ny = 'it'\n"
                      "DB_PASSWORD = `open\nok()`\npostgres://app:pa\nss@db\n",
                      "secret: \"no close here\nnext(line)\napi_key = 'x\ny = 'it'\n"
                      "DB_PASSWORD = `open\nok()`\npostgres://app:pa\nss@db\n"},
        // String literals with a prefix: only the value is replaced.
        RedactionCase{"prefixed_literals",
                      "app.secret_key = b'" + kToken + "'\nSECRET_KEY = r\"" + kToken + "\"\n"
                      "API_KEY = f\"" + kToken + "\"\npassword = u\"hunter22\"\n"
                      "DB_PASSWORD = rb'hunter22'\npasswd = Rb\"hunter22\"\nclient_secret = BR'hunter22'\n"
                      "ACCESS_TOKEN = b\"" + kToken + "\"\n",
                      "app.secret_key = b'[SECRET_REDACTED]'\nSECRET_KEY = r\"[SECRET_REDACTED]\"\n"
                      "API_KEY = f\"[SECRET_REDACTED]\"\npassword = u\"[SECRET_REDACTED]\"\n"
                      "DB_PASSWORD = rb'[SECRET_REDACTED]'\npasswd = Rb\"[SECRET_REDACTED]\"\n"
                      "client_secret = BR'[SECRET_REDACTED]'\n"
                      "ACCESS_TOKEN = b\"[SECRET_REDACTED]\"\n"},
        // Arrows and comparisons between the key and its value.
        RedactionCase{"arrows_and_comparisons",
                      "'password' => '" + kToken + "',\n:password => 'hunter22',\nif password == \"hunter22\":\n"
                      "if (apiKey === '" + kToken + "') {}\nif secret != \"hunter22\" {}\n"
                      "if (clientSecret !== \"hunter22\") {}\npassword := \"hunter22\"\n"
                      "refresh_token => '" + kToken + "'\n",
                      "'password' => '[SECRET_REDACTED]',\n:password => '[SECRET_REDACTED]',\n"
                      "if password == \"[SECRET_REDACTED]\":\nif (apiKey === '[SECRET_REDACTED]') {}\n"
                      "if secret != \"[SECRET_REDACTED]\" {}\nif (clientSecret !== \"[SECRET_REDACTED]\") {}\n"
                      "password := \"[SECRET_REDACTED]\"\nrefresh_token => '[SECRET_REDACTED]'\n"},
        // Backtick strings: JavaScript's template without "${", Go's raw string.
        RedactionCase{"backtick_strings",
                      "const password = `hunter22`;\n\tPassword: `" + kToken + "`,\napiToken = `" + kToken + "`\n",
                      "const password = `[SECRET_REDACTED]`;\n\tPassword: `[SECRET_REDACTED]`,\n"
                      "apiToken = `[SECRET_REDACTED]`\n"},
        // JSON inside a string: the key's quote and the value's are escaped.
        RedactionCase{"escaped_quotes_inside_a_string",
                      "body = \"{\\\"password\\\": \\\"hunter22\\\", \\\"user\\\": \\\"bob\\\"}\"\n"
                      "s = \"{\\\"access_token\\\":\\\"" + kToken + "\\\"}\"\n",
                      "body = \"{\\\"password\\\": \\\"[SECRET_REDACTED]\\\", \\\"user\\\": \\\"bob\\\"}\"\n"
                      "s = \"{\\\"access_token\\\":\\\"[SECRET_REDACTED]\\\"}\"\n"},
        // An address password holding "/"; an address without one keeps its port and path.
        RedactionCase{"address_password_with_slash",
                      "REDIS_URL=redis://:ab/cd+ef==@cache:6379\nDB=postgres://app:pa/ss@db/prod\n"
                      "amqp://guest:x/y/z@rabbit/vhost\n",
                      "REDIS_URL=redis://[USER]:[PASSWORD_REDACTED]@cache:6379\n"
                      "DB=postgres://[USER]:[PASSWORD_REDACTED]@db/prod\namqp://[USER]:[PASSWORD_REDACTED]@rabbit/vhost\n"},
        RedactionCase{"code_shape_lookalikes_kept", kCodeShapeLookalikes, kCodeShapeLookalikes},
        // GitHub tokens of every kind, with no key name, wherever they stand.
        RedactionCase{"github_token_kinds",
                      "gh" "p_" + chars(kAlnum, 36) + " gh" "o_" + chars(kAlnum, 36) + " gh" "u_" +
                          chars(kAlnum, 36) + " gh" "s_" + chars(kAlnum, 36) + " gh" "r_" + chars(kAlnum, 76) +
                          " github" "_pat_11" + chars(kAlnum + "_", 80),
                      "[GITHUB_TOKEN_REDACTED] [GITHUB_TOKEN_REDACTED] [GITHUB_TOKEN_REDACTED] "
                      "[GITHUB_TOKEN_REDACTED] [GITHUB_TOKEN_REDACTED] [GITHUB_TOKEN_REDACTED]"},
        RedactionCase{"github_token_glued",
                      "\"line\\n" + kGithubToken + "\" ?token%3D" + kGithubToken + " x_" + kGithubToken +
                          "_old",
                      "\"line\\n[GITHUB_TOKEN_REDACTED]\" ?token%3D[GITHUB_TOKEN_REDACTED] "
                      "x_[GITHUB_TOKEN_REDACTED]_old"},
        RedactionCase{"github_lookalikes_kept",
                      "ghp_short gho_" + chars(kAlnum, 20) + " ghs_client_secret_name ghx_" +
                          chars(kAlnum, 36) + " github_pat_short",
                      "ghp_short gho_" + chars(kAlnum, 20) + " ghs_client_secret_name ghx_" +
                          chars(kAlnum, 36) + " github_pat_short"}),
    [](const ::testing::TestParamInfo<RedactionCase>& info) { return std::string(info.param.name); });

// A database address's password is at least what the rule of those schemes reads: up
// to an "@" on its line, whatever it holds (digits and "/" that look like a port, a
// quote, "/" and ":"), and on to the last "@" before the host. An address of another
// scheme with a port and a path keeps them.
INSTANTIATE_TEST_SUITE_P(
    DatabaseAddressPasswords, RedactSecrets,
    ::testing::Values(
        RedactionCase{"digits_and_slash_read_as_a_port", "postgres://app:2024/Secret@db/x",
                      "postgres://[USER]:[PASSWORD_REDACTED]@db/x"},
        RedactionCase{"quote_in_the_password", "mysql://root:p'ss@db/x", "mysql://[USER]:[PASSWORD_REDACTED]@db/x"},
        RedactionCase{"slash_then_colon", "postgres://app:pa/ss:x@db/x", "postgres://[USER]:[PASSWORD_REDACTED]@db/x"},
        RedactionCase{"at_then_slash_runs_to_the_host", "postgresql://app:p@ss/w0rd@db/x",
                      "postgresql://[USER]:[PASSWORD_REDACTED]@db/x"},
        RedactionCase{"every_scheme_of_the_rule",
                      "mssql://sa:12/34@db\nmongodb+srv://u:a\"b@c0.net/db\nMYSQL://root:x y@db\n",
                      "mssql://[USER]:[PASSWORD_REDACTED]@db\nmongodb+srv://[USER]:[PASSWORD_REDACTED]@c0.net/db\n"
                      "MYSQL://[USER]:[PASSWORD_REDACTED]@db\n"},
        // The "@" of a query, of a word after the address or of a link around it is no
        // part of the password; an address without a password, or of another scheme with
        // a port and a path, is kept.
        RedactionCase{"at_after_the_host_kept_with_a_slash",
                      "postgres://app:p@ss/w0rd@db/x?by=a@b and [mysql://root:pw@db/x](mysql://db/y) a@b",
                      "postgres://[USER]:[PASSWORD_REDACTED]@db/x?by=a@b and "
                      "[mysql://[USER]:[PASSWORD_REDACTED]@db/x](mysql://db/y) a@b"},
        RedactionCase{"ports_and_paths_kept", "http://host:8080/a@b redis://cache:6379/0@x\n",
                      "http://host:8080/a@b redis://cache:6379/0@x\n"},
        // A database address's user runs to the first ":" on its line, as the fixed rule
        // reads it: a path after the host that holds ":" and "@" is masked, not shown.
        RedactionCase{"database_user_and_path_masked_as_the_rule_reads_them",
                      "postgres://app@db/a:b@c\nmysql://see the docs: x@y\n",
                      "postgres://[USER]:[PASSWORD_REDACTED]@c\nmysql://[USER]:[PASSWORD_REDACTED]@y\n"},
        RedactionCase{"password_ends_at_its_line", "postgres://app:pa\nss@db\n", "postgres://app:pa\nss@db\n"}),
    [](const ::testing::TestParamInfo<RedactionCase>& info) { return std::string(info.param.name); });

// Masked text read again is what it was: a template in quotes is code (its marker would
// leave the template around it without "${"), and a value read after a marker as its
// key is masked in the first pass, blank lines between them or not.
INSTANTIATE_TEST_SUITE_P(
    MaskedAgainAsBefore, RedactSecrets,
    ::testing::Values(
        RedactionCase{"template_across_lines", "const clientSecret =\n`{\"apiKey\": \"${key}\"}`;\n",
                      "const clientSecret =\n`{\"apiKey\": \"${key}\"}`;\n"},
        RedactionCase{"templates_in_quotes_kept",
                      "\"password\": \"${DB_PASSWORD}\", 'secret': 'x-${s}'\n"
                      "body = \"{\\\"password\\\": \\\"${pw}\\\"}\"\n",
                      "\"password\": \"${DB_PASSWORD}\", 'secret': 'x-${s}'\n"
                      "body = \"{\\\"password\\\": \\\"${pw}\\\"}\"\n"},
        // The rule reads a template after a plain key as a value, as it always has.
        RedactionCase{"template_after_a_plain_key_masked", "password = \"${pw}\"",
                      "password = \"[SECRET_REDACTED]\""},
        RedactionCase{"dollar_without_brace_is_a_value", "\"password\": \"pa$$w0rd$\"",
                      "\"password\": \"[SECRET_REDACTED]\""},
        RedactionCase{"value_two_lines_below_a_marker",
                      "k = sk-" + chars(kAlnum, 24) + ":\n\n\"hunter22\"\n",
                      "k = [API_KEY_REDACTED]:\n\n\"[SECRET_REDACTED]\"\n"},
        RedactionCase{"value_lines_below_a_marker_and_its_colon",
                      "sk-" + chars(kAlnum, 24) + "\n\n:\n\n'hunter22'\nnext('x')\n",
                      "[API_KEY_REDACTED]\n\n:\n\n'[SECRET_REDACTED]'\nnext('x')\n"}),
    [](const ::testing::TestParamInfo<RedactionCase>& info) { return std::string(info.param.name); });

// The indexed languages' one-line string forms, default assignments, a connection
// string's password parameter and prefixed tokens; beside them, code that looks alike.
const std::string kOneLineLookalikes =
    "print(\"Password: '\" + pw + \"' accepted\")\n"
    "log('secret: \"' . $s . '\"');\n"
    "msg = \"password: '\", pw, \"'\"\n"
    "url = base + \"?password=\" + pw\nquery = \"&pwd=%s\" % pw\n"
    "conn = \"Server=db;Password={pw};AccountKey=${KEY};Pwd=<your-password>\"\n"
    "password = hunter22\n"
    "password ||= getpass()\n"
    "let password = r#\"ab\"#;\n"
    "npm_config_registry npm_" + chars(kAlnum, 20) + " glpat-short xapp-short\n";

INSTANTIATE_TEST_SUITE_P(
    OneLineForms, RedactSecrets,
    ::testing::Values(
        RedactionCase{"rust_raw_strings",
                      "let password = r#\"hunter22\"#;\nconst API_KEY: &str = r##\"a\"b" + chars(kAlnum, 8) +
                          "\"##;\nlet secret = br#\"hunter22\"#;\nlet db_password = r\"hunter22\";\n",
                      "let password = r#\"[SECRET_REDACTED]\"#;\nconst API_KEY: &str = r##\"[SECRET_REDACTED]\"##;\n"
                      "let secret = br#\"[SECRET_REDACTED]\"#;\nlet db_password = r\"[SECRET_REDACTED]\";\n"},
        RedactionCase{"triple_quotes",
                      "password = \"\"\"hunter22\"\"\"\napi_key = '''hunter22'''\n"
                      "SECRET_KEY = r\"\"\"a\"b\"\"c" + chars(kAlnum, 6) + "\"\"\"\n",
                      "password = \"\"\"[SECRET_REDACTED]\"\"\"\napi_key = '''[SECRET_REDACTED]'''\n"
                      "SECRET_KEY = r\"\"\"[SECRET_REDACTED]\"\"\"\n"},
        RedactionCase{"default_assignments", "password ||= \"hunter22\"\napiKey ?\?= 'hunter22'\n",
                      "password ||= \"[SECRET_REDACTED]\"\napiKey ?\?= '[SECRET_REDACTED]'\n"},
        RedactionCase{"jdbc_password_parameter", "jdbc:mysql://db:3306/app?user=root&password=hunter22&ssl=true",
                      "jdbc:mysql://db:3306/app?user=root&password=[SECRET_REDACTED]&ssl=true"},
        RedactionCase{"ado_net_passwords",
                      "\"Server=db;User Id=sa;Password=hunter22;\"\nServer=db;Uid=sa;Pwd=hunter22;Encrypt=true\n",
                      "\"Server=db;User Id=sa;Password=[SECRET_REDACTED];\"\n"
                      "Server=db;Uid=sa;Pwd=[SECRET_REDACTED];Encrypt=true\n"},
        RedactionCase{"azure_account_key",
                      "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=" + chars(kAlnum, 40) +
                          "+/==;EndpointSuffix=core.windows.net",
                      "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=[SECRET_REDACTED];"
                      "EndpointSuffix=core.windows.net"},
        RedactionCase{"prefixed_tokens",
                      "NPM_TOKEN=npm_" + chars(kAlnum, 36) + "\ntoken: glpat-" + chars(kBase64Url + kAlnum, 20) +
                          "\nSLACK_APP=xapp-1-A0" + chars(kUpperDigits, 8) + "-" + chars(kAlnum, 20) + "\n",
                      "NPM_TOKEN=[NPM_TOKEN_REDACTED]\ntoken: [GITLAB_TOKEN_REDACTED]\n"
                      "SLACK_APP=[SLACK_TOKEN_REDACTED]\n"},
        // A string joined to a variable after a prompt's quote is code; a value holding
        // the other kind of quote is still a value.
        RedactionCase{"one_line_lookalikes_kept", kOneLineLookalikes, kOneLineLookalikes},
        RedactionCase{"other_quote_inside_still_a_value",
                      "password = \"it's hunter22\"\nsecret: '\"quoted\" one'\n",
                      "password = \"[SECRET_REDACTED]\"\nsecret = \"[SECRET_REDACTED]\"\n"}),
    [](const ::testing::TestParamInfo<RedactionCase>& info) { return std::string(info.param.name); });

// Every white-space character may stand between a key and its value (a file
// with CR line ends, a tab, U+0085 from a Windows-1252 text read as Latin-1):
// each shape is masked with each of them.
TEST(RedactSecretsTest, NewShapesAreMaskedWhateverTheWhiteSpace) {
  const std::string secret = "sec" + chars(kAlnum, 12);
  const std::vector<std::string> separators{" ", "\t", "\r", "\n", "\v", "\u0085", "\r\n"};
  // Each shape with "~" where the white space goes.
  const std::vector<std::string> shapes{
      "ACCESS_TOKEN~=~\"" + secret + "\"",
      "apiToken:~'" + secret + "'",
      "DB_PASSWORD:~str~=~\"" + secret + "\"",
      "apiKey:~string~=~'" + secret + "'",
      "\"Authorization\":~\"Bearer~" + secret + "\"",
      "-H \"Authorization:~Bearer~" + secret + "\"",
  };
  for (const auto& shape : shapes) {
    for (const auto& ws : separators) {
      std::string text = shape;
      for (size_t at; (at = text.find('~')) != std::string::npos;) text.replace(at, 1, ws);
      const std::string out = redact_secrets(text);
      EXPECT_EQ(out.find(secret), std::string::npos) << shape << " with U+" << std::hex
                                                     << static_cast<int>(ws.back()) << ": " << out;
      EXPECT_NE(out.find("_REDACTED]"), std::string::npos) << out;
    }
  }
}

// The private-key regression: a bare PKCS#8 key next to text must not leak its body.
TEST(RedactSecretsTest, Pkcs8BodyNeverSurvives) {
  std::string text = "config\n" + pem("PRIVATE KEY") + "\n" + pem("ENCRYPTED PRIVATE KEY");
  std::string out = redact_secrets(text);
  EXPECT_EQ(out.find("MIIEpAIBAAKCAQEA"), std::string::npos) << out;
}

TEST(RedactSecretsTest, RulesAreBuiltOnceAndSharedAcrossThreads) {
  const auto* first = &redaction_rules();
  ASSERT_EQ(first->size(), 4u);
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      EXPECT_EQ(&redaction_rules(), first);
      results[i] = redact_secrets("password = \"hunter22\"");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "password = \"[SECRET_REDACTED]\"");
}

TEST(RedactSecretsTest, EveryRuleCompiles) {
  for (const auto& rule : redaction_rules()) {
    ASSERT_TRUE(rule.pattern);
    EXPECT_TRUE(rule.pattern->ok()) << rule.pattern->error();
  }
}

// Masking leaves a text of ASCII characters unread when it holds none of the words,
// so every match of every pattern must hold one. RE2's prefilter gives, for each
// pattern, the literals (in lower case) some combination of which each of its matches
// holds: with every one of them present that holds none of the words, the pattern must
// still be ruled out.
TEST(RedactSecretsTest, EveryMatchOfEveryPatternHoldsOneOfTheWords) {
  RE2::Options options;
  options.set_log_errors(false);
  const auto holds_a_word = [](const std::string& literal) {
    return std::ranges::any_of(masking_words(), [&](std::string_view word) { return literal.find(word) != std::string::npos; });
  };
  const std::vector<std::string_view> patterns = masking_patterns();
  ASSERT_GE(patterns.size(), 8u + 21u);
  for (std::string_view pattern : patterns) {
    re2::FilteredRE2 filter(1);
    int id = 0;
    ASSERT_EQ(filter.Add(re2::StringPiece(pattern.data(), pattern.size()), options, &id), RE2::NoError) << pattern;
    std::vector<std::string> literals;
    filter.Compile(&literals);
    std::vector<int> present;
    for (size_t i = 0; i < literals.size(); ++i)
      if (!holds_a_word(literals[i])) present.push_back(static_cast<int>(i));
    std::vector<int> possible;
    filter.AllPotentials(present, &possible);
    EXPECT_TRUE(possible.empty()) << "a match of " << pattern << " may hold none of the words";
  }
}

// A text without any of the words comes back as it is; one with a word in a case
// beyond ASCII (the long s, the Kelvin sign: the same letters to a pattern that
// ignores case) is still read and masked.
TEST(RedactSecretsTest, TextsWithoutTheWordsAreLeftAndLettersBeyondAsciiAreStillRead) {
  const std::pair<std::string, std::string> cases[] = {
      {"def handle_7(request):\n    return request.get(7)", "def handle_7(request):\n    return request.get(7)"},
      {"\x1b[31mred\x1b[0m and plain", "\x1b[31mred\x1b[0m and plain"},
      {"pa\u017F\u017Fword = \"hunter22\"", "pa\u017F\u017Fword = \"[SECRET_REDACTED]\""},
      {"api_\u212Aey = 'hunter22'", "api_\u212Aey = \"[SECRET_REDACTED]\""},
      {"PASSWORD = \"hunter22\"", "PASSWORD = \"[SECRET_REDACTED]\""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(redact_secrets(input), expected) << input;
}

}  // namespace
}  // namespace tavrin::store
