// libFuzzer target: encrypting entries of an archive in place. An archive of the input's files
// is packed without a password; then some of its entries are packed again into it with a fixed
// password (traditionally or with AES, as the input says), once on one thread and once on four.
// Both runs must give the same entries, exactly the chosen ones encrypted, each with its bytes.
#include <filesystem>

#include "engine/vexa_pack.h"
#include "tests/fuzz/fuzz_archive.h"

namespace {

using namespace vexa;

const char* const kPassword = "fuzz password";

void SetUp(TVexaPack& z, const std::string& archive, const std::string& source) {
    z.SetDoProcessMessages(false);
    z.SetZipName(archive);
    z.SetRootDir(source + "/");
    z.SetRelativePaths(true);
}

std::vector<fuzz::TEntryRead> EncryptInPlace(const std::string& archive, const std::string& source,
                                             const std::vector<std::string>& chosen, int strength,
                                             int threads) {
    TVexaPack z;
    SetUp(z, archive, source);
    z.SetPassword(kPassword);
    z.SetEncryptStrength(static_cast<TEncryptStrength>(strength));
    z.SetZipAction(zaReplace);
    z.SetThreads(threads);
    z.FilesList() = chosen;
    if (z.Zip() != static_cast<int>(chosen.size())) fuzz::Fail("not every chosen entry replaced");
    return fuzz::ReadEntries(archive, kPassword);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int strength = in.ConsumeIntegralInRange(0, 3);
    const int level = in.ConsumeIntegralInRange(0, 9);
    const std::vector<fuzz::TSourceFile> files = fuzz::TakeFiles(in, 10);
    const std::string source = fuzz::FreshFolder("src");
    const std::string out = fuzz::FreshFolder("out");
    const std::vector<std::string> paths = fuzz::WriteFiles(source, files);
    std::vector<std::string> chosen;
    std::vector<bool> encrypted;
    for (const std::string& path : paths) {
        encrypted.push_back(in.ConsumeBool());
        if (encrypted.back()) chosen.push_back(path);
    }
    {
        TVexaPack z;
        SetUp(z, out + "/plain.zip", source);
        z.SetPackLevel(level);
        z.SetThreads(1);
        z.FilesList() = paths;
        if (z.Zip() != static_cast<int>(paths.size())) fuzz::Fail("not every file was packed");
    }
    std::filesystem::copy_file(out + "/plain.zip", out + "/four.zip");
    std::filesystem::rename(out + "/plain.zip", out + "/one.zip");
    const auto one = EncryptInPlace(out + "/one.zip", source, chosen, strength, 1);
    const auto four = EncryptInPlace(out + "/four.zip", source, chosen, strength, 4);
    fuzz::ExpectFiles(one, files, "one thread");
    if (one != four) fuzz::Fail("four threads give other entries than one");
    for (size_t i = 0; i < files.size(); ++i)
        for (const fuzz::TEntryRead& e : one)
            if (e.Name == files[i].Name && e.Encrypted != encrypted[i])
                fuzz::Fail("wrong encryption: " + e.Name);
    return 0;
}
