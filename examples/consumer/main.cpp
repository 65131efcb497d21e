// Creates an archive, lists it and reads one entry back: the library seen from outside.
// Usage: zip_roundtrip <folder to work in>
#include <cstdio>
#include <string>

#include "vexa/version.h"
#include "vexa/zip.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zip_roundtrip <folder>\n");
        return 2;
    }
    const std::string archive = std::string(argv[1]) + "/example.zip";
    const std::string text = "Hello from vexa " VEXA_VERSION_STRING "\n";
    try {
        // The writer is a temporary that lives until the end of this statement, so it is gone
        // before the reader opens the archive.
        vexa::zip_writer(archive)
            .add_buffer("docs/hello.txt", std::as_bytes(std::span(text.data(), text.size())))
            .commit();

        vexa::zip_reader reader(archive);
        for (const vexa::zip_entry& e : reader.entries())
            std::printf("%s %llu bytes\n", e.name.c_str(), static_cast<unsigned long long>(e.size));
        const std::vector<std::byte> back = reader.read("docs/hello.txt");
        // Built from pointer and length, so zero bytes in the entry would not cut the comparison
        // short.
        const std::string got(reinterpret_cast<const char*>(back.data()), back.size());
        std::printf("%s", got.c_str());
        // The exit status is 0 only for an exact round trip, 1 for differing text or a zip_error,
        // and 2 for wrong usage.
        return got == text ? 0 : 1;
    } catch (const vexa::zip_error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
