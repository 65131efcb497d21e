#include "app/tarnel.h"

#include "app/console_output.h"

namespace vexa {

// The packing and extraction jobs are built on the archive engine and arrive with it.
void TMyTarnel::ZipToFile(const std::string& /*fromFolder*/, const std::string& /*toFile*/) {}

void TMyTarnel::unZipToFolder(const std::string& /*fromFile*/, const std::string& /*toFolder*/) {}

void TMyTarnel::onProgress(const void* /*Sender*/, int Percent) {
    TConsoleOutput::StdOut().WriteLine(std::to_string(Percent));
}

}  // namespace vexa
