// The one rule by which text becomes a signed 32-bit integer, used for the
// index file's coordinates and for the typed scale.
//
// Leading spaces (byte 32 only) are skipped; then an optional "-" or "+";
// then either decimal digits within -2147483648..2147483647, or a hex prefix
// ("$", "x", "X", "0x", "0X") and hex digits whose value fits in 32 bits, read
// as a two's-complement value (FFFFFFFF is -1), a "-" negating it with
// wrap-around. Nothing may follow the digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mapview {

// The value, or nothing when text breaks the rule. Never throws.
std::optional<std::int32_t> TryStrToInt(std::string_view text);

// The value; throws EConvertError "'TEXT' is not a valid integer value" with
// the text unchanged when it breaks the rule.
std::int32_t StrToInt(std::string_view text);

} // namespace mapview
