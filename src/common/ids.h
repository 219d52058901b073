// Random identifiers and SHA-256 digests.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// A random UUID version 4, hyphenated lower-case text (36 characters).
std::string new_uuid_v4();

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256 for data that arrives in pieces (files).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex_digest();  // finishes the digest

 private:
  void* ctx_;
};

// Compares two texts in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tavrin
