// zq4m_latency: measures the telemetry latency of the running system, from the vertical sync
// that releases a telemetry cycle to the last byte of that cycle's ACS packet read from the ACS
// line "/dev/ser2".
//
// It plays the ground end of the four serial lines (scripts/up.sh --holder runs it in place of
// the ground station): creates "/dev/ser1" .. "/dev/ser4", drains ser1, ser3 and ser4, and
// reads ser2 in small reads, timestamping each read and taking the board's vertical sync count
// after it: a packet pairs with the latest sync raised before its last byte was read. One
// thread waits on the board's vertical sync line (11) and timestamps each wake; half a frame
// period later it samples the record's telemetry job count and tlm_count, so that the pairing
// of packet and sync can be checked.
// A pair of threads measures the wake-up of a thread waiting the same way, which is the
// measurement's own error. The timing threads run under SCHED_FIFO when allowed (--no-rt
// keeps ordinary scheduling). At the end: median, 90th and 99th percentile and worst latency
// against the frame period, the pairing checks and the error.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "ground/gnd.h"
#include "ground/latency.h"
#include "lib/options.h"
#include "lib/work.h"
#include "lib/zq4813.h"
#include "emu/board.h"
#include "plat/files.h"
#include "plat/proc.h"

namespace {

const char* const PROG = "zq4m_latency";

// The frame period: 1001/30000 s.
constexpr long long PERIOD_NS = 33366667;

// Most ACS packets one run measures (a macro too, for the help line).
#define ZQ4M_LAT_MAX_COUNT 200000
#define ZQ4M_LAT_TEXT(x) #x
#define ZQ4M_LAT_TEXT_OF(x) ZQ4M_LAT_TEXT(x)
constexpr int MAX_COUNT = ZQ4M_LAT_MAX_COUNT;
constexpr int MAX_PKT = MAX_COUNT + 1000;
constexpr int MAX_VS = 1 << 20;
constexpr int MAX_CAL = 1 << 18;

// Tables filled during the run; read only after the threads that fill them have ended.
lat_pkt g_pkt[MAX_PKT];
lat_pair g_pair[MAX_PKT];
long long g_lat[MAX_PKT];
lat_vs g_vs[MAX_VS];
long long g_iv[MAX_VS];
long long g_cal[MAX_CAL];

std::atomic<int> g_nvs{0};
std::atomic<int> g_ncal{0};
std::atomic<bool> g_stop{false};
std::atomic<const zq4813_rec*> g_rec{nullptr};
volatile std::sig_atomic_t g_signal = 0;

void on_signal(int)
{
    g_signal = 1;
    g_stop.store(true);
}

long long now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void sleep_until(long long ns)
{
    timespec t{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

struct options {
    int count = 3000;
    int warmup = 100;
    double timeout = 120;
    double stall = 10;
    bool rt = true;
    const char* samples = nullptr;
};

options g_opt;

const zq4m_opt OPTIONS[] = {
    zq4m_opt_help("--help"),
    zq4m_opt_alias("-h", "--help"),
    zq4m_opt_int("--count", "N", &g_opt.count, 1, MAX_COUNT,
                 "ACS packets to measure (1.." ZQ4M_LAT_TEXT_OF(ZQ4M_LAT_MAX_COUNT) ")"),
    zq4m_opt_int("--warmup", "N", &g_opt.warmup, 0, 1000,
                 "packets to skip first, while the programs settle (default 100)"),
    zq4m_opt_real("--timeout", "S", &g_opt.timeout, 1, 3600,
                  "wait this long for the system and its first packet (default 120)"),
    zq4m_opt_text("--samples", "FILE", &g_opt.samples,
                  "one line per packet: tlm_count, sync count, latency in ms, verdict, confirmed"),
    zq4m_opt_off("--no-rt", &g_opt.rt, "timing threads under ordinary scheduling (default: SCHED_FIFO if allowed)"),
};

const zq4m_opt_prog OPTION_PROG = {
    PROG,
    "usage: zq4m_latency [--count N] [--warmup N] [--timeout S] [--samples FILE] [--no-rt]\n"
    "Holds the serial lines /dev/ser1..4 of the run root (ZQ4M_ROOT) and measures, for N\n"
    "ACS packets (default 3000), the time from the vertical sync that released the\n"
    "telemetry cycle to the packet's last byte read from /dev/ser2. Run it through\n"
    "scripts/bench-latency.sh, or scripts/up.sh --holder.\n",
    nullptr, "  ", 17, 1, false, nullptr};

// SCHED_FIFO at the given distance below the top priority for the calling thread. 0 or -1.
std::atomic<int> g_rt_failed{0};
int timing_thread(const options& o, int below)
{
    if (!o.rt)
        return 0;
    sched_param sp{};
    sp.sched_priority = sched_get_priority_max(SCHED_FIFO) - below;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0) {
        g_rt_failed.store(1);
        return -1;
    }
    return 0;
}

std::int32_t load32(const std::int32_t* p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// The record, read-only, once vexa has created and sized it.
const zq4813_rec* map_record()
{
    int fd = plat::shm_open(ZQ4813_NAME, O_RDONLY, 0);
    if (fd < 0)
        return nullptr;
    struct stat st{};
    void* p = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(ZQ4813_SIZE))
        p = mmap(nullptr, ZQ4813_SIZE, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<const zq4813_rec*>(p);
}

// Stamps every vertical sync; half a period later samples the record.
void vs_thread(const options* o, zq4m_board* b)
{
    timing_thread(*o, 0);
    std::uint32_t seen = board_irq_count(b, ZQ4M_IRQ_VSYNC);
    bool missed = false;  // a sync came while this thread was not waiting
    while (!g_stop.load()) {
        std::uint32_t c = board_irq_wait(b, ZQ4M_IRQ_VSYNC, seen, 200);
        long long t = now_ns();
        if (c == seen)
            continue;
        int n = g_nvs.load(std::memory_order_relaxed);
        if (n >= MAX_VS)
            break;
        lat_vs& e = g_vs[n];
        e = lat_vs{t, c, (missed || c - seen != 1) ? 1 : 0, 0, 0, 0};
        seen = c;

        sleep_until(t + PERIOD_NS / 2);
        if (const zq4813_rec* rec = g_rec.load()) {
            e.wcount = load32(&rec->workers[ZQ4M_WID_TLM].wcount);
            e.tlm = load32(&rec->tlm_count);
            e.sampled = 1;
        }
        missed = board_irq_count(b, ZQ4M_IRQ_VSYNC) != c;
        if (missed)
            e.sampled = 0;  // the sample may hold the next sync's release
        g_nvs.store(n + 1, std::memory_order_release);
    }
}

// The measurement's own error: how late a thread waiting like the sync thread wakes after
// another raises its line. A private board header serves as the line.
zq4m_board g_cal_board;
std::atomic<long long> g_cal_raised{0};

void cal_waiter(const options* o)
{
    timing_thread(*o, 0);
    std::uint32_t seen = board_irq_count(&g_cal_board, 0);
    while (!g_stop.load()) {
        std::uint32_t c = board_irq_wait(&g_cal_board, 0, seen, 200);
        long long t = now_ns();
        if (c == seen)
            continue;
        seen = c;
        int n = g_ncal.load(std::memory_order_relaxed);
        if (n < MAX_CAL) {
            g_cal[n] = t - g_cal_raised.load();
            g_ncal.store(n + 1, std::memory_order_release);
        }
    }
}

void cal_raiser(const options* o)
{
    timing_thread(*o, 0);
    // Irregular spacing (5..12 ms), so the raises drift across the frame.
    unsigned x = 12345;
    long long next = now_ns();
    while (!g_stop.load()) {
        x = x * 1103515245u + 12345u;
        next += 5000000 + static_cast<long long>((x >> 8) % 7000000);
        sleep_until(next);
        g_cal_raised.store(now_ns());
        board_irq_raise(&g_cal_board, 0);
    }
    board_irq_raise(&g_cal_board, 0);
}

// Keeps the other lines flowing: what the tracker writes there is read and dropped.
void drain_thread(const options* o, const zq4m_serial* lines)
{
    timing_thread(*o, 10);
    pollfd p[3];
    const int idx[3] = {0, 2, 3};
    for (int i = 0; i < 3; i++)
        p[i] = pollfd{lines[idx[i]].master, POLLIN, 0};
    char buf[4096];
    while (!g_stop.load()) {
        if (poll(p, 3, 200) <= 0)
            continue;
        for (auto& q : p) {
            if (q.revents & (POLLIN | POLLHUP | POLLERR)) {
                while (read(q.fd, buf, sizeof buf) > 0) {
                }
            }
        }
    }
}

// What the ACS line's reader collects.
struct acs_ctx {
    long long t;          // time of the read being fed
    std::uint32_t vs;     // the board's sync count just after that read
    int warm;             // packets still to skip
    int n, want;
    long long other;      // anything on the line that is not a clean ACS packet
    char last_error[240];
};

void acs_sink(const gnd_packet* p, void* v)
{
    acs_ctx* c = static_cast<acs_ctx*>(v);
    if (p->kind != GND_ACS || !p->crc_ok || p->error[0]) {
        c->other++;
        std::snprintf(c->last_error, sizeof c->last_error, "%s%s%s", gnd_kind_name(p->kind), p->error[0] ? ": " : "",
                      p->error);
        return;
    }
    if (c->warm > 0) {
        c->warm--;
        return;
    }
    if (c->n < c->want && c->n < MAX_PKT)
        g_pkt[c->n++] = lat_pkt{c->t, p->acs.tlm_count, c->vs};
}

const char* verdict_text(int v)
{
    switch (v) {
    case LAT_PAIRED: return "paired";
    case LAT_NO_VS: return "no-sync";
    case LAT_LATE_VS: return "late-sync";
    case LAT_SAME_VS: return "same-sync";
    case LAT_COUNT: return "count";
    default: return "?";
    }
}

int report(const options& o, const acs_ctx& acs, int nvs, int ncal)
{
    lat_summary sum{};
    int paired = lat_pair_all(g_vs, nvs, g_pkt, acs.n, PERIOD_NS, g_pair, &sum);
    int nl = 0;
    for (int i = 0; i < acs.n; i++) {
        if (g_pair[i].verdict == LAT_PAIRED)
            g_lat[nl++] = g_pair[i].latency_ns;
    }

    if (o.samples) {
        std::FILE* f = std::fopen(o.samples, "w");
        if (!f) {
            std::fprintf(stderr, "%s: can't write %s: %s\n", PROG, o.samples, std::strerror(errno));
        } else {
            std::fprintf(f, "# tlm_count vs_count latency_ms verdict confirmed\n");
            for (int i = 0; i < acs.n; i++) {
                const lat_pair& q = g_pair[i];
                std::fprintf(f, "%d %ld %.4f %s %d\n", g_pkt[i].tlm_count,
                             q.vs >= 0 ? static_cast<long>(g_vs[q.vs].count) : -1L, q.latency_ns / 1e6,
                             verdict_text(q.verdict), q.confirmed);
            }
            std::fclose(f);
        }
    }

    const double period_ms = PERIOD_NS / 1e6;
    std::printf("%s: %d ACS packets read from /dev/ser2 (after %d skipped), %d vertical syncs stamped\n", PROG, acs.n,
                o.warmup, nvs);
    lat_stats s{};
    lat_stats_of(g_lat, nl, &s);
    if (nl > 0) {
        std::printf("%s: latency, vertical sync to the ACS packet's last byte, %d packets:\n", PROG, nl);
        std::printf("  median %.3f ms   90%% %.3f ms   99%% %.3f ms   worst %.3f ms   (best %.3f, mean %.3f)\n",
                    s.median, s.p90, s.p99, s.max, s.min, s.mean);
        std::printf("  against the frame period of %.1f ms: median %.1f %%, 99%% %.1f %%, worst %.1f %% of it\n",
                    period_ms, 100 * s.median / period_ms, 100 * s.p99 / period_ms, 100 * s.max / period_ms);
    }
    std::printf("%s: pairing with the latest sync raised before the packet: %d paired, %d of them a frame period or "
                "more after it (no sync between: the next came late); rejected: %d whose sync was not stamped, "
                "%d whose sync was stamped late, %d on the previous packet's sync, %d with a repeated tlm_count\n",
                PROG, paired, sum.over_period, sum.verdict[LAT_NO_VS], sum.verdict[LAT_LATE_VS],
                sum.verdict[LAT_SAME_VS], sum.verdict[LAT_COUNT]);
    std::printf("%s: tlm_count: %d cycles missing on the line; syncs between releases:", PROG, sum.lost_cycles);
    for (int k = 0; k < 8; k++) {
        if (sum.vs_steps[k])
            std::printf(" %s%d x%d", k == 7 ? ">" : "", k == 7 ? 6 : k, sum.vs_steps[k]);
    }
    std::printf("\n");
    std::printf("%s: the record agrees the paired sync released the cycle for %d packets, disagrees for %d, "
                "can't tell for %d\n",
                PROG, sum.confirmed, sum.unconfirmed, sum.unknown);

    int niv = lat_vs_intervals(g_vs, nvs, g_iv);
    int late = 0;
    for (int i = 0; i < nvs; i++)
        late += g_vs[i].late;
    if (niv > 0) {
        lat_stats iv{};
        lat_stats_of(g_iv, niv, &iv);
        long long med = lat_percentile(g_iv, niv, 50);
        for (int i = 0; i < niv; i++)
            g_iv[i] = g_iv[i] > med ? g_iv[i] - med : med - g_iv[i];
        lat_stats dev{};
        lat_stats_of(g_iv, niv, &dev);
        std::printf("%s: vertical syncs: interval median %.3f ms; its deviation 99%% %.3f ms, worst %.3f ms; %d of %d "
                    "stamped late\n",
                    PROG, iv.median, dev.p99, dev.max, late, nvs);
    }
    lat_stats cal{};
    lat_stats_of(g_cal, ncal, &cal);
    if (ncal > 0) {
        std::printf("%s: measurement error: a waiting thread wakes %.3f ms (median), %.3f ms (99%%), %.3f ms (worst) "
                    "after its line is raised (%d wakes);\n"
                    "  both ends of a latency are stamped by such a wake, so each figure is good to about +-%.3f ms "
                    "(99%%)\n",
                    PROG, cal.median, cal.p99, cal.max, ncal, cal.p99);
    }
    if (const zq4813_rec* rec = g_rec.load()) {
        std::printf("%s: the tracker at the end: seq_state %d, lis_stage %d, %s\n", PROG, load32(&rec->seq_state),
                    load32(&rec->lis_stage),
                    (__atomic_load_n(&rec->status, __ATOMIC_RELAXED) & ZQ4M_ST_LOCKED) ? "locked" : "not locked");
    }
    std::printf("%s: timing threads: %s\n", PROG,
                !o.rt ? "ordinary scheduling (--no-rt)"
                      : g_rt_failed.load() ? "ordinary scheduling (SCHED_FIFO refused)" : "SCHED_FIFO");
    if (acs.other)
        std::printf("%s: %lld other pieces on /dev/ser2, last: %s\n", PROG, acs.other, acs.last_error);
    return paired > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const options& o = g_opt;
    if (int rc = zq4m_opts_main(OPTION_PROG, OPTIONS, argc, argv, 2); rc >= 0)
        return rc;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    zq4m_serial lines[4]{};
    for (int i = 0; i < 4; i++) {
        if (zq4m_serial_create(i + 1, &lines[i]) < 0) {
            std::fprintf(stderr, "%s: can't create /dev/ser%d: %s\n", PROG, i + 1, std::strerror(errno));
            for (int k = 0; k < i; k++)
                zq4m_serial_close(&lines[k]);
            return 1;
        }
        fcntl(lines[i].master, F_SETFL, fcntl(lines[i].master, F_GETFL) | O_NONBLOCK);
    }
    std::thread drain(drain_thread, &o, lines);
    std::thread cal_w(cal_waiter, &o);
    std::thread cal_r(cal_raiser, &o);
    std::thread vs;

    static acs_ctx acs{};
    acs.warm = o.warmup;
    acs.want = o.count;
    static gnd_reader reader;
    gnd_reader_init(&reader, 2);

    const long long start = now_ns();
    long long last_pkt = 0;
    int rc = 0;
    zq4m_board* board = nullptr;
    pollfd p{lines[1].master, POLLIN, 0};
    std::uint8_t buf[16];
    std::printf("%s: measuring %d ACS packets (about %.0f s)\n", PROG, o.count, o.count * 3 * PERIOD_NS / 1e9);
    while (!g_stop.load() && acs.n < o.count) {
        int r = poll(&p, 1, 200);
        if (r > 0) {
            // Small reads, each stamped as it returns: the packet's last byte is stamped by
            // the read that delivered it.
            for (;;) {
                ssize_t k = read(p.fd, buf, sizeof buf);
                long long t = now_ns();
                std::uint32_t c = board ? board_irq_count(board, ZQ4M_IRQ_VSYNC) : 0;
                if (k <= 0)
                    break;
                int before = acs.n + acs.warm;
                acs.t = t;
                acs.vs = c;
                gnd_feed(&reader, buf, static_cast<int>(k), acs_sink, &acs);
                if (acs.n + acs.warm != before)
                    last_pkt = t;
            }
        }
        if (!board && (board = board_attach()) != nullptr)
            vs = std::thread(vs_thread, &o, board);
        if (!g_rec.load())
            g_rec.store(map_record());
        long long now = now_ns();
        if (last_pkt == 0 && now - start > static_cast<long long>(o.timeout * 1e9)) {
            std::fprintf(stderr, "%s: no ACS packet on /dev/ser2 within %.0f s%s\n", PROG, o.timeout,
                         board ? "" : " (no board: is the emulator running?)");
            rc = 1;
            break;
        }
        if (last_pkt != 0 && now - last_pkt > static_cast<long long>(o.stall * 1e9)) {
            std::fprintf(stderr, "%s: ACS packets stopped for %.0f s after %d\n", PROG, o.stall, acs.n);
            rc = 1;
            break;
        }
    }
    g_stop.store(true);
    if (vs.joinable())
        vs.join();
    cal_r.join();
    cal_w.join();
    drain.join();
    for (auto& l : lines)
        zq4m_serial_close(&l);

    if (g_signal)
        std::printf("%s: stopped by a signal after %d packets\n", PROG, acs.n);
    int nvs = g_nvs.load(std::memory_order_acquire);
    int ncal = std::min(g_ncal.load(std::memory_order_acquire), MAX_CAL);
    if (acs.n > 0) {
        int r = report(o, acs, nvs, ncal);
        if (rc == 0)
            rc = r;
    }
    return rc;
}
