// The tray's image: the logo compiled into the program, decoded and scaled to the
// 32 x 32 pixels of a tray icon with a Lanczos3 filter.
#pragma once

#include <cstdint>
#include <span>

#include "platform/tray.h"

namespace tavrin::assets {
// assets/logo.jpg: a square JPEG, 1024 x 1024.
std::span<const unsigned char> logo_jpeg();
}  // namespace tavrin::assets

namespace tavrin::daemon {

inline constexpr uint32_t kTrayIconSize = 32;

// Scales `image` to `width` x `height` with a Lanczos filter of three lobes, widened by
// the scale factor when shrinking. The two directions are filtered one after the other
// (rows of the output first, in floating point, then columns), each output sample
// being the normalised weighted sum of the input samples within the filter's reach;
// every channel, alpha included, on its own. The result is rounded to the nearest
// integer and clamped to 0..255. An empty image gives an empty one.
platform::RgbaImage lanczos3_resize(const platform::RgbaImage& image, uint32_t width,
                                    uint32_t height);

// Decodes an encoded image (JPEG, PNG, ...) to RGBA; none when it cannot be read.
std::optional<platform::RgbaImage> decode_image(std::span<const unsigned char> bytes);

// The tray icon image: `encoded` decoded, or a single fully transparent pixel when it
// cannot be, scaled to 32 x 32.
platform::RgbaImage tray_icon_image(std::span<const unsigned char> encoded);

}  // namespace tavrin::daemon
