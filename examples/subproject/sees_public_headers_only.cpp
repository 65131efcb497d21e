// The library's public headers are on a user's include path; the checkout's programs and
// tests are not.
#include "engine/vexa_unpack.h"
#include "vexa/version.h"
#include "vexa/zip.hpp"

#if __has_include("app/tarnel.h") || __has_include("tests/testlib/test_util.h")
#error "the checkout root is on the include path of a project that uses the library"
#endif
