/*
 * Plays scripted device replies to UpdateDevice and compares the bytes it sends, the values it
 * decodes and the result code it returns. Most tests begin with the protocol query, because its
 * answer sets the size width S and the value width V that later commands are coded in. That query
 * puts four bytes at the front of the written data, which is why request checks start at offset 4.
 * Bytes left unread show where decoding stopped.
 */
#include <gtest/gtest.h>

#include <functional>

#include "UpdateDevice.h"
#include "UpdateTestSupport.h"

using namespace NrUUE;

namespace {

// A device that has answered command 1 with version 1, S=2, V=1.
void useWidths(UpdateDevice& dev)
{
    ProtocolInfo info;
    // A failed ASSERT leaves only this helper, and the calling test runs on with the widths it had
    // before. The call uses up the first four scripted bytes, so a script for this helper has to
    // start with protocolAnswer().
    ASSERT_EQ(dev.QueryUpdateProtocolInfo(info).code, kUUE_Success);
}

// One byte each for version, width A, S and V. With S=2 and V=1, counts and checksums take two
// bytes and ids one.
Bytes protocolAnswer() { return {0x01, 0x01, 0x02, 0x01}; }

Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(UpdateDevice, ProtocolInfoAnswers)
{
    {
        ScriptedStream s({0x01, 0x02, 0x02, 0x01});
        UpdateDevice dev(s.stream());
        ProtocolInfo info;
        EXPECT_EQ(dev.QueryUpdateProtocolInfo(info).code, kUUE_Success);
        // The request is a fixed four-byte header with the command number last, and it carries no
        // widths, since none are agreed yet.
        EXPECT_EQ(s.written(), (Bytes{0xAA, 0x00, 0x00, 0x01}));
        EXPECT_EQ(s.flushes(), 1u);
        EXPECT_EQ(info.version, 1u);
        EXPECT_EQ(info.widthA, 2u);
        EXPECT_EQ(info.sizeWidth, 2u);
        EXPECT_EQ(info.valueWidth, 1u);
        // A successful answer is stored in the device as well as handed to the caller; the
        // commands that follow code their values by the stored copy.
        EXPECT_EQ(dev.protocolInfo().sizeWidth, 2u);
    }
    {
        // Width A 0: refused, and the connection keeps its earlier widths.
        ScriptedStream s({0x00, 0x00, 0x04, 0x04});
        UpdateDevice dev(s.stream());
        ProtocolInfo info;
        EXPECT_EQ(dev.QueryUpdateProtocolInfo(info).code, kUUE_NotSupported);
        // The caller still gets the refused answer, with V=4, while the device stays at V=1. S is
        // 4 in both, so valueWidth is the check that tells the two apart.
        EXPECT_EQ(info.valueWidth, 4u);
        EXPECT_EQ(dev.protocolInfo().sizeWidth, 4u);
        EXPECT_EQ(dev.protocolInfo().valueWidth, 1u);
    }
    {
        ScriptedStream s({0x01, 0x01});
        UpdateDevice dev(s.stream());
        ProtocolInfo info;
        // A marker value: two of the four answer bytes arrive, and the caller's struct must not be
        // left half filled.
        info.version = 77;
        EXPECT_EQ(dev.QueryUpdateProtocolInfo(info).code, kUUE_StreamFailed);
        EXPECT_EQ(info.version, 77u);
    }
}

TEST(UpdateDevice, HandshakeRequestAndAnswer)
{
    // Answer 1, max chunk 128 words, constraints {2: Any{1, 3000}}.
    const Bytes answer = {0x01, 0x80, 0x00, 0x01, 0x00, 0x02, 0x01, 0xB8, 0x0B};
    ScriptedStream s(concat(protocolAnswer(), answer));
    UpdateDevice dev(s.stream());
    useWidths(dev);

    UpdateParameters p;
    p.imageId = 2;
    p.flags = 0;
    p.wordCount = 300;
    p.handshake1 = 0x11;
    p.handshake2 = 0x22;
    UpdateConstraints c;
    EXPECT_EQ(dev.UpdateHandshake(p, c).code, kUUE_Success);
    // Values are little-endian: 300 is 0x012C and goes out as 2C 01, the handshakes as 11 00 and
    // 22 00. The image id takes a single byte because V is 1.
    const Bytes expected = {0xAA, 0x00, 0x00, 0x05, 0x02, 0x00, 0x00, 0x2C, 0x01,
                            0x11, 0x00, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(Bytes(s.written().begin() + 4, s.written().end()), expected);
    EXPECT_EQ(c.maxChunkSize, 128u);
    ASSERT_EQ(c.constraints.size(), 1u);
    // The constraint with key 2 has become the time-out of this command: B8 0B is 0x0BB8, or 3000.
    // A command without a constraint keeps the default of 5000.
    EXPECT_EQ(dev.GetTimeoutForCmd(kWriteUpdateChunk), 3000u);
    EXPECT_EQ(dev.GetTimeoutForCmd(kBeginUpdate), 5000u);
    EXPECT_EQ(s.unread(), 0u);

    // EnterUpdateMode forgets the time-outs.
    DeviceResult r;
    // The script is used up, so the command itself fails. The time-outs are dropped all the same,
    // so the reset does not depend on the device's answer.
    EXPECT_EQ(dev.EnterUpdateMode(r).code, kUUE_StreamFailed);
    EXPECT_EQ(dev.GetTimeoutForCmd(kWriteUpdateChunk), 5000u);
}

TEST(UpdateDevice, HandshakeDeclinedOrOdd)
{
    {
        ScriptedStream s(concat(protocolAnswer(), {0x00, 0xFB, 0xFF, 0xFF, 0xFF, 0x55}));
        UpdateDevice dev(s.stream());
        useWidths(dev);
        UpdateParameters p;
        UpdateConstraints c;
        // Answer 0 means declined. The four bytes after it are read as well (FB FF FF FF is -5 as
        // a signed value), and 0x55 stays behind as proof that no constraints were sought.
        EXPECT_EQ(dev.UpdateHandshake(p, c).code, kUUE_Cancelled);
        EXPECT_EQ(s.unread(), 1u); // no constraints read
    }
    {
        ScriptedStream s(concat(protocolAnswer(), {0x02, 0x80, 0x00}));
        UpdateDevice dev(s.stream());
        useWidths(dev);
        UpdateParameters p;
        UpdateConstraints c;
        // An answer that is neither 0 nor 1 is a failure, not a refusal by the device, and its
        // following bytes are not interpreted.
        EXPECT_EQ(dev.UpdateHandshake(p, c).code, kUUE_Failed);
        EXPECT_EQ(s.unread(), 2u); // nothing after the answer read
    }
}

TEST(UpdateDevice, ChunkRequest)
{
    // DeviceResult 0, next chunk 16 words.
    ScriptedStream s(concat(protocolAnswer(), {0x00, 0x00, 0x00, 0x00, 0x10}));
    UpdateDevice dev(s.stream());
    useWidths(dev);
    // Three little-endian words 1, 2, 3. Their sum is 6, and adding up the running sums 1, 3 and 6
    // gives the fletcher value 10.
    const unsigned char words[6] = {0x01, 0x00, 0x02, 0x00, 0x03, 0x00};
    UpdateChunk chunk;
    chunk.header.index = 0;
    chunk.header.wordCount = 3;
    chunk.header.sum = 6;
    chunk.header.fletcher = 10;
    chunk.words.data = words;
    chunk.words.elementSize = 2;
    // Starts as a failure, so that the 0 expected below can only come from the reply.
    DeviceResult r = -1;
    unsigned int wish = 0;
    EXPECT_EQ(dev.WriteUpdateChunk(chunk, r, wish).code, kUUE_Success);
    // After the header come index, sum, fletcher and word count in two bytes each, then the words
    // as they lie in memory. In the reply the wished chunk size takes one byte, as V is 1.
    const Bytes expected = {0xAA, 0x00, 0x00, 0x07, 0x00, 0x00, 0x06, 0x00, 0x0A,
                            0x00, 0x03, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00};
    EXPECT_EQ(Bytes(s.written().begin() + 4, s.written().end()), expected);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(wish, 16u);
}

TEST(UpdateDevice, RequestsOfTheOtherCommands)
{
    // One command per row: the reply to script, the call, and the exact request it must send. The
    // reply is sized to be used up entirely, so a field read too wide or too narrow shows as a
    // failed call or as unread bytes.
    struct Case {
        const char* name;
        Bytes reply;
        std::function<UUEResult(UpdateDevice&)> call;
        Bytes request;
    };
    // The lambdas capture these by reference and the checks after the loop read them, so they have
    // to outlive the table. Only the ExitUpdateMode row fills answer, and only the ReadChunk row
    // fills chunk.
    DeviceResult r = 0;
    Optional<unsigned int> answer;
    UpdateChunk chunk;
    const Case cases[] = {
        {"QueryImageInfo", {0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0},
         [](UpdateDevice& d) {
             unsigned int index = 2;
             ImageInfo info;
             return d.QueryImageInfo(index, info);
         },
         {0xAA, 0, 0, 4, 0x02}},
        {"EnterUpdateMode", {0, 0, 0, 0}, [&](UpdateDevice& d) { return d.EnterUpdateMode(r); }, {0xAA, 0, 0, 2}},
        {"BeginUpdate", {0, 0, 0, 0}, [&](UpdateDevice& d) { return d.BeginUpdate(r); }, {0xAA, 0, 0, 6}},
        {"AbortUpdate", {0, 0, 0, 0}, [&](UpdateDevice& d) { return d.AbortUpdate(r); }, {0xAA, 0, 0, 8}},
        {"EndUpdate", {0, 0, 0, 0}, [&](UpdateDevice& d) { return d.EndUpdate(r); }, {0xAA, 0, 0, 9}},
        {"Seek", {0, 0, 0, 0}, [&](UpdateDevice& d) { return d.Seek(7, r); }, {0xAA, 0, 0, 11, 7}},
        {"ExitUpdateMode", {0, 0, 0, 0, 1, 9},
         [&](UpdateDevice& d) {
             // Present with value 0 is sent as 01 00. A zero value must not be confused with an
             // absent one, which would send the flag alone.
             Optional<unsigned int> req;
             req.present = true;
             req.value = 0;
             return d.ExitUpdateMode(req, r, answer);
         },
         {0xAA, 0, 0, 10, 1, 0}},
        {"ReadChunk", {1, 0, 2, 0, 3, 0, 4, 0}, [&](UpdateDevice& d) { return d.ReadChunk(5, 6, chunk); },
         {0xAA, 0, 0, 12, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStream s(concat(protocolAnswer(), c.reply));
        UpdateDevice dev(s.stream());
        useWidths(dev);
        EXPECT_EQ(c.call(dev).code, kUUE_Success);
        EXPECT_EQ(Bytes(s.written().begin() + 4, s.written().end()), c.request);
        EXPECT_EQ(s.unread(), 0u);
    }
    EXPECT_TRUE(answer.present);
    EXPECT_EQ(answer.value, 9u);
    // ReadChunk's reply here is just the header: index, sum, fletcher and word count as two-byte
    // values 1 to 4.
    EXPECT_EQ(chunk.header.index, 1u);
    EXPECT_EQ(chunk.header.sum, 2u);
    EXPECT_EQ(chunk.header.fletcher, 3u);
    EXPECT_EQ(chunk.header.wordCount, 4u);

    // This stream has no replies scripted: describing a result and asking for the interface need
    // no exchange with the device.
    ScriptedStream s;
    UpdateDevice dev(s.stream());
    std::string text;
    EXPECT_EQ(dev.DescribeResult(r, text).code, kUUE_Success);
    EXPECT_EQ(text, "unknown DeviceResult");
    EXPECT_EQ(dev.GetUpdateInterface(9), static_cast<IDevUpdateInterface_V1*>(&dev));
}

TEST(UpdateDevice, StreamWithoutOperationsSendsNothing)
{
    // A stream whose operations are missing and a null stream give the same code, and both are
    // caught before a call through a null pointer.
    IOStream bare{nullptr};
    UpdateDevice dev(&bare);
    ProtocolInfo info;
    DeviceResult r;
    DevInfo di;
    UpdateParameters p;
    UpdateConstraints c;
    EXPECT_EQ(dev.QueryUpdateProtocolInfo(info).code, kUUE_NoStreamOps);
    EXPECT_EQ(dev.EnterUpdateMode(r).code, kUUE_NoStreamOps);
    EXPECT_EQ(dev.QueryDeviceInfo(di).code, kUUE_NoStreamOps);
    EXPECT_EQ(dev.UpdateHandshake(p, c).code, kUUE_NoStreamOps);
    EXPECT_EQ(dev.EndUpdate(r).code, kUUE_NoStreamOps);
    UpdateDevice none(nullptr);
    EXPECT_EQ(none.BeginUpdate(r).code, kUUE_NoStreamOps);
}

TEST(UpdateDevice, ValueTooWideIsRefusedBeforeSending)
{
    // S=1: a word count of 300 does not fit.
    ScriptedStream s({0x01, 0x01, 0x01, 0x01});
    UpdateDevice dev(s.stream());
    ProtocolInfo info;
    ASSERT_EQ(dev.QueryUpdateProtocolInfo(info).code, kUUE_Success);
    // The protocol query has already written its bytes, so the check is that the count does not
    // grow. A refusal after the header had gone out would leave the device waiting for the rest of
    // a request.
    const size_t before = s.written().size();
    UpdateParameters p;
    p.wordCount = 300;
    UpdateConstraints c;
    EXPECT_EQ(dev.UpdateHandshake(p, c).code, kUUE_NotSupported);
    EXPECT_EQ(s.written().size(), before);
}

TEST(UpdateDevice, ControlStreamStyleResults)
{
    // The same exchange over a stream that returns 0 for every success.
    ScriptedStream s(concat(protocolAnswer(), {0x00, 0x00, 0x00, 0x00, 0x00}), false);
    UpdateDevice dev(s.stream());
    ProtocolInfo info;
    ASSERT_EQ(dev.QueryUpdateProtocolInfo(info).code, kUUE_Success);
    const unsigned char words[2] = {1, 0};
    UpdateChunk chunk;
    chunk.header.wordCount = 1;
    chunk.header.sum = 1;
    chunk.header.fletcher = 1;
    chunk.words.data = words;
    chunk.words.elementSize = 2;
    DeviceResult r = -1;
    // Starts at 9 so that the 0 below is known to come from the reply. On this stream a return of
    // 0 must not be taken for a short read.
    unsigned int wish = 9;
    EXPECT_EQ(dev.WriteUpdateChunk(chunk, r, wish).code, kUUE_Success);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(wish, 0u);
}

TEST(UpdateDevice, ShortRepliesAreStreamFailures)
{
    // The device's verdict on EndUpdate (-7) arrives cut short from a stream
    // that counts its bytes: the command fails, it never reads as 0.
    struct Case {
        Bytes reply;
        int32_t code;
    };
    // -7 is F9 FF FF FF on the wire. Two bytes filled up with zeros would give 65529, a positive
    // number, so a partial result must not reach the caller.
    const Case cases[] = {
        {{0xF9, 0xFF}, kUUE_StreamFailed},
        {{0xF9, 0xFF, 0xFF}, kUUE_StreamFailed},
        {{}, kUUE_Success}, // nothing at all: the result keeps its failure value
    };
    for (const Case& c : cases) {
        ScriptedStream s(concat(protocolAnswer(), c.reply));
        UpdateDevice dev(s.stream());
        useWidths(dev);
        // Set after the protocol exchange, so that only the reply to EndUpdate is affected.
        s.endShort();
        DeviceResult result = kDeviceResultUnset;
        UUEResult r = dev.EndUpdate(result);
        EXPECT_EQ(r.code, c.code) << c.reply.size();
        // With an empty reply the command returns kUUE_Success, and only the negative
        // kDeviceResultUnset tells that no verdict came. Callers therefore have to preset the
        // result and look at both values.
        EXPECT_LT(result, 0) << c.reply.size();
        if (c.code == kUUE_StreamFailed) {
            EXPECT_STREQ(r.text(), "The device's reply ended short");
        }
    }
    // A value of the narrower width: a short read fails too.
    ScriptedStream s(concat({0x01, 0x01, 0x02, 0x02}, {0x05}));
    UpdateDevice dev(s.stream());
    ProtocolInfo info;
    ASSERT_EQ(dev.QueryUpdateProtocolInfo(info).code, kUUE_Success);
    s.endShort();
    DevInfo devInfo;
    // V is 2 here, so the image count needs two bytes and the single 0x05 is half of it.
    EXPECT_EQ(dev.QueryDeviceInfo(devInfo).code, kUUE_StreamFailed);
}
