// The engine's exception family. The console prints ClassName() and Message().
#pragma once

#include "support/exceptions.h"

namespace vexa {

// A base has to be declared before the classes that derive from it, so the order of these lines
// matters. A handler for EVexaPackException does not catch the zlib errors below, which reach
// Exception through EZLibError; only a handler for Exception takes both branches.
VEXA_DECLARE_EXCEPTION(EVexaPackException, Exception)
VEXA_DECLARE_EXCEPTION(EBadZipFile, EVexaPackException)
VEXA_DECLARE_EXCEPTION(EIncompleteZip, EVexaPackException)
VEXA_DECLARE_EXCEPTION(ENotAZipFile, EVexaPackException)
VEXA_DECLARE_EXCEPTION(EFatalUnzipError, EVexaPackException)
VEXA_DECLARE_EXCEPTION(EUserCanceled, EVexaPackException)
VEXA_DECLARE_EXCEPTION(EBiggerThanUncompressed, EVexaPackException)
VEXA_DECLARE_EXCEPTION(ENotEnoughRoom, EVexaPackException)
VEXA_DECLARE_EXCEPTION(ECantWriteUCF, EVexaPackException)
VEXA_DECLARE_EXCEPTION(ECanceledUnzipToBuffer, EVexaPackException)
VEXA_DECLARE_EXCEPTION(EConfigFileSaveError, EVexaPackException)

// zlib failures; always the message "error".
VEXA_DECLARE_EXCEPTION(EZLibError, Exception)
VEXA_DECLARE_EXCEPTION(EZCompressionError, EZLibError)
VEXA_DECLARE_EXCEPTION(EZDecompressionError, EZLibError)

}  // namespace vexa
