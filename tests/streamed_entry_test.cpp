#include "engine/reader/streamed_entry.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/format/le_bytes.h"
#include "support/crc32.h"

namespace vexa {
namespace {

// Plain stored data closed by a descriptor without its signature: only the CRC of the bytes
// before it makes it credible, so the search must carry the CRC across its blocks exactly.
TEST(StreamedEntryEnd, UnsignedDescriptorClosesStoredDataOnlyWithTheirCrc) {
    std::string data;
    for (int i = 0; data.size() < 150000; ++i) data += "line " + std::to_string(i) + "\n";
    const auto span = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    const uint32_t crc = Crc32Of(span);
    for (const uint32_t stored : {crc, crc ^ 1u}) {
        SCOPED_TRACE(stored == crc ? "right CRC" : "wrong CRC");
        le::Writer w;
        w.Bytes(std::string_view("head"));
        w.Bytes(data);
        w.U32(stored);
        w.U32(static_cast<uint32_t>(data.size()));
        w.U32(static_cast<uint32_t>(data.size()));
        w.Bytes(std::string_view("PK\x03\x04 next", 9));
        TMemoryStream s;
        s.Write(w.data().data(), static_cast<int64_t>(w.data().size()));
        const TStreamedDataEnd end = FindDescribedDataEnd(s, 4, true, {});
        if (stored == crc) {
            ASSERT_EQ(end.Outcome, TStreamedDataEnd::Found);
            EXPECT_EQ(end.Crc, crc);
            EXPECT_EQ(end.CompressedSize, data.size());
            EXPECT_EQ(end.Next, static_cast<int64_t>(4 + data.size() + 12));
        } else {
            EXPECT_EQ(end.Outcome, TStreamedDataEnd::NotFound);
        }
    }
}

}  // namespace
}  // namespace vexa
