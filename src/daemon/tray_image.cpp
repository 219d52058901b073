#include "daemon/tray_image.h"

// The decoder is compiled in, from the header Debian's stb ships, rather than taken from
// its shared library: only the tray decodes an image, and no other command should load
// one more library for it.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

namespace tavrin::daemon {

using platform::RgbaImage;

namespace {

constexpr double kLobes = 3.0;

float lanczos3(float x) {
  if (x == 0.0f) return 1.0f;
  if (std::fabs(x) >= kLobes) return 0.0f;
  const float pi_x = static_cast<float>(std::numbers::pi) * x;
  return kLobes * std::sin(pi_x) * std::sin(pi_x / static_cast<float>(kLobes)) / (pi_x * pi_x);
}

// The input samples one output sample of an axis draws on: the first one and the
// normalised weights of it and its successors.
struct Taps {
  uint32_t first = 0;
  std::vector<float> weights;
};

std::vector<Taps> axis_taps(uint32_t in_size, uint32_t out_size) {
  const float ratio = static_cast<float>(in_size) / static_cast<float>(out_size);
  const float scale = std::max(ratio, 1.0f);  // shrinking widens the filter
  const float reach = static_cast<float>(kLobes) * scale;
  std::vector<Taps> taps(out_size);
  for (uint32_t out = 0; out < out_size; ++out) {
    const float centre = (static_cast<float>(out) + 0.5f) * ratio;
    int64_t left = static_cast<int64_t>(std::floor(centre - reach));
    left = std::clamp<int64_t>(left, 0, int64_t{in_size} - 1);
    int64_t right = static_cast<int64_t>(std::ceil(centre + reach));
    right = std::clamp<int64_t>(right, left + 1, in_size);
    Taps& t = taps[out];
    t.first = static_cast<uint32_t>(left);
    float sum = 0.0f;
    for (int64_t i = left; i < right; ++i) {
      // Sample i's centre lies at i + 0.5; the kernel is centred on `centre`.
      float w = lanczos3((static_cast<float>(i) - (centre - 0.5f)) / scale);
      t.weights.push_back(w);
      sum += w;
    }
    for (float& w : t.weights) w /= sum;
  }
  return taps;
}

}  // namespace

RgbaImage lanczos3_resize(const RgbaImage& image, uint32_t width, uint32_t height) {
  RgbaImage out{width, height, std::vector<uint8_t>(size_t{width} * height * 4)};
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) {
    if (width == 0 || height == 0) out = RgbaImage{};
    return out;
  }
  // Rows first: the input's columns are brought to `height` samples, kept in floats.
  const std::vector<Taps> rows = axis_taps(image.height, height);
  std::vector<float> tall(size_t{image.width} * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    const Taps& t = rows[y];
    for (uint32_t x = 0; x < image.width; ++x) {
      for (int c = 0; c < 4; ++c) {
        float acc = 0.0f;
        for (size_t k = 0; k < t.weights.size(); ++k)
          acc += t.weights[k] * image.pixels[((t.first + k) * image.width + x) * 4 + c];
        tall[(size_t{y} * image.width + x) * 4 + c] = acc;
      }
    }
  }
  // Then columns, rounded and clamped into bytes.
  const std::vector<Taps> cols = axis_taps(image.width, width);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const Taps& t = cols[x];
      for (int c = 0; c < 4; ++c) {
        float acc = 0.0f;
        for (size_t k = 0; k < t.weights.size(); ++k)
          acc += t.weights[k] * tall[(size_t{y} * image.width + t.first + k) * 4 + c];
        out.pixels[(size_t{y} * width + x) * 4 + c] =
            static_cast<uint8_t>(std::lround(std::clamp(acc, 0.0f, 255.0f)));
      }
    }
  }
  return out;
}

std::optional<RgbaImage> decode_image(std::span<const unsigned char> bytes) {
  if (bytes.empty() || bytes.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  int w = 0, h = 0, channels = 0;
  unsigned char* data = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w,
                                              &h, &channels, 4);
  if (!data) return std::nullopt;
  RgbaImage image{static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                  std::vector<uint8_t>(data, data + size_t(w) * size_t(h) * 4)};
  stbi_image_free(data);
  return image;
}

RgbaImage tray_icon_image(std::span<const unsigned char> encoded) {
  RgbaImage source = decode_image(encoded).value_or(RgbaImage{1, 1, {0, 0, 0, 0}});
  return lanczos3_resize(source, kTrayIconSize, kTrayIconSize);
}

}  // namespace tavrin::daemon
