// An extraction run reaches the reader only through its settings and its events: every event
// names the reader (or the writer derived from it) as Sender, and a setting a handler changes
// holds for the rest of the run.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/vexa_pack.h"
#include "engine/vexa_unpack.h"
#include "testlib/peer_archives.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::HaveTool;
using test::ReadFile;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::WriteFile;

// good.txt, kept.txt and bad.txt plain (bad.txt's CRC wrong in the directory), secret.txt
// encrypted with "pw".
bool MakeArchive(const TempDir& dir) {
    // The contents differ from the "old good" and "old kept" that a test puts in the destination,
    // so reading a file back shows whether it was replaced.
    WriteFile(dir / "src/good.txt", "good data");
    WriteFile(dir / "src/kept.txt", "kept data");
    WriteFile(dir / "src/bad.txt", "bad data");
    WriteFile(dir / "src/secret.txt", "secret data");
    // Two zip calls, because -P encrypts whatever its call adds: the first stores three plain
    // entries, the second appends secret.txt alone with the password.
    if (RunCommand("cd " + ShellQuote(dir / "src") +
                   " && zip -q ../a.zip good.txt kept.txt bad.txt && zip -q -P pw ../a.zip "
                   "secret.txt")
            .exitCode != 0)
        return false;
    // The script walks the central directory headers, where the CRC lies at offset 16 and the name
    // at 46, until it meets bad.txt, then flips bits of that CRC. XOR with a nonzero constant
    // always gives a different value. The data and the local header stay as zip wrote them. The
    // raw literal leaves the \x escapes for Python to read.
    return test::RunPythonIn(dir.path(), R"(
import struct, sys
raw = bytearray(open(sys.argv[1], 'rb').read())
at = raw.find(b'PK\x01\x02')
while raw[at + 46:at + 53] != b'bad.txt':
    at = raw.find(b'PK\x01\x02', at + 4)
struct.pack_into('<I', raw, at + 16, struct.unpack_from('<I', raw, at + 16)[0] ^ 0x5A5A5A5A)
open(sys.argv[1], 'wb').write(raw)
)",
                             {dir / "a.zip"});
}

// Make is a factory rather than a reader, so each test builds its own. A writer comes back through
// the base pointer, and the test body is the same for both kinds.
struct TReaderKind {
    const char* Name;
    std::function<std::unique_ptr<TVexaUnpack>()> Make;
};

// GoogleTest finds this overload by argument lookup and prints the kind's name where it would
// otherwise dump the parameter's bytes.
void PrintTo(const TReaderKind& Kind, std::ostream* Out) {
    *Out << Kind.Name;
}

class ExtractionRunSender : public ::testing::TestWithParam<TReaderKind> {};

// Every handler of the reader, each noting its event and whether Sender was the reader.
void WatchEvents(TVexaUnpack& z, std::set<std::string>& seen, std::set<std::string>& wrong) {
    // The handlers copy this lambda, but its captures are references: the reader and both sets
    // must still exist whenever an event can fire.
    const auto note = [&z, &seen, &wrong](const char* event, TVexaUnpack* Sender) {
        seen.insert(event);
        if (Sender != &z) wrong.insert(event);
    };
    z.OnStartUnZipInfo = [=](TVexaUnpack* S, int, int64_t, bool&) { note("StartUnZipInfo", S); };
    z.OnStartUnZip = [=](TVexaUnpack* S, int, std::string&, bool&) { note("StartUnZip", S); };
    z.OnEndUnZip = [=](TVexaUnpack* S, int, const std::string&) { note("EndUnZip", S); };
    // Says yes to good.txt and no to kept.txt, so one run takes both branches, and the refusal is
    // what leads to SkippingFile.
    z.OnPromptForOverwrite = [=](TVexaUnpack* S, bool& OverWriteIt, int, std::string& FName) {
        note("PromptForOverwrite", S);
        OverWriteIt = FName.ends_with("good.txt");
    };
    z.OnSkippingFile = [=](TVexaUnpack* S, TSkipReason, const std::string&, int, bool&) {
        note("SkippingFile", S);
    };
    z.OnBadCRC = [=](TVexaUnpack* S, uint32_t, uint32_t, int) { note("BadCRC", S); };
    z.OnEntryFailed = [=](TVexaUnpack* S, const TEntryFailure&) { note("EntryFailed", S); };
    // The run starts with "wrong"; the password given here lets secret.txt be extracted and is
    // still the reader's password after the run.
    z.OnBadPassword = [=](TVexaUnpack* S, int, RawByteString& NewPassword) {
        note("BadPassword", S);
        NewPassword = "pw";
    };
    // The reader's own cipher state, reached through the Sender, decrypts the entry.
    z.OnDecrypt = [=](TVexaUnpack* S, uint8_t* Buffer, int Length, const RawByteString&) {
        note("Decrypt", S);
        S->decrypt_buff(Buffer, Length);
    };
    z.OnFilePercentDone = [=](TVexaUnpack* S, int) { note("FilePercentDone", S); };
    z.OnTotalPercentDone = [=](TVexaUnpack* S, int) { note("TotalPercentDone", S); };
    z.OnUnZipComplete = [=](TVexaUnpack* S, int) { note("UnZipComplete", S); };
    // Leaves the buffer and the stop flag as they came; it is enough that the event is seen.
    z.OnGetNextBuffer = [=](TVexaUnpack* S, uint8_t*&, const std::string&, int, int, bool&) {
        note("GetNextBuffer", S);
    };
}

TEST_P(ExtractionRunSender, EveryEventOfARunNamesTheReader) {
    if (!HaveTool("zip")) GTEST_SKIP() << "no zip";
    TempDir dir;
    ASSERT_TRUE(MakeArchive(dir));
    // Files already in the destination are what make the Prompt mode ask. bad.txt and secret.txt
    // have none there and raise no question.
    WriteFile(dir / "out/good.txt", "old good");
    WriteFile(dir / "out/kept.txt", "old kept");
    const std::unique_ptr<TVexaUnpack> z = GetParam().Make();
    std::set<std::string> seen;
    std::set<std::string> wrong;
    WatchEvents(*z, seen, wrong);
    z->SetZipName(dir / "a.zip");
    z->SetDoAll(true);
    z->SetDestDir(dir / "out");
    z->SetOverwriteMode(Prompt);
    z->SetPassword("wrong");

    // Two of four: good.txt and secret.txt. kept.txt was refused and bad.txt failed its CRC.
    EXPECT_EQ(z->UnZip(), 2);
    EXPECT_EQ(ReadFile(dir / "out/good.txt"), "good data");
    EXPECT_EQ(ReadFile(dir / "out/kept.txt"), "old kept");
    EXPECT_EQ(ReadFile(dir / "out/secret.txt"), "secret data");
    // An entry with a wrong CRC must not leave its output behind.
    EXPECT_FALSE(FileExists(dir / "out/bad.txt"));
    EXPECT_EQ(z->FailedEntryCount(), 1);
    EXPECT_EQ(z->FirstFailedEntry().Name, "bad.txt");
    EXPECT_EQ(z->Password(), "pw");

    // Into memory in small buffers, the way OnGetNextBuffer is asked for.
    z->SetDoAll(false);
    // good.txt holds 9 bytes, more than one buffer of 4 can take.
    z->SetBufferLength(4);
    // Starts null; the reader supplies the memory, and the caller releases it with free.
    uint8_t* buffer = nullptr;
    EXPECT_EQ(z->UnZipToBuffer(buffer, "good.txt"), 1);
    std::free(buffer);

    // Compared for equality, so a handler that was never called fails the test just as a wrong
    // Sender does. Without this, an event that stopped firing would pass unnoticed.
    const std::set<std::string> all = {"StartUnZipInfo",     "StartUnZip",       "EndUnZip",
                                       "PromptForOverwrite", "SkippingFile",     "BadCRC",
                                       "EntryFailed",        "BadPassword",      "Decrypt",
                                       "FilePercentDone",    "TotalPercentDone", "UnZipComplete",
                                       "GetNextBuffer"};
    EXPECT_EQ(seen, all);
    // The message is evaluated only when the check fails, that is when the set has a first element
    // to name.
    EXPECT_TRUE(wrong.empty()) << "Sender was not the reader in " << *wrong.begin();
}

// The last argument turns the kind's name into the test's suffix, so a failure reads as Reader or
// Writer instead of an index.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ExtractionRunSender,
    ::testing::Values(TReaderKind{"Reader", [] { return std::make_unique<TVexaUnpack>(); }},
                      TReaderKind{"Writer", [] { return std::make_unique<TVexaPack>(); }}),
    [](const auto& info) { return std::string(info.param.Name); });

// The password and the overwrite rule are read as each entry needs them, not once per run.
TEST(ExtractionRunSettings, AHandlersChangeHoldsForTheEntriesAfterIt) {
    if (!HaveTool("zip")) GTEST_SKIP() << "no zip";
    TempDir dir;
    ASSERT_TRUE(MakeArchive(dir));
    // Only kept.txt has an older file in its way, so the overwrite rule can matter to that entry
    // alone.
    WriteFile(dir / "out/kept.txt", "old kept");
    TVexaUnpack z;
    z.SetZipName(dir / "a.zip");
    z.SetDoAll(true);
    z.SetDestDir(dir / "out");
    z.SetOverwriteMode(Always);
    std::vector<std::string> skipped;
    z.OnSkippingFile = [&](TVexaUnpack*, TSkipReason, const std::string& FName, int, bool&) {
        skipped.push_back(ExtractFileName(FName));
    };
    // good.txt comes before kept.txt both as stored and by name. The run begins with Always; once
    // good.txt ends the rule is Never, and kept.txt is skipped.
    z.OnEndUnZip = [](TVexaUnpack* Sender, int, const std::string& FName) {
        if (FName.ends_with("good.txt")) Sender->SetOverwriteMode(Never);
    };
    // No password is set before the run, so secret.txt can be decrypted only if the one set here,
    // at its start, is used for that same entry.
    z.OnStartUnZip = [](TVexaUnpack* Sender, int, std::string& FName, bool&) {
        if (FName.ends_with("secret.txt")) Sender->SetPassword("pw");
    };

    EXPECT_EQ(z.UnZip(), 2);
    // bad.txt is absent: a CRC failure is counted as a failed entry and not reported as a skipped
    // file.
    EXPECT_EQ(skipped, std::vector<std::string>{"kept.txt"});
    EXPECT_EQ(ReadFile(dir / "out/kept.txt"), "old kept");
    EXPECT_EQ(ReadFile(dir / "out/secret.txt"), "secret data");
    EXPECT_EQ(z.FailedEntryCount(), 1);  // bad.txt alone
}

}  // namespace
}  // namespace vexa
