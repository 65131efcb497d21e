// The last layer before an entry's target: it counts and checksums the decoded bytes and,
// once the data are through, gives the entry's verdict as a value. A failed entry is a
// verdict (reported, and the run goes on); only what ends the run (the archive ending early,
// a target that cannot be written, a cancel) is raised.
#pragma once

#include <cstdint>

#include "engine/codec/decode_outcome.h"
#include "engine/layers/byte_layers.h"

namespace vexa {

enum class TEntryFault : uint8_t {
    None,
    BadPassword,   // an encrypted entry without an authenticated key: garbage is the password's
    AuthMismatch,  // the AES code does not match the stored bytes
    BadData,       // the decoder found the data invalid (its outcome says why)
    Short,         // fewer bytes than declared came out
    CrcMismatch,
};

// How a fault is reported; BadData's reason is the decoder's own.
constexpr const char* FaultReason(TEntryFault fault) {
    switch (fault) {
        case TEntryFault::None:
            return "";
        case TEntryFault::BadPassword:
            return "bad or missing password";
        case TEntryFault::AuthMismatch:
            return "authentication code does not match (data altered or damaged)";
        case TEntryFault::BadData:
            return "bad data";
        case TEntryFault::Short:
            return "data shorter than declared";
        case TEntryFault::CrcMismatch:
            return "CRC error";
    }
    return "";
}

struct TEntryVerdict {
    TEntryFault Fault = TEntryFault::None;
    // The decoder's word on the data: its reason stands behind BadData, and after Oversized
    // only what fit the declared size was kept, and judged.
    TDecodeOutcome Decoded;

    bool Good() const { return Fault == TEntryFault::None; }
    // Why the entry failed, as it is reported; empty for a good one.
    const char* Reason() const {
        return Fault == TEntryFault::BadData ? DataErrorText(Decoded.Error) : FaultReason(Fault);
    }
};

// What the entry's declared values and the layers above the verdict say.
struct TEntryFacts {
    int64_t DeclaredSize = 0;
    uint32_t DeclaredCrc = 0;
    // An AE-2 entry stores 0 for its CRC: its authentication code stands in for it.
    bool CrcNotStored = false;
    // Encrypted, but not with an AES key the verifier accepted: then garbage out is the
    // password's fault, not the data's.
    bool PasswordSuspect = false;
    bool Authenticated = true;  // the AES code matched, or there is none
    TDecodeOutcome Decoded;
};

// The verdict on `decoded` (what reached the target) given the facts. Good only when the
// code matched, the decoder found nothing wrong and the declared size and CRC were met.
TEntryVerdict JudgeEntryData(const TCrcTally& decoded, const TEntryFacts& facts);

class TVerdictSink final : public TCrcSink {
  public:
    using TCrcSink::TCrcSink;
    TEntryVerdict Judge(const TEntryFacts& facts) const { return JudgeEntryData(*this, facts); }
};

}  // namespace vexa
