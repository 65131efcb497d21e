// The exception family. Every exception the library raises derives from Exception; the
// console prints ClassName() and Message() of whatever escapes a job.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace vexa {

class Exception : public std::exception {
  public:
    explicit Exception(std::string message) : FMessage(std::move(message)) {}
    const std::string& Message() const noexcept { return FMessage; }
    virtual const char* ClassName() const noexcept { return "Exception"; }
    const char* what() const noexcept override { return FMessage.c_str(); }

  private:
    std::string FMessage;
};

// Declares an exception class whose printed class name is its C++ name.
#define VEXA_DECLARE_EXCEPTION(Name, Base)                                \
    class Name : public Base {                                            \
      public:                                                             \
        using Base::Base;                                                 \
        const char* ClassName() const noexcept override { return #Name; } \
    };

// A stream's failure. ErrorCode is the system's errno behind it when there is one (0 when
// not): it travels with the exception, so nobody asks the platform again after other calls.
class EStreamError : public Exception {
  public:
    explicit EStreamError(std::string message, int errorCode = 0)
        : Exception(std::move(message)), ErrorCode(errorCode) {}
    const char* ClassName() const noexcept override { return "EStreamError"; }
    int ErrorCode;
};

// The platform's classes.
VEXA_DECLARE_EXCEPTION(EFileStreamError, EStreamError)
VEXA_DECLARE_EXCEPTION(EFOpenError, EFileStreamError)
VEXA_DECLARE_EXCEPTION(EFCreateError, EFileStreamError)
VEXA_DECLARE_EXCEPTION(EReadError, EStreamError)
VEXA_DECLARE_EXCEPTION(EWriteError, EStreamError)
VEXA_DECLARE_EXCEPTION(EListError, Exception)
VEXA_DECLARE_EXCEPTION(EClassNotFound, Exception)
VEXA_DECLARE_EXCEPTION(EConvertError, Exception)
VEXA_DECLARE_EXCEPTION(EOutOfMemory, Exception)
VEXA_DECLARE_EXCEPTION(EInvalidCast, Exception)

// An operating-system I/O failure; the message is the system's text for the error code.
class EInOutError : public Exception {
  public:
    EInOutError(std::string message, int errorCode)
        : Exception(std::move(message)), ErrorCode(errorCode) {}
    const char* ClassName() const noexcept override { return "EInOutError"; }
    int ErrorCode;
};

// Raises EInOutError for the given errno value with the system's message.
[[noreturn]] void RaiseInOutError(int errorCode);

// printf-style formatting for the fixed message texts ("Index %d is out of range").
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vexa
