/*
 * Unit tests for the big-endian encoders, the CRC-16 and the frame builder. A case table checks
 * each integer encoder byte for byte at the points where the output length changes. Further tests
 * check the IEEE bit patterns, that a chain of encoders stops at the capacity without writing past
 * it, the standard CRC check values, and the framing of empty, short and two-byte-count bodies.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/codec.h"

namespace {
using Bytes = std::vector<std::uint8_t>;
using Enc = int (*)(std::uint8_t*, int, int, std::int64_t);

// Runs one encoder at position 0 of a 16-byte buffer and returns the bytes it wrote; every case in
// the table fits, so the returned position is the length.
Bytes enc(Enc f, std::int64_t v)
{
    std::uint8_t b[16];
    int n = f(b, 0, sizeof b, v);
    return Bytes(b, b + n);
}
}  // namespace

// The cases probe U-field truncation, S2 saturation, and UV and SV at each byte-count boundary
// (127/128, 16383/16384, 63/64, 8191/8192). For example, SV -8192 gives 0xC0 (sign and
// continuation, low bits 0), then 0x80, then 8192 >> 13 = 1.
TEST(Codec, IntegerEncoders)
{
    struct Case {
        const char* what;
        Enc f;
        std::int64_t v;
        Bytes want;
    } cases[] = {
        {"U1 low byte", encodeU1, 0x1FF, {0xFF}},
        {"U2 low 16 bits", encodeU2, 0x12345, {0x23, 0x45}},
        {"U4", encodeU4, 0x01020304, {0x01, 0x02, 0x03, 0x04}},
        {"U4 negative", encodeU4, -1, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"S2 clamps high", encodeS2, 40000, {0x7F, 0xFF}},
        {"S2 clamps low", encodeS2, -40000, {0x80, 0x00}},
        {"S2 -2", encodeS2, -2, {0xFF, 0xFE}},
        {"UV -1", encodeUV, -1, {0x00}},
        {"UV 4", encodeUV, 4, {0x04}},
        {"UV 127", encodeUV, 127, {0x7F}},
        {"UV 128", encodeUV, 128, {0x80, 0x01}},
        {"UV 256", encodeUV, 256, {0x80, 0x02}},
        {"UV 914", encodeUV, 914, {0x92, 0x07}},
        {"UV 16383", encodeUV, 16383, {0xFF, 0x7F}},
        {"UV 16384", encodeUV, 16384, {0x80, 0x80, 0x01}},
        {"UV 2097152", encodeUV, 2097152, {0x80, 0x80, 0x80, 0x01}},
        {"SV 0", encodeSV, 0, {0x00}},
        {"SV 5", encodeSV, 5, {0x05}},
        {"SV -5", encodeSV, -5, {0x45}},
        {"SV 63", encodeSV, 63, {0x3F}},
        {"SV 64", encodeSV, 64, {0x80, 0x01}},
        {"SV 100", encodeSV, 100, {0xA4, 0x01}},
        {"SV -100", encodeSV, -100, {0xE4, 0x01}},
        {"SV -8192", encodeSV, -8192, {0xC0, 0x80, 0x01}},
        {"SV 1048576", encodeSV, 1048576, {0x80, 0x80, 0x80, 0x01}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(enc(c.f, c.v), c.want) << c.what;
}

TEST(Codec, FloatingPointIsBigEndianIeee)
{
    std::uint8_t b[8];
    // 1.0 as a float is 0x3F800000, and as a double 0x3FF0000000000000; -2.5 sets the sign bit and
    // gives C0 20 00 00.
    ASSERT_EQ(encodeFloat(b, 0, 8, 1.0), 4);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x3F, 0x80, 0x00, 0x00}));
    ASSERT_EQ(encodeDouble(b, 0, 8, 1.0), 8);
    EXPECT_EQ(Bytes(b, b + 8), (Bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
    encodeFloat(b, 0, 8, -2.5);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0xC0, 0x20, 0x00, 0x00}));
}

TEST(Codec, EncodersChainAndNeverWritePastTheCapacity)
{
    std::uint8_t b[8];
    // Filling with 0xEE makes any byte written past the capacity of 4 show up.
    std::memset(b, 0xEE, sizeof b);
    int pos = encodeU2(b, 0, 4, 0x0102);
    pos = encodeU1(b, pos, 4, 3);
    EXPECT_EQ(pos, 3);
    int over = encodeU2(b, pos, 4, 0xABCD);  // needs two bytes, one is left
    EXPECT_GT(over, 4);
    EXPECT_EQ(b[3], 0xEE) << "nothing written past the capacity";
    // Once past the end, every further encoder stays past the end and writes nothing.
    EXPECT_GT(encodeDouble(b, over, 4, 1.0), 4);
    // 300 is above 127 and needs two UV bytes, but only position 3 is left, so it is refused
    // without touching b[3].
    EXPECT_GT(encodeUV(b, 3, 4, 300), 4);
    EXPECT_EQ(b[3], 0xEE);
    EXPECT_EQ(b[4], 0xEE);
}

TEST(Codec, Crc16CcittFalse)
{
    const char* check = "123456789";
    // 0x29B1 is the published check value of CRC-16/CCITT-FALSE for "123456789"; a null pointer
    // with a zero or negative length never reads and yields the initial 0xFFFF.
    EXPECT_EQ(zq4m_crc16(reinterpret_cast<const std::uint8_t*>(check), 9), 0x29B1);
    EXPECT_EQ(zq4m_crc16(reinterpret_cast<const std::uint8_t*>("abc"), 3), 0x514A);
    EXPECT_EQ(zq4m_crc16(nullptr, 0), 0xFFFF);
    EXPECT_EQ(zq4m_crc16(nullptr, -3), 0xFFFF);
}

TEST(Codec, TextFrame)
{
    std::uint8_t b[32];
    int n = zq4m_frame(b, sizeof b, ZQ4M_ADDR_TEXT, reinterpret_cast<const std::uint8_t*>("abc"), 3);
    EXPECT_EQ(Bytes(b, b + n), (Bytes{'Q', 'X', 'V', 0x04, 0x00, 'a', 'b', 'c'}));
    n = zq4m_frame(b, sizeof b, ZQ4M_ADDR_TEXT, nullptr, 0);
    EXPECT_EQ(Bytes(b, b + n), (Bytes{'Q', 'X', 'V', 0x01, 0x00}));
    // A body of 200 bytes has a two-byte count (201 = 0xC9 0x01).
    std::uint8_t body[200] = {};
    std::uint8_t big[256];
    n = zq4m_frame(big, sizeof big, ZQ4M_ADDR_GSE, body, 200);
    // 206 is 3 sync bytes, 2 count bytes, 1 address byte and 200 body bytes.
    EXPECT_EQ(n, 206);
    EXPECT_EQ(big[3], 0xC9);
    EXPECT_EQ(big[4], 0x01);
    EXPECT_EQ(big[5], ZQ4M_ADDR_GSE);
    // The same 200-byte body cannot fit in the 32-byte buffer, so the whole frame is refused.
    EXPECT_EQ(zq4m_frame(b, sizeof b, ZQ4M_ADDR_GSE, body, 200), -1) << "too small a buffer is refused";
}
