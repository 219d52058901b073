# Writes OUTPUT, a C++ source that defines tavrin::assets::${SYMBOL}() returning the
# bytes of INPUT. Run with cmake -P.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.
#include <cstddef>
#include <span>

namespace tavrin::assets {
namespace {
const unsigned char kBytes[${size}] = {
${bytes}};
}  // namespace
std::span<const unsigned char> ${SYMBOL}() { return {kBytes, ${size}}; }
}  // namespace tavrin::assets
")
