/*
 * Drives GTK and an application indicator through functions loaded on first use. set_icon writes
 * the image as a PNG into a fresh temporary folder, and show builds the menu and an indicator
 * pointing at that file. While process_events pumps GTK's loop on the calling thread, activate
 * callbacks queue chosen entry indices, which take_chosen hands out oldest first. release undoes
 * both, on hide and on destruction.
 */
#include "platform/tray.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/desktop_api.h"

namespace tavrin::platform {

// The indicator shows an image file, not pixels, so the icon is written as a PNG into
// a private temporary folder that lives as long as the icon.
struct AppIndicatorTray::Impl {
  // Null until functions() first succeeds; show loads it, so members that reach api directly first
  // check that menu or items are set.
  const TrayApi* api = nullptr;  // once the libraries are loaded
  std::filesystem::path icon_dir;
  std::filesystem::path icon_file;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<GtkWidget*> items;  // one per entry, separators included
  // Filled by on_activate while GTK runs its loop, emptied front first by take_chosen.
  std::deque<size_t> chosen;

  // One heap object per non-separator item, passed to the activate handler as its data and deleted
  // by free_activation when GTK drops the handler.
  struct Activation {
    Impl* impl;
    size_t index;
  };
  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* a = static_cast<Activation*>(data);
    a->impl->chosen.push_back(a->index);
  }
  static void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

  // GTK's and the indicator's functions, the libraries loaded by the first call.
  Result<const TrayApi*> functions() {
    // A failed load leaves api null, so the next call tries again.
    if (!api) api = TRY(tray_api());
    return api;
  }

  void release() {
    // Taken before the pointers are cleared, so the loop below runs only when GTK was used and api
    // is loaded.
    bool gtk_in_use = indicator || menu;
    if (indicator) {
      api->app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      api->g_object_unref(indicator);
      indicator = nullptr;
    }
    if (menu) {
      api->gtk_widget_destroy(menu);
      // Drops the reference that g_object_ref_sink took in show.
      api->g_object_unref(menu);
      menu = nullptr;
    }
    items.clear();
    // Let the desktop see the icon go before the thread moves on.
    while (gtk_in_use && api->gtk_events_pending()) api->gtk_main_iteration_do(FALSE);
    if (!icon_dir.empty()) {
      // Errors are kept in ec and ignored, so a folder already gone or not removable does not
      // throw.
      std::error_code ec;
      std::filesystem::remove_all(icon_dir, ec);
      icon_dir.clear();
    }
  }
};

AppIndicatorTray::AppIndicatorTray() : impl_(std::make_unique<Impl>()) {}

AppIndicatorTray::~AppIndicatorTray() { hide(); }

Result<void> AppIndicatorTray::set_icon(const RgbaImage& image) {
  // Four bytes per pixel: a 16 by 16 image needs exactly 1024 bytes; any other count is refused
  // before a library is loaded.
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != size_t{image.width} * image.height * 4)
    return fail("the image has no pixels or the wrong number of them");
  const TrayApi& api = *TRY(impl_->functions());
  GError* error = nullptr;
  // GLib replaces XXXXXX with a unique name and makes the folder.
  gchar* dir = api.g_dir_make_tmp("tavrin-tray-XXXXXX", &error);
  if (!dir) return fail(take_error_message(api, error, "cannot make a temporary folder"));
  impl_->icon_dir = dir;
  api.g_free(dir);
  impl_->icon_file = impl_->icon_dir / "tavrin-tray.png";
  // Wraps the caller's pixels without copying (no destroy function): 8-bit RGB with alpha, rows
  // width*4 bytes apart; the pixbuf is released below, while the image still exists.
  GdkPixbuf* pixbuf = api.gdk_pixbuf_new_from_data(
      image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
  if (!pixbuf) return fail("the image was refused");
  // The PNG lands at icon_file, the path show later hands to the indicator.
  gboolean saved =
      api.gdk_pixbuf_savev(pixbuf, impl_->icon_file.c_str(), "png", nullptr, nullptr, &error);
  api.g_object_unref(pixbuf);
  if (!saved) return fail(take_error_message(api, error, "cannot write the icon"));
  return {};
}

Result<void> AppIndicatorTray::show(std::string_view tooltip,
                                    const std::vector<TrayMenuEntry>& entries) {
  const TrayApi& api = *TRY(impl_->functions());
  // GTK would otherwise switch the whole process to the user's locale, under the
  // feet of every other thread's number formatting.
  api.gtk_disable_setlocale();
  // Tells a missing display apart from one that could not be opened, naming DISPLAY when both are
  // set.
  if (!api.gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland))
      return fail("no display (neither DISPLAY nor WAYLAND_DISPLAY is set)");
    return fail("cannot open the display {}", display && *display ? display : wayland);
  }
  Impl& m = *impl_;
  m.menu = api.gtk_menu_new();
  // Sinks the floating reference so the menu is owned here until release destroys and unrefs it.
  api.g_object_ref_sink(m.menu);
  for (size_t i = 0; i < entries.size(); ++i) {
    const TrayMenuEntry& e = entries[i];
    GtkWidget* item = e.separator ? api.gtk_separator_menu_item_new()
                                  : api.gtk_menu_item_new_with_label(e.label.c_str());
    if (!e.separator) {
      api.gtk_widget_set_sensitive(item, e.enabled);
      // Index i counts separators too, so a chosen entry reports its position in entries.
      api.g_signal_connect_data(item, "activate", G_CALLBACK(Impl::on_activate),
                                new Impl::Activation{&m, i}, Impl::free_activation,
                                GConnectFlags(0));
    }
    api.gtk_menu_shell_append(reinterpret_cast<GtkMenuShell*>(m.menu), item);
    m.items.push_back(item);
  }
  api.gtk_widget_show_all(m.menu);

  // Points at the file set_icon wrote; icon_file is empty when set_icon has not succeeded.
  m.indicator = api.app_indicator_new("tavrin", m.icon_file.c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!m.indicator) return fail("the indicator could not be made");
  std::string title(tooltip);
  api.app_indicator_set_title(m.indicator, title.c_str());  // the tooltip the desktop shows
  api.app_indicator_set_icon_full(m.indicator, m.icon_file.c_str(), title.c_str());
  api.app_indicator_set_menu(m.indicator, reinterpret_cast<GtkMenu*>(m.menu));
  api.app_indicator_set_status(m.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

// Every item is a menu item, separators included (a subclass), as GTK made them.
void AppIndicatorTray::set_label(size_t index, std::string_view label) {
  // Out-of-range indexes are ignored; items is empty until show has run, so this also keeps api
  // from being used before it is loaded.
  if (index >= impl_->items.size()) return;
  std::string text(label);
  impl_->api->gtk_menu_item_set_label(reinterpret_cast<GtkMenuItem*>(impl_->items[index]),
                                      text.c_str());
}

void AppIndicatorTray::process_events() {
  // Before show there is no menu and api may still be null, so there is nothing to pump.
  if (!impl_->menu) return;
  while (impl_->api->gtk_events_pending()) impl_->api->gtk_main_iteration_do(FALSE);
}

// First in, first out: with choices 2 then 0 queued, the first call gives 2, the next 0, then
// none.
std::optional<size_t> AppIndicatorTray::take_chosen() {
  if (impl_->chosen.empty()) return std::nullopt;
  size_t index = impl_->chosen.front();
  impl_->chosen.pop_front();
  return index;
}

// release resets every pointer and path it frees, so the destructor's hide after an explicit one
// finds nothing left.
void AppIndicatorTray::hide() { impl_->release(); }

Result<void> FakeTray::set_icon(const RgbaImage& image) {
  if (refuse_icon) return fail(*refuse_icon);
  icon = image;
  return {};
}

Result<void> FakeTray::show(std::string_view tip, const std::vector<TrayMenuEntry>& entries) {
  if (refuse_show) return fail(*refuse_show);
  tooltip = tip;
  menu = entries;
  shown = true;
  return {};
}

void FakeTray::set_label(size_t index, std::string_view label) {
  // Every call is recorded, even one out of range; only an index within the shown menu changes a
  // label.
  relabelled.emplace_back(index, std::string(label));
  if (index < menu.size()) menu[index].label = label;
}

std::optional<size_t> FakeTray::take_chosen() {
  if (chosen.empty()) return std::nullopt;
  size_t index = chosen.front();
  chosen.pop_front();
  return index;
}

}  // namespace tavrin::platform
