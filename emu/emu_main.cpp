// zq4m_emu: the camera-board emulator, a ground-side program.
//
// It creates the board model, plays the camera and the frame grabber in real time and renders
// the real sky into the image banks:
//   - a vertical sync (line 11) at every frame, 29.97 frames per second;
//   - exposures of n frames, n taken from the frame register when the exposure starts;
//   - a frame-got (line 15) at the end of each exposure, just before that frame's sync;
//   - one frame later, once the exposure is read out into every bank whose capture enable is
//     set, an image start (line 10).
// Within a frame the three lines are spaced (frame-got 6 ms before the sync, image start 12 ms
// before the next frame-got), so each line's handler sees them in this order.
// For every exposure read out it writes the truth (attitude, and the true position and
// magnitude of every star rendered) to a plain text file under the run root.
//
// With --png it renders one frame, writes it as a PNG image with the catalogue stars circled,
// prints the count of stars and ends; no board is created.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "emu/png.h"
#include "emu/scenario.h"
#include "emu/sky.h"
#include "emu/board.h"
#include "lib/options.h"
#include "plat/paths.h"
#include "plat/proc.h"

namespace {

const char* const NAME = "zq4m_emu";
constexpr double PI = 3.14159265358979323846;
constexpr double R2D = 180.0 / PI;

// Frame period 1001/30000 s, in nanoseconds: frame k starts at k * FRAME_NUM / 3.
constexpr long long FRAME_NUM = 100100000LL;
inline long long frame_ns(long long k) { return k * FRAME_NUM / 3; }
constexpr double FRAME_S = 1001.0 / 30000.0;
constexpr long long GAP_NS = 6000000;  // frame-got before the sync; image start before that

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct options {
    const char* scenario = nullptr;
    const char* catalog = ZQ4M_EMU_CATALOG;
    const char* truth = nullptr;
    const char* png = nullptr;
    double duration = -1;
    bool serial = false;
    int verbose = 0;
    // one-shot pointing and exposure
    double ra = NAN, dec = NAN, roll = NAN;
    int frames = 3, shutter = 0, gain = 0;
    long long seed = -1;
    bool ipc_suffix = false;
};

options g_opt;

// The options, in the order the help lists them; --ra, --dec and --roll share a help line, and
// so do --frames, --shutter and --gain.
const zq4m_opt OPTIONS[] = {
    zq4m_opt_help("--help"),
    zq4m_opt_alias("-h", "--help"),
    zq4m_opt_text("--scenario", "FILE", &g_opt.scenario, "scenario (pointing, rates, noise, inputs, faults, seed)"),
    zq4m_opt_alias("-s", "--scenario"),
    zq4m_opt_text("--catalog", "FILE", &g_opt.catalog,
                  "star list \"hip ra_deg dec_deg vmag\" (default " ZQ4M_EMU_CATALOG ")"),
    zq4m_opt_alias("-c", "--catalog"),
    zq4m_opt_text("--truth", "FILE", &g_opt.truth, "truth output (default: /emu/truth.txt under the run root)"),
    zq4m_opt_alias("-t", "--truth"),
    zq4m_opt_real("--duration", "SEC", &g_opt.duration, 0, HUGE_VAL,
                  "stop after this much video time (default: the scenario's, else run)"),
    zq4m_opt_alias("-d", "--duration"),
    zq4m_opt_on("--serial", &g_opt.serial, "create the serial lines /dev/ser1..4 and log what is written to them"),
    zq4m_opt_alias("-S", "--serial"),
    zq4m_opt_count("--verbose", &g_opt.verbose, "one line per exposure"),
    zq4m_opt_alias("-v", "--verbose"),
    zq4m_opt_text("--png", "FILE", &g_opt.png, "render one frame to FILE with the stars circled, print the count, end"),
    zq4m_opt_alias("-p", "--png"),
    zq4m_opt_real("--ra", "DEG", &g_opt.ra, -HUGE_VAL, HUGE_VAL, nullptr),
    zq4m_opt_real("--dec", "DEG", &g_opt.dec, -90, 90, nullptr),
    zq4m_opt_real("--roll", "DEG", &g_opt.roll, -HUGE_VAL, HUGE_VAL, "pointing for --png (default: the scenario's)"),
    zq4m_opt_int("--frames", "N", &g_opt.frames, 1, 256, nullptr),
    zq4m_opt_int("--shutter", "CODE", &g_opt.shutter, 0, 7, nullptr),
    zq4m_opt_int("--gain", "G", &g_opt.gain, 0, 255, "exposure for --png (default 3, 0, 0)"),
    zq4m_opt_llong("--seed", "N", &g_opt.seed, 0, 0x7fffffffffffffffLL, "seed for --png (default: the scenario's)"),
    zq4m_opt_on("--ipc-suffix", &g_opt.ipc_suffix, "print the suffix IPC object names get under $ZQ4M_ROOT, end"),
};

const zq4m_opt_prog OPTION_PROG = {NAME, "usage: zq4m_emu [options]\n", nullptr, "  ", 20, 3, false, nullptr};

void make_parents(const std::string& path)
{
    for (std::size_t i = 1; i < path.size(); i++) {
        if (path[i] == '/') {
            std::string dir = path.substr(0, i);
            ::mkdir(dir.c_str(), 0777);
        }
    }
}

const char* bank_text(int a, int b) { return a && b ? "AB" : a ? "A" : b ? "B" : "-"; }

// One truth record; flushed so readers see whole records.
void truth_write(std::FILE* f, long long e, long long tick, double t_mid, const emu_view* v,
                 const emu_truth* t, const char* banks)
{
    double ra, dec, roll;
    emu_matrix_pointing(t->A, &ra, &dec, &roll);
    std::fprintf(f, "exposure %lld tick %lld time %.6f frames %d shutter %d gain %d texp %.6f seed %llu banks %s\n",
                 e, tick, t_mid, v->exp.frames, v->exp.shutter, v->exp.gain, t->t_exp,
                 static_cast<unsigned long long>(v->seed), banks);
    std::fprintf(f, "pointing %.9f %.9f %.9f\n", ra * R2D, dec * R2D, roll * R2D);
    std::fprintf(f, "q %.17g %.17g %.17g %.17g\n", t->q[0], t->q[1], t->q[2], t->q[3]);
    std::fprintf(f, "matrix");
    for (int i = 0; i < 9; i++)
        std::fprintf(f, " %.17g", t->A[i]);
    std::fprintf(f, "\n");
    for (int i = 0; i < t->n; i++) {
        const emu_truth_star& s = t->star[i];
        std::fprintf(f, "star %d %.9f %.9f %.2f %.3f\n", s.hip, s.x, s.y, s.mag, s.flux);
    }
    std::fprintf(f, "end %lld %d\n", e, t->n + t->dropped);
    std::fflush(f);
}

void fill_view(emu_view* v, const emu_scenario* s, const double* A, const double* rate, int frames, int shutter,
               int gain, std::uint64_t seed)
{
    std::memcpy(v->A, A, sizeof v->A);
    std::memcpy(v->rate, rate, sizeof v->rate);
    v->exp = emu_exposure{frames, shutter, gain, s->flux_ref};
    v->noise = s->noise;
    v->nhot = s->nhot;
    std::memcpy(v->hot, s->hot, sizeof v->hot);
    v->seed = seed;
}

// ---- one-shot ----------------------------------------------------------------------------------

int one_shot(const options& o, const emu_catalog* cat, const emu_scenario* s)
{
    emu_work* w = emu_work_create();
    auto view = std::make_unique<emu_view>();
    auto truth = std::make_unique<emu_truth>();
    std::unique_ptr<std::uint8_t[]> frame(new std::uint8_t[EMU_FRAME_BYTES]);
    if (!w) {
        std::fprintf(stderr, "%s: out of memory\n", NAME);
        return 1;
    }
    double ra = std::isnan(o.ra) ? s->ra : o.ra / R2D;
    double dec = std::isnan(o.dec) ? s->dec : o.dec / R2D;
    double roll = std::isnan(o.roll) ? s->roll : o.roll / R2D;
    double A[9];
    emu_pointing_matrix(A, ra, dec, roll);
    std::uint64_t seed = o.seed >= 0 ? static_cast<std::uint64_t>(o.seed) : s->seed;
    fill_view(view.get(), s, A, s->rate, o.frames, o.shutter, o.gain, emu_seed_mix(seed, 0));
    int n = emu_render(w, cat, view.get(), frame.get(), truth.get());
    emu_work_destroy(w);
    if (emu_png_frame(o.png, frame.get(), truth.get()) < 0)
        return 1;
    if (o.truth) {
        std::FILE* f = std::fopen(o.truth, "w");
        if (!f) {
            std::fprintf(stderr, "%s: can't create %s: %s\n", NAME, o.truth, std::strerror(errno));
            return 1;
        }
        truth_write(f, 0, 0, 0.0, view.get(), truth.get(), "-");
        std::fclose(f);
    }
    if (o.verbose) {
        for (int i = 0; i < truth->n; i++)
            std::printf("%s: HIP %d at (%.3f, %.3f) magnitude %.2f, %.0f counts\n", NAME, truth->star[i].hip,
                        truth->star[i].x, truth->star[i].y, truth->star[i].mag, truth->star[i].flux);
    }
    std::printf("%s: ra %.4f dec %.4f roll %.4f degrees, %d frames, shutter %d, gain %d: %d stars rendered\n",
                NAME, ra * R2D, dec * R2D, roll * R2D, o.frames, o.shutter, o.gain, n);
    std::printf("%s: wrote %s\n", NAME, o.png);
    return 0;
}

// ---- real time ---------------------------------------------------------------------------------

long long now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Sleeps until the monotonic time ns; false when a stop was asked for meanwhile.
bool sleep_until(long long ns)
{
    timespec t{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    while (!g_stop) {
        int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
        if (rc == 0)
            break;
        if (rc != EINTR)
            break;
    }
    return !g_stop;
}

// Housekeeping inputs as the converters see them (volts at the input, 0..5 V): a 28 V bus,
// 0.85 A, +5 V, +12 V, -12 V, four temperatures near 20 C, +5 V and negative-going rails.
constexpr double AIN_VOLTS[16] = {1.40, 0.85, 1.25, 1.25, 1.25, 1.24, 1.28, 1.32,
                                  1.20, 0.5625, 0.729, 0.875, 2.50, 0.5625, 0.729, 0.9375};

struct serial_lines {
    zq4m_serial line[4];
    int log[4];
    int n;
};

void serial_drain(serial_lines* sl)
{
    char buf[4096];
    for (int i = 0; i < sl->n; i++) {
        for (;;) {
            ssize_t r = ::read(sl->line[i].master, buf, sizeof buf);
            if (r <= 0)
                break;
            if (sl->log[i] >= 0 && ::write(sl->log[i], buf, static_cast<std::size_t>(r)) < 0) {
                ::close(sl->log[i]);
                sl->log[i] = -1;
            }
        }
    }
}

void serial_open(serial_lines* sl)
{
    for (int i = 0; i < 4; i++) {
        if (zq4m_serial_create(i + 1, &sl->line[sl->n]) < 0) {
            std::fprintf(stderr, "%s: can't create /dev/ser%d: %s\n", NAME, i + 1, std::strerror(errno));
            continue;
        }
        ::fcntl(sl->line[sl->n].master, F_SETFL, ::fcntl(sl->line[sl->n].master, F_GETFL) | O_NONBLOCK);
        char name[32];
        std::snprintf(name, sizeof name, "/emu/ser%d.out", i + 1);
        std::string lp = zq4m_path(name);
        make_parents(lp);
        sl->log[sl->n] = ::open(lp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        sl->n++;
    }
}

void serial_close(serial_lines* sl)
{
    for (int i = 0; i < sl->n; i++) {
        zq4m_serial_close(&sl->line[i]);
        if (sl->log[i] >= 0)
            ::close(sl->log[i]);
    }
}

// The truth file with its header; nullptr (said) when it can't be created.
std::FILE* truth_open(const std::string& path)
{
    make_parents(path);
    std::FILE* tf = std::fopen(path.c_str(), "w");
    if (!tf) {
        std::fprintf(stderr, "%s: can't create %s: %s\n", NAME, path.c_str(), std::strerror(errno));
        return nullptr;
    }
    std::fprintf(tf, "# %s truth: an \"exposure\" line, \"pointing\" ra dec roll (degrees), \"q\" q1 q2 q3 q4,\n"
                     "# \"matrix\" catalogue-to-camera row by row, one \"star\" hip x y mag counts per star\n"
                     "# rendered (active-area pixels, centre of pixel (0,0) at 0,0), \"end\" exposure count\n",
                 NAME);
    std::fflush(tf);
    return tf;
}

void take_stop_signals()
{
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// The real-time run: what it plays, the board, the rendering and the state of the video.
struct video {
    const options* o;
    const emu_catalog* cat;
    const emu_scenario* s;
    std::FILE* tf = nullptr;
    emu_work* w = nullptr;
    std::unique_ptr<emu_view> view{};
    std::unique_ptr<emu_truth> truth{};
    std::unique_ptr<std::uint8_t[]> frame{};
    zq4m_board* b = nullptr;
    serial_lines sl{};
    emu_rng jrng{};
    int next_event = 0;
    long long stopped_until = -1;     // first tick after a stop
    std::uint32_t lose[ZQ4M_BOARD_IRQS] = {};
    bool exposing = false, readout = false;
    long long exp_start = 0, exp_end = 0, exp_no = -1, exposures = 0, read_no = 0;
    int exp_frames = 1;
    double t_mid = 0;
    long long t0 = 0;                 // when tick 0 was (or would have been), monotonic
    long long k = 0;                  // the tick: frames since the start
};

// Everything the run needs before its first frame; false (said) when something can't be had.
bool video_open(video* v, const std::string& truth_path)
{
    if (!(v->tf = truth_open(truth_path)))
        return false;
    v->w = emu_work_create();
    v->view = std::make_unique<emu_view>();
    v->truth = std::make_unique<emu_truth>();
    v->frame.reset(new std::uint8_t[EMU_FRAME_BYTES]);
    if (!v->w) {
        std::fprintf(stderr, "%s: out of memory\n", NAME);
        return false;
    }
    if (!(v->b = board_create())) {
        std::fprintf(stderr, "%s: can't create the board: %s\n", NAME, std::strerror(errno));
        return false;
    }
    for (int i = 0; i < 16; i++)
        board_set_ain_volts(v->b, i, AIN_VOLTS[i]);
    if (v->o->serial)
        serial_open(&v->sl);
    emu_rng_seed(&v->jrng, emu_seed_mix(v->s->seed, 0x717e5ull));
    return true;
}

void video_close(video* v)
{
    if (v->b)
        board_destroy();
    serial_close(&v->sl);
    if (v->tf)
        std::fclose(v->tf);
    if (v->w)
        emu_work_destroy(v->w);
}

// Raises an interrupt line, unless the scenario has it lost.
void raise_line(video* v, int line)
{
    if (v->lose[line] > 0) {
        v->lose[line]--;
        if (v->o->verbose)
            std::printf("%s: tick %lld: line %d lost\n", NAME, v->k, line);
        return;
    }
    board_irq_raise(v->b, line);
}

// Timed inputs and faults due by time t.
void play_events(video* v, double t)
{
    const emu_scenario* s = v->s;
    while (v->next_event < s->nevents && s->event[v->next_event].t <= t) {
        const emu_event& ev = s->event[v->next_event++];
        switch (ev.kind) {
        case EMU_EV_DIBS: board_set_dibs(v->b, static_cast<std::uint8_t>(ev.a)); break;
        case EMU_EV_ADC: board_set_ain_volts(v->b, ev.a, ev.v); break;
        case EMU_EV_TEMP: board_set_temps(v->b, ev.v, ev.a); break;
        case EMU_EV_LOSE: v->lose[ev.a] += static_cast<std::uint32_t>(ev.b); break;
        case EMU_EV_STOP:
            v->stopped_until =
                std::max(v->stopped_until, static_cast<long long>(std::ceil((ev.t + ev.v) / FRAME_S)));
            v->exposing = false;
            v->readout = false;
            if (v->o->verbose)
                std::printf("%s: tick %lld: video stops until tick %lld\n", NAME, v->k, v->stopped_until);
            break;
        }
    }
}

// When this tick's sync is due. After a stall of this process (more than two frames late) the
// timing starts again from now: the video never runs faster than its rate to make up for lost
// time.
long long keep_pace(video* v)
{
    long long tk = v->t0 + frame_ns(v->k);
    if (now_ns() > tk + 2 * frame_ns(1)) {
        v->t0 = now_ns() + 10000000LL - frame_ns(v->k);
        tk = v->t0 + frame_ns(v->k);
        if (v->o->verbose)
            std::printf("%s: tick %lld: fell behind, timing restarted\n", NAME, v->k);
    }
    return tk;
}

// Renders the exposure that just ended with the camera's settings now, at the attitude and rate
// of mid-exposure (jumps and slews included).
void render_ended(video* v)
{
    const emu_scenario* s = v->s;
    int shutter = board_shutter(v->b);
    int gain = 2 * board_gain(v->b);
    v->t_mid = shutter == 0 ? (v->exp_start + v->exp_frames / 2.0) * FRAME_S : (v->exp_end - 0.5) * FRAME_S;
    double A[9], rate[3];
    emu_scenario_attitude(s, v->t_mid, A, rate);
    if (s->jitter > 0) {
        double j[3] = {s->jitter * emu_rng_normal(&v->jrng), s->jitter * emu_rng_normal(&v->jrng),
                       s->jitter * emu_rng_normal(&v->jrng)};
        emu_rotate(A, A, j);
    }
    v->read_no = v->exp_no;
    fill_view(v->view.get(), s, A, rate, v->exp_frames, shutter, gain,
              emu_seed_mix(s->seed, static_cast<std::uint64_t>(v->read_no)));
    emu_render(v->w, v->cat, v->view.get(), v->frame.get(), v->truth.get());
    v->readout = true;
    v->exposing = false;
}

// The next exposure starts with this frame, as long as the frame register says now.
void start_exposure(video* v)
{
    v->exp_frames = board_frames(v->b);
    v->exp_start = v->k;
    v->exp_end = v->k + v->exp_frames;
    v->exp_no++;
    v->exposing = true;
}

// Image start: the ended exposure is read out into the capturing banks. False when a stop was
// asked for first.
bool read_out(video* v, long long tk)
{
    if (!sleep_until(tk + frame_ns(1) - 2 * GAP_NS))
        return false;
    int a = board_capture(v->b, ZQ4M_BOARD_RAMA, v->frame.get(), EMU_FRAME_BYTES);
    int bb = board_capture(v->b, ZQ4M_BOARD_RAMB, v->frame.get(), EMU_FRAME_BYTES);
    truth_write(v->tf, v->read_no, v->k, v->t_mid, v->view.get(), v->truth.get(), bank_text(a, bb));
    raise_line(v, ZQ4M_IRQ_IMAGE_START);
    v->readout = false;
    v->exposures++;
    if (v->o->verbose)
        std::printf("%s: exposure %lld: %d stars, frames %d shutter %d gain %d, banks %s\n", NAME, v->read_no,
                    v->truth->n, v->view->exp.frames, v->view->exp.shutter, v->view->exp.gain, bank_text(a, bb));
    return true;
}

// One frame of video: the timed events due, the frame-got that ends an exposure, the sync, the
// rendering of the ended exposure, the start of the next one and the image start. False when a
// stop was asked for.
bool play_frame(video* v)
{
    play_events(v, v->k * FRAME_S);
    const bool stopped = v->k < v->stopped_until;
    const long long tk = keep_pace(v);
    // Frame-got: the exposure ends with this frame.
    bool ended = false;
    if (!stopped && v->exposing && v->exp_end == v->k) {
        if (!sleep_until(tk - GAP_NS))
            return false;
        raise_line(v, ZQ4M_IRQ_FRAME_GOT);
        ended = true;
    }
    // Vertical sync.
    if (!sleep_until(tk))
        return false;
    if (stopped) {
        serial_drain(&v->sl);
        return true;
    }
    raise_line(v, ZQ4M_IRQ_VSYNC);
    if (ended)
        render_ended(v);
    if (!v->exposing)
        start_exposure(v);
    serial_drain(&v->sl);
    if (v->readout && !read_out(v, tk))
        return false;
    std::fflush(stdout);
    return true;
}

int run(const options& o, const emu_catalog* cat, const emu_scenario* s)
{
    std::string truth_path = o.truth ? std::string(o.truth) : zq4m_path("/emu/truth.txt");
    video v{&o, cat, s};
    if (!video_open(&v, truth_path)) {
        video_close(&v);
        return 1;
    }
    take_stop_signals();

    double ra, dec, roll;
    {
        double A[9];
        emu_pointing_matrix(A, s->ra, s->dec, s->roll);
        emu_matrix_pointing(A, &ra, &dec, &roll);
    }
    std::printf("%s: board up; %d stars; pointing ra %.4f dec %.4f roll %.4f; truth in %s\n", NAME, cat->n,
                ra * R2D, dec * R2D, roll * R2D, truth_path.c_str());
    std::fflush(stdout);

    const double duration = o.duration >= 0 ? o.duration : s->duration;
    v.t0 = now_ns() + 50000000LL;
    for (; !g_stop; v.k++) {
        if (duration > 0 && v.k * FRAME_S >= duration)
            break;
        if (!play_frame(&v))
            break;
    }
    std::printf("%s: stopped after %lld frames, %lld exposures read out\n", NAME, v.k, v.exposures);
    video_close(&v);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const options& o = g_opt;
    if (int rc = zq4m_opts_main(OPTION_PROG, OPTIONS, argc, argv, 1); rc >= 0)
        return rc;
    if (o.ipc_suffix) {
        char suffix[64];
        std::printf("%s\n", zq4m_ipc_suffix(suffix, sizeof suffix));
        return 0;
    }
    // Everything is read and checked before anything starts.
    auto scn = std::make_unique<emu_scenario>();
    char err[512];
    if (o.scenario) {
        if (emu_scenario_load(scn.get(), o.scenario, err, sizeof err) < 0) {
            std::fprintf(stderr, "%s: scenario %s\n", NAME, err);
            return 1;
        }
    } else {
        emu_scenario_defaults(scn.get());
    }
    auto cat = std::make_unique<emu_catalog>();
    if (emu_catalog_load(cat.get(), o.catalog, err, sizeof err) < 0) {
        std::fprintf(stderr, "%s: catalogue %s\n", NAME, err);
        return 1;
    }
    if (o.png)
        return one_shot(o, cat.get(), scn.get());
    return run(o, cat.get(), scn.get());
}
