// The tray thread's logic with a fake tray, the tray channel, the menu's path
// shortening, and the Lanczos3 resampler against a reference computed here directly.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "daemon/tray.h"
#include "daemon/tray_image.h"

namespace tavrin::daemon {
namespace {

using platform::RgbaImage;

// Paths of up to 40 bytes are shown whole. Longer ones become "…" plus their last 37 bytes, with
// the cut moved forward to the start of a UTF-8 character. For example, "/home/ann/projects/" plus
// 30 x's plus "/src" is 53 bytes, so its last 37 begin with "ts/".
TEST(TrayMenuPath, LongPathsKeepTheirTail) {
  struct Case {
    std::string path;
    std::string shown;
  };
  const std::string forty(40, 'a');
  const Case cases[] = {
      {"", ""},
      {forty, forty},
      {forty + "b", "…" + std::string(36, 'a') + "b"},  // 41 bytes: the last 37
      {"/home/ann/projects/" + std::string(30, 'x') + "/src", "…ts/" + std::string(30, 'x') + "/src"},
      // The 37th byte from the end is inside "é" (2 bytes): the cut moves past it.
      {std::string(10, 'a') + "é" + std::string(36, 'b'), "…" + std::string(36, 'b')},
      {std::string(10, 'a') + "€" + std::string(35, 'c'), "…" + std::string(35, 'c')},
  };
  for (const Case& c : cases) EXPECT_EQ(shorten_path_for_menu(c.path), c.shown) << c.path;
}

// ---- the resampler ----------------------------------------------------------------

double lanczos3_reference(double x) {
  // Outside |x| < 3 the kernel is zero, and x = 0 is handled first to avoid 0/0. In between it is
  // sinc(x)·sinc(x/3).
  if (x == 0) return 1;
  if (std::abs(x) >= 3) return 0;
  double px = std::numbers::pi * x;
  return std::sin(px) / px * std::sin(px / 3) / (px / 3);
}

// The filter's weights along one axis for output sample `out`, straight from the
// definition: the kernel centred on the output sample's centre mapped into the input,
// widened by the scale when shrinking, over the input samples within its reach.
std::vector<std::pair<int, double>> reference_weights(int in, int out_size, int out) {
  // The ratio is input size over output size. The scale is at least 1, so the kernel widens only
  // when shrinking. For 64 to 32 the ratio and scale are both 2, so the kernel reaches 6 input
  // samples to each side of the centre.
  double ratio = double(in) / out_size, scale = std::max(ratio, 1.0);
  // Output sample out spans [out, out+1) in output units, so its centre maps to (out + 0.5)·ratio
  // in the input. For 64 to 32, out 0 maps to 1.0.
  double centre = (out + 0.5) * ratio;
  int left = std::clamp(int(std::floor(centre - 3 * scale)), 0, in - 1);
  // right is kept at least left + 1, so every output gets at least one input sample. A 1-pixel
  // input gives left 0 and right 1.
  int right = std::clamp(int(std::ceil(centre + 3 * scale)), left + 1, in);
  std::vector<std::pair<int, double>> w;
  double sum = 0;
  for (int i = left; i < right; ++i) {
    // Input sample i has its centre at i + 0.5, and its distance from the output's centre is
    // divided by the scale to fit the widened kernel.
    double k = lanczos3_reference((i + 0.5 - centre) / scale);
    w.emplace_back(i, k);
    sum += k;
  }
  // Normalising makes the weights sum to 1. This makes up for samples clipped at the edges and
  // keeps a flat colour unchanged.
  for (auto& [i, k] : w) k /= sum;
  return w;
}

// Each output sample as one two-dimensional weighted sum, in double precision.
RgbaImage reference_resize(const RgbaImage& img, int w, int h) {
  // Pixels are row-major and 4 bytes each (RGBA, interleaved), which the index arithmetic below
  // follows.
  RgbaImage out{uint32_t(w), uint32_t(h), std::vector<uint8_t>(size_t(w) * h * 4)};
  for (int oy = 0; oy < h; ++oy) {
    auto wy = reference_weights(int(img.height), h, oy);
    for (int ox = 0; ox < w; ++ox) {
      auto wx = reference_weights(int(img.width), w, ox);
      for (int c = 0; c < 4; ++c) {
        double acc = 0;
        for (auto [y, ky] : wy)
          for (auto [x, kx] : wx) acc += ky * kx * img.pixels[(size_t(y) * img.width + x) * 4 + c];
        // The kernel's negative lobes can push sums below 0 or above 255, so the sum is clamped
        // before rounding.
        out.pixels[(size_t(oy) * w + ox) * 4 + c] = uint8_t(std::lround(std::clamp(acc, 0.0, 255.0)));
      }
    }
  }
  return out;
}

// A seeded mt19937 makes the noise, and with it every expected image, the same on each run.
RgbaImage noise(uint32_t w, uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  RgbaImage img{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  for (auto& p : img.pixels) p = uint8_t(rng() & 0xFF);
  return img;
}

TEST(Lanczos3, MatchesTheDirectSumWithinOneLevel) {
  struct Case {
    uint32_t from_w, from_h, to_w, to_h;
  };
  const Case cases[] = {
      {64, 64, 32, 32}, {7, 5, 3, 2}, {5, 5, 9, 7}, {100, 40, 32, 32}, {3, 9, 32, 32},
      {1, 1, 4, 4},     {32, 32, 32, 32}, {256, 256, 32, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from_w << "x" << c.from_h << " -> " << c.to_w << "x" << c.to_h);
    RgbaImage in = noise(c.from_w, c.from_h, c.from_w * 31 + c.to_h);
    RgbaImage got = lanczos3_resize(in, c.to_w, c.to_h);
    RgbaImage want = reference_resize(in, int(c.to_w), int(c.to_h));
    ASSERT_EQ(got.width, c.to_w);
    ASSERT_EQ(got.height, c.to_h);
    ASSERT_EQ(got.pixels.size(), want.pixels.size());
    int worst = 0;
    for (size_t i = 0; i < got.pixels.size(); ++i) worst = std::max(worst, std::abs(int(got.pixels[i]) - int(want.pixels[i])));
    // A difference of one level between the implementation and this double-precision sum is
    // allowed.
    EXPECT_LE(worst, 1);
  }
}

TEST(Lanczos3, FlatImagesStayFlat) {
  RgbaImage flat{50, 30, {}};
  // 1500 pixels of one RGBA colour. With normalised weights, every output pixel should equal it
  // exactly.
  for (size_t i = 0; i < 50 * 30; ++i) flat.pixels.insert(flat.pixels.end(), {10, 200, 33, 255});
  RgbaImage small = lanczos3_resize(flat, 32, 32);
  for (size_t i = 0; i < small.pixels.size(); i += 4)
    ASSERT_EQ((std::vector<uint8_t>(small.pixels.begin() + long(i), small.pixels.begin() + long(i) + 4)),
              (std::vector<uint8_t>{10, 200, 33, 255}));
}

TEST(TrayIconImage, TheLogoOrATransparentSquare) {
  RgbaImage logo = tray_icon_image(assets::logo_jpeg());
  ASSERT_EQ(logo.width, 32u);
  ASSERT_EQ(logo.height, 32u);
  auto decoded = decode_image(assets::logo_jpeg());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 1024u);
  EXPECT_EQ(decoded->height, 1024u);
  // The icon equals the decoded logo resampled to 32x32, with nothing else applied to it.
  EXPECT_EQ(logo, lanczos3_resize(*decoded, 32, 32));
  EXPECT_EQ(logo.pixels[3], 255);  // opaque

  const unsigned char garbage[] = {0xFF, 0xD8, 0x00, 0x01, 0x02};
  // Bytes that do not decode as an image give a fully transparent 32x32 square rather than an
  // error.
  RgbaImage fallback = tray_icon_image(garbage);
  EXPECT_EQ(fallback, (RgbaImage{32, 32, std::vector<uint8_t>(32 * 32 * 4, 0)}));
}

// ---- the tray thread's loop ----------------------------------------------------------

struct TrayRun {
  platform::FakeTray tray;
  platform::FakeNotifier notifier;
  platform::FakeUrlOpener browser;
  std::vector<std::chrono::milliseconds> sleeps;
  // The sleep hook records each pause instead of sleeping. The port comes through a callable so
  // the portal URL can be checked.
  Result<void> run(TrayReceiver& receiver, uint16_t port = 8000) {
    TrayServices services{tray, notifier, browser,
                          [this](std::chrono::milliseconds d) { sleeps.push_back(d); },
                          assets::logo_jpeg()};
    return run_tray_app(receiver, [port] { return port; }, services);
  }
};

TEST(TrayApp, MessagesRelabelTheMenuAndAlertsNotify) {
  auto [sender, receiver] = make_tray_channel();
  const std::string long_path = "/home/ann/work/" + std::string(40, 'p');
  ASSERT_TRUE(sender.send(Watching{long_path}));
  ASSERT_TRUE(sender.send(LoopAlert{"src/main.rs", 6}));
  ASSERT_TRUE(sender.send(LoopAlert{"src/lib.rs", 9}));
  // Shutdown ends the loop, so the Watching message queued after it is never taken and never
  // relabels the menu.
  ASSERT_TRUE(sender.send(Shutdown{}));
  ASSERT_TRUE(sender.send(Watching{"never taken"}));
  TrayRun t;
  ASSERT_TRUE(t.run(receiver));

  EXPECT_EQ(t.tray.tooltip, "TAVRIN™ — Loop Guardian Active");
  EXPECT_EQ(t.tray.icon.width, 32u);
  using E = std::pair<size_t, std::string>;
  // Each pair is a menu index and its new label: item 0 is the status line, item 2 the alert
  // count. An alert raises the count, sets the status to LOOP DETECTED and then back to Watch
  // Active.
  EXPECT_EQ(t.tray.relabelled, (std::vector<E>{
                                   {0, "✅  Watching: " + shorten_path_for_menu(long_path)},
                                   {2, "⚠️  Loop Alerts: 1"},
                                   {0, "⚡  LOOP DETECTED — Check Your Agent"},
                                   {0, "✅  TAVRIN Watch Active"},
                                   {2, "⚠️  Loop Alerts: 2"},
                                   {0, "⚡  LOOP DETECTED — Check Your Agent"},
                                   {0, "✅  TAVRIN Watch Active"},
                               }));
  ASSERT_EQ(t.notifier.shown.size(), 2u);
  EXPECT_EQ(t.notifier.shown[1].first, "⚡ TAVRIN Loop Guardian");
  EXPECT_EQ(t.notifier.shown[1].second,
            "AI agent appears stuck!\nPattern detected 9x in 60s:\n\"src/lib.rs\"\n-> Pause or review your agent.");
  // One turn per message, each alert pausing ten seconds before its turn's sleep.
  using ms = std::chrono::milliseconds;
  // Trace: Watching takes 100. Each alert takes 10000 and then 100. Shutdown ends the loop before
  // any sleep, which gives five entries for four messages.
  EXPECT_EQ(t.sleeps, (std::vector<ms>{ms(100), ms(10000), ms(100), ms(10000), ms(100)}));
  EXPECT_TRUE(t.tray.hidden);
}

TEST(TrayApp, MenuStartsAsDescribed) {
  auto [sender, receiver] = make_tray_channel();
  sender.send(Shutdown{});
  TrayRun t;
  ASSERT_TRUE(t.run(receiver));
  // Five items with the separator at index 3. Only the portal and quit items are enabled.
  ASSERT_EQ(t.tray.menu.size(), 5u);
  const std::pair<std::string, bool> want[] = {{"✅  TAVRIN Watch Active", false},
                                               {"🌐  Open Control Portal", true},
                                               {"🔔  Loop Alerts: 0", false},
                                               {"", false},
                                               {"⏹  Quit TAVRIN", true}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(t.tray.menu[i].label, want[i].first);
    EXPECT_EQ(t.tray.menu[i].enabled, want[i].second);
    EXPECT_EQ(t.tray.menu[i].separator, i == 3);
  }
}

TEST(TrayApp, PortalEntryOpensTheBrowserAndQuitEndsTheThreadOnly) {
  auto [sender, receiver] = make_tray_channel();
  TrayRun t;
  // chosen lists menu indices as clicks in order. Item 0 is disabled and does nothing, and quit at
  // 4 ends the loop, so the last 1 never runs and the browser opens twice.
  t.tray.chosen = {1, 0, 1, 4, 1};  // portal, status (nothing), portal, quit, never reached
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(t.run(receiver, 8000));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[tavrin-tray] Quit requested from tray menu.\n");
  // The portal URL is built from the port the callable returns.
  EXPECT_EQ(t.browser.opened, (std::vector<std::string>{"http://localhost:8000/", "http://localhost:8000/"}));
  EXPECT_TRUE(t.tray.hidden);
  // Quitting ends only the tray thread. The receiver is still in scope here, so a send still
  // succeeds.
  EXPECT_TRUE(sender.send(Watching{"x"}));  // the receiver still exists until it is dropped
}

TEST(TrayApp, EndsWhenEverySenderIsGone) {
  auto [sender, receiver] = make_tray_channel();
  // A copy of a sender keeps the channel open, so the tray ends only after both copies are
  // released.
  TraySender second = sender;
  sender.send(Watching{"/p"});
  sender.release();
  second.release();
  TrayRun t;
  ASSERT_TRUE(t.run(receiver));
  // The message queued before the release is still taken, which gives one relabel.
  EXPECT_EQ(t.tray.relabelled.size(), 1u);  // the queued message is still taken
  EXPECT_TRUE(t.tray.hidden);
}

TEST(TrayApp, SetUpFailuresAreErrors) {
  {
    auto [sender, receiver] = make_tray_channel();
    TrayRun t;
    t.tray.refuse_icon = "bad pixels";
    auto r = t.run(receiver);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Tray icon creation failed: bad pixels");
    // Icon creation happens before the tray is shown, so its failure leaves the tray unshown.
    EXPECT_FALSE(t.tray.shown);
  }
  {
    auto [sender, receiver] = make_tray_channel();
    TrayRun t;
    // Showing fails after the icon was made, and the error carries its own prefix.
    t.tray.refuse_show = "no display";
    auto r = t.run(receiver);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to show tray icon: no display");
  }
}

TEST(TrayChannel, SendsFailOnceTheReceiverIsGone) {
  auto channel = make_tray_channel();
  TraySender sender = channel.first;
  {
    // The receiver is destroyed at the end of this scope, after which every send returns false.
    TrayReceiver gone = std::move(channel.second);
  }
  EXPECT_FALSE(sender.send(Shutdown{}));
}

}  // namespace
}  // namespace tavrin::daemon
