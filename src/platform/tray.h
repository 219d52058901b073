// A tray icon: an image in the desktop's notification area with a tooltip and a
// context menu whose entries can be disabled and relabelled.
//
// The real tray is an Ayatana application indicator (libayatana-appindicator3 with
// GTK 3): the desktop's StatusNotifier host shows it, or, without one, GTK's status
// icon in an XEmbed tray. Both are loaded when the first icon is made (see
// desktop_api.h); without them the tray fails like one without a display, with the
// loader's text. GTK is single-threaded: a tray object is made, used and
// destroyed on one thread, and that thread is the only user of GTK in the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tavrin::platform {

// 8-bit RGBA pixels, rows from the top.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes
  bool operator==(const RgbaImage&) const = default;
};

struct TrayMenuEntry {
  std::string label;
  bool enabled = true;
  bool separator = false;  // a separator line; label and enabled unused
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Makes the icon's image; the facility's error text when the image is refused.
  virtual Result<void> set_icon(const RgbaImage& image) = 0;
  // Puts the icon with its tooltip and menu in the notification area; the error text
  // when that cannot be done (no display, for one).
  virtual Result<void> show(std::string_view tooltip, const std::vector<TrayMenuEntry>& menu) = 0;
  // Relabels the menu entry at `index`.
  virtual void set_label(size_t index, std::string_view label) = 0;
  // Handles the window-system events pending for this thread (clicks, the open menu),
  // without waiting; a chosen entry becomes a menu event.
  virtual void process_events() = 0;
  // The oldest menu event not yet taken: the index of the chosen entry.
  virtual std::optional<size_t> take_chosen() = 0;
  // Takes the icon out of the notification area and releases it (also on destruction).
  virtual void hide() = 0;
};

// The Ayatana application indicator.
class AppIndicatorTray final : public Tray {
 public:
  AppIndicatorTray();
  ~AppIndicatorTray() override;
  Result<void> set_icon(const RgbaImage& image) override;
  Result<void> show(std::string_view tooltip, const std::vector<TrayMenuEntry>& menu) override;
  void set_label(size_t index, std::string_view label) override;
  void process_events() override;
  std::optional<size_t> take_chosen() override;
  void hide() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Records what is asked of it; menu events are queued by the test.
class FakeTray final : public Tray {
 public:
  Result<void> set_icon(const RgbaImage& image) override;
  Result<void> show(std::string_view tooltip, const std::vector<TrayMenuEntry>& menu) override;
  void set_label(size_t index, std::string_view label) override;
  void process_events() override { ++event_turns; }
  std::optional<size_t> take_chosen() override;
  void hide() override { hidden = true; }

  std::optional<std::string> refuse_icon, refuse_show;  // make the call fail with that text
  RgbaImage icon;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;  // labels as they stand now
  std::vector<std::pair<size_t, std::string>> relabelled;  // every set_label, in order
  std::deque<size_t> chosen;
  bool shown = false;
  bool hidden = false;
  int event_turns = 0;
};

}  // namespace tavrin::platform
