#include "engine/reader/entry_pipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/format/zip_records.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

// The window the workers and the split inflate read through: found from the local header
// (name and extra field skipped), never reading before or past the entry's stored bytes.
TEST(EntryWindow, FindsTheDataPastTheLocalHeaderAndKeepsToThem) {
    test::TempDir dir;
    local_file_header header;
    header.filename_length = 5;
    header.extra_field_length = 9;
    const auto fixed = header.Encode();
    const std::string before = "junk-before";
    const std::string data = "0123456789";
    test::WriteFile(dir / "a.zip", before + std::string(fixed.begin(), fixed.end()) + "name." +
                                       std::string(9, 'x') + data + "after");
    const THandle file = FileOpen(dir / "a.zip", fmOpenRead);
    ASSERT_NE(file, InvalidHandle);
    const auto window = TEntryWindow::AtLocalHeader(file, static_cast<int64_t>(before.size()),
                                                    static_cast<int64_t>(data.size()));
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->DataAt, static_cast<int64_t>(before.size() + 30 + 5 + 9));

    std::vector<uint8_t> all(data.size());
    ASSERT_TRUE(window->ReadAll(all));
    EXPECT_EQ(std::string(all.begin(), all.end()), data);
    std::vector<uint8_t> tail(8, 0);
    ASSERT_EQ(window->ReadAt(6, tail), 4u);  // stops at the entry's last byte
    EXPECT_EQ(std::string(tail.begin(), tail.begin() + 4), "6789");
    EXPECT_EQ(window->ReadAt(10, tail), 0u);
    EXPECT_EQ(window->ReadAt(-1, tail), 0u);
    std::vector<uint8_t> shorter(data.size() - 1);
    EXPECT_FALSE(window->ReadAll(shorter));

    // No local header signature at the offset: no window.
    EXPECT_FALSE(TEntryWindow::AtLocalHeader(file, 0, 10).has_value());
    FileClose(file);
}

}  // namespace
}  // namespace vexa
