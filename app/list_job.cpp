// The LIST job: one line per entry in the archive's own order, in the spirit of unzip -l:
// size, compressed size, method, date and time, CRC, an "E" for an encrypted entry, name.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "app/console_output.h"
#include "app/tarnel.h"
#include "engine/vexa_unpack.h"
#include "support/dos_date_time.h"

namespace vexa {

namespace {

std::string EntryLine(const TVexaUnpack& unpack, int i) {
    const TDosFields t = SplitDateTime(unpack.DateTime(i));
    char line[160];
    std::snprintf(line, sizeof line,
                  "%12" PRId64 " %12" PRId64 "  %-5s %04d-%02d-%02d %02d:%02d:%02d  %08" PRIx32
                  "  %c ",
                  unpack.UnCompressedSize(i), unpack.CompressedSize(i),
                  unpack.CompressMethodStr(i).c_str(), t.year, t.month, t.day, t.hour, t.minute,
                  t.second, unpack.Crc(i), unpack.IsEncrypted(i) ? 'E' : '-');
    return line + unpack.FullName(i);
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
    int64_t size = 0;
    int64_t compressed = 0;
    for (int i = 0; i < unpack.Count(); ++i) {
        out.WriteLine(EntryLine(unpack, i));
        size += unpack.UnCompressedSize(i);
        compressed += unpack.CompressedSize(i);
    }
    char total[120];
    std::snprintf(total, sizeof total, "%12" PRId64 " %12" PRId64 "  %d %s", size, compressed,
                  unpack.Count(), unpack.Count() == 1 ? "entry" : "entries");
    out.WriteLine(total);
}

}  // namespace vexa
