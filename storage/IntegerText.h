// The one rule by which text becomes a signed 32-bit integer, used for the
// index file's coordinates and for the typed scale.
//
// Leading spaces (byte 32 only) are skipped; then an optional "-" or "+";
// then either decimal digits within -2147483648..2147483647, or a hex prefix
// ("$", "x", "X", "0x", "0X") and hex digits whose value fits in 32 bits, read
// as a two's-complement value (FFFFFFFF is -1), a "-" negating it with
// wrap-around. Leading zeros are allowed, any number of them. Nothing may
// follow the digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mapview {

// The rule applied to text as it streams in, in bounded memory whatever its
// length: a field of a million leading zeros or spaces converts exactly as
// its short form would. It keeps only the state of the conversion and, for
// the error message, the text's first and last bytes.
class TIntegerTextScanner {
public:
    // Takes the next bytes of the text.
    void Feed(std::string_view bytes);

    // True while no byte has been fed.
    bool Empty() const { return Length == 0; }

    // The value of all the text fed, or nothing when it breaks the rule.
    std::optional<std::int32_t> Value() const;

    // The value; throws EConvertError "'TEXT' is not a valid integer value",
    // TEXT being the text as fed, shortened only past LongestMessageText.
    std::int32_t ValueOrThrow() const;

private:
    enum class EStage {
        Spaces,    // leading spaces, before any sign
        AfterSign, // a sign was taken, or the spaces ended
        ZeroFirst, // a first "0": a decimal digit, or the start of "0x"
        Digits,    // in the digits, Digits counting those taken
        Broken,    // the rule is broken; the rest only goes to the message
    };
    void Take(char c);
    std::string MessageText() const;

    EStage Stage = EStage::Spaces;
    bool Negative = false;
    int Base = 10;
    std::uint64_t Digits = 0;
    std::uint64_t Magnitude = 0;
    std::uint64_t Length = 0;
    std::string Head; // the first LongestMessageText bytes
    std::string Tail; // once past the bound: the text's last bytes, at least a bound of them
};

// The value, or nothing when text breaks the rule. Never throws.
std::optional<std::int32_t> TryStrToInt(std::string_view text);

// The value; throws EConvertError "'TEXT' is not a valid integer value" with
// the text unchanged (shortened in the middle only past LongestMessageText)
// when it breaks the rule.
std::int32_t StrToInt(std::string_view text);

} // namespace mapview
