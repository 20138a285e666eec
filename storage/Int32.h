// Signed 32-bit arithmetic that wraps around like two's-complement hardware.
//
// Map and pixel values deliberately wrap on overflow. Signed overflow is
// undefined in C++, so every sum, difference and product goes through
// unsigned 32-bit arithmetic and is converted back.
#pragma once

#include <cstdint>

namespace mapview {

constexpr std::int32_t FromBits(std::uint32_t v) {
    // Written without a narrowing cast so the conversion is defined for every
    // value even before C++20.
    return v <= 0x7FFFFFFFu ? static_cast<std::int32_t>(v) : -static_cast<std::int32_t>(~v) - 1;
}

constexpr std::int32_t WrapAdd(std::int32_t a, std::int32_t b) {
    return FromBits(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

constexpr std::int32_t WrapSub(std::int32_t a, std::int32_t b) {
    return FromBits(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

constexpr std::int32_t WrapMul(std::int32_t a, std::int32_t b) {
    return FromBits(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

constexpr std::int32_t WrapNeg(std::int32_t a) {
    return FromBits(0u - static_cast<std::uint32_t>(a));
}

} // namespace mapview
