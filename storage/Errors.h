// The exceptions the map code raises. Each carries the message the user sees
// in the error box (or on standard error in the tools), so it is complete on
// its own.
#pragma once

#include <stdexcept>
#include <string>

namespace mapview {

// Base of every error raised by the map code.
class EMapError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An input/output failure. ErrorCode is the system's error number where one
// applies, and 0 otherwise.
class EInOutError : public EMapError {
public:
    EInOutError(const std::string& message, int errorCode)
        : EMapError(message), ErrorCode(errorCode) {}
    int ErrorCode;
};

// A file that exists could not be opened.
class EFOpenError : public EMapError {
public:
    using EMapError::EMapError;
};

// Text that is not an integer.
class EConvertError : public EMapError {
public:
    using EMapError::EMapError;
};

// A setting that is present but malformed. The message never holds the value.
class ESettingError : public EMapError {
public:
    using EMapError::EMapError;
};

// Memory ran out.
class EOutOfMemory : public EMapError {
public:
    EOutOfMemory() : EMapError("Out of memory") {}
};

// The longest text of a map file's path or field that a message shows whole:
// eight times the longest path Linux opens (4096 bytes), so no real path and
// no number is ever cut, while a field of megabytes cannot flood the error
// box or a terminal.
constexpr std::size_t LongestMessageText = 32 * 1024;

// text as it goes into a message: past limit bytes, its middle gives way to
// "…". The cut never splits a UTF-8 sequence. The default suits values
// echoed from a command line; paths and map fields use LongestMessageText.
inline std::string ShortenedForMessage(const std::string& text, std::size_t limit = 200) {
    if (text.size() <= limit) {
        return text;
    }
    const auto isContinuation = [&text](std::size_t at) {
        return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    };
    std::size_t head = limit / 2;
    while (head > 0 && isContinuation(head)) {
        --head;
    }
    std::size_t tail = text.size() - (limit - limit / 2);
    while (tail < text.size() && isContinuation(tail)) {
        ++tail;
    }
    return text.substr(0, head) + "\xE2\x80\xA6" + text.substr(tail); // "…"
}

// The text the user is shown for an error message: a full stop is appended
// when the message's last character sorts after "." ("Permission denied"
// gets one; "x." and "(5)" do not). The window's error box and the tools
// both show errors this way.
inline std::string ErrorText(const std::string& message) {
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') {
        return message + '.';
    }
    return message;
}

} // namespace mapview
