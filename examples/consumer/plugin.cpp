// A shared library that packs one buffer: proves the static library links into one.
#include <string>

#include "engine/vexa_pack.h"

extern "C" int plugin_pack(const char* archive, const char* text) {
    vexa::TVexaPack pack;
    pack.SetZipName(archive);
    const std::string data(text);
    return pack.ZipFromBuffer(reinterpret_cast<const uint8_t*>(data.data()),
                              static_cast<int32_t>(data.size()), "text.txt");
}
