// libFuzzer target: any bytes as an archive stream must end in a return or an engine
// exception from ReadZip and the accessors, in each of the three incomplete-archive modes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/vexa_unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (int mode = 0; mode < 3; ++mode) {
        vexa::TMemoryStream stream;
        if (size > 0) stream.Write(data, static_cast<int64_t>(size));
        vexa::TVexaUnpack z;
        z.SetIncompleteZipMode(static_cast<vexa::TIncompleteZipMode>(mode));
        z.SetArchiveStream(&stream);
        try {
            z.ReadZip();
            std::vector<std::string> lines;
            z.FillList(lines);
            for (int i = 0; i < z.Count(); ++i) (void)z.FileComment(i);
            (void)z.ZipComment();
        } catch (const vexa::Exception&) {
        }
    }
    return 0;
}
