#include "platform/desktop_api.h"

#include "platform/shared_library.h"

namespace tavrin::platform {

namespace {

#define TAVRIN_BIND(name) TRY_VOID(library.bind(api.name, #name));

// Each table comes from the one library that brings all of its functions with it.
Result<TrayApi> load_tray_api() {
  SharedLibrary library = TRY(SharedLibrary::open("libayatana-appindicator3.so.1"));
  TrayApi api;
  TAVRIN_GLIB_FUNCTIONS(TAVRIN_BIND)
  TAVRIN_TRAY_FUNCTIONS(TAVRIN_BIND)
  return api;
}

Result<NotifyApi> load_notify_api() {
  SharedLibrary library = TRY(SharedLibrary::open("libnotify.so.4"));
  NotifyApi api;
  TAVRIN_GLIB_FUNCTIONS(TAVRIN_BIND)
  TAVRIN_NOTIFY_FUNCTIONS(TAVRIN_BIND)
  return api;
}

#undef TAVRIN_BIND

template <typename Api>
Result<const Api*> loaded(const Result<Api>& api) {
  if (!api) return fail(api.error());
  return &*api;
}

}  // namespace

Result<const TrayApi*> tray_api() {
  static const Result<TrayApi> api = load_tray_api();
  return loaded(api);
}

Result<const NotifyApi*> notify_api() {
  static const Result<NotifyApi> api = load_notify_api();
  return loaded(api);
}

std::string take_error_message(const GLibApi& glib, GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) glib.g_error_free(error);
  return text;
}

}  // namespace tavrin::platform
