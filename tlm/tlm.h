// Telemetry: the three packet builders and the telemetry cycle that sends them.
//
// The ACS packet (type 16, 52 bytes) goes to the ACS line "/dev/ser2" and the second GSE line
// "/dev/ser4"; the target packet hrtb (type 18, 589 bytes) to "/dev/ser4"; the GSE status
// packet gml2 (type 17, 261 bytes) through the output queue to "/dev/ser3" and "/dev/ser1".
// Every packet is one serial frame: "QXV", its length, the address byte (10 ACS, 8 GSE), the
// packet type, the CRC-16 of every byte after the CRC field, the tracker id, 0 and the
// telemetry counter, then the packet's own fields, all big-endian.
#pragma once

#include <cstdint>

#include "lib/workers.h"
#include "lib/zq4813.h"

inline constexpr int ZQ4M_TLM_TYPE_ACS = 16;
inline constexpr int ZQ4M_TLM_TYPE_GML2 = 17;
inline constexpr int ZQ4M_TLM_TYPE_HRTB = 18;

inline constexpr int ZQ4M_ACS_LEN = 52;
inline constexpr int ZQ4M_GML2_LEN = 261;
inline constexpr int ZQ4M_HRTB_LEN = 589;

// Size of each of the telemetry cycle's packet buffers.
inline constexpr int ZQ4M_TLM_BUFSIZE = 3648;

// Telemetry worker's busy bit (its row of the worker table).
inline constexpr std::uint32_t ZQ4M_TLM_MASK = zq4m_worker(ZQ4M_WID_TLM).mask;

// Builders: each writes its packet at buf[0] and returns its length (52, 261, 589), or -1
// when cap is too small to hold it (nothing beyond cap is written). They read the record
// without a lock; zq4m_gml2_encode first stamps the realtime clock into tlm_time_s and
// tlm_time_ms.
int zq4m_acs_encode(std::uint8_t* buf, int cap, const zq4813_rec* rec);
int zq4m_gml2_encode(std::uint8_t* buf, int cap, zq4813_rec* rec);
int zq4m_hrtb_encode(std::uint8_t* buf, int cap, const zq4813_rec* rec);

// One telemetry cycle: opens "/dev/ser2" and "/dev/ser4" at the first call, builds the status
// packet, the ACS packet unless bit 1 of dibs AND sibs inhibits it, the hrtb packet unless
// bit 0 does, writes them, queues the status packet and adds one to tlm_count. name prefixes
// every message. Returns 0.
int zq4m_do_tlm(const char* name, zq4813_rec* rec);

// Closes the cycle's port descriptors and forgets them, so that the next cycle opens the
// ports again (also after a failed open). Returns 0.
int zq4m_tlm_close();
