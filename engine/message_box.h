// Button sets and answers of the engine's questions (OnHandleMessage / DefaultHandleMessage).
// The values are those of the message-box convention the handlers were written against.
#pragma once

#include <cstdint>

namespace vexa {

// flags: the button set in the low nibble, an icon above it.
enum TMessageFlags : uint32_t {
    MB_OK = 0x00,
    MB_OKCANCEL = 0x01,
    MB_ABORTRETRYIGNORE = 0x02,
    MB_YESNOCANCEL = 0x03,
    MB_YESNO = 0x04,
    MB_RETRYCANCEL = 0x05,
    MB_TYPEMASK = 0x0F,
    MB_ICONERROR = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONWARNING = 0x30,
    MB_ICONINFORMATION = 0x40,
};

// Answers: the button pressed (the handlers return them as int).
enum TMessageAnswer : int {
    IDOK = 1,
    IDCANCEL = 2,
    IDABORT = 3,
    IDRETRY = 4,
    IDIGNORE = 5,
    IDYES = 6,
    IDNO = 7,
};

}  // namespace vexa
