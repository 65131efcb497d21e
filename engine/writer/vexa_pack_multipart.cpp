// TVexaPack: the places of multi-part writing (spanned disks and split files). The parts are
// not part of this version: every hook refuses before anything is written.
#include "engine/vexa_pack.h"

namespace vexa {

void TVexaPack::MultiPartUnavailable() {
    throw EVexaPackException(
        "Multi-part archives cannot be written by this version; set MultiMode to mmNone");
}

int64_t TVexaPack::RoomLeft() {
    MultiPartUnavailable();
}

void TVexaPack::NextPart() {
    MultiPartUnavailable();
}

}  // namespace vexa
