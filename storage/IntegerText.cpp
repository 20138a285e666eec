/*
 * Parses text in one left-to-right pass over spaces, sign, base prefix and digits; the throwing
 * form calls the non-throwing one, so both accept exactly the same texts.
 */
#include "storage/IntegerText.h"

#include "storage/Errors.h"
#include "storage/Int32.h"

#include <string>

namespace mapview {
namespace {

// Returns -1 for a character that is no digit in base, so letters, inner or trailing spaces and a
// second sign all end the parse as failures.
int DigitValue(char c, int base) {
    int value = -1;
    if (c >= '0' && c <= '9') {
        value = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
    }
    return value;
}

} // namespace

std::optional<std::int32_t> TryStrToInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    // A lone "0" has no character after it, so it stays a decimal digit.
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        base = 16;
        i += 1;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i == text.size()) {
        return std::nullopt; // a sign or prefix with no digits, or nothing at all
    }
    // Accumulated as a magnitude in 64 bits: at most 2^32 - 1 plus one digit
    // fits, so the range test below needs no overflow tricks.
    std::uint64_t magnitude = 0;
    const std::uint64_t limit =
        base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
    for (; i < text.size(); ++i) {
        const int digit = DigitValue(text[i], base);
        if (digit < 0) {
            return std::nullopt;
        }
        magnitude =
            magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        // Tested after each digit, so long text fails before 64 bits can overflow, while leading
        // zeros pass.
        if (magnitude > limit) {
            return std::nullopt;
        }
    }
    // For "-2147483648" the magnitude 0x80000000 already converts to -2147483648, and WrapNeg
    // leaves it unchanged; "-$FFFFFFFF" becomes -1, then 1.
    const std::int32_t value = FromBits(static_cast<std::uint32_t>(magnitude));
    return negative ? WrapNeg(value) : value;
}

std::int32_t StrToInt(std::string_view text) {
    if (const auto value = TryStrToInt(text)) {
        return *value;
    }
    throw EConvertError("'" + ShortenedForMessage(std::string(text)) +
                        "' is not a valid integer value");
}

} // namespace mapview
