/*
 * Signs a user in to the cloud identity service with email and password, then writes a ledger
 * document for the current project to Firestore with the returned token. Endpoints come from the
 * environment and are checked to be bare https origins, or plain http on loopback. Messages built
 * from a reply go through Secrets, which masks the password, the API key and the token in each
 * form they may be echoed, and buffers carrying them are wiped with OPENSSL_cleanse.
 */
#include "portal/cloud_login.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/console.h"
#include "common/time.h"
#include "common/utf8.h"
#include "portal/http_client.h"
#include "portal/origin_policy.h"
#include "store/manifest.h"
#include "store/strict_json.h"
#include "store/utils.h"

namespace tavrin::portal {

namespace sj = store::strict_json;
using console::Color;
using nlohmann::ordered_json;

namespace {

// An unset or empty variable both give the fallback.
std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

std::string json_text(std::string_view text) {
  // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing, and non-ASCII is kept
  // as is.
  return ordered_json(text).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Texts to mask in whatever is shown. A reply may echo a secret as it was sent, so each
// secret is masked as it is, as written inside a JSON string (the request body) and
// percent-encoded (the query), the longest forms first.
class Secrets {
 public:
  void add(std::string_view secret) {
    // An empty secret would match at every position, so it is never added.
    if (secret.empty()) return;
    std::string in_json = json_text(secret);
    // The JSON form drops the surrounding quotes: a"b gives a"b, a\"b and a%22b.
    for (std::string form : {std::string(secret), in_json.substr(1, in_json.size() - 2),
                             percent_encode_segment(secret)}) {
      if (std::find(forms_.begin(), forms_.end(), form) == forms_.end()) forms_.push_back(std::move(form));
    }
    // Longest first, so a form that contains a shorter one is masked whole before the shorter
    // could cut it apart.
    std::sort(forms_.begin(), forms_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
  std::string mask(std::string text) const {
    for (const std::string& s : forms_) {
      // 10 is the length of [REDACTED], so the search resumes past the mask just written and never
      // matches inside it.
      for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 10))
        text.replace(at, s.size(), "[REDACTED]");
    }
    return text;
  }

 private:
  std::vector<std::string> forms_;
};

// A token is sent in a header: one with a control character (a line break) would add
// header lines of the reply's choosing.
bool is_header_safe(std::string_view token) {
  // Refuses bytes below 0x20 and DEL; bytes from 0x80 up pass.
  return std::none_of(token.begin(), token.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

// A buffer that holds a secret and is wiped when it goes.
struct WipedText {
  std::string text;
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

struct AuthResponse {
  std::string id_token;
  std::string email;
  std::string local_id;
};

constexpr std::array<std::string_view, 3> kAuthFields{"idToken", "email", "localId"};
const sj::RecordShape kAuthShape{"struct AuthResponse", kAuthFields, 3};

Result<AuthResponse> read_auth_response(std::string_view body) {
  auto doc = TRY(sj::Document::parse(body));
  sj::RecordReader reader(doc, kAuthShape);
  sj::RecordFields f = TRY(reader.fields(doc.root()));
  AuthResponse out;
  // Each field is read only when present; the shape's rule on absent fields is applied by
  // check_missing after the reads.
  if (f[0]) out.id_token = TRY(sj::read_string(doc, *f[0]));
  if (f[1]) out.email = TRY(sj::read_string(doc, *f[1]));
  if (f[2]) out.local_id = TRY(sj::read_string(doc, *f[2]));
  TRY_VOID(reader.check_missing(doc.root(), f));
  // The token goes into an Authorization header later, so it is checked here.
  if (!is_header_safe(out.id_token)) return fail("the idToken holds a control character");
  return out;
}

std::string ledger_body(std::string_view email, const store::TavrinManifest& manifest,
                        const std::filesystem::path& root) {
  ordered_json fields = ordered_json::object();
  // Each value is wrapped in a Firestore typed value, stringValue or timestampValue, as its REST
  // documents carry them.
  fields["email"] = {{"stringValue", email}};
  fields["project_name"] = {{"stringValue", manifest.name}};
  fields["project_path"] = {{"stringValue", root.string()}};
  fields["status"] = {{"stringValue", "Synced via Native TAVRIN CLI"}};
  fields["timestamp"] = {{"timestampValue", format_rfc3339(now_utc())}};
  return ordered_json{{"fields", fields}}.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

Result<std::string> checked_endpoint(std::string_view variable, std::string_view value) {
  std::string v(value);
  while (v.ends_with('/')) v.pop_back();
  std::string_view rest;
  bool plain = false;
  if (v.starts_with("https://")) {
    rest = std::string_view(v).substr(8);
  } else if (v.starts_with("http://")) {
    rest = std::string_view(v).substr(7);
    plain = true;
  } else {
    return fail("{} must be an https:// address: {}", variable, value);
  }
  // A path, query, fragment, user part or space would take the value beyond a bare origin, so all
  // are refused.
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos)
    return fail("{} must be a scheme and a host (and port) only: {}", variable, value);
  // Plain http is accepted only when the host (with port) is loopback, as judged by
  // is_loopback_host.
  if (plain && !is_loopback_host(rest))
    return fail("{} uses plain http, which is accepted only for a loopback host: {}", variable,
                value);
  return v;
}

Result<CloudSettings> cloud_settings_from_environment() {
  CloudSettings s;
  s.auth_endpoint = TRY(checked_endpoint(
      "TAVRIN_AUTH_ENDPOINT", env_or("TAVRIN_AUTH_ENDPOINT", "https://identitytoolkit.googleapis.com")));
  s.firestore_endpoint = TRY(checked_endpoint(
      "TAVRIN_FIRESTORE_ENDPOINT", env_or("TAVRIN_FIRESTORE_ENDPOINT", "https://firestore.googleapis.com")));
  s.cloud_project_id = env_or("TAVRIN_CLOUD_PROJECT_ID", "tavrin");
  // The API key has no default; without it the login fails before any request.
  s.web_api_key = env_or("TAVRIN_WEB_API_KEY", "");
  if (s.web_api_key.empty())
    return fail("TAVRIN_WEB_API_KEY is not set: the cloud login needs the web API key of the "
                "cloud project");
  s.account_portal = env_or("TAVRIN_ACCOUNT_PORTAL", "https://tavrin.dev/account");
  return s;
}

std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Only unreserved characters pass; every other byte, each byte of a multibyte UTF-8 character
    // included, becomes %XX in upper case: a b/c gives a%20b%2Fc.
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> extract_error_message(std::string_view body) {
  // Parsed without exceptions: anything but an object whose error object holds a string message
  // gives none.
  auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  auto error = parsed.find("error");
  if (error == parsed.end() || !error->is_object()) return std::nullopt;
  auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::nullopt;
  return message->get<std::string>();
}

std::string sign_in_hint(std::string_view message, std::string_view account_portal) {
  if (message == "USER_DISABLED") return "This account has been disabled by the administrator.";
  if (message == "EMAIL_NOT_FOUND")
    return fmt::format("No account found with this email. Register first at {}.", account_portal);
  if (message == "API_KEY_INVALID")
    return "API key rejected. The Firebase key may have HTTP referrer restrictions blocking CLI "
           "calls.";
  if (message == "INVALID_PASSWORD")
    return fmt::format("Wrong password. Try resetting it via {}.", account_portal);
  if (message == "INVALID_LOGIN_CREDENTIALS") return "Invalid email or password combination.";
  // Any other code, or a whole body that was not such JSON, gets this general hint.
  return "Check Firebase Console for account status.";
}

Result<void> cloud_login(const CloudSettings& settings, std::string_view email,
                         std::string_view password) {
  Secrets secrets;
  // Registered before any request, so every message built from a reply is masked.
  secrets.add(password);
  secrets.add(settings.web_api_key);
  // Texts quoted from a reply are shown masked and without the control characters
  // that would steer the terminal, here where they enter the message.
  auto masked_fail = [&](std::string text) {
    return fail(Error::already_shown(
        console::printable(secrets.mask(std::move(text)), /*keep_lines=*/true)));
  };

  console::print("  {} Connecting to TAVRIN Firebase Cloud...\n",
                 console::styled("✦", Color::Cyan).bold());

  HttpCall sign_in;
  sign_in.method = "POST";
  // The key travels in the query, hence the percent-encoded form among the masked secrets.
  sign_in.url = settings.auth_endpoint + "/v1/accounts:signInWithPassword?key=" +
                percent_encode_segment(settings.web_api_key);
  sign_in.headers = {"Content-Type: application/json"};
  WipedText request{ordered_json{{"email", email}, {"password", password}, {"returnSecureToken", true}}
                        .dump(-1, ' ', false, ordered_json::error_handler_t::replace)};
  sign_in.body = request.text;
  auto reply = http_exchange(sign_in);
  // The body copy in sign_in and the URL carrying the key are wiped as soon as the exchange is
  // done; request is wiped when it goes.
  OPENSSL_cleanse(sign_in.body.data(), sign_in.body.size());
  OPENSSL_cleanse(sign_in.url.data(), sign_in.url.size());
  if (!reply) return fail("Network error connecting to Firebase Auth");

  // Any status outside 2xx is reported with the service's error message when the body has one,
  // else the whole body, plus the matching hint.
  if (reply->status < 200 || reply->status > 299) {
    std::string text = reply->body ? lossy_utf8(*reply->body) : "Could not read response body";
    std::string message = extract_error_message(text).value_or(text);
    return masked_fail(fmt::format("Firebase Auth failed [HTTP {}]: {}\n\n  Hint: {}", reply->status,
                                   message, sign_in_hint(message, settings.account_portal)));
  }
  if (!reply->body) return masked_fail("error decoding response body: " + reply->body_error);
  auto auth = read_auth_response(*reply->body);
  if (!auth) return masked_fail("error decoding response body: " + auth.error().message());
  // From here the token lives in a wiped buffer and is masked in any later message.
  WipedText id_token{std::move(auth->id_token)};
  secrets.add(id_token.text);

  console::print("  {} Authenticated successfully as: {}\n", console::styled("✓", Color::Green).bold(),
                 console::styled(console::printable(secrets.mask(auth->email)), Color::Cyan));
  console::print("  {} Initiating Firestore ledger synchronization...\n",
                 console::styled("☁", Color::Cyan).bold());

  // The project is looked up only after a successful sign-in; a failure here returns its own error
  // as it is.
  std::filesystem::path root = TRY(store::require_project_root());
  store::TavrinManifest manifest = TRY(store::load_manifest(root));

  HttpCall ledger;
  ledger.method = "PATCH";
  // The document name is local_id, an underscore and the manifest id, encoded as one segment so a
  // slash in either cannot add a path level.
  ledger.url = fmt::format("{}/v1/projects/{}/databases/(default)/documents/sync_ledgers/{}",
                           settings.firestore_endpoint,
                           percent_encode_segment(settings.cloud_project_id),
                           percent_encode_segment(auth->local_id + "_" + manifest.id));
  WipedText authorization{"Authorization: Bearer " + id_token.text};
  ledger.headers = {authorization.text, "Content-Type: application/json"};
  ledger.body = ledger_body(email, manifest, root);
  auto written = http_exchange(ledger);
  // Wipes the header copies in ledger, the bearer one included; authorization is wiped when it
  // goes.
  for (std::string& h : ledger.headers) OPENSSL_cleanse(h.data(), h.size());
  if (!written) return masked_fail(written.error().message());
  if (written->status >= 200 && written->status <= 299) {
    console::print("  {} Firestore Sync Complete! Ledger stored securely in the cloud.\n",
                   console::styled("✓", Color::Green).bold());
    return {};
  }
  // A non-2xx reply shows its body, decoded lossily and masked.
  return masked_fail("Firestore Sync Failed: " + lossy_utf8(written->body.value_or("")));
}

}  // namespace tavrin::portal
