/*
 * Loads the tray's and the notifier's function tables from their libraries, each at most once per
 * process, and turns a GError into text. Each loader opens one library and binds the GLib entries
 * and then its own, and a single missing function turns the whole table into an error.
 */
#include "platform/desktop_api.h"

namespace tavrin::platform {

namespace {

// Each table comes from the one library that brings all of its functions with it.
Result<TrayApi> load_tray_api() {
  SharedLibrary library = TRY(SharedLibrary::open("libayatana-appindicator3.so.1"));
  TrayApi table;
  TAVRIN_GLIB_FUNCTIONS(TAVRIN_BIND_FUNCTION)
  TAVRIN_TRAY_FUNCTIONS(TAVRIN_BIND_FUNCTION)
  return table;
}

Result<NotifyApi> load_notify_api() {
  SharedLibrary library = TRY(SharedLibrary::open("libnotify.so.4"));
  NotifyApi table;
  TAVRIN_GLIB_FUNCTIONS(TAVRIN_BIND_FUNCTION)
  TAVRIN_NOTIFY_FUNCTIONS(TAVRIN_BIND_FUNCTION)
  return table;
}

}  // namespace

Result<const TrayApi*> tray_api() {
  // A function-local static, built by the first caller; a failure stays too, so later calls get
  // the same error and never retry.
  static const Result<TrayApi> table = load_tray_api();
  return loaded_table(table);
}

Result<const NotifyApi*> notify_api() {
  static const Result<NotifyApi> table = load_notify_api();
  return loaded_table(table);
}

std::string take_error_message(const GLibApi& glib, GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  // The message is copied into text before the error is freed.
  if (error) glib.g_error_free(error);
  return text;
}

}  // namespace tavrin::platform
