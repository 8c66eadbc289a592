// Big-endian field encoders, the serial frame and the CRC-16 of everything the tracker
// sends on its serial lines.
//
// Every encoder appends one value at position pos of a buffer of capacity cap and returns
// the position after it. An encoder never writes past the capacity: when the value does not
// fit, nothing is written and the result is cap + 1, which is past the end, so a chain of
// calls ends past the capacity and the caller can tell the buffer was too small.
#pragma once
#include <cstddef>
#include <cstdint>

int encodeU1(std::uint8_t* buf, int pos, int cap, std::int64_t value);
int encodeU2(std::uint8_t* buf, int pos, int cap, std::int64_t value);
int encodeU4(std::uint8_t* buf, int pos, int cap, std::int64_t value);
int encodeS2(std::uint8_t* buf, int pos, int cap, std::int64_t value);
int encodeUV(std::uint8_t* buf, int pos, int cap, std::int64_t value);
int encodeSV(std::uint8_t* buf, int pos, int cap, std::int64_t value);
int encodeFloat(std::uint8_t* buf, int pos, int cap, double value);
int encodeDouble(std::uint8_t* buf, int pos, int cap, double value);

// CRC-16/CCITT-FALSE; a length of 0 or less gives 0xFFFF.
std::uint16_t zq4m_crc16(const std::uint8_t* data, int len);

// Serial frame: "QXV", count (variable-length unsigned, bytes that follow), address, body.
inline constexpr std::uint8_t ZQ4M_ADDR_TEXT = 0;
inline constexpr std::uint8_t ZQ4M_ADDR_PIT = 2;
inline constexpr std::uint8_t ZQ4M_ADDR_GSE = 8;
inline constexpr std::uint8_t ZQ4M_ADDR_ACS = 10;

// Writes the frame header (sync, count for a body of n bytes, address) at buf[0];
// returns its length (5 to 8), or -1 when it does not fit in cap.
int zq4m_frame_head(std::uint8_t* buf, int cap, int n, std::uint8_t address);
// Builds a whole frame around body; returns its length, or -1 when it does not fit.
int zq4m_frame(std::uint8_t* buf, int cap, std::uint8_t address, const std::uint8_t* body, int n);
