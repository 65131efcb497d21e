/*
 * Checks how a tally of decoded bytes and the facts about an entry become one verdict. A table
 * test builds a tally of a chosen length, passes it to JudgeEntryData with facts that start out
 * consistent and are then altered, and compares fault, reason and carried-over facts. A second
 * test feeds a TVerdictSink in two pieces and asks it to judge halfway and at the end. Both share
 * the same declared size of 100 bytes, so a shorter tally is by itself a fault.
 */
#include "engine/layers/entry_verdict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa {
namespace {

struct TVerdictCase {
    const char* Name;
    int64_t Decoded;  // bytes that reached the target ("hello" repeated)
    TEntryFacts Facts;
    TEntryFault Fault;
    std::string Reason;
};

// Every tallied byte is 'h', so two tallies of equal length have equal CRCs. That lets Facts() get
// a matching CRC from a separate tally.
TCrcTally TallyOf(int64_t size) {
    TCrcTally tally;
    const std::vector<uint8_t> bytes(static_cast<size_t>(size), 'h');
    tally.Add(bytes.data(), size);
    return tally;
}

// The size is always 100. With crcRight the CRC is that of 100 'h' bytes, so only a tally of
// exactly that content matches; otherwise a fixed value stands in as the mismatch.
TEntryFacts Facts(bool crcRight) {
    TEntryFacts facts;
    facts.DeclaredSize = 100;
    facts.DeclaredCrc = crcRight ? TallyOf(100).Crc() : 0x12345678;
    return facts;
}

template <typename F>
TEntryFacts With(bool crcRight, F change) {
    // The change edits a fresh copy, so a row states only how it departs from the baseline and no
    // row affects another.
    TEntryFacts facts = Facts(crcRight);
    change(facts);
    return facts;
}

// The first fault that explains the others is the one reported.
TEST(EntryVerdict, NamesTheFaultThatExplainsTheOthers) {
    // Many rows break several things at once to pin down precedence. "invalid data" has 40 of 100
    // bytes, a CRC that differs and a decoder error, yet must come out as BadData, not Short or
    // CrcMismatch.
    const std::vector<TVerdictCase> cases = {
        {"whole and matching", 100, Facts(true), TEntryFault::None, ""},
        {"cut at the declared size, what was kept matches", 100,
         With(true, [](auto& f) { f.Decoded.Oversized = true; }), TEntryFault::None, ""},
        {"cut at the declared size, CRC wrong", 100,
         With(false, [](auto& f) { f.Decoded.Oversized = true; }), TEntryFault::CrcMismatch,
         "CRC error"},
        {"wrong password's garbage", 40,
         With(false,
              [](auto& f) {
                  // With the password in doubt, the decoder error, the short length and the CRC
                  // are all consequences, so BadPassword must win over them.
                  f.PasswordSuspect = true;
                  f.Decoded.Error = TDataError::BadCompressedData;
              }),
         TEntryFault::BadPassword, "bad or missing password"},
        {"altered AES data", 100,
         With(true,
              [](auto& f) {
                  // The CRC matches here, so the failed authentication has to be reported on its
                  // own account, ahead of the decoder error.
                  f.Authenticated = false;
                  f.Decoded.Error = TDataError::BadCompressedData;
              }),
         TEntryFault::AuthMismatch, "authentication code does not match (data altered or damaged)"},
        {"invalid data", 40,
         With(false, [](auto& f) { f.Decoded.Error = TDataError::BadCompressedData; }),
         TEntryFault::BadData, "bad compressed data"},
        {"data going on past the declared end", 100,
         With(false, [](auto& f) { f.Decoded.Error = TDataError::LongerThanDeclared; }),
         TEntryFault::BadData, "data longer than declared"},
        {"a window over the limit", 0,
         With(false, [](auto& f) { f.Decoded.Error = TDataError::WindowTooLarge; }),
         TEntryFault::BadData, "needs more than 256 MiB to decode"},
        {"data ending early", 40, Facts(false), TEntryFault::Short, "data shorter than declared"},
        {"whole, CRC wrong", 100, Facts(false), TEntryFault::CrcMismatch, "CRC error"},
        {"AE-2 stores no CRC", 100,
         With(false,
              [](auto& f) {
                  // Zero alone does not mean "no CRC": CrcNotStored is what turns the comparison
                  // off, as the last row shows by leaving the flag unset.
                  f.DeclaredCrc = 0;
                  f.CrcNotStored = true;
              }),
         TEntryFault::None, ""},
        {"a zero CRC elsewhere is a value", 100, With(false, [](auto& f) { f.DeclaredCrc = 0; }),
         TEntryFault::CrcMismatch, "CRC error"},
    };
    for (const TVerdictCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TEntryVerdict verdict = JudgeEntryData(TallyOf(c.Decoded), c.Facts);
        EXPECT_EQ(verdict.Fault, c.Fault);
        EXPECT_EQ(verdict.Good(), c.Fault == TEntryFault::None);
        EXPECT_EQ(verdict.Reason(), c.Reason);
        // The verdict must carry the decoder's facts along unchanged, even when a different fault
        // is the one named.
        EXPECT_EQ(verdict.Decoded, c.Facts.Decoded);
    }
}

// The layer passes every byte on and judges what passed.
TEST(EntryVerdict, TheSinkJudgesWhatWentThrough) {
    struct TKeep final : TConstByteSink {
        void Write(std::span<const uint8_t> bytes) override { Size += bytes.size(); }
        size_t Size = 0;
    } below;
    TVerdictSink sink(below);
    const std::vector<uint8_t> half(50, 'h');
    sink.Write(half);
    // Judging does not end or reset the tally: 50 of 100 bytes is Short now, and the next 50
    // complete the same count.
    EXPECT_EQ(sink.Judge(Facts(true)).Fault, TEntryFault::Short);
    sink.Write(half);
    EXPECT_EQ(below.Size, 100u);
    EXPECT_TRUE(sink.Judge(Facts(true)).Good());
}

}  // namespace
}  // namespace vexa
