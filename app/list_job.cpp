// The LIST job: one line per entry in the archive's own order, in the spirit of unzip -l:
// size, compressed size, method, date and time, CRC, an "E" for an encrypted entry, name.
// Sizes are the declared ones, which may be anything up to 2^64 - 1: they and the totals are
// unsigned, and a total that would pass 2^64 - 1 stays there.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "app/console_output.h"
#include "app/tarnel.h"
#include "engine/vexa_unpack.h"
#include "support/dos_date_time.h"
#include "support/printable_text.h"

namespace vexa {

namespace {

// The reader hands a declared 64-bit size over as int64_t; its bits are the size.
uint64_t DeclaredSize(int64_t size) {
    return static_cast<uint64_t>(size);
}

uint64_t SaturatingSum(uint64_t total, uint64_t size) {
    return size > UINT64_MAX - total ? UINT64_MAX : total + size;
}

std::string EntryLine(const TVexaUnpack& unpack, int i) {
    const TDosFields t = SplitDateTime(unpack.DateTime(i));
    char line[160];
    std::snprintf(line, sizeof line,
                  "%12" PRIu64 " %12" PRIu64 "  %-5s %04d-%02d-%02d %02d:%02d:%02d  %08" PRIx32
                  "  %c ",
                  DeclaredSize(unpack.UnCompressedSize(i)), DeclaredSize(unpack.CompressedSize(i)),
                  unpack.CompressMethodStr(i).c_str(), t.year, t.month, t.day, t.hour, t.minute,
                  t.second, unpack.Crc(i), unpack.IsEncrypted(i) ? 'E' : '-');
    return line + PrintableText(unpack.FullName(i));
}

}  // namespace

void TMyTarnel::ListArchive(const std::string& fromFile) {
    TVexaUnpack unpack;
    unpack.SetDoProcessMessages(false);
    // What has no directory is no archive to list (and no part of a set to ask for).
    unpack.OnInCompleteZip = [](TVexaUnpack*, TIncompleteZipMode& mode) { mode = izAssumeNotAZip; };
    unpack.SetZipName(fromFile);
    unpack.ReadZip();
    auto& out = TConsoleOutput::StdOut();
    out.WriteLine("        Size   Compressed  Method Date       Time      CRC-32   E  Name");
    uint64_t size = 0;
    uint64_t compressed = 0;
    for (int i = 0; i < unpack.Count(); ++i) {
        out.WriteLine(EntryLine(unpack, i));
        size = SaturatingSum(size, DeclaredSize(unpack.UnCompressedSize(i)));
        compressed = SaturatingSum(compressed, DeclaredSize(unpack.CompressedSize(i)));
    }
    char total[120];
    std::snprintf(total, sizeof total, "%12" PRIu64 " %12" PRIu64 "  %d %s", size, compressed,
                  unpack.Count(), unpack.Count() == 1 ? "entry" : "entries");
    out.WriteLine(total);
}

}  // namespace vexa
