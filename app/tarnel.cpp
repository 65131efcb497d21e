#include "app/tarnel.h"

#include "app/console_output.h"

namespace vexa {

// The extraction job is built on the archive engine and arrives with it.
void TMyTarnel::unZipToFolder(const std::string& /*fromFile*/, const std::string& /*toFolder*/) {}

void TMyTarnel::onProgress(const void* /*Sender*/, int Percent) {
    TConsoleOutput::StdOut().WriteLine(std::to_string(Percent));
}

}  // namespace vexa
