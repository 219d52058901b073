// Credentials by their shape never reach the index, the context block, a file's
// content as an agent gets it, or the team hub; ordinary code that looks a little
// like them is served as it is.
#include <gtest/gtest.h>

#include <map>

#include "mcp_e2e_support.h"
#include "store/database.h"

namespace tavrin::test {
namespace {

using mcp::call_line;
using mcp::json;
using mcp::split_lines;

// Put together at run time, so that no whole token stands in the source.
std::string chars(std::string_view alphabet, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += alphabet[(i * 7) % alphabet.size()];
  return out;
}

struct Credential {
  const char* form;
  std::string value;
  const char* marker;
};

std::vector<Credential> credentials() {
  const std::string alnum = "aB3dE5fG7hJ9kLmN0pQrS2tUvW4xYz";
  const std::string upper = "QWERTY234567UIOPASDF";
  return {
      {"AWS access key id", "AKIA" + chars(upper, 16), "[AWS_ACCESS_KEY_REDACTED]"},
      {"GitHub token", "gh" "p_" + chars(alnum, 36), "[GITHUB_TOKEN_REDACTED]"},
      {"GitHub fine-grained token", "github" "_pat_" + chars(alnum + "_", 60), "[GITHUB_TOKEN_REDACTED]"},
      {"sk- API key", "sk" "-proj-" + chars(alnum + "-_", 48), "[API_KEY_REDACTED]"},
      {"Slack token", "xox" "b-" + chars("0123456789", 12) + "-" + chars(alnum, 24), "[SLACK_TOKEN_REDACTED]"},
      {"Google API key", "AI" "za" + chars(alnum + "-_", 35), "[GOOGLE_API_KEY_REDACTED]"},
      {"Stripe live key", "sk" "_live_" + chars(alnum, 28), "[STRIPE_KEY_REDACTED]"},
      {"JWT", "eyJ" + chars(alnum, 20) + ".eyJ" + chars(alnum, 30) + "." + chars(alnum + "-_", 43),
       "[JWT_REDACTED]"},
  };
}

const std::vector<std::string> kLookalikes = {
    "task-runner-configuration-options", "risk-assessment-framework-version", "ghp_short",
    "xoxz-not-a-slack-token", "AIzaTooShort", "eyJhbGciOiJIUzI1NiJ9"};

TEST(Redaction, CredentialShapesAreMaskedEverywhereOrdinaryCodeIsNot) {
  Sandbox sb;
  fs::path root = sb.make_dir("proj");
  std::string creds = "/// Deploy settings:\n";
  for (const auto& c : credentials()) creds += "/// " + std::string(c.form) + ": " + c.value + "\n";
  creds += "pub fn deploy() {}\n";
  write_text(root / "src" / "creds.rs", creds);
  std::string ordinary = "/// Names that only look like keys.\npub fn names() -> [&'static str; 6] {\n    [";
  for (const auto& word : kLookalikes) ordinary += "\"" + word + "\", ";
  ordinary += "]\n}\n";
  write_text(root / "src" / "ordinary.rs", ordinary);
  auto up = sb.tavrin({"power-up", root.string()});
  ASSERT_EQ(up.status, 0) << up.err;

  std::string pushed = "Notes from the deploy.\n";
  for (const auto& c : credentials()) pushed += std::string(c.form) + " = " + c.value + "\n";
  const std::string input = call_line(1, "get_project_context", nullptr) +
                            call_line(2, "get_file_content", {{"path", "creds.rs"}}) +
                            call_line(3, "push_to_master_brain",
                                      {{"title", "Deploy notes"}, {"content", pushed}}) +
                            call_line(4, "query_master_brain", {{"query", "Deploy notes"}}) +
                            call_line(5, "get_file_content", {{"path", "ordinary.rs"}});
  auto r = sb.tavrin({"start-mcp"}, mcp::run_in(root, input));
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  auto text = [&](size_t i) {
    json reply = json::parse(lines[i]);
    EXPECT_TRUE(reply.contains("result")) << lines[i];
    return reply["result"]["content"][0]["text"].get<std::string>();
  };
  struct Place {
    const char* name;
    std::string text;
  };
  std::string hub_rows;
  {
    auto hub = store::DatabasePool::open(sb.home() / ".tavrin" / "sessions.db",
                                         {.mode = store::OpenMode::ReadOnly});
    ASSERT_TRUE(hub) << hub.error().full();
    auto rows = hub->query("SELECT content FROM synced_memories");
    ASSERT_TRUE(rows) << rows.error().full();
    for (const auto& row : *rows) hub_rows += row.text(0);
  }
  std::string index_rows;
  {
    auto index = store::DatabasePool::open(root / ".tavrin" / "index.sqlite",
                                           {.mode = store::OpenMode::ReadOnly});
    ASSERT_TRUE(index) << index.error().full();
    auto rows = index->query(
        "SELECT coalesce(content, '') || coalesce(semantic_intent, '') FROM memory_units");
    ASSERT_TRUE(rows) << rows.error().full();
    for (const auto& row : *rows) index_rows += row.text(0) + "\n";
  }
  const Place places[] = {
      {"index", index_rows},        {"context block", text(0)}, {"get_file_content", text(1)},
      {"hub as stored", hub_rows}, {"hub as queried", text(3)},
  };
  for (const auto& c : credentials()) {
    for (const auto& place : places) {
      SCOPED_TRACE(std::string(c.form) + " in the " + place.name);
      EXPECT_EQ(place.text.find(c.value), std::string::npos) << place.text;
      EXPECT_NE(place.text.find(c.marker), std::string::npos) << place.text;
    }
  }
  for (const auto& word : kLookalikes) EXPECT_NE(text(4).find("\"" + word + "\""), std::string::npos) << word;
}

// Keys ending in "token", bearer credentials and type annotations, as source files of
// several languages hold them: masked in a file's content as an agent gets it and in
// the snippets of `tavrin search`; code that only names tokens is served as it is.
TEST(Redaction, CommonSecretShapesAreMaskedInFileContentAndSearch) {
  struct Shape {
    const char* file;
    std::string line;  // "{}" stands for the secret
    const char* marker;
  };
  const std::vector<Shape> shapes = {
      {"settings.py", "ACCESS_TOKEN = \"{}\"", "[SECRET_REDACTED]"},
      {"settings.py", "refresh_token = '{}'", "[SECRET_REDACTED]"},
      {"settings.py", "GITHUB_TOKEN = \"{}\"", "[SECRET_REDACTED]"},
      {"settings.py", "DB_PASSWORD: str = \"{}\"", "[SECRET_REDACTED]"},
      {"settings.py", "password: Optional[str] = \"{}\"", "[SECRET_REDACTED]"},
      {"client.js", "const config = { apiToken: \"{}\" };", "[SECRET_REDACTED]"},
      {"client.js", "const other = { accessToken: '{}' };", "[SECRET_REDACTED]"},
      {"client.js", "fetch(url, { headers: { \"Authorization\": \"Bearer {}\" } });",
       "[BEARER_TOKEN_REDACTED]"},
      {"client.js", "// curl -H \"Authorization: Bearer {}\" https://api.example.com",
       "[BEARER_TOKEN_REDACTED]"},
      {"config.ts", "export const apiKey: string = \"{}\";", "[SECRET_REDACTED]"},
      {"main.go", "var API_TOKEN string = \"{}\"", "[SECRET_REDACTED]"},
  };
  const std::vector<std::string> kept = {
      "tokenizer = \"bert-base-uncased\"", "eos_token = \"</s>\"", "token = get_token()",
      "headers = {\"Authorization\": f\"Bearer {token}\"}"};

  Sandbox sb;
  fs::path root = sb.make_dir("proj");
  std::map<std::string, std::string> files;
  std::vector<std::string> secrets;
  for (size_t i = 0; i < shapes.size(); ++i) {
    // Each line carries a word of its own, for a search to find it by.
    secrets.push_back("s" + std::to_string(i) + "Q7" + chars("aB3dE5fG7hJ9kLmN0pQ", 14));
    std::string line = shapes[i].line;
    line.replace(line.find("{}"), 2, secrets[i]);
    const bool hash_comment = std::string_view(shapes[i].file).ends_with(".py");
    files[shapes[i].file] += line + (hash_comment ? "  # wombat" : "  // wombat") + std::to_string(i) + "\n";
  }
  for (const auto& line : kept) files["settings.py"] += line + "\n";
  for (const auto& [name, text] : files) write_text(root / "src" / name, text);
  auto up = sb.tavrin({"power-up", root.string()});
  ASSERT_EQ(up.status, 0) << up.err;

  std::string input;
  int id = 0;
  for (const auto& [name, text] : files) input += call_line(id++, "get_file_content", {{"path", name}});
  auto r = sb.tavrin({"start-mcp"}, mcp::run_in(root, input));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string content;
  for (const auto& line : split_lines(r.out))
    content += json::parse(line)["result"]["content"][0]["text"].get<std::string>();

  for (size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE(shapes[i].line);
    std::string masked = shapes[i].line;
    masked.replace(masked.find("{}"), 2, shapes[i].marker);
    EXPECT_EQ(content.find(secrets[i]), std::string::npos) << content;
    EXPECT_NE(content.find(masked), std::string::npos) << content;

    auto found = sb.tavrin({"search", "wombat" + std::to_string(i)}, mcp::run_in(root));
    ASSERT_EQ(found.status, 0) << found.err;
    EXPECT_NE(found.out.find("wombat" + std::to_string(i)), std::string::npos) << found.out;
    EXPECT_EQ(found.out.find(secrets[i]), std::string::npos) << found.out;
    EXPECT_NE(found.out.find(shapes[i].marker), std::string::npos) << found.out;
  }
  for (const auto& line : kept) EXPECT_NE(content.find(line), std::string::npos) << line;
}

// Secret shapes of real code, one fixture file per language, through the real
// index and `get_file_content`: each line is served masked exactly as expected,
// and the code beside them that only looks alike is served as written.
TEST(Redaction, SecretShapesOfRealCodeAreMaskedThroughTheIndex) {
  struct Shape {
    const char* file;
    std::string line;    // "{}" stands for the secret
    std::string masked;  // the line as served
  };
  const std::string gh = "gh";  // kept apart, so that no whole token prefix stands in the source
  const std::vector<Shape> shapes = {
      {"settings.py", "app.config['SECRET_KEY'] = '{}'", "app.config['SECRET_KEY'] = '[SECRET_REDACTED]'"},
      {"settings.py", "os.environ[\"DB_PASSWORD\"] = \"{}\"",
       "os.environ[\"DB_PASSWORD\"] = \"[SECRET_REDACTED]\""},
      {"settings.py", "settings[\"api_key\"] = \"{}\"", "settings[\"api_key\"] = \"[SECRET_REDACTED]\""},
      {"settings.py", "password = \"quo'te{}\"", "password = \"[SECRET_REDACTED]\""},
      {"settings.py", "password: Union[str, None] = \"{}\"",
       "password: Union[str, None] = \"[SECRET_REDACTED]\""},
      {"config.ts", "  password?: string = \"{}\";", "  password?: string = \"[SECRET_REDACTED]\";"},
      {"config.ts", "  apiKey: string | undefined = \"{}\";",
       "  apiKey: string | undefined = \"[SECRET_REDACTED]\";"},
      {"db.go", "const dsn = \"postgresql://app:P@ss{}@db.local/prod\"",
       "const dsn = \"postgresql://[USER]:[PASSWORD_REDACTED]@db.local/prod\""},
      {"db.go", "const classic = \"" + gh + "p_{}\"", "const classic = \"[GITHUB_TOKEN_REDACTED]\""},
      {"db.go", "const oauth = \"" + gh + "o_{}\"", "const oauth = \"[GITHUB_TOKEN_REDACTED]\""},
      {"db.go", "const user = \"" + gh + "u_{}\"", "const user = \"[GITHUB_TOKEN_REDACTED]\""},
      {"db.go", "const server = \"" + gh + "s_{}\"", "const server = \"[GITHUB_TOKEN_REDACTED]\""},
      {"db.go", "const refresh = \"" + gh + "r_{}\"", "const refresh = \"[GITHUB_TOKEN_REDACTED]\""},
      {"db.go", "const fine = \"github_pat_11{}\"", "const fine = \"[GITHUB_TOKEN_REDACTED]\""},
      {"db.go", "const glued = \"token:\\n" + gh + "p_{}\"", "const glued = \"token:\\n[GITHUB_TOKEN_REDACTED]\""},
      // String literals with a prefix, arrows and comparisons, backtick strings, JSON
      // inside a string, an address password holding "/".
      {"settings.py", "app.secret_key = b'{}'", "app.secret_key = b'[SECRET_REDACTED]'"},
      {"settings.py", "SECRET_KEY = r\"{}\"", "SECRET_KEY = r\"[SECRET_REDACTED]\""},
      {"settings.py", "API_KEY = f\"{}\"", "API_KEY = f\"[SECRET_REDACTED]\""},
      {"settings.py", "DB_PASSWORD = u\"{}\"", "DB_PASSWORD = u\"[SECRET_REDACTED]\""},
      {"settings.py", "if password == \"{}\":", "if password == \"[SECRET_REDACTED]\":"},
      {"settings.py", "body = \"{\\\"password\\\": \\\"{}\\\"}\"",
       "body = \"{\\\"password\\\": \\\"[SECRET_REDACTED]\\\"}\""},
      {"routes.js", "  'password' => '{}',", "  'password' => '[SECRET_REDACTED]',"},
      {"routes.js", "  :password => '{}',", "  :password => '[SECRET_REDACTED]',"},
      {"routes.js", "if (apiKey === '{}') {}", "if (apiKey === '[SECRET_REDACTED]') {}"},
      {"routes.js", "const password = `{}`;", "const password = `[SECRET_REDACTED]`;"},
      {"db.go", "\tPassword: `{}`,", "\tPassword: `[SECRET_REDACTED]`,"},
      {"db.go", "password := \"{}\"", "password := \"[SECRET_REDACTED]\""},
      {"db.go", "if secret != \"{}\" {}", "if secret != \"[SECRET_REDACTED]\" {}"},
      {"db.go", "const cache = \"redis://:ab/{}@cache:6379\"",
       "const cache = \"redis://[USER]:[PASSWORD_REDACTED]@cache:6379\""},
  };
  const std::map<std::string, std::vector<std::string>> lookalikes = {
      {"settings.py",
       {"config['DEBUG'] = 'true'", "tokenizer = AutoTokenizer.from_pretrained(\"bert-base-uncased\")",
        "eos_token = \"</s>\"", "token = get_token()", "SECRET_KEY = os.environ[\"SECRET_KEY\"]",
        "max_tokens = 512", "if not password: error = \"Password required\"",
        "password = f\"{user}:{pw}\""}},
      {"routes.js",
       {"const url = \"https://host:8080/path\";", "const login = \"https://user@host/a:b@c\";",
        "const shown = `${prefix}-${suffix}`;", "if (typeof password !== 'string') {}",
        "  'password' => $request->input('password'),"}},
      {"config.ts", {"  password?: string;", "  retries: number | undefined = 3;"}},
      {"db.go", {"const short = \"" + gh + "p_short\"", "const mail = \"mailto:team@db.local\""}},
  };

  Sandbox sb;
  fs::path root = sb.make_dir("proj");
  std::map<std::string, std::string> files;
  std::vector<std::string> secrets;
  for (size_t i = 0; i < shapes.size(); ++i) {
    // 36 letters and digits, each secret its own.
    secrets.push_back("Q" + std::to_string(100 + i) + chars("aB3dE5fG7hJ9kLmN0pQrS2tUvW4xYz", 32));
    std::string line = shapes[i].line;
    line.replace(line.find("{}"), 2, secrets[i]);
    files[shapes[i].file] += line + "\n";
  }
  for (const auto& [file, lines] : lookalikes)
    for (const auto& line : lines) files[file] += line + "\n";
  for (const auto& [name, text] : files) write_text(root / "src" / name, text);
  auto up = sb.tavrin({"power-up", root.string()});
  ASSERT_EQ(up.status, 0) << up.err;

  std::string input;
  int id = 0;
  for (const auto& [name, text] : files) input += call_line(id++, "get_file_content", {{"path", name}});
  auto r = sb.tavrin({"start-mcp"}, mcp::run_in(root, input));
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> served;
  {
    auto lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), files.size()) << r.out;
    id = 0;
    for (const auto& [name, text] : files)
      served[name] = json::parse(lines[id++])["result"]["content"][0]["text"].get<std::string>();
  }
  for (size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE(shapes[i].line);
    const std::string& text = served[shapes[i].file];
    EXPECT_EQ(text.find(secrets[i]), std::string::npos) << text;
    EXPECT_NE(text.find("\n" + shapes[i].masked + "\n"), std::string::npos) << text;
  }
  for (const auto& [file, lines] : lookalikes)
    for (const auto& line : lines) EXPECT_NE(served[file].find("\n" + line + "\n"), std::string::npos) << line;
}

// A prompt's colon and quote are no key and value: the lines after it are stored as
// written, so a search finds them and an agent reads the whole file.
TEST(Redaction, APromptKeepsTheLinesAfterItThroughTheIndexAndSearch) {
  Sandbox sb;
  fs::path root = sb.make_dir("proj");
  const std::string login =
      "import getpass\n\n"
      "def login(user):\n"
      "    pw = getpass.getpass(\"Password: \")\n"
      "    check(user, pw)\n"
      "    print(\"Logged in as\", user)\n";
  write_text(root / "src" / "login.py", login);
  auto up = sb.tavrin({"power-up", "."}, mcp::run_in(root));
  ASSERT_EQ(up.status, 0) << up.err;

  auto found = sb.tavrin({"search", "check"}, mcp::run_in(root));
  ASSERT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("login.py"), std::string::npos) << found.out;

  auto r = sb.tavrin({"start-mcp"}, mcp::run_in(root, call_line(1, "get_file_content", {{"path", "login.py"}})));
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  const std::string text = json::parse(lines[0])["result"]["content"][0]["text"];
  EXPECT_NE(text.find("```\n" + login + "\n```"), std::string::npos) << text;
}

// The answer a tool gives is masked once more as a whole; a value that a cut left open
// (a snippet, the index's 8192 characters) is open only to its line's end there, so
// nothing after it in the answer is taken for part of it.
TEST(Redaction, AWholeAnswerKeepsWhatFollowsAValueItsCutLeftOpen) {
  Sandbox sb;
  fs::path root = sb.make_dir("proj");
  // The first result's snippet (ten words) ends inside the masked value, which a value
  // shape masks alone and leaves without its closing quote; the next result holds a
  // quote of the same kind.
  write_text(root / "src" / "a.py",
             "# zebra zebra zebra alpha beta\n"
             "DB_PASSWORD: str = 'hunter22hunter22' theta iota kappa lambda mu nu xi omicron\n");
  write_text(root / "src" / "b.py", "def second():\n    label = 'zebra two'\n    return label\n");
  // The index keeps this file's first 8192 characters: they end just after a masked
  // value's marker, before its closing quote; the file goes on.
  const std::string masked_line = "DB_PASSWORD: str = '[SECRET_REDACTED]";
  std::string filler;
  while (filler.size() + 40 < 8192 - masked_line.size()) filler += "value = compute(value) + 1  # step\n";
  filler += "# " + std::string(8192 - masked_line.size() - filler.size() - 3, 'x') + "\n";
  ASSERT_EQ(filler.size() + masked_line.size(), 8192u);
  write_text(root / "src" / "long.py",
             filler + "DB_PASSWORD: str = 'hunter22hunter22'\nprint('done')\n" + std::string(200, '#') + "\n");
  auto up = sb.tavrin({"power-up", "."}, mcp::run_in(root));
  ASSERT_EQ(up.status, 0) << up.err;

  const std::string input = call_line(1, "search_symbols", {{"query", "zebra"}}) +
                            call_line(2, "get_file_content", {{"path", "long.py"}});
  auto r = sb.tavrin({"start-mcp"}, mcp::run_in(root, input));
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  const std::string search = json::parse(lines[0])["result"]["content"][0]["text"];
  const std::string file = json::parse(lines[1])["result"]["content"][0]["text"];

  // Both results, each with its header, path and snippet, in order.
  size_t at = 0;
  for (const std::string part : {"\n1. file\n   File: ", "src/a.py\n   Snippet: ", "\n\n2. file\n   File: ",
                                 "src/b.py\n   Snippet: "}) {
    at = search.find(part, at == std::string::npos ? 0 : at);
    EXPECT_NE(at, std::string::npos) << part << " missing or out of order:\n" << search;
  }
  EXPECT_NE(search.find("DB_PASSWORD: str = '[SECRET_REDACTED]"), std::string::npos) << search;
  EXPECT_NE(search.find("label = '[zebra] two' return label"), std::string::npos) << search;
  EXPECT_EQ(search.find("hunter22"), std::string::npos) << search;

  // The content to its cut, its closing fence and the note after it.
  EXPECT_NE(file.find("\n" + masked_line + "\n```\nNote: The index keeps only the first 8192 characters of a "
                      "file; the file continues beyond what is shown.\n"),
            std::string::npos)
      << file.substr(file.size() > 600 ? file.size() - 600 : 0);
  EXPECT_EQ(file.find("hunter22"), std::string::npos);
}

// The answer's text of a tools/call reply.
std::vector<std::string> answers_to(const Sandbox& sb, const fs::path& root, const std::string& input) {
  auto r = sb.tavrin({"start-mcp"}, mcp::run_in(root, input));
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> texts;
  for (const std::string& line : split_lines(r.out)) texts.push_back(json::parse(line)["result"]["content"][0]["text"]);
  return texts;
}

// Each part in order, each after the one before; the first missing one, or "".
std::string missing_in_order(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return part;
    at += part.size();
  }
  return "";
}

// A private key's BEGIN line in one stored item and its END line in another are no key
// block: the net over a whole answer masks each item (a result, a match) on its own, so
// every item keeps its header, its path and its closing fence.
TEST(Redaction, AKeysBeginAndEndInTwoItemsOfAnAnswerJoinNoItems) {
  Sandbox sb;
  fs::path root = sb.make_dir("proj");
  write_text(root / "a.py", "B = \"-----BEGIN RSA PRIVATE KEY-----\"  # zebraword\n");
  write_text(root / "c.py", "C = 1  # zebraword\n");
  write_text(root / "b.py", "# zebraword\nE = \"-----END RSA PRIVATE KEY-----\"\n");
  write_text(root / "x.py", "def load():\n    return \"-----BEGIN RSA PRIVATE KEY-----\"\n");
  write_text(root / "y.py", "def load():\n    return \"-----END RSA PRIVATE KEY-----\"\n");
  auto up = sb.tavrin({"power-up", "."}, mcp::run_in(root));
  ASSERT_EQ(up.status, 0) << up.err;

  const auto texts = answers_to(sb, root,
                                call_line(1, "search_symbols", {{"query", "zebraword"}}) +
                                    call_line(2, "get_symbol_info", {{"name", "load"}}));
  ASSERT_EQ(texts.size(), 2u);
  const std::string& search = texts[0];
  for (const char* file : {"a.py", "b.py", "c.py"})
    EXPECT_NE(search.find("   File: " + (root / file).string() + "\n   Snippet: "), std::string::npos)
        << file << "\n" << search;
  EXPECT_EQ(missing_in_order(search, {"Search results for query: zebraword\n\n", "1. file\n", "\n\n2. file\n",
                                      "\n\n3. file\n"}),
            "")
      << search;
  EXPECT_NE(search.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos) << search;
  EXPECT_NE(search.find("-----END RSA PRIVATE KEY-----"), std::string::npos) << search;

  const std::string& info = texts[1];
  EXPECT_EQ(missing_in_order(info, {"Information for symbol: load\n\n", "Match #1:\n", "  File: ",
                                    "  Definition Snippet:\n```\n", "\n```\n\n", "Match #2:\n", "  File: ",
                                    "  Definition Snippet:\n```\n", "\n```\n\n"}),
            "")
      << info;
  for (const char* file : {"x.py", "y.py"})
    EXPECT_NE(info.find("  File: " + (root / file).string() + "\n"), std::string::npos) << file << "\n" << info;
}

// The topic an agent gives `get_user_context` is kept in sessions.db and shown to
// every other tab: it is stored masked and shown masked.
TEST(Redaction, UserContextTopicIsStoredAndShownMasked) {
  Sandbox sb;
  const fs::path root = mcp::indexed_project(sb);
  const std::string secret = "topicQ7" + chars("aB3dE5fG7hJ9kLmN0pQ", 12);
  const std::string input =
      call_line(1, "get_user_context",
                {{"tab_id", "t1"}, {"topic", "rotating DB_PASSWORD: str = \"" + secret + "\""}}) +
      call_line(2, "get_user_context", {{"tab_id", "t2"}, {"llm", "claude"}});
  auto r = sb.tavrin({"start-mcp"}, mcp::run_in(root, input));
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  const std::string other_tab = json::parse(lines[1])["result"]["content"][0]["text"];
  EXPECT_NE(other_tab.find("[t1: rotating DB_PASSWORD: str = \"[SECRET_REDACTED]\"]"), std::string::npos)
      << other_tab;
  EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;

  auto sessions = store::DatabasePool::open(sb.home() / ".tavrin" / "sessions.db",
                                            {.mode = store::OpenMode::ReadOnly});
  ASSERT_TRUE(sessions) << sessions.error().full();
  auto row = sessions->query_one("SELECT topic FROM active_sessions WHERE tab_id = 't1'");
  ASSERT_TRUE(row) << row.error().full();
  EXPECT_EQ(row->text(0), "rotating DB_PASSWORD: str = \"[SECRET_REDACTED]\"");
  auto shown = sb.tavrin({"sessions"}, mcp::run_in(root));
  EXPECT_EQ(shown.out.find(secret), std::string::npos) << shown.out;
}

// Through the real index and `get_file_content`: each database address's password is
// masked at least as far as the rule of its scheme reads it, the one-line string forms,
// defaults, connection-string passwords and prefixed tokens are masked, a prompt joined
// to a variable is kept, and texts whose masking a second pass once changed are served
// exactly as they are stored.
TEST(Redaction, AddressesOneLineFormsAndMaskedTextAreServedAsStored) {
  const std::string alnum = "aB3dE5fG7hJ9kLmN0pQrS2tUvW4xYz";
  struct File {
    const char* name;
    std::string text;    // as written
    std::string masked;  // as stored and served
  };
  const std::string sk = "sk" "-" + chars(alnum, 24);
  const std::vector<File> files = {
      {"db.py",
       "A = \"postgres://app:2024/Secret@db/x\"\n"
       "B = \"mysql://root:p'ss@db/x\"\n"
       "C = \"postgres://app:pa/ss:x@db/x\"\n"
       "D = \"postgresql://app:p@ss/w0rd@db/x\"\n"
       "E = \"http://host:8080/a@b\"\n",
       "A = \"postgres://[USER]:[PASSWORD_REDACTED]@db/x\"\n"
       "B = \"mysql://[USER]:[PASSWORD_REDACTED]@db/x\"\n"
       "C = \"postgres://[USER]:[PASSWORD_REDACTED]@db/x\"\n"
       "D = \"postgresql://[USER]:[PASSWORD_REDACTED]@db/x\"\n"
       "E = \"http://host:8080/a@b\"\n"},
      {"template.js", "const clientSecret =\n`{\"apiKey\": \"${key}\"}`;\n",
       "const clientSecret =\n`{\"apiKey\": \"${key}\"}`;\n"},
      {"marker.py", "k = " + sk + ":\n\n\"hunter22\"\n", "k = [API_KEY_REDACTED]:\n\n\"[SECRET_REDACTED]\"\n"},
      {"forms.rs", "let password = r#\"hunter22\"#;\nlet api_key = r##\"hunter22\"##;\n",
       "let password = r#\"[SECRET_REDACTED]\"#;\nlet api_key = r##\"[SECRET_REDACTED]\"##;\n"},
      {"forms.py",
       "password = \"\"\"hunter22\"\"\"\napi_key = '''hunter22'''\n"
       "print(\"Password: '\" + pw + \"' accepted\")\nDB_PASSWORD = \"it's hunter22\"\n",
       "password = \"\"\"[SECRET_REDACTED]\"\"\"\napi_key = '''[SECRET_REDACTED]'''\n"
       "print(\"Password: '\" + pw + \"' accepted\")\nDB_PASSWORD = \"[SECRET_REDACTED]\"\n"},
      {"defaults.js",
       "password ||= \"hunter22\";\napiKey ?\?= \"hunter22\";\n"
       "const jdbc = \"jdbc:mysql://db:3306/app?user=root&password=hunter22&ssl=true\";\n"
       "const ado = \"Server=db;User Id=sa;Password=hunter22;\";\nconst odbc = \"Server=db;Pwd=hunter22;\";\n"
       "const azure = \"AccountName=a;AccountKey=" + chars(alnum, 40) + "==;\";\n"
       "const npm = \"npm_" + chars(alnum, 36) + "\";\nconst gitlab = \"glpat-" + chars(alnum, 20) + "\";\n"
       "const slack = \"xapp-1-A0" + chars(alnum, 30) + "\";\n",
       "password ||= \"[SECRET_REDACTED]\";\napiKey ?\?= \"[SECRET_REDACTED]\";\n"
       "const jdbc = \"jdbc:mysql://db:3306/app?user=root&password=[SECRET_REDACTED]&ssl=true\";\n"
       "const ado = \"Server=db;User Id=sa;Password=[SECRET_REDACTED];\";\n"
       "const odbc = \"Server=db;Pwd=[SECRET_REDACTED];\";\n"
       "const azure = \"AccountName=a;AccountKey=[SECRET_REDACTED];\";\n"
       "const npm = \"[NPM_TOKEN_REDACTED]\";\nconst gitlab = \"[GITLAB_TOKEN_REDACTED]\";\n"
       "const slack = \"[SLACK_TOKEN_REDACTED]\";\n"},
  };

  Sandbox sb;
  fs::path root = sb.make_dir("proj");
  for (const auto& file : files) write_text(root / "src" / file.name, file.text);
  auto up = sb.tavrin({"power-up", root.string()});
  ASSERT_EQ(up.status, 0) << up.err;

  std::string input;
  for (size_t i = 0; i < files.size(); ++i)
    input += call_line(static_cast<int>(i), "get_file_content", {{"path", files[i].name}});
  auto r = sb.tavrin({"start-mcp"}, mcp::run_in(root, input));
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), files.size()) << r.out;

  auto index = store::DatabasePool::open(root / ".tavrin" / "index.sqlite", {.mode = store::OpenMode::ReadOnly});
  ASSERT_TRUE(index) << index.error().full();
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    auto row = index->query_one("SELECT content FROM memory_units WHERE unit_type = 'file' AND file_path = ?1",
                                (root / "src" / files[i].name).string());
    ASSERT_TRUE(row) << row.error().full();
    EXPECT_EQ(row->text(0), files[i].masked);
    const std::string served = json::parse(lines[i])["result"]["content"][0]["text"];
    EXPECT_NE(served.find("\n" + files[i].masked), std::string::npos) << served;
  }
}

// Lines whose values the fixed rules mask, each read within its line: white space of
// every kind between a key and "=" or ":", a value opened with one kind of quote and
// closed with the other (one that runs on into a second key among them), a backslash
// before the closing quote, and a key block whose first END line has no type word.
// Neither the index nor `get_file_content` holds a value, and the code after each is
// kept.
TEST(Redaction, WhatTheFixedRulesMaskOnALineIsNeitherStoredNorServed) {
  struct Line {
    std::string text;
    std::vector<std::string> secrets;
  };
  const std::vector<Line> lines = {
      {"password\f= \"${abcd}\"", {"${abcd}"}},
      {"aws_access_key\v= \"abcdefgh\"", {"abcdefgh"}},
      {"api_key\u0085= \"nelQ7value\"", {"nelQ7value"}},
      {"auth_token\u2028= 'lsepQ7value'", {"lsepQ7value"}},
      {"DB_PASSWORD\u2029: \"psepQ7value\"", {"psepQ7value"}},
      {"password = \"hunter22'", {"hunter22"}},
      {"secret = \"abc'; password = \"twoQ7hunter\";", {"twoQ7hunter"}},
      {"password = \"C:\\temp\\\";", {"C:\\temp"}},
      {"secret = 'abcd\\'", {"abcd"}},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIEfirstQ7body\n-----END PRIVATE KEY-----\nMIIEsecondQ7body\n"
       "-----END RSA PRIVATE KEY-----",
       {"MIIEfirstQ7body", "MIIEsecondQ7body", "-----END PRIVATE KEY-----"}},
  };
  std::string file;
  for (size_t i = 0; i < lines.size(); ++i)
    file += lines[i].text + "\nafter_" + std::to_string(i) + " = compute(" + std::to_string(i) + ")\n";

  Sandbox sb;
  fs::path root = sb.make_dir("proj");
  write_text(root / "src" / "settings.py", file);
  auto up = sb.tavrin({"power-up", root.string()});
  ASSERT_EQ(up.status, 0) << up.err;

  std::string stored, every_row;
  {
    auto index = store::DatabasePool::open(root / ".tavrin" / "index.sqlite", {.mode = store::OpenMode::ReadOnly});
    ASSERT_TRUE(index) << index.error().full();
    auto row = index->query_one("SELECT content FROM memory_units WHERE unit_type = 'file' AND file_path = ?1",
                                (root / "src" / "settings.py").string());
    ASSERT_TRUE(row) << row.error().full();
    stored = row->text(0);
    auto rows = index->query("SELECT coalesce(content, '') || coalesce(semantic_intent, '') FROM memory_units");
    ASSERT_TRUE(rows) << rows.error().full();
    for (const auto& r : *rows) every_row += r.text(0) + "\n";
  }
  const auto texts = answers_to(sb, root, call_line(1, "get_file_content", {{"path", "settings.py"}}));
  ASSERT_EQ(texts.size(), 1u);
  const std::string& served = texts[0];

  std::vector<std::string> after;
  for (size_t i = 0; i < lines.size(); ++i)
    after.push_back("\nafter_" + std::to_string(i) + " = compute(" + std::to_string(i) + ")\n");
  struct Place {
    const char* name;
    const std::string& text;
    bool whole_file;
  };
  for (const Place& place : {Place{"index", stored, true}, Place{"every stored unit", every_row, false},
                             Place{"get_file_content", served, true}}) {
    SCOPED_TRACE(place.name);
    const std::string& text = place.text;
    for (const Line& line : lines)
      for (const std::string& secret : line.secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    if (place.whole_file) {
      EXPECT_EQ(missing_in_order(text, after), "") << text;
      EXPECT_NE(text.find("[SECRET_REDACTED]"), std::string::npos) << text;
      EXPECT_NE(text.find("[AWS_SECRET_REDACTED]"), std::string::npos) << text;
      EXPECT_NE(text.find("\n[PRIVATE_KEY_REDACTED]\nafter_9 = "), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace tavrin::test
