/*
 * Builds zip data descriptors field by field and checks that data_descriptor::Decode reads each
 * combination of signed and wide, and refuses input that lacks a byte or the signature.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/format/zip_records.h"

namespace vexa {
namespace {

// CRC 0x11223344, compressed 0x0102030405060708 (wide) or 0x05060708, uncompressed likewise
// one higher, after an optional signature.
std::vector<uint8_t> Descriptor(bool withSignature, bool wide) {
    le::Writer w;
    if (withSignature) w.U32(DATA_DESCRIPTOR_SIGNATURE);
    w.U32(0x11223344);
    if (wide) {
        w.U64(0x0102030405060708);
        w.U64(0x0102030405060709);
    } else {
        w.U32(0x05060708);
        w.U32(0x05060709);
    }
    return w.data();
}

TEST(DataDescriptor, DecodesEachFormAndRefusesWhatIsNotThere) {
    for (const DescriptorForm form : {DescriptorForm{true, false}, DescriptorForm{true, true},
                                      DescriptorForm{false, false}, DescriptorForm{false, true}}) {
        SCOPED_TRACE(testing::Message() << "signed " << form.Signed << ", wide " << form.Wide);
        std::vector<uint8_t> bytes = Descriptor(form.Signed, form.Wide);
        // The forms run from 4 + 4 + 4 = 12 bytes, unsigned and narrow, to 4 + 4 + 8 + 8 = 24,
        // signed and wide.
        ASSERT_EQ(bytes.size(), form.Size());
        data_descriptor d;
        ASSERT_TRUE(d.Decode(bytes, form));
        EXPECT_EQ(d.crc32, 0x11223344u);
        // The two sizes differ by one, so swapped fields would fail here.
        EXPECT_EQ(d.compressed_size, form.Wide ? 0x0102030405060708u : 0x05060708u);
        EXPECT_EQ(d.uncompressed_size, form.Wide ? 0x0102030405060709u : 0x05060709u);
        EXPECT_FALSE(d.Decode(std::span(bytes).first(bytes.size() - 1), form));
    }
    // Without its signature, a signed form is not there.
    data_descriptor d;
    // The 20 bytes given exceed the 16 this form needs, so the refusal comes from the signature
    // and not from the length.
    EXPECT_FALSE(d.Decode(Descriptor(false, true), DescriptorForm{true, false}));
}

}  // namespace
}  // namespace vexa
