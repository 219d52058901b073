// The functions of the desktop's libraries that the tray and the notifier call,
// taken from the libraries the first time either is wanted (see shared_library.h),
// so that no other command loads them. The headers' casting and checking macros
// (GTK_MENU, G_OBJECT, GTK_IS_MENU_ITEM) call into GObject directly and are not used.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <string>

#include "common/error.h"
#include "platform/shared_library.h"

// GLib's type-preserving macro of this name would capture a call through a table.
#undef g_object_ref_sink

// Every entry, as X(name) for each function `name`.
#define TAVRIN_GLIB_FUNCTIONS(X) \
  X(g_free) X(g_error_free) X(g_dir_make_tmp) X(g_object_unref) X(g_object_ref_sink) \
  X(g_signal_connect_data)
#define TAVRIN_TRAY_FUNCTIONS(X)                                                          \
  X(gdk_pixbuf_new_from_data) X(gdk_pixbuf_savev) X(gtk_disable_setlocale)               \
  X(gtk_init_check) X(gtk_events_pending) X(gtk_main_iteration_do) X(gtk_menu_new)       \
  X(gtk_menu_item_new_with_label) X(gtk_separator_menu_item_new) X(gtk_menu_item_set_label) \
  X(gtk_menu_shell_append) X(gtk_widget_set_sensitive) X(gtk_widget_show_all)            \
  X(gtk_widget_destroy) X(app_indicator_new) X(app_indicator_set_title)                  \
  X(app_indicator_set_icon_full) X(app_indicator_set_menu) X(app_indicator_set_status)
#define TAVRIN_NOTIFY_FUNCTIONS(X) \
  X(notify_is_initted) X(notify_init) X(notify_notification_new) X(notify_notification_show)

namespace tavrin::platform {

struct GLibApi {
  TAVRIN_GLIB_FUNCTIONS(TAVRIN_FUNCTION_ENTRY)
};

// GTK 3 and the Ayatana application indicator.
struct TrayApi : GLibApi {
  TAVRIN_TRAY_FUNCTIONS(TAVRIN_FUNCTION_ENTRY)
};

struct NotifyApi : GLibApi {
  TAVRIN_NOTIFY_FUNCTIONS(TAVRIN_FUNCTION_ENTRY)
};

// The table, loaded on the first call from any thread; the loader's text, the same
// on every call, when a library or one of its functions cannot be found.
Result<const TrayApi*> tray_api();
Result<const NotifyApi*> notify_api();

// The message of `error`, or `fallback` when there is none; frees the error.
std::string take_error_message(const GLibApi& glib, GError* error, const char* fallback);

}  // namespace tavrin::platform
