// Pure pieces of the protocol: wrappers, command headers, chunking and selection.
#include "cli/log.h"
#include "protocol/qzvupg_cmd.h"
#include "transport/upg_trans.h"
#include "upgrade/image_upgrade.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytes(const uint8_t *p, size_t n)
{
    // Copying into a vector lets gtest compare whole byte ranges and print both sides on mismatch.
    return std::vector<uint8_t>(p, p + n);
}

TEST(CommandWrapper, OutAndInLayouts)
{
    uint8_t cbw[CBW_SIZE];
    // Layout: "USBC", the tag little-endian (0x01020304 gives 04 03 02 01), the length
    // little-endian (2048 gives 00 08 00 00), then flags 0x00 and a final byte 0x01 for the last
    // argument 1; the rest is zero up to CBW_SIZE.
    qzvupg_trans_build_cbw(cbw, 0x01020304, 2048, 1);
    std::vector<uint8_t> out = {'U', 'S', 'B', 'C', 0x04, 0x03, 0x02, 0x01, 0x00, 0x08, 0, 0,
                                0x00, 0, 1, 0x01};
    out.resize(CBW_SIZE, 0);
    EXPECT_EQ(bytes(cbw, CBW_SIZE), out);

    // With last argument 0 the flags byte becomes 0x80 and the final byte 0x02; tag 7 and length
    // 13 show the same little-endian placement.
    qzvupg_trans_build_cbw(cbw, 7, 13, 0);
    std::vector<uint8_t> in = {'U', 'S', 'B', 'C', 7, 0, 0, 0, 13, 0, 0, 0, 0x80, 0, 1, 0x02};
    in.resize(CBW_SIZE, 0);
    EXPECT_EQ(bytes(cbw, CBW_SIZE), in);
}

TEST(CommandHeader, ChecksumIsSumOfFirstThreeWords)
{
    uint8_t h[UPGC_HEADER_SIZE];
    // The checksum word is "UPGC" 0x43475055 plus 0x00000101 plus argument 0, giving 0x43475156,
    // stored as 56 51 47 43.
    qzvupg_cmd_build_header(h, QZVUPG_CMD_GET_HWINFO, 0);
    EXPECT_EQ(bytes(h, sizeof(h)), (std::vector<uint8_t>{0x55, 0x50, 0x47, 0x43, 0x01, 0x01, 0x00,
                                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x56, 0x51,
                                                         0x47, 0x43}));

    // carries across bytes and wraps at 32 bits
    qzvupg_cmd_build_header(h, QZVUPG_CMD_WRITE, 0xFFFFFFF0u);
    // Computed in uint32_t so it wraps like the header: 0x43475055 + 0x00020101 = 0x43495156, and
    // adding 0xFFFFFFF0 leaves 0x43495146.
    uint32_t sum = 0x43475055u + 0x00020101u + 0xFFFFFFF0u;
    EXPECT_EQ(h[6], QZVUPG_CMD_WRITE);
    EXPECT_EQ(bytes(h + 8, 4), (std::vector<uint8_t>{0xF0, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(bytes(h + 12, 4), (std::vector<uint8_t>{uint8_t(sum), uint8_t(sum >> 8),
                                                      uint8_t(sum >> 16), uint8_t(sum >> 24)}));
}

TEST(ChunkSize, LargestBlockMultipleUpToOneMebibyte)
{
    // For blocks up to 1 MiB the result is the largest multiple of the block not above 1048576 (3
    // gives 1048575, 1000 gives 1048000); a larger block is returned unchanged.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {512, 1048576},     {3, 1048575},       {1000, 1048000},
        {1048576, 1048576}, {1048577, 1048577}, {2 * 1048576, 2 * 1048576},
        {1, 1048576},
    };
    for (const auto &c : cases)
        EXPECT_EQ(libqzvimg_chunk_size(c.first), c.second) << "block size " << c.first;
}

std::vector<std::string> names(const fwc_selection &sel)
{
    // Only the first count entries of names are filled by a parse.
    return std::vector<std::string>(sel.names, sel.names + sel.count);
}

TEST(Selection, TokensBecomeComponentNames)
{
    fwc_selection sel;
    // Each token gets the "image.target." prefix; empty tokens from doubled or trailing commas are
    // dropped, and a repeated token is kept twice.
    ASSERT_EQ(libqzvimg_parse_selection("os,data", &sel), 0);
    EXPECT_EQ(names(sel), (std::vector<std::string>{"image.target.os", "image.target.data"}));

    ASSERT_EQ(libqzvimg_parse_selection(",,os,,", &sel), 0);
    EXPECT_EQ(names(sel), (std::vector<std::string>{"image.target.os"}));

    ASSERT_EQ(libqzvimg_parse_selection("os,os", &sel), 0);
    EXPECT_EQ(sel.count, 2);
}

TEST(Selection, RefusesWhatCannotBeHeld)
{
    fwc_selection sel;
    std::string many;
    // FWC_LIST_MAX tokens, each with a trailing comma, fill the list exactly; one token more makes
    // the parse fail with -1.
    for (int i = 0; i < FWC_LIST_MAX; i++)
        many += "c" + std::to_string(i) + ",";
    EXPECT_EQ(libqzvimg_parse_selection(many.c_str(), &sel), 0);
    EXPECT_EQ(libqzvimg_parse_selection((many + "one_more").c_str(), &sel), -1);

    // "image.target." is 13 characters, so this token makes a full name of exactly FWC_NAME_MAX
    // characters; one more character is refused.
    std::string fits(FWC_NAME_MAX - 13, 'x');
    EXPECT_EQ(libqzvimg_parse_selection(fits.c_str(), &sel), 0);
    EXPECT_EQ(libqzvimg_parse_selection((fits + "x").c_str(), &sel), -1);
}

TEST(Selection, OnlyListedTargetComponentsAreWritten)
{
    fwc_selection sel;
    ASSERT_EQ(libqzvimg_parse_selection("os,data", &sel), 0);
    // Listed names are matched whole: image.targets and image.target.os2 are not written, while
    // bootcfg, which does not start with image.target, is written though not listed.
    const std::pair<const char *, bool> cases[] = {
        {"image.target.spl", false}, {"image.target.env", false}, {"image.target.os", true},
        {"image.target.data", true}, {"bootcfg", true},           {"image.targets", false},
        {"image.target.os2", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(libqzvimg_is_selected(&sel, c.first) != 0, c.second) << c.first;
        // A null selection selects every name.
        EXPECT_TRUE(libqzvimg_is_selected(nullptr, c.first)) << "no list selects " << c.first;
    }
}

std::vector<std::string> g_messages;

TEST(PacketSize, OversizedPacketIsRefusedBeforeAnyTransfer)
{
    // A lambda without captures converts to the plain function pointer the hook takes.
    qzvupg_log_hook_register([](int, const char *text) { g_messages.push_back(text); });
    g_messages.clear();
    // Sets the limit explicitly so the size check uses TRANS_PKT_SIZE_DEFAULT whatever an earlier
    // test set.
    qzvupg_set_trans_pkt_size(TRANS_PKT_SIZE_DEFAULT);

    // No handle behind this record: any transfer attempt would crash the test.
    upg_device dev = {};
    // One byte over the limit, for both the send and the receive call.
    std::vector<uint8_t> data(TRANS_PKT_SIZE_DEFAULT + 1);
    EXPECT_EQ(qzvupg_trans_send_pkt(&dev, data.data(), (int)data.size()), 0);
    EXPECT_EQ(qzvupg_trans_recv_pkt(&dev, data.data(), (int)data.size()), 0);
    // Across both calls exactly one over-size message is expected.
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_NE(g_messages[0].find("Data length is over size."), std::string::npos);
    qzvupg_log_hook_register(nullptr);
}

} // namespace
