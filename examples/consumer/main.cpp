// Creates an archive, lists it and reads one entry back: the library seen from outside.
// Usage: zip_roundtrip <folder to work in>
#include <cstdio>
#include <string>

#include "engine/vexa_pack.h"
#include "vexa/version.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zip_roundtrip <folder>\n");
        return 2;
    }
    const std::string archive = std::string(argv[1]) + "/example.zip";
    const std::string text = "Hello from vexa " VEXA_VERSION_STRING "\n";
    try {
        vexa::TVexaPack pack;
        pack.SetZipName(archive);
        pack.ZipFromBuffer(reinterpret_cast<const uint8_t*>(text.data()),
                           static_cast<int32_t>(text.size()), "hello.txt");

        vexa::TVexaUnpack unpack;
        unpack.SetZipName(archive);
        unpack.ReadZip();
        for (int i = 0; i < unpack.Count(); ++i)
            std::printf("%s %lld bytes\n", unpack.FullName(i).c_str(),
                        static_cast<long long>(unpack.UnCompressedSize(i)));
        vexa::TMemoryStream out;
        unpack.UnZipToStream(&out, "hello.txt");
        const std::string back(out.Data().begin(), out.Data().end());
        std::printf("%s", back.c_str());
        return back == text ? 0 : 1;
    } catch (const vexa::Exception& e) {
        std::fprintf(stderr, "%s: %s\n", e.ClassName(), e.Message().c_str());
        return 1;
    }
}
