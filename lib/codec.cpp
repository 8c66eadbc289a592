// Big-endian field encoders, the serial frame and the CRC-16.
#include "lib/codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {
// Writes the n bytes of v, most significant first, when they fit; else marks the overflow.
int put_be(std::uint8_t* buf, int pos, int cap, std::uint64_t v, int n)
{
    // The bounds check also keeps an overflow sticky: once pos is cap + 1 it is past cap - n for
    // any n of 0 or more, so every later call in a chain returns cap + 1 again and writes nothing.
    // For example, cap 4, pos 3 and n 2 gives 3 > 2, so the result is 5.
    if (pos < 0 || pos > cap - n)
        return cap + 1;
    // Fills from the last byte back, taking the low byte each time, so the most significant byte
    // lands at buf[pos]. For example, 0x0102 with n 2 puts 0x02 at pos + 1 and then 0x01 at pos.
    for (int i = n - 1; i >= 0; --i) {
        buf[pos + i] = static_cast<std::uint8_t>(v & 0xFF);
        v >>= 8;
    }
    return pos + n;
}

int put_bytes(std::uint8_t* buf, int pos, int cap, const std::uint8_t* b, int n)
{
    if (pos < 0 || pos > cap - n)
        return cap + 1;
    // A body of 0 bytes skips memcpy, so a null b with n 0 is never passed to it.
    if (n > 0)
        std::memcpy(buf + pos, b, static_cast<std::size_t>(n));
    return pos + n;
}
}  // namespace

// The value is cast to 64 bits and only its low n bytes are kept, so larger values are cut and
// negative ones wrap: -1 in a U4 gives FF FF FF FF.
int encodeU1(std::uint8_t* buf, int pos, int cap, std::int64_t value)
{
    return put_be(buf, pos, cap, static_cast<std::uint64_t>(value), 1);
}

int encodeU2(std::uint8_t* buf, int pos, int cap, std::int64_t value)
{
    return put_be(buf, pos, cap, static_cast<std::uint64_t>(value), 2);
}

int encodeU4(std::uint8_t* buf, int pos, int cap, std::int64_t value)
{
    return put_be(buf, pos, cap, static_cast<std::uint64_t>(value), 4);
}

int encodeS2(std::uint8_t* buf, int pos, int cap, std::int64_t value)
{
    // Clamping first means an out-of-range value saturates at the 16-bit limits instead of
    // wrapping. -2 stays and goes out in two's complement as FF FE.
    value = std::clamp<std::int64_t>(value, -32768, 32767);
    return put_be(buf, pos, cap, static_cast<std::uint64_t>(value), 2);
}

int encodeUV(std::uint8_t* buf, int pos, int cap, std::int64_t value)
{
    // Values of 2^28 and more keep their low 28 bits; the clamp stops at 0x1FFFFFFF.
    std::uint32_t v = static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, 0x1FFFFFFF));
    std::uint8_t b[4];
    int n = 0;
    // Each byte carries 7 bits, lowest group first, and 0x80 marks that another byte follows;
    // negatives were clamped to 0. For example, 914 (0x392) gives 0x12 | 0x80 = 0x92, then 914 >>
    // 7 = 7 gives 0x07.
    b[n++] = static_cast<std::uint8_t>((v & 0x7F) | (v > 127 ? 0x80 : 0));
    if (v > 127)
        b[n++] = static_cast<std::uint8_t>(((v >> 7) & 0x7F) | (v > 16383 ? 0x80 : 0));
    if (v > 16383)
        b[n++] = static_cast<std::uint8_t>(((v >> 14) & 0x7F) | (v > 2097151 ? 0x80 : 0));
    if (v > 2097151)
        b[n++] = static_cast<std::uint8_t>((v >> 21) & 0x7F);
    return put_bytes(buf, pos, cap, b, n);
}

int encodeSV(std::uint8_t* buf, int pos, int cap, std::int64_t value)
{
    // Magnitudes of 2^28 and more keep their low 28 bits (no caller comes near them).
    std::uint64_t m = value < 0 ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
    std::uint8_t b[4];
    int n = 0;
    // The first byte holds 6 magnitude bits, 0x40 for a negative sign and 0x80 for continuation;
    // later bytes hold 7 bits each, and the fourth holds 8 with no continuation bit. For example,
    // -100 gives 0x24 | 0x40 | 0x80 = 0xE4, then 100 >> 6 = 1.
    b[n++] = static_cast<std::uint8_t>((m & 0x3F) | (value < 0 ? 0x40 : 0) | (m > 63 ? 0x80 : 0));
    if (m > 63)
        b[n++] = static_cast<std::uint8_t>(((m >> 6) & 0x7F) | (m > 8191 ? 0x80 : 0));
    if (m > 8191)
        b[n++] = static_cast<std::uint8_t>(((m >> 13) & 0x7F) | (m > 1048575 ? 0x80 : 0));
    if (m > 1048575)
        b[n++] = static_cast<std::uint8_t>((m >> 20) & 0xFF);
    return put_bytes(buf, pos, cap, b, n);
}

int encodeFloat(std::uint8_t* buf, int pos, int cap, double value)
{
    // The value is narrowed to float first, then its IEEE bits are written big-endian: 1.0 becomes
    // 3F 80 00 00.
    return put_be(buf, pos, cap, std::bit_cast<std::uint32_t>(static_cast<float>(value)), 4);
}

int encodeDouble(std::uint8_t* buf, int pos, int cap, double value)
{
    return put_be(buf, pos, cap, std::bit_cast<std::uint64_t>(value), 8);
}

std::uint16_t zq4m_crc16(const std::uint8_t* data, int len)
{
    // Starts at 0xFFFF with no final xor. Each pass folds one byte in with shifts instead of a
    // table, so a length of 0 or less returns 0xFFFF unchanged.
    std::uint16_t crc = 0xFFFF;
    for (int i = 0; i < len; ++i) {
        crc = static_cast<std::uint16_t>((crc >> 8) | (crc << 8));
        crc ^= data[i];
        crc ^= static_cast<std::uint16_t>((crc & 0xFF) >> 4);
        crc ^= static_cast<std::uint16_t>(crc << 12);
        crc ^= static_cast<std::uint16_t>((crc & 0xFF) << 5);
    }
    return crc;
}

int zq4m_frame_head(std::uint8_t* buf, int cap, int n, std::uint8_t address)
{
    static const std::uint8_t sync[3] = {'Q', 'X', 'V'};
    int pos = put_bytes(buf, 0, cap, sync, 3);
    // The count includes the address byte, hence n + 1: a 3-byte body gives Q X V 04 00. An
    // overflow in any step carries through as cap + 1 and becomes -1.
    pos = encodeUV(buf, pos, cap, static_cast<std::int64_t>(n) + 1);
    pos = encodeU1(buf, pos, cap, address);
    return pos > cap ? -1 : pos;
}

int zq4m_frame(std::uint8_t* buf, int cap, std::uint8_t address, const std::uint8_t* body, int n)
{
    // A negative body length is refused before a count could be computed from it.
    if (n < 0)
        return -1;
    int pos = zq4m_frame_head(buf, cap, n, address);
    if (pos < 0)
        return -1;
    pos = put_bytes(buf, pos, cap, body, n);
    return pos > cap ? -1 : pos;
}
