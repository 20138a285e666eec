// The integer text rule on any bytes: never crashes, and what it accepts
// converts back and forth.
#include "storage/Errors.h"
#include "storage/IntegerText.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = mapview::TryStrToInt(text);
    try {
        const std::int32_t thrown = mapview::StrToInt(text);
        if (!value || *value != thrown) {
            std::abort(); // the two forms disagree
        }
        if (mapview::TryStrToInt(std::to_string(thrown)) != thrown) {
            std::abort(); // the decimal form of a value must read back
        }
    } catch (const mapview::EConvertError& error) {
        // what() is a C string: a NUL byte of the text ends it there. A long
        // text is cut in the middle.
        const std::string message =
            "'" + mapview::ShortenedForMessage(std::string(text), mapview::LongestMessageText) +
            "' is not a valid integer value";
        if (value || std::string(error.what()) != message.c_str()) {
            std::abort();
        }
    }
    return 0;
}
