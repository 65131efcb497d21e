// The FIX job: the damaged archive is read with its directory rebuilt from the local headers
// when it is missing or damaged, every entry is tested, and the writer copies the intact ones
// into a new archive. Its percentages follow the tested data; entries left out get a line on
// standard error and the outcome "some entries failed".
#include <vector>

#include "app/command_line.h"
#include "app/tarnel.h"
#include "engine/vexa_pack.h"
#include "support/printable_text.h"
#include "support/utils.h"

namespace vexa {

void TMyTarnel::FixArchive(const std::string& fromFile, const std::string& toFile) {
    TVexaPack pack;
    pack.SetLockWaitSeconds(FLockWaitSeconds);
    RunArchiveJob(
        pack, fromFile,
        [&](TVexaUnpack&) {
            // An output that can never take the result is refused before the long test.
            ResultTargetOf(toFile);
            pack.SetIncompleteZipMode(izAssumeBad);
            pack.ReadZip();
            // The test's percentages, once; the rewrite would count from 0 to 100 again.
            const std::vector<std::string> leftOut = pack.MarkEntriesForRepair();
            pack.OnTotalPercentDone = nullptr;
            pack.FixZip(fromFile, toFile);
            onProgress(&pack, 100);
            if (!leftOut.empty()) {
                Diagnose("Left out " + std::to_string(leftOut.size()) +
                         (leftOut.size() == 1 ? " damaged entry" : " damaged entries") +
                         ", first: " + PrintableText(leftOut.front()));
                SetOutcome(ecEntriesFailed);
            }
        },
        false);
}

}  // namespace vexa
