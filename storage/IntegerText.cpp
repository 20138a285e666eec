#include "storage/IntegerText.h"

#include "storage/Errors.h"
#include "storage/Int32.h"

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

void TIntegerTextScanner::Take(char c) {
    switch (Stage) {
    case EStage::Spaces:
        if (c == ' ') {
            return;
        }
        Stage = EStage::AfterSign;
        if (c == '-' || c == '+') {
            Negative = c == '-';
            return;
        }
        Take(c);
        return;
    case EStage::AfterSign:
        if (c == '$' || c == 'x' || c == 'X') {
            Base = 16;
            Stage = EStage::Digits;
        } else if (c == '0') {
            Stage = EStage::ZeroFirst;
        } else {
            Stage = EStage::Digits;
            Take(c);
        }
        return;
    case EStage::ZeroFirst:
        Stage = EStage::Digits;
        if (c == 'x' || c == 'X') {
            Base = 16;
            return;
        }
        Digits = 1; // the zero was a decimal digit
        Take(c);
        return;
    case EStage::Digits: {
        const int digit = DigitValue(c, Base);
        // Accumulated as a magnitude in 64 bits: at most 2^32 - 1 times 16
        // plus a digit fits, so the range test needs no overflow tricks.
        const std::uint64_t limit =
            Base == 16 ? 0xFFFFFFFFull : (Negative ? 0x80000000ull : 0x7FFFFFFFull);
        Magnitude =
            Magnitude * static_cast<std::uint64_t>(Base) + static_cast<std::uint64_t>(digit);
        if (digit < 0 || Magnitude > limit) {
            Stage = EStage::Broken;
            return;
        }
        ++Digits;
        return;
    }
    case EStage::Broken:
        return;
    }
}

void TIntegerTextScanner::Feed(std::string_view bytes) {
    if (Length + bytes.size() > LongestMessageText) {
        // Past the bound the message needs the text's end too. Tail starts
        // as all the text so far (Head, while Length is within the bound)
        // and is trimmed now and then to its last bound's worth, so it
        // always ends with the text's last LongestMessageText bytes.
        if (Tail.empty()) {
            Tail = Head;
        }
        Tail.append(bytes.size() > 2 * LongestMessageText
                        ? bytes.substr(bytes.size() - LongestMessageText)
                        : bytes);
        if (Tail.size() > 2 * LongestMessageText) {
            Tail.erase(0, Tail.size() - LongestMessageText);
        }
    }
    if (Head.size() < LongestMessageText) {
        Head.append(bytes.substr(0, LongestMessageText - Head.size()));
    }
    Length += bytes.size();
    for (const char c : bytes) {
        if (Stage == EStage::Broken) {
            break;
        }
        Take(c);
    }
}

std::optional<std::int32_t> TIntegerTextScanner::Value() const {
    const bool whole = Stage == EStage::ZeroFirst || (Stage == EStage::Digits && Digits > 0);
    if (!whole) {
        return std::nullopt; // nothing, a sign or a prefix with no digits, or broken
    }
    const std::int32_t value = FromBits(static_cast<std::uint32_t>(Magnitude));
    return Negative ? WrapNeg(value) : value;
}

std::string TIntegerTextScanner::MessageText() const {
    if (Length <= LongestMessageText) {
        return Head;
    }
    // Head is the text's first bound of bytes and Tail ends with its last
    // bound (or more), so shortening them joined, which takes half a bound
    // from each end, gives what shortening the whole text would.
    return ShortenedForMessage(Head + Tail, LongestMessageText);
}

std::int32_t TIntegerTextScanner::ValueOrThrow() const {
    if (const auto value = Value()) {
        return *value;
    }
    throw EConvertError("'" + MessageText() + "' is not a valid integer value");
}

std::optional<std::int32_t> TryStrToInt(std::string_view text) {
    TIntegerTextScanner scanner;
    scanner.Feed(text);
    return scanner.Value();
}

std::int32_t StrToInt(std::string_view text) {
    TIntegerTextScanner scanner;
    scanner.Feed(text);
    return scanner.ValueOrThrow();
}

} // namespace mapview
