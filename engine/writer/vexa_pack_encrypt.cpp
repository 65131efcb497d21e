// TVexaPack: the places of encryption in the writer. The traditional and AES ciphers of new
// entries are not part of this version: every hook refuses, so that no entry can ever claim
// an encryption it lacks.
#include "engine/vexa_pack.h"

namespace vexa {

void TVexaPack::EncryptionUnavailable() {
    throw EVexaPackException(
        "Encrypted entries cannot be written by this version; clear the password to pack "
        "without encryption");
}

void TVexaPack::encrypt_buff(uint8_t* /*buff*/, int32_t /*length*/) {
    EncryptionUnavailable();
}

void TVexaPack::WriteEncryptionHeader() {
    EncryptionUnavailable();
}

void TVexaPack::WriteAesTrailer() {
    EncryptionUnavailable();
}

}  // namespace vexa
