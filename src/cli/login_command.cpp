// `login EMAIL`: the password from the hidden prompt, else TAVRIN_PASSWORD, then the
// cloud login. A failure is one red line on standard output and status 1.
#include <openssl/crypto.h>

#include <cstdlib>

#include "cli/handlers.h"
#include "common/console.h"
#include "common/utf8.h"
#include "platform/password_prompt.h"
#include "portal/cloud_login.h"
#include "store/shown.h"

namespace tavrin::cli {

namespace {

int failed(const Error& e) {
  console::print("  {} {}\n", console::styled("✗", console::Color::Red).bold(),
                 e.shown_message(store::shown_prose));
  return 1;
}

}  // namespace

int run_login(const Login& args) {
  auto settings = portal::cloud_settings_from_environment();
  if (!settings) return failed(settings.error());

  std::string password;
  if (auto typed = platform::prompt_hidden("Firebase Password")) password = std::move(*typed);
  if (password.empty()) {
    const char* from_env = std::getenv("TAVRIN_PASSWORD");
    if (from_env && is_valid_utf8(from_env)) password = from_env;
  }
  auto done = portal::cloud_login(*settings, args.email, password);
  OPENSSL_cleanse(password.data(), password.size());
  return done ? 0 : failed(done.error());
}

}  // namespace tavrin::cli
