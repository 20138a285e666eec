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

// Memory ran out while a file was being read into memory.
class EOutOfMemory : public EMapError {
public:
    EOutOfMemory() : EMapError("Out of memory") {}
};

} // namespace mapview
