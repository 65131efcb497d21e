// A shared library that packs one buffer: proves the static library links into one.
#include <cstring>

#include "vexa/zip.hpp"

extern "C" int plugin_pack(const char* archive, const char* text) {
    try {
        vexa::zip_writer(archive)
            .add_buffer("text.txt", std::as_bytes(std::span(text, std::strlen(text))))
            .commit();
        return 0;
    } catch (const vexa::zip_error&) {
        return 1;
    }
}
