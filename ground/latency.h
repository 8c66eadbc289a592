// Telemetry latency: pairing the ACS packets read from the ACS line with the vertical syncs
// that released their telemetry cycles, and the order statistics of the result.
//
// The measuring program (zq4m_latency) timestamps every vertical sync as a thread waiting on
// the board's line 11 wakes, and every ACS packet as the read that delivered its last byte
// returns (both CLOCK_MONOTONIC); right after that read it takes the board's line-11 count,
// which names the latest sync raised before the packet. Half a frame period after each sync
// it also samples the record: the telemetry worker's job count and tlm_count. Here each packet
// is paired with that latest sync, and the pairing is checked against the stamps, the packet's
// tlm_count and the record.
#pragma once

#include <cstdint>

// One vertical sync as the waiting thread saw it.
struct lat_vs {
    long long t_ns;        // when the waiting thread woke
    std::uint32_t count;   // the board's line-11 count it saw
    int late;              // the wake was not prompt: it saw more than one new sync, or the
                           // sync came while the thread was not waiting; t_ns is unreliable
    int sampled;           // wcount and tlm hold a sample taken before the next sync
    std::int32_t wcount;   // telemetry jobs started, half a period after the sync
    std::int32_t tlm;      // the record's tlm_count at the same moment
};

// One clean ACS packet: when the read delivering its last byte returned, its counter, and the
// board's line-11 count just after that read.
struct lat_pkt {
    long long t_ns;
    int tlm_count;         // 16 bits as sent
    std::uint32_t vs_count;
};

// What became of one packet.
enum lat_verdict {
    LAT_PAIRED = 0,
    LAT_NO_VS,       // the latest sync before it was not stamped
    LAT_LATE_VS,     // that sync was stamped late, or after the packet
    LAT_SAME_VS,     // the previous packet already paired with that sync
    LAT_COUNT,       // tlm_count did not advance from the previous packet
    LAT_NVERDICTS
};

struct lat_pair {
    int vs;                // index of the paired sync, -1 when none
    long long latency_ns;  // packet time minus sync time (paired packets)
    int verdict;           // lat_verdict
    // The record's samples around the paired sync agree that this sync released the cycle:
    // the job count rose by one across it and the cycle was not yet counted half a period
    // before it. 1 agree, 0 disagree, -1 no samples to tell.
    int confirmed;
};

struct lat_summary {
    int packets;
    int verdict[LAT_NVERDICTS];
    int confirmed, unconfirmed, unknown;
    int lost_cycles;       // tlm_count values skipped between consecutive packets
    // Paired packets a frame period or more after their sync: the next sync came late too
    // (the board's count shows none between), so the latency is real and kept.
    int over_period;
    // Syncs between the releases of consecutive paired packets: 0..6, 7 for more.
    int vs_steps[8];
};

// Pairs every packet (in time order) with the sync its vs_count names (syncs in time order).
// period_ns is the frame period. Fills out[0..npk) and sum; returns the number paired.
int lat_pair_all(const lat_vs* vs, int nvs, const lat_pkt* pk, int npk, long long period_ns, lat_pair* out,
                 lat_summary* sum);

// Order statistics of n values in nanoseconds, as milliseconds. Percentiles are nearest-rank:
// the p-th is the smallest value with at least p percent of the values at or below it.
struct lat_stats {
    int n;
    double min, median, p90, p99, max, mean;
};
// Sorts v in place and fills s; returns n (0 leaves s zeroed).
int lat_stats_of(long long* v, int n, lat_stats* s);
// The p-th percentile (0 < p <= 100) of n sorted values.
long long lat_percentile(const long long* sorted, int n, double p);

// Intervals between consecutive syncs that were both stamped promptly and are one count
// apart, into out (at most nvs - 1 values). Returns how many.
int lat_vs_intervals(const lat_vs* vs, int nvs, long long* out);
