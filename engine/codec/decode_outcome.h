// The decoder layer's error value: why an entry's data are invalid, carried into its verdict.
#pragma once

#include <cstdint>

namespace vexa {

// Why a decoder found an entry's data invalid.
enum class TDataError : uint8_t {
    None,
    BadCompressedData,
    LongerThanDeclared,
    WindowTooLarge,
    // Read in one pass: data without sizes that no descriptor after them agrees with, and a
    // method this build cannot decode (so the entry's end cannot be found).
    NoAgreeingDescriptor,
    UnsupportedMethod,
};

// The reasons as they are reported.
inline constexpr const char* kBadCompressedData = "bad compressed data";
inline constexpr const char* kLongerThanDeclared = "data longer than declared";
inline constexpr const char* kWindowTooLarge = "needs more than 256 MiB to decode";

constexpr const char* DataErrorText(TDataError error) {
    switch (error) {
        case TDataError::None:
            return "";
        case TDataError::BadCompressedData:
            return kBadCompressedData;
        case TDataError::LongerThanDeclared:
            return kLongerThanDeclared;
        case TDataError::WindowTooLarge:
            return kWindowTooLarge;
        case TDataError::NoAgreeingDescriptor:
            return "no data descriptor agrees with the data";
        case TDataError::UnsupportedMethod:
            return "unsupported compression method";
    }
    return "";
}

// What the decoder says of the entry's data besides the bytes it handed on.
struct TDecodeOutcome {
    // The first reason stands. The decoder stops there; the entry fails with this reason
    // and the run goes on.
    TDataError Error = TDataError::None;
    // The data decoded to more than the declared size: the compressed input ends at once, so
    // that the decoder stops at its next read, and the entry is judged by what was kept.
    bool Oversized = false;

    bool operator==(const TDecodeOutcome&) const = default;
};

}  // namespace vexa
