#include "engine/layers/entry_verdict.h"

namespace vexa {

namespace {

// The first fault that explains the others: a wrong password's garbage fails every check, and
// an altered byte fails the decoder's and the CRC's.
TEntryFault FaultOf(bool whole, bool crcMatches, const TEntryFacts& facts) {
    if (facts.Authenticated && whole && facts.Decoded.Error == TDataError::None && crcMatches)
        return TEntryFault::None;
    if (facts.PasswordSuspect) return TEntryFault::BadPassword;
    if (!facts.Authenticated) return TEntryFault::AuthMismatch;
    if (facts.Decoded.Error != TDataError::None) return TEntryFault::BadData;
    return whole ? TEntryFault::CrcMismatch : TEntryFault::Short;
}

}  // namespace

TEntryVerdict JudgeEntryData(const TCrcTally& decoded, const TEntryFacts& facts) {
    const bool whole = decoded.Count() == facts.DeclaredSize;
    const bool crcMatches =
        decoded.Crc() == facts.DeclaredCrc || (facts.CrcNotStored && facts.DeclaredCrc == 0);
    TEntryVerdict verdict;
    verdict.Fault = FaultOf(whole, crcMatches, facts);
    verdict.Decoded = facts.Decoded;
    return verdict;
}

}  // namespace vexa
