// libFuzzer target: packing. The input chooses files, a level, no cipher, the traditional one
// or AES of each strength, one thread or one per core, and one archive or a split set; a fresh
// reader must then find exactly those files, each with its bytes, with the password.
#include "engine/vexa_pack.h"
#include "tests/fuzz/fuzz_archive.h"

namespace {

using namespace vexa;

struct TSettings {
    int Level = 6;
    int Cipher = 0;  // 0 none, 1 traditional, 2-4 AES-128/192/256
    bool OneThread = true;
    int64_t PartSize = 0;  // 0: one archive
};

TSettings TakeSettings(FuzzedDataProvider& in) {
    TSettings s;
    s.Level = in.ConsumeIntegralInRange(0, 9);
    s.Cipher = in.ConsumeIntegralInRange(0, 4);
    s.OneThread = in.ConsumeBool();
    if (in.ConsumeBool()) s.PartSize = in.ConsumeIntegralInRange<int64_t>(16 << 10, 512 << 10);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const TSettings s = TakeSettings(in);
    const std::vector<fuzz::TSourceFile> files = fuzz::TakeFiles(in, 12);
    const std::string source = fuzz::FreshFolder("src");
    const std::string out = fuzz::FreshFolder("out");
    const std::string password = s.Cipher == 0 ? "" : "fuzz password";
    TVexaPack z;
    z.SetDoProcessMessages(false);
    z.SetZipName(out + "/set.zip");
    z.SetRootDir(source + "/");
    z.SetRelativePaths(true);
    z.SetPackLevel(s.Level);
    z.SetPassword(password);
    if (s.Cipher > 0) z.SetEncryptStrength(static_cast<TEncryptStrength>(s.Cipher - 1));
    z.SetThreads(s.OneThread ? 1 : 0);
    z.NoCompressList() = {"*.jpg"};
    if (s.PartSize > 0) {
        z.SetMultiMode(mmBlocks);
        z.MultiZipInfo().SetBlockSize(s.PartSize);
    }
    z.FilesList() = fuzz::WriteFiles(source, files);
    if (z.Zip() != static_cast<int>(files.size())) fuzz::Fail("not every file was packed");
    const std::vector<fuzz::TEntryRead> entries = fuzz::ReadEntries(z.ZipName(), password);
    fuzz::ExpectFiles(entries, files, "packed");
    for (const fuzz::TEntryRead& e : entries)
        if (e.Encrypted != (s.Cipher != 0)) fuzz::Fail("wrong encryption: " + e.Name);
    return 0;
}
