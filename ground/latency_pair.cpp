// Pairing ACS packets with the vertical syncs that released them, and order statistics.
#include "ground/latency.h"

#include <algorithm>
#include <cmath>
#include <cstring>

int lat_pair_all(const lat_vs* vs, int nvs, const lat_pkt* pk, int npk, long long period_ns, lat_pair* out,
                 lat_summary* sum)
{
    std::memset(sum, 0, sizeof *sum);
    sum->packets = npk;
    int j = 0;             // sync whose count the current packet names, once found
    int prev_tlm = -1;     // counter of the previous packet
    int prev_vs = -1;      // sync of the previous packet, when it was paired
    int paired = 0;
    for (int i = 0; i < npk; i++) {
        lat_pair& o = out[i];
        o = lat_pair{-1, 0, LAT_PAIRED, -1};
        // Counts rise with time (and may wrap): find the sync of this packet's count.
        while (j < nvs && static_cast<std::int32_t>(vs[j].count - pk[i].vs_count) < 0)
            ++j;

        // The counter must advance: a repeat or a step back is not a new cycle.
        int step = prev_tlm < 0 ? 1 : (pk[i].tlm_count - prev_tlm) & 0xFFFF;
        bool count_ok = step >= 1 && step < 0x8000;
        prev_tlm = pk[i].tlm_count & 0xFFFF;

        if (j >= nvs || vs[j].count != pk[i].vs_count) {
            o.verdict = LAT_NO_VS;
        } else {
            o.vs = j;
            o.latency_ns = pk[i].t_ns - vs[j].t_ns;
            if (!count_ok)
                o.verdict = LAT_COUNT;
            else if (vs[j].late || o.latency_ns < 0)
                o.verdict = LAT_LATE_VS;
            else if (j == prev_vs)
                o.verdict = LAT_SAME_VS;
        }
        if (count_ok && i > 0)
            sum->lost_cycles += step - 1;
        sum->verdict[o.verdict]++;
        if (o.verdict != LAT_PAIRED) {
            prev_vs = o.vs;
            continue;
        }
        ++paired;
        if (o.latency_ns >= period_ns)
            sum->over_period++;

        if (prev_vs >= 0 && i > 0 && out[i - 1].verdict == LAT_PAIRED && step == 1) {
            long long d = static_cast<long long>(vs[j].count - vs[prev_vs].count);
            sum->vs_steps[std::clamp(d, 0LL, 7LL)]++;
        }
        prev_vs = j;

        // The record, half a period after the sync before and after this one.
        if (j >= 1 && vs[j].sampled && vs[j - 1].sampled && vs[j].count - vs[j - 1].count == 1) {
            bool released = vs[j].wcount - vs[j - 1].wcount == 1;
            bool not_before = (vs[j - 1].tlm & 0xFFFF) == (pk[i].tlm_count & 0xFFFF);
            o.confirmed = released && not_before ? 1 : 0;
        }
        if (o.confirmed == 1)
            sum->confirmed++;
        else if (o.confirmed == 0)
            sum->unconfirmed++;
        else
            sum->unknown++;
    }
    return paired;
}

long long lat_percentile(const long long* sorted, int n, double p)
{
    if (n <= 0)
        return 0;
    long long rank = static_cast<long long>(std::ceil(p / 100.0 * n - 1e-9));
    rank = std::clamp(rank, 1LL, static_cast<long long>(n));
    return sorted[rank - 1];
}

int lat_stats_of(long long* v, int n, lat_stats* s)
{
    *s = lat_stats{};
    if (n <= 0)
        return 0;
    std::sort(v, v + n);
    double total = 0;
    for (int i = 0; i < n; i++)
        total += static_cast<double>(v[i]);
    s->n = n;
    s->min = v[0] / 1e6;
    s->median = lat_percentile(v, n, 50) / 1e6;
    s->p90 = lat_percentile(v, n, 90) / 1e6;
    s->p99 = lat_percentile(v, n, 99) / 1e6;
    s->max = v[n - 1] / 1e6;
    s->mean = total / n / 1e6;
    return n;
}

int lat_vs_intervals(const lat_vs* vs, int nvs, long long* out)
{
    int n = 0;
    for (int i = 1; i < nvs; i++) {
        if (!vs[i].late && !vs[i - 1].late && vs[i].count - vs[i - 1].count == 1)
            out[n++] = vs[i].t_ns - vs[i - 1].t_ns;
    }
    return n;
}
