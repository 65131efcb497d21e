// TVexaPack: self-extracting archives. The stub (a program the caller supplies, with option
// bytes after it when asked) is written first and the archive after it; every offset the
// headers store counts from the start of the whole file, because the run records the output's
// position. Turning one back into a plain archive is a rewrite without the bytes in front of
// the first entry.
#include "engine/vexa_pack.h"
#include "engine/writer/build_run.h"
#include "engine/writer/packing.h"
#include "support/lfn_file_stream.h"
#include "support/scope_exit.h"

namespace vexa {

void TVexaPack::OpenStub(const std::string& SFXStub, const uint8_t* Options, int32_t OptionsLen) {
    auto stub = std::make_unique<TLFNFileStream>(
        TFileStream::OpenRegular(SFXStub, fmOpenRead | fmShareDenyWrite),
        fmOpenRead | fmShareDenyWrite, false, static_cast<uint32_t>(FBufferedStreamSize));
    if (OptionsLen <= 0) {
        SFXStubFile = std::move(stub);
        return;
    }
    if (Options == nullptr) throw EVexaPackException("MakeNewSFX: no option bytes to add");
    // The option bytes follow the stub in memory: no temporary copy of the stub is needed.
    auto joined = std::make_unique<TMemoryStream>();
    joined->CopyFrom(*stub, stub->Size());
    joined->WriteBuffer(Options, OptionsLen);
    joined->SetPosition(0);
    SFXStubFile = std::move(joined);
}

void TPacking::CopyStub() {
    SFXStubFile->SetPosition(0);
    const int64_t size = SFXStubFile->Size();
    if (size > 0) Run.Out->CopyFrom(*SFXStubFile, size);
}

void TVexaPack::MakeSFX(const std::string& SFXStub, bool /*ModHeaders*/) {
    if (FZipName.empty() || ArchiveIsStream) return;
    RefuseChangingASet();
    TOperationGuard busy(*this, FOperationMode);
    TScopeExit endOfRun([this]() noexcept {
        CreatingSFX = false;
        SaveNewName.clear();
        SFXStubFile.reset();
    });
    OpenStub(SFXStub, nullptr, 0);
    CreatingSFX = true;
    const std::string sfxName = ChangeFileExt(FZipName, ".EXE");
    // An archive that already has that name is rewritten in place.
    if (sfxName != FZipName) SaveNewName = sfxName;
    BuildArchive();
}

int TVexaPack::MakeNewSFX(const std::string& SFXStub, const std::string& FName,
                          const uint8_t* Options, int32_t OptionsLen) {
    if (FName.empty() || SFXStub.empty()) return 0;
    RefuseChangingASet();
    TScopeExit endOfRun([this]() noexcept {
        CreatingSFX = false;
        SaveNewName.clear();
        SFXStubFile.reset();
    });
    if (FileExists(FName) && AsciiUpperCase(ExtractFileExt(FName)) == ".ZIP")
        SaveNewName = ChangeFileExt(FName, ".exe");
    SetZipName(FName);
    OpenStub(SFXStub, Options, OptionsLen);
    CreatingSFX = true;
    return Zip();
}

void TVexaPack::SFXToZip(bool DeleteSFX) {
    if (FZipName.empty() || ArchiveIsStream) return;
    RefuseChangingASet();
    const std::string sfxName = FZipName;
    const std::string zipName = ChangeFileExt(sfxName, ".zip");
    {
        TOperationGuard busy(*this, FOperationMode);
        const auto noStub = ScopedValue(FPreserveStubs, false);
        const auto newName = ScopedValue(SaveNewName, zipName == sfxName ? "" : zipName);
        FFilesList.clear();
        BuildArchive();
    }
    ClearZip();
    SetZipName(zipName);
    ReadZip();
    if (DeleteSFX && zipName != sfxName) DeleteFile(sfxName);
    FPreserveStubs = true;
}

}  // namespace vexa
