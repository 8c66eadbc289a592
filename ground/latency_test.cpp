// Pairing of ACS packets with vertical syncs, and the order statistics of the latency bench.
#include "ground/latency.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr long long P = 33366667;  // frame period in ns
constexpr long long MS = 1000000;

// A steady run: syncs every period, counted from 100; every third sync releases a cycle whose
// packet arrives lat_ms later, naming that sync's count. The record samples half a period
// after each sync show the job count rising at each release and tlm_count once the cycle is
// done.
struct timeline {
    std::vector<lat_vs> vs;
    std::vector<lat_pkt> pk;
    std::vector<int> release;  // sync index of each packet's release
};

timeline steady(int nvs, double lat_ms, int first_tlm = 7)
{
    timeline t;
    int wcount = 50, tlm = first_tlm;
    for (int k = 0; k < nvs; k++) {
        long long ts = 1000 * MS + k * P;
        bool rel = k % 3 == 1;
        if (rel) {
            ++wcount;
            t.pk.push_back({ts + static_cast<long long>(lat_ms * MS), tlm & 0xFFFF, static_cast<std::uint32_t>(100 + k)});
            t.release.push_back(k);
            ++tlm;  // counted when the cycle ends, before the half-period sample
        }
        t.vs.push_back({ts, static_cast<std::uint32_t>(100 + k), 0, 1, wcount, tlm});
    }
    return t;
}

lat_summary pair(const timeline& t, std::vector<lat_pair>* out, int* paired = nullptr)
{
    out->assign(t.pk.size(), lat_pair{});
    lat_summary s{};
    int n = lat_pair_all(t.vs.data(), static_cast<int>(t.vs.size()), t.pk.data(), static_cast<int>(t.pk.size()), P,
                         out->data(), &s);
    if (paired)
        *paired = n;
    return s;
}

TEST(LatencyPair, SteadyRunPairsEveryPacketWithItsReleaseAndTheRecordAgrees)
{
    for (double lat : {0.4, 5.0, 16.0}) {
        timeline t = steady(300, lat);
        std::vector<lat_pair> out;
        int paired = 0;
        lat_summary s = pair(t, &out, &paired);
        ASSERT_EQ(paired, 100) << lat;
        for (std::size_t i = 0; i < out.size(); i++) {
            EXPECT_EQ(out[i].vs, t.release[i]);
            EXPECT_EQ(out[i].latency_ns, static_cast<long long>(lat * MS));
            EXPECT_EQ(out[i].confirmed, 1) << i;
        }
        EXPECT_EQ(s.confirmed, 100);
        EXPECT_EQ(s.vs_steps[3], 99);
        EXPECT_EQ(s.lost_cycles, 0);
    }
}

// A cycle that ends after the next sync looks like a short latency from the wrong sync; the
// record's job count (no release at that sync) and the sync steps give it away.
TEST(LatencyPair, PacketLaterThanAPeriodIsMispairedButCaught)
{
    timeline t = steady(30, 2.0);
    t.pk[4].t_ns += P;  // released at sync 13, arrives 2 ms after sync 14
    t.pk[4].vs_count++;
    std::vector<lat_pair> out;
    lat_summary s = pair(t, &out);
    EXPECT_EQ(out[4].vs, 14);
    EXPECT_EQ(out[4].latency_ns, 2 * MS);
    EXPECT_EQ(out[4].confirmed, 0);
    EXPECT_EQ(s.unconfirmed, 1);
    EXPECT_EQ(s.vs_steps[4], 1);
    EXPECT_EQ(s.vs_steps[2], 1);
}

TEST(LatencyPair, RejectsWhatCannotBePairedSafely)
{
    struct tcase {
        const char* what;
        void (*damage)(timeline*);
        int packet;
        int verdict;
    };
    const tcase cases[] = {
        {"packet before the first stamped sync", [](timeline* t) { t->vs.erase(t->vs.begin(), t->vs.begin() + 2); },
         0, LAT_NO_VS},
        {"releasing sync not stamped", [](timeline* t) { t->vs.erase(t->vs.begin() + 7); }, 2, LAT_NO_VS},
        {"releasing sync stamped late", [](timeline* t) { t->vs[7].late = 1; }, 2, LAT_LATE_VS},
        {"releasing sync stamped after the packet", [](timeline* t) { t->vs[7].t_ns = t->pk[2].t_ns + 1; }, 2,
         LAT_LATE_VS},
        {"two packets after one sync",
         [](timeline* t) {
             t->pk[3].t_ns = t->pk[2].t_ns + MS;
             t->pk[3].vs_count = t->pk[2].vs_count;
         },
         3, LAT_SAME_VS},
        {"tlm_count repeated", [](timeline* t) { t->pk[3].tlm_count = t->pk[2].tlm_count; }, 3, LAT_COUNT},
        {"tlm_count stepping back", [](timeline* t) { t->pk[3].tlm_count = t->pk[2].tlm_count - 5; }, 3, LAT_COUNT},
    };
    for (const auto& c : cases) {
        timeline t = steady(30, 3.0);
        c.damage(&t);
        std::vector<lat_pair> out;
        int paired = 0;
        lat_summary s = pair(t, &out, &paired);
        EXPECT_EQ(out[c.packet].verdict, c.verdict) << c.what;
        EXPECT_EQ(s.verdict[c.verdict], 1) << c.what;
        EXPECT_EQ(paired, 9) << c.what;
    }
}

// When the next sync comes late as well, a packet a period or more after its sync still has
// no sync between: the latency is real and counted, not dropped.
TEST(LatencyPair, LongLatencyBeforeALateNextSyncIsKept)
{
    timeline t = steady(30, 3.0);
    for (std::size_t k = 8; k < t.vs.size(); k++)
        t.vs[k].t_ns += P;
    for (std::size_t i = 3; i < t.pk.size(); i++)
        t.pk[i].t_ns += P;
    t.pk[2].t_ns += P;  // sync 7's packet arrives 3 ms after where sync 8 would have been
    std::vector<lat_pair> out;
    int paired = 0;
    lat_summary s = pair(t, &out, &paired);
    EXPECT_EQ(paired, 10);
    EXPECT_EQ(out[2].vs, 7);
    EXPECT_EQ(out[2].latency_ns, P + 3 * MS);
    EXPECT_EQ(s.over_period, 1);
    EXPECT_EQ(s.confirmed, 10);
}

TEST(LatencyPair, CounterWrapsAndSkippedCyclesCount)
{
    timeline t = steady(30, 3.0, 65533);
    std::vector<lat_pair> out;
    lat_summary s = pair(t, &out);
    EXPECT_EQ(s.verdict[LAT_PAIRED], 10) << "65535 -> 0 is one step";
    EXPECT_EQ(s.confirmed, 10);

    t.pk.erase(t.pk.begin() + 5, t.pk.begin() + 7);  // two cycles lost on the line
    s = pair(t, &out);
    EXPECT_EQ(s.verdict[LAT_PAIRED], 8);
    EXPECT_EQ(s.lost_cycles, 2);
    EXPECT_EQ(s.vs_steps[3], 6);
    EXPECT_EQ(s.vs_steps[7], 0) << "no step counted across the lost cycles";
}

TEST(LatencyPair, RecordSamplesMissingOrTakenLateCantConfirm)
{
    timeline t = steady(30, 3.0);
    t.vs[6].sampled = 0;  // the sync before packet 2's release
    t.vs[10].sampled = 0; // packet 3's releasing sync
    std::vector<lat_pair> out;
    lat_summary s = pair(t, &out);
    EXPECT_EQ(out[2].confirmed, -1);
    EXPECT_EQ(out[3].confirmed, -1);
    EXPECT_EQ(s.unknown, 2);
    EXPECT_EQ(s.confirmed, 8);
}

TEST(LatencyStats, NearestRankPercentiles)
{
    std::vector<long long> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<long long> hundred;
    for (int i = 1; i <= 100; i++)
        hundred.push_back(i);
    struct tcase {
        const std::vector<long long>* v;
        double p;
        long long want;
    };
    const tcase cases[] = {{&ten, 50, 5},       {&ten, 90, 9},        {&ten, 99, 10},      {&ten, 100, 10},
                           {&ten, 10, 1},       {&ten, 0.1, 1},       {&hundred, 99, 99}, {&hundred, 90, 90},
                           {&hundred, 50, 50},  {&hundred, 99.5, 100}};
    for (const auto& c : cases)
        EXPECT_EQ(lat_percentile(c.v->data(), static_cast<int>(c.v->size()), c.p), c.want) << c.p;
    long long one = 42;
    EXPECT_EQ(lat_percentile(&one, 1, 99), 42);
    EXPECT_EQ(lat_percentile(nullptr, 0, 50), 0);
}

TEST(LatencyStats, SortsAndConvertsToMilliseconds)
{
    std::vector<long long> v{9 * MS, 1 * MS, 5 * MS, 3 * MS, 7 * MS};
    lat_stats s{};
    ASSERT_EQ(lat_stats_of(v.data(), 5, &s), 5);
    EXPECT_EQ(v.front(), 1 * MS);
    EXPECT_DOUBLE_EQ(s.min, 1.0);
    EXPECT_DOUBLE_EQ(s.median, 5.0);
    EXPECT_DOUBLE_EQ(s.p90, 9.0);
    EXPECT_DOUBLE_EQ(s.max, 9.0);
    EXPECT_DOUBLE_EQ(s.mean, 5.0);
    EXPECT_EQ(lat_stats_of(v.data(), 0, &s), 0);
    EXPECT_EQ(s.n, 0);
}

TEST(LatencyStats, IntervalsSkipLateStampsAndMissedSyncs)
{
    timeline t = steady(10, 1.0);
    t.vs[4].late = 1;                        // drops 3-4 and 4-5
    t.vs.erase(t.vs.begin() + 7);            // 6-8 are two counts apart
    std::vector<long long> out(t.vs.size());
    int n = lat_vs_intervals(t.vs.data(), static_cast<int>(t.vs.size()), out.data());
    EXPECT_EQ(n, 5);
    for (int i = 0; i < n; i++)
        EXPECT_EQ(out[i], P);
}

}  // namespace
