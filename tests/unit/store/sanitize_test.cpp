#include "store/sanitize.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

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
        RedactionCase{"json_key_kept", "{\"password\": \"hunter22\"}", "{\"password\": \"hunter22\"}"},
        RedactionCase{"unicode_spaces", "password\u00a0=\u3000\"hunter22\"",
                      "password = \"[SECRET_REDACTED]\""},
        RedactionCase{"line_break_spaces", "secret\n=\n\t'hunter22'", "secret = \"[SECRET_REDACTED]\""},
        RedactionCase{"value_across_lines", "passwd = \"line one\nline two\"",
                      "passwd = \"[SECRET_REDACTED]\""},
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
        RedactionCase{"plain_mongodb_kept", "mongodb://u:p@cluster0.example.net",
                      "mongodb://u:p@cluster0.example.net"},
        RedactionCase{"invalid_utf8_kept", std::string("\xff\xfe ok"), std::string("\xff\xfe ok")}),
    [](const ::testing::TestParamInfo<RedactionCase>& info) { return std::string(info.param.name); });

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

}  // namespace
}  // namespace tavrin::store
