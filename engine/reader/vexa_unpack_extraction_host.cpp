// TVexaUnpack: the reader as its extraction runs see it. Each call is one narrow reach into
// the reader (a setting, an event fired with the reader as Sender, a change the run makes),
// so the run's steps need no access to the reader's fields.
#include "engine/reader/extraction.h"
#include "engine/vexa_unpack.h"

namespace vexa {

// Connects an extraction run to the reader that owns it. RunExtraction builds this host and a
// TExtraction on its stack, and the run then reads settings, fires events and changes reader state
// through the host. Nothing is cached here, so a change made by an event handler is seen by the
// run's next call. An event without a handler leaves its reference arguments as the caller set
// them.
class TVexaUnpack::TRunHost final : public TExtractionHost {
  public:
    explicit TRunHost(TVexaUnpack& Owner) : R(Owner) {}

    bool TestMode() const override { return R.FTestMode; }
    bool ShortDataFailsEntry() const override { return R.FShortDataFailsEntry; }
    int64_t WholeEntryLimit() const override { return R.FWholeEntryLimit; }
    int64_t TwoThreadInflateFrom() const override { return R.FTwoThreadInflateFrom; }
    int RunThreads() const override { return R.RunThreads(); }
    const std::vector<std::string>& FilesList() const override { return R.FFilesList; }
    std::string& StripRelativePath(std::string& Dir) const override {
        return R.StripRelativePath(Dir);
    }

    // Part numbers in the end record start at 0: a single file has 0, a set of three parts has 2.
    bool MultiPart() const override { return R.ecrec->this_disk() > 0; }
    uint32_t CurrentDisk() const override { return R.CurrentDisk; }
    TSpannedArchive::TOpenPart PartOpener() override { return R.PartOpener(); }
    std::optional<TFileId> ArchiveFileId() const override { return R.ArchiveFileId(); }
    TZipHeaderInfo& Entry(int Index) const override { return R.Entry(Index); }
    // There is one working copy per reader, so taking the next entry overwrites it and references
    // from earlier calls then show the new entry.
    TZipHeaderInfo& TakeWorkingCopy(int Index) override {
        R.file_info->Assign(R.Entry(Index));
        return *R.file_info;
    }
    TZipHeaderInfo& WorkingCopy() const override { return *R.file_info; }
    std::vector<bool> FindOverlappingEntries() const override { return R.FindOverlappingEntries(); }
    void SetSelected(int Index, bool Value) override { R.SetSelected(Index, Value); }
    void Sort(TZipSortMode Mode) override { R.Sort(Mode); }
    void ClearFilesList() override { R.FFilesList.clear(); }

    void CheckCancel() override { R.CheckCancel(); }
    void CheckCancelAndPause() override { R.CheckCancelAndPause(); }
    // Called at the start of each run, so the count and the first failure never mix two runs.
    void ForgetFailures() override {
        R.FFailedEntryCount = 0;
        R.FFirstFailedEntry = TEntryFailure{};
    }
    void RecordEntryFailure(const TEntryFailure& Failure) override {
        R.RecordEntryFailure(Failure);
    }
    // True only when the handler supplied a different password. An unchanged one counts as no
    // answer, so a caller that retries on true does not repeat the same attempt. The new password
    // stays in the reader for later entries too.
    bool TakeNewPassword(int FileIndex) override {
        if (!R.OnBadPassword) return false;
        RawByteString NewPassword = R.FPassword;
        R.OnBadPassword(&R, FileIndex, NewPassword);
        if (NewPassword == R.FPassword) return false;
        R.FPassword = NewPassword;
        return true;
    }
    // The reader only borrows the cipher. While it is set, decrypt_buff uses it instead of Key, so
    // null must be put back before the cipher is destroyed.
    void SetDecryptingCipher(TEntryCipher* Cipher) override { R.FDecryptingCipher = Cipher; }
    int HandleMessage(int MessageID, const std::string& Msg1, const std::string& Msg2,
                      uint32_t Flags) override {
        return R.HandleMessage(MessageID, Msg1, Msg2, Flags);
    }

    // When this is true, ExtractChosenEntries creates no background finisher.
    bool HasEndUnZipHandler() const override { return static_cast<bool>(R.OnEndUnZip); }
    bool HasDecryptHandler() const override { return static_cast<bool>(R.OnDecrypt); }
    bool HasNextBufferHandler() const override { return static_cast<bool>(R.OnGetNextBuffer); }
    bool HasTotalPercentHandler() const override { return static_cast<bool>(R.OnTotalPercentDone); }
    // ExtractEntries passes StopNow as false, so without a handler the run goes on.
    void StartUnZipInfo(int NumFiles, int64_t TotalBytes, bool& StopNow) override {
        if (R.OnStartUnZipInfo) R.OnStartUnZipInfo(&R, NumFiles, TotalBytes, StopNow);
    }
    void StartUnZip(int FileIndex, std::string& FName, bool& Skip) override {
        if (R.OnStartUnZip) R.OnStartUnZip(&R, FileIndex, FName, Skip);
    }
    void EndUnZip(int FileIndex, const std::string& FName) override {
        if (R.OnEndUnZip) R.OnEndUnZip(&R, FileIndex, FName);
    }
    void SkippingFile(TSkipReason Reason, const std::string& FName, int FileIndex,
                      bool& Retry) override {
        if (R.OnSkippingFile) R.OnSkippingFile(&R, Reason, FName, FileIndex, Retry);
    }
    void BadCRC(uint32_t CalcCRC, uint32_t StoredCRC, int FileIndex) override {
        if (R.OnBadCRC) R.OnBadCRC(&R, CalcCRC, StoredCRC, FileIndex);
    }
    // The result says whether a handler was asked, not what it answered; the answer is in
    // OverWriteIt.
    bool PromptForOverwrite(bool& OverWriteIt, int FileIndex, std::string& FName) override {
        if (!R.OnPromptForOverwrite) return false;
        R.OnPromptForOverwrite(&R, OverWriteIt, FileIndex, FName);
        return true;
    }
    void FilePercentDone(int Percent) override {
        if (R.OnFilePercentDone) R.OnFilePercentDone(&R, Percent);
    }
    void TotalPercentDone(int Percent) override {
        if (R.OnTotalPercentDone) R.OnTotalPercentDone(&R, Percent);
    }
    void NextBuffer(uint8_t*& Buffer, const std::string& FName, int AmountUsed, int BufferNum,
                    bool& Quit) override {
        if (R.OnGetNextBuffer) R.OnGetNextBuffer(&R, Buffer, FName, AmountUsed, BufferNum, Quit);
    }
    // The handler gets the reader's current password, including one taken by TakeNewPassword.
    void Decrypt(uint8_t* Buffer, int Length) override {
        if (R.OnDecrypt) R.OnDecrypt(&R, Buffer, Length, R.FPassword);
    }
    void UnZipComplete(int FileCount) override {
        if (R.OnUnZipComplete) R.OnUnZipComplete(&R, FileCount);
    }

  private:
    TVexaUnpack& R;
};

int TVexaUnpack::RunExtraction(const TExtractionTarget& Target) {
    const TOperationGuard mode(*this, omUnZip, false);
    // CloseArchive leaves the file open while this is set, so the stream the run reads from stays
    // valid until it ends.
    const auto keepOpen = ScopedValue(FKeepZipOpen, true);
    TRunHost host(*this);
    // Declared after the host it works through, so it is destroyed first.
    TExtraction run(*this, host, Target);
    return run.ExtractEntries();
}

}  // namespace vexa
