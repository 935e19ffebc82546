/*
 * Checks the wire form of the update protocol's values byte by byte, under different size widths S
 * and value widths V. Serialize works both ways, writing when its second argument is true and
 * reading when it is false, so several tests feed the written bytes back in. A negative return
 * means failure, either the codec's own refusal or an error passed on from the stream. Counts and
 * checksums follow S, ids and flags follow V, and numbers are little-endian.
 */
#include <gtest/gtest.h>

#include "UpdateDevice_TypeIO.h"
#include "UpdateTestSupport.h"

using namespace NrUUE;

namespace {
// Only S and V vary between the tests; version and width A stay at 1.
ProtocolInfo widths(unsigned int sizeWidth, unsigned int valueWidth)
{
    ProtocolInfo p;
    p.version = 1;
    p.widthA = 1;
    p.sizeWidth = sizeWidth;
    p.valueWidth = valueWidth;
    return p;
}
} // namespace

TEST(UpdateDeviceTypeIO, DevInfoInNarrowWidths)
{
    DevInfo info;
    info.imageCount = 3;
    info.capabilities[1] = true;
    ScriptedStream out;
    UpdateDevice_TypeIO io(widths(2, 1));
    ASSERT_GE(io.Serialize(out.stream(), true, &info), 0);
    // Image count 03, then the capability count 01 00 with key 01 and value 01, then 00 00 for no
    // properties. An empty dictionary still sends its count.
    EXPECT_EQ(out.written(), (Bytes{0x03, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00}));

    ScriptedStream in(out.written());
    DevInfo back;
    back.properties[9] = Any{1, 1}; // emptied by the read
    ASSERT_GE(io.Serialize(in.stream(), false, &back), 0);
    EXPECT_EQ(back.imageCount, 3u);
    ASSERT_EQ(back.capabilities.size(), 1u);
    EXPECT_TRUE(back.capabilities[1]);
    EXPECT_TRUE(back.properties.empty());
    EXPECT_EQ(in.unread(), 0u);
}

TEST(UpdateDeviceTypeIO, ImageInfoDecode)
{
    // S=2, V=1: status, version (4 bytes), type, word size, first, restricted,
    // metadata {5: Any{1, 10000}, 2: Any{3, 7}}.
    const Bytes wire = {0x04, 0x01, 0x02, 0x03, 0x04, 0x07, 0x02, 0x01, 0x01,
                        0x02, 0x00, 0x05, 0x01, 0x10, 0x27, 0x02, 0x03, 0x07, 0x00};
    ScriptedStream in(wire);
    UpdateDevice_TypeIO io(widths(2, 1));
    ImageInfo info;
    ASSERT_GE(io.Serialize(in.stream(), false, &info), 0);
    EXPECT_EQ(info.status, 4u);
    // The version takes four bytes although S is 2 and V is 1: 01 02 03 04 is read as 0x04030201.
    EXPECT_EQ(info.version, 0x04030201u);
    EXPECT_EQ(info.type, 7u);
    EXPECT_EQ(info.wordSize, 2u);
    EXPECT_TRUE(info.first);
    EXPECT_TRUE(info.restricted);
    ASSERT_EQ(info.metadata.size(), 2u);
    EXPECT_EQ(info.metadata[5].type, 1u);
    // An Any is a type of width V followed by a value of width S, so 10 27 is 0x2710, or 10000.
    // Reading the value in V bytes would throw the rest of the metadata out of step.
    EXPECT_EQ(info.metadata[5].value, 10000u);
    EXPECT_EQ(info.metadata[2].value, 7u);
    EXPECT_EQ(in.unread(), 0u);
}

TEST(UpdateDeviceTypeIO, WidthConversions)
{
    UpdateDevice_TypeIO wide(widths(4, 4));
    {
        ScriptedStream out;
        bool t = true;
        ASSERT_GE(wide.Serialize(out.stream(), true, &t), 0);
        // A bool takes the full value width, four bytes here, and true is sent as 1.
        EXPECT_EQ(out.written(), (Bytes{0x01, 0x00, 0x00, 0x00}));
    }
    {
        // Only the low byte is stored.
        ScriptedStream in({0x00, 0x01, 0x00, 0x00});
        // Starts true so that the read has to change it. The 01 in the second byte is consumed but
        // does not count.
        bool b = true;
        ASSERT_GE(wide.Serialize(in.stream(), false, &b), 0);
        EXPECT_FALSE(b);
    }
    {
        // A narrow value is widened with zero bytes.
        ScriptedStream in({0xFE, 0x01});
        // Starts with all bits set: if the read filled only the two low bytes, the result would be
        // 0xFFFF01FE instead of 0x01FE.
        unsigned int v = 0xFFFFFFFF;
        UpdateDevice_TypeIO narrow(widths(2, 2));
        ASSERT_GE(narrow.Serialize(in.stream(), false, &v), 0);
        EXPECT_EQ(v, 0x01FEu);
    }
    {
        // DeviceResult is four bytes whatever the widths.
        UpdateDevice_TypeIO one(widths(1, 1));
        ScriptedStream out;
        DeviceResult r = -2;
        ASSERT_GE(one.Serialize(out.stream(), true, &r), 0);
        EXPECT_EQ(out.written(), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
        ScriptedStream in(out.written());
        DeviceResult back = 0;
        ASSERT_GE(one.Serialize(in.stream(), false, &back), 0);
        EXPECT_EQ(back, -2);
    }
}

TEST(UpdateDeviceTypeIO, RefusesValuesWiderThanTheWidth)
{
    UpdateDevice_TypeIO one(widths(1, 1));
    ScriptedStream out;
    unsigned int count = 300;
    EXPECT_EQ(one.SerializeSize(out.stream(), true, &count), UpdateDevice_TypeIO::kValueTooWide);
    unsigned int id = 256;
    EXPECT_EQ(one.Serialize(out.stream(), true, &id), UpdateDevice_TypeIO::kValueTooWide);
    // Both refusals come before a byte is written, so the stream stays in step and can still be
    // used, as the 255 below shows. 255 is the largest value that fits one byte.
    EXPECT_TRUE(out.written().empty());
    count = 255;
    EXPECT_GE(one.SerializeSize(out.stream(), true, &count), 0);
    EXPECT_EQ(out.written(), (Bytes{0xFF}));

    // Checksums are defined modulo the size width and are cut on purpose.
    UpdateDevice_TypeIO two(widths(2, 1));
    ScriptedStream chunk;
    ChunkHeader h;
    h.index = 1;
    h.sum = 0x12345678;
    h.fletcher = 0xABCDEF01;
    ASSERT_GE(two.Serialize(chunk.stream(), true, &h), 0);
    // 0x12345678 is cut to 78 56 and 0xABCDEF01 to 01 EF. The header's word count is not among
    // these six bytes; it has to be coded separately.
    EXPECT_EQ(chunk.written(), (Bytes{0x01, 0x00, 0x78, 0x56, 0x01, 0xEF}));
}

TEST(UpdateDeviceTypeIO, OptionalAndDictionaries)
{
    UpdateDevice_TypeIO io(widths(4, 2));
    {
        ScriptedStream out;
        Optional<unsigned int> absent;
        absent.value = 9;
        ASSERT_GE(io.Serialize(out.stream(), true, &absent), 0);
        // An absent value sends just its flag, in V bytes. The 9 left in the field does not go
        // out.
        EXPECT_EQ(out.written(), (Bytes{0x00, 0x00}));
        Optional<unsigned int> present;
        present.present = true;
        present.value = 0x0102;
        ASSERT_GE(io.Serialize(out.stream(), true, &present), 0);
        // The stream collects both writes, so the first two bytes are still those of the absent
        // value; the flag and 0x0102 follow.
        EXPECT_EQ(out.written(), (Bytes{0x00, 0x00, 0x01, 0x00, 0x02, 0x01}));
    }
    {
        // Written in ascending key order.
        Dict<ImgMetaID, Any> d;
        d[3] = Any{1, 2};
        d[1] = Any{4, 5};
        ScriptedStream out;
        ASSERT_GE(io.Serialize(out.stream(), true, &d), 0);
        // Key 3 was inserted first, yet key 1 leads. The count takes four bytes, then each entry
        // takes two for the key, two for the type and four for the value.
        EXPECT_EQ(out.written(), (Bytes{2, 0, 0, 0, 1, 0, 4, 0, 5, 0, 0, 0, 3, 0, 1, 0, 2, 0, 0, 0}));
    }
    {
        // 65535 entries are read (a repeated key replaces); a count past the
        // cap is refused at once instead of being lowered, which would read
        // the surplus entries as the fields that follow.
        UpdateDevice_TypeIO narrow(widths(4, 1));
        // The largest accepted count, the first refused one, and one whose low 16 bits are not
        // zero: cut to 16 bits, 70000 would become 4464 and look acceptable.
        for (uint32_t count : {0xFFFFu, 0x10000u, 70000u}) {
            Bytes wire = {static_cast<unsigned char>(count), static_cast<unsigned char>(count >> 8),
                          static_cast<unsigned char>(count >> 16), 0x00};
            for (unsigned int i = 0; i < count; ++i) {
                // Keys run from 0 to 199 and then repeat, so 65535 entries leave 200 in the
                // dictionary.
                wire.push_back(static_cast<unsigned char>(i % 200));
                wire.push_back(static_cast<unsigned char>(i & 1));
            }
            // A marker behind the last entry: exactly this one byte must remain, which proves that
            // the repeated entries were read too.
            wire.push_back(0xEE);
            ScriptedStream in(wire);
            Dict<DevCapID, bool> d;
            if (count == 0xFFFF) {
                ASSERT_GE(narrow.Serialize(in.stream(), false, &d), 0);
                EXPECT_EQ(d.size(), 200u);
                EXPECT_EQ(in.unread(), 1u);
            } else {
                EXPECT_EQ(narrow.Serialize(in.stream(), false, &d), UpdateDevice_TypeIO::kReplyTooLarge) << count;
                EXPECT_TRUE(d.empty());
            }
        }
    }
}

TEST(UpdateDeviceTypeIO, StreamFailurePassesUp)
{
    UpdateDevice_TypeIO io(widths(2, 1));
    ScriptedStream in({0x03, 0x01}); // DevInfo cut after the capability count's first byte
    DevInfo info;
    // The -1 comes from the stream and is handed up unchanged through the nested reads. It differs
    // from the codec's own codes, so a caller can tell a broken stream from a refused value.
    EXPECT_EQ(io.Serialize(in.stream(), false, &info), -1);
}
