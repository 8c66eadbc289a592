// zq4m_pit_figures: what the compressed-image stream gives the ground, for choosing how to use
// the line.
//
// Renders star fields at random pointings with the emulator's default noise and, for each:
//   - codes it with the flight coder and its byte budget (planes, code bytes, bytes on the line);
//   - decodes the stream with the ground decoder (PSNR against the original);
//   - runs the flight acquisition on the original and on the decoded picture: stars found in
//     the original that are found again within 3 pixels, and their position shift;
//   - does the same with OpenJPEG (opj_compress, irreversible wavelet) at the same byte count.
// Then Google Benchmark times the transform and the coding of one frame, and the ground decode.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "acq/acq.h"
#include "emu/board.h"
#include "ground/tool_root.h"
#include "lib/options.h"
#include "emu/sky.h"
#include "ground/gnd.h"
#include "ground/image.h"
#include "hw/hw.h"
#include "pit/pit.h"
#include "plat/neutrino.h"
#include "plat/paths.h"

namespace {

constexpr const char* NAME = "zq4m_pit_figures";
constexpr double PI = 3.14159265358979323846;
// A star of the original counts as found again when the nearest star acquired in the other picture
// lies at most this many pixels away, measured as a straight-line distance; the header prints it
// with %.0f, so a fractional value would show rounded.
constexpr double MATCH_PX = 3.0;

// The defaults below stand until the option table writes into g_opt, and main reads them only
// through the const reference o.
struct options {
    int pointings = 8;
    std::uint64_t seed = 1;
    const char* catalog = ZQ4M_EMU_CATALOG;
    const char* keep = nullptr;   // directory for the pictures of the first pointing
    bool bench = true;
};

options g_opt;

// Each entry writes straight into a field of g_opt; --pointings is bounded below by 1, so the
// means printed at the end never divide by zero pointings.
const zq4m_opt OPTIONS[] = {
    zq4m_opt_help("--help"),
    zq4m_opt_int("--pointings", "N", &g_opt.pointings, 1, INT_MAX, "random pointings of the sky (default 8)"),
    zq4m_opt_u64("--seed", "N", &g_opt.seed, "random seed (default 1)"),
    zq4m_opt_text("--catalog", "FILE", &g_opt.catalog, "star list the emulator renders (default data/stars.txt)"),
    zq4m_opt_text("--keep", "DIR", &g_opt.keep, "write the original, ours and OpenJPEG's pictures of each pointing"),
    zq4m_opt_off("--no-bench", &g_opt.bench, "skip the timing"),
};

const zq4m_opt_prog OPTION_PROG = {
    NAME, "usage: zq4m_pit_figures [--pointings N] [--seed N] [--catalog FILE] [--keep DIR] [--no-bench]\n",
    "Needs opj_compress and opj_decompress (Debian package libopenjp2-tools).\n", "  ", 18, 1, false, nullptr};

using Pixels = std::vector<std::uint8_t>;   // 740 x 460 active pixels

// ---- the flight coder and the ground decoder --------------------------------------------------

int cap_send(const std::uint8_t* f, int len, void* ctx)
{
    // The coder hands over its stream in chunks through this callback, and the chunks are appended
    // in order to the vector passed as ctx; the callback always returns 0.
    auto* out = static_cast<std::vector<std::uint8_t>*>(ctx);
    out->insert(out->end(), f, f + len);
    return 0;
}
// Pause callback that does nothing.
void no_pause(void*) {}

// One coder block is shared by code_frame and the benchmarks; main sets it before the first call,
// and the calls have to run one after another because they all overwrite the same block.
pit_state* g_block = nullptr;

// Codes one frame (bank layout) as the worker does; the stream's bytes go to *line.
pit_result code_frame(const std::uint8_t* frame, std::vector<std::uint8_t>* line)
{
    // io is a local whose address is handed to the coder, so it is cleared again before returning;
    // otherwise the coder would keep a pointer to a dead local and to *line.
    pit_io io{cap_send, no_pause, line};
    pit_set_io(&io);
    // The order is needed: pixels into the block, Haar transform, signs, then the bit planes,
    // which send the bytes through io; pit_last_result reads back the figures of the run that just
    // ended.
    pit_take_pixels(g_block, frame);
    do_haar(g_block);
    do_signs(g_block);
    do_bitplanes(g_block);
    pit_set_io(nullptr);
    return pit_last_result();
}

void sink(const gnd_packet* p, void* ctx)
{
    // Only GND_PIT packets go to the image stream; any other kind is dropped.
    if (p->kind == GND_PIT)
        gpi_packet(static_cast<gpi_stream*>(ctx), p, 1.8e9);
}

// The ground's picture of a line's bytes.
Pixels decode_line(const std::vector<std::uint8_t>& line, gpi_stream* s, gnd_reader* r)
{
    // The stream and the reader are reset on every call, so the same two objects serve each
    // pointing and each benchmark iteration. The flush passes on whatever the feed still holds,
    // and the pixels are returned as a copy.
    gpi_init(s, "");
    gnd_reader_init(r, 3);
    gnd_feed(r, line.data(), static_cast<int>(line.size()), sink, s);
    gnd_flush(r, sink, s);
    gpi_finish(s);
    return s->pixels;
}

// ---- pictures and stars ---------------------------------------------------------------------

Pixels active(const std::uint8_t* frame)
{
    // Gathers the EMU_NX by EMU_NY active pixels out of the frame layout (via emu_pixel_offset)
    // into a row-major vector indexed y*EMU_NX+x.
    Pixels p(PIT_COEFS);
    for (int y = 0; y < EMU_NY; ++y)
        for (int x = 0; x < EMU_NX; ++x)
            p[static_cast<std::size_t>(y * EMU_NX + x)] = frame[emu_pixel_offset(x, y)];
    return p;
}

// Mean squared error over all pixels against a peak of 255; b is indexed with a's size. Example:
// an MSE of 1 gives 10*log10(65025) = 48.13 dB, and identical pictures give INFINITY.
double psnr(const Pixels& a, const Pixels& b)
{
    double se = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        se += d * d;
    }
    const double mse = se / static_cast<double>(a.size());
    return mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : INFINITY;
}

struct star {
    double x, y;
};

// Board model, the two RAM windows and the acquisition record, all set up in main and used by
// acquire.
struct flight {
    zq4m_board* board;
    std::uint8_t* rama;
    std::uint8_t* ramb;
    zq4813_rec* rec;
};

// The stars the flight acquisition measures in a picture (placed in bank A as captured).
std::vector<star> acquire(const flight& f, const Pixels& p)
{
    // Rebuilds a full frame in which every byte outside the active pixels is zero.
    std::vector<std::uint8_t> frame(EMU_FRAME_BYTES, 0);
    for (int y = 0; y < EMU_NY; ++y)
        for (int x = 0; x < EMU_NX; ++x)
            frame[static_cast<std::size_t>(emu_pixel_offset(x, y))] = p[static_cast<std::size_t>(y * EMU_NX + x)];
    std::uint8_t* bank = board_bank(f.board, ZQ4M_BOARD_RAMA);
    // Bank A is zeroed over its whole size before the copy, so nothing from the previous picture
    // survives beyond the frame.
    std::memset(bank, 0, ZQ4M_BANK_SIZE);
    std::memcpy(bank, frame.data(), frame.size());
    board_bank_changed(f.board, ZQ4M_BOARD_RAMA);
    // The record is reset and two status flags are cleared before each cycle, so every picture is
    // acquired from the same starting state.
    zq4m_init(f.rec);
    zq4m_status_clear(f.rec, ZQ4M_ST_ACQ_SAVE);
    zq4m_status_clear(f.rec, ZQ4M_ST_TRACK_B);
    const int n = zq4m_acq_cycle(f.rec, f.rama, f.ramb);
    std::vector<star> out;
    for (int i = 0; i < n; ++i) {
        const zq4m_target& t = f.rec->targets_acq[i];
        // Only targets in the measured state are kept, at the position x+dx, y+dy.
        if (t.state == ZQ4M_TS_MEASURED)
            out.push_back({t.x + t.dx, t.y + t.dy});
    }
    return out;
}

struct match {
    int original = 0, found = 0;
    std::vector<double> shifts;
};

// Each original star takes its nearest star in got. Example: an original at (10,10) and a got star
// at (12,11) are hypot(2,1) = 2.24 px apart, which is within 3, so the star is found with a shift
// of 2.24. If got is empty, best stays at 1e9 and nothing is found. Two original stars may both
// take the same got star.
match compare(const std::vector<star>& orig, const std::vector<star>& got)
{
    match m;
    m.original = static_cast<int>(orig.size());
    for (const star& s : orig) {
        double best = 1e9;
        for (const star& g : got)
            best = std::min(best, std::hypot(g.x - s.x, g.y - s.y));
        if (best <= MATCH_PX) {
            ++m.found;
            m.shifts.push_back(best);
        }
    }
    return m;
}

// ---- OpenJPEG ---------------------------------------------------------------------------------

bool write_pgm(const std::string& path, const Pixels& p)
{
    // Binary PGM: magic P5, then width, height and a maxval of 255, then the raw bytes; the result
    // is the state of the stream after writing.
    std::ofstream f(path, std::ios::binary);
    f << "P5\n" << EMU_NX << " " << EMU_NY << "\n255\n";
    f.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    return static_cast<bool>(f);
}

bool read_pgm(const std::string& path, Pixels* p)
{
    std::ifstream f(path, std::ios::binary);
    // Header tokens, with comment lines ("# ...") between them.
    std::string tok[4];
    // Reads four header tokens, skipping whitespace and whole '#' comment lines between them.
    for (int k = 0; k < 4 && f;) {
        int c = f.peek();
        if (c == '#') {
            std::string skip;
            std::getline(f, skip);
        } else if (std::isspace(c)) {
            f.get();
        } else {
            f >> tok[k++];
        }
    }
    // Consumes the single whitespace byte after the maxval, where the raw pixels begin.
    f.get();
    // Any other size or depth is refused, so *p always ends up with EMU_NX*EMU_NY bytes.
    if (tok[0] != "P5" || tok[1] != std::to_string(EMU_NX) || tok[2] != std::to_string(EMU_NY) || tok[3] != "255")
        return false;
    p->resize(static_cast<std::size_t>(EMU_NX * EMU_NY));
    f.read(reinterpret_cast<char*>(p->data()), static_cast<std::streamsize>(p->size()));
    return static_cast<bool>(f);
}

int run(const std::vector<std::string>& args)
{
    // The child sends stdout and stderr to /dev/null and looks up args[0] on PATH; if exec fails,
    // it exits with 127, which main uses to detect a missing tool.
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    // Returns -1 if fork or wait fails, or if the child did not exit normally; otherwise it
    // returns the exit status.
    if (pid < 0 || waitpid(pid, &st, 0) < 0)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// OpenJPEG's picture of p in at most `bytes` bytes of codestream; the size it took in *used.
bool openjpeg(const std::string& dir, const Pixels& p, long bytes, Pixels* out, long* used)
{
    // The same three files under dir are overwritten at each pointing.
    const std::string in = dir + "/in.pgm", j2k = dir + "/out.j2k", back = dir + "/back.pgm";
    if (!write_pgm(in, p))
        return false;
    // opj_compress's -r is a compression ratio, so the first guess is pixels over bytes. Example:
    // 740*460 = 340400 pixels at 20000 bytes gives 17.020.
    double ratio = static_cast<double>(p.size()) / static_cast<double>(bytes);
    for (int attempt = 0; attempt < 8; ++attempt) {
        char r[32];
        std::snprintf(r, sizeof r, "%.3f", ratio);
        if (run({"opj_compress", "-i", in, "-o", j2k, "-r", r, "-I"}) != 0)
            return false;
        std::error_code ec;
        *used = static_cast<long>(std::filesystem::file_size(j2k, ec));
        if (ec)
            return false;
        if (*used <= bytes)
            break;
        // If the result was too large, the ratio grows by the overshoot plus 1%. Example: 21000
        // bytes against 20000 turns 17.02 into 17.02*1.05*1.01 = 18.05. If all 8 attempts stay
        // over budget, the last file is decoded anyway and *used is left above bytes.
        ratio *= static_cast<double>(*used) / static_cast<double>(bytes) * 1.01;
    }
    if (run({"opj_decompress", "-i", j2k, "-o", back}) != 0)
        return false;
    return read_pgm(back, out);
}

// ---- figures ------------------------------------------------------------------------------------

struct sums {
    // Running totals over the pointings; main divides psnr by n. One exact picture makes its sum
    // INFINITY.
    double n = 0, psnr = 0, found = 0, original = 0;
    std::vector<double> shifts;
    void add(double ps, const match& m)
    {
        n += 1;
        psnr += ps;
        found += m.found;
        original += m.original;
        shifts.insert(shifts.end(), m.shifts.begin(), m.shifts.end());
    }
};

// The RMS and the largest of the shifts; both give 0 when no star was found.
double rms(const std::vector<double>& v)
{
    double s = 0;
    for (double x : v)
        s += x * x;
    return v.empty() ? 0 : std::sqrt(s / static_cast<double>(v.size()));
}

double worst(const std::vector<double>& v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv)
{
    const options& o = g_opt;
    // A non-negative result ends the program with that code; a negative one goes on.
    if (int rc = zq4m_opts_main(OPTION_PROG, OPTIONS, argc, argv, 2); rc >= 0)
        return rc;
    // The tools are probed with -h. Only 127, the exec failure from run, counts as missing; any
    // other status is accepted.
    if (run({"opj_compress", "-h"}) == 127 || run({"opj_decompress", "-h"}) == 127) {
        std::fprintf(stderr, "%s: opj_compress / opj_decompress not found (Debian package libopenjp2-tools; "
                             "scripts/pit-figures.sh installs it)\n", NAME);
        return 1;
    }
    auto cat = std::make_unique<emu_catalog>();
    char err[512];
    if (emu_catalog_load(cat.get(), o.catalog, err, sizeof err) < 0) {
        std::fprintf(stderr, "%s: %s\n", NAME, err);
        return 1;
    }
    // The OpenJPEG temporary files go in this run root.
    gnd_tool_root root("zq4m-pit-figures");
    if (root.dir.empty()) {
        std::fprintf(stderr, "%s: can't make a run root\n", NAME);
        return 1;
    }
    flight f{};
    f.board = board_create();
    // Asks the Neutrino kernel for I/O privileges for this thread before the RAM windows are
    // attached.
    if (!f.board || ThreadCtl(_NTO_TCTL_IO, nullptr) != 0) {
        std::fprintf(stderr, "%s: can't set up the board model\n", NAME);
        return 1;
    }
    f.rama = zq4m_ram_attach(ZQ4M_RAMA_PHYS, ZQ4M_RAM_WINDOW);
    f.ramb = zq4m_ram_attach(ZQ4M_RAMB_PHYS, ZQ4M_RAM_WINDOW);
    auto rec = std::make_unique<zq4813_rec>();
    f.rec = rec.get();
    if (!f.rama || !f.ramb)
        return 1;
    auto block = std::make_unique<pit_state>();
    // Has to be set before the first code_frame.
    g_block = block.get();
    auto stream = std::make_unique<gpi_stream>();
    auto reader = std::make_unique<gnd_reader>();
    if (o.keep)
        std::filesystem::create_directories(o.keep);

    emu_work* work = emu_work_create();
    auto truth = std::make_unique<emu_truth>();
    std::vector<std::uint8_t> frame(EMU_FRAME_BYTES);
    // A copy of pointing 0 is kept for the timing, because frame is overwritten at each pointing.
    std::vector<std::uint8_t> first_frame;
    emu_rng rng;
    emu_rng_seed(&rng, o.seed);

    std::printf("%d pointings, default noise (PSF %.1f px, background %.0f, read noise %.1f counts, photon noise); "
                "budget %d code bytes; stars matched within %.0f px\n\n",
                o.pointings, EMU_NOISE_DEFAULT.psf_sigma, EMU_NOISE_DEFAULT.background, EMU_NOISE_DEFAULT.read_noise,
                PIT_BUDGET, MATCH_PX);
    std::printf("%-22s %6s %5s %6s %6s %6s | %7s %11s %9s | %6s %7s %11s %9s\n", "pointing (ra dec roll)", "planes",
                "bit", "code", "line", "pkts", "PSNR", "stars", "shift", "opj B", "PSNR", "stars", "shift");
    sums ours, opj;
    long code_total = 0, line_total = 0, planes_total = 0;
    double bit_bytes[32] = {};
    int bit_count[32] = {};
    for (int k = 0; k < o.pointings; ++k) {
        const double ra = 2.0 * PI * emu_rng_uniform(&rng);
        // Taking asin of a value uniform in [-1,1] spreads the pointings evenly over the sphere
        // rather than crowding them at the poles; for example, u = 0.5 gives a dec of 0. Roll is
        // uniform in [-pi, pi).
        const double dec = std::asin(2.0 * emu_rng_uniform(&rng) - 1.0);
        const double roll = 2.0 * PI * emu_rng_uniform(&rng) - PI;
        emu_view v;
        std::memset(&v, 0, sizeof v);
        emu_pointing_matrix(v.A, ra, dec, roll);
        // The record is initialised here only to read its exposure settings; acquire initialises
        // it again.
        zq4m_init(rec.get());
        v.exp = emu_exposure{rec->nframes, rec->shutter, rec->gain, rec->flux_ref};
        v.noise = EMU_NOISE_DEFAULT;
        // Mixing the run seed with k gives each pointing its own noise, and the same noise again
        // for the same --seed.
        v.seed = emu_seed_mix(o.seed, static_cast<std::uint64_t>(k));
        emu_render(work, cat.get(), &v, frame.data(), truth.get());
        if (k == 0)
            first_frame = frame;
        const Pixels orig = active(frame.data());

        std::vector<std::uint8_t> line;
        const pit_result res = code_frame(frame.data(), &line);
        const Pixels ground = decode_line(line, stream.get(), reader.get());
        // The stars of the original are the reference for both comparisons.
        const std::vector<star> s0 = acquire(f, orig);
        const match m1 = compare(s0, acquire(f, ground));
        const double p1 = psnr(orig, ground);
        ours.add(p1, m1);
        code_total += res.code_bytes;
        line_total += res.frame_bytes;
        planes_total += res.planes;
        // plane_bytes is indexed by bit, and only non-zero entries are counted, so each mean
        // covers just the pointings that sent that plane.
        for (int b = 0; b < 32; ++b)
            if (res.plane_bytes[b]) {
                bit_bytes[b] += res.plane_bytes[b];
                ++bit_count[b];
            }

        Pixels jp;
        long used = 0;
        // OpenJPEG gets the code bytes as its budget, not the larger count of bytes on the line.
        if (!openjpeg(root.dir, orig, res.code_bytes, &jp, &used)) {
            std::fprintf(stderr, "%s: OpenJPEG failed on pointing %d\n", NAME, k);
            return 1;
        }
        const match m2 = compare(s0, acquire(f, jp));
        const double p2 = psnr(orig, jp);
        opj.add(p2, m2);

        char where[64];
        std::snprintf(where, sizeof where, "%6.1f %+5.1f %+6.1f", ra * 180 / PI, dec * 180 / PI, roll * 180 / PI);
        std::printf("%-22s %6d %5d %6d %6d %6d | %7.2f %5d / %-4d %4.2f/%4.2f | %6ld %7.2f %5d / %-4d %4.2f/%4.2f\n",
                    where, res.planes, res.lowest_bit, res.code_bytes, res.frame_bytes, res.packets, p1, m1.found,
                    m1.original, rms(m1.shifts), worst(m1.shifts), used, p2, m2.found, m2.original, rms(m2.shifts),
                    worst(m2.shifts));
        // Writes three PNGs for every pointing, named p<k>.original, p<k>.pit and p<k>.openjpeg.
        if (o.keep) {
            const std::string base = std::string(o.keep) + "/p" + std::to_string(k);
            gpi_png_write((base + ".original.png").c_str(), orig.data(), EMU_NX, EMU_NY);
            gpi_png_write((base + ".pit.png").c_str(), ground.data(), EMU_NX, EMU_NY);
            gpi_png_write((base + ".openjpeg.png").c_str(), jp.data(), EMU_NX, EMU_NY);
        }
    }
    // Any failure returns earlier, so n here equals o.pointings.
    const double n = ours.n;
    std::printf("\nmean over %d pointings: %.1f planes, %.0f code bytes, %.0f bytes on the line (packets and framing)\n",
                o.pointings, static_cast<double>(planes_total) / n, static_cast<double>(code_total) / n,
                static_cast<double>(line_total) / n);
    std::printf("  code bytes of each bit plane sent (mean over the pointings that sent it):");
    for (int b = 31; b >= 0; --b)
        if (bit_count[b])
            std::printf(" bit %d: %.0f (%d)", b, bit_bytes[b] / bit_count[b], bit_count[b]);
    std::printf("\n");
    std::printf("  flight coder: PSNR %.2f dB, stars found again %.0f of %.0f (%.1f%%), shift rms %.3f px, worst %.3f px\n",
                ours.psnr / n, ours.found, ours.original, 100.0 * ours.found / std::max(1.0, ours.original),
                rms(ours.shifts), worst(ours.shifts));
    std::printf("  OpenJPEG:     PSNR %.2f dB, stars found again %.0f of %.0f (%.1f%%), shift rms %.3f px, worst %.3f px\n",
                opj.psnr / n, opj.found, opj.original, 100.0 * opj.found / std::max(1.0, opj.original),
                rms(opj.shifts), worst(opj.shifts));
    std::fflush(stdout);
    emu_work_destroy(work);

    if (!o.bench)
        return 0;
    // Timing on the first pointing's frame.
    std::vector<std::uint8_t> line;
    // Fills line once, so that the decode benchmark has a real stream to decode.
    code_frame(first_frame.data(), &line);
    benchmark::RegisterBenchmark("transform one frame (pixels, do_haar, do_signs)", [&](benchmark::State& st) {
        for (auto _ : st) {
            pit_take_pixels(g_block, first_frame.data());
            do_haar(g_block);
            do_signs(g_block);
            // Reading a coefficient keeps the transform from being optimised away.
            benchmark::DoNotOptimize(g_block->coef[0]);
        }
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("code one frame within the budget (do_bitplanes)", [&](benchmark::State& st) {
        std::vector<std::uint8_t> out;
        out.reserve(1 << 16);
        for (auto _ : st) {
            // The transform and the set-up are excluded from the timing, so only do_bitplanes is
            // measured.
            st.PauseTiming();
            pit_take_pixels(g_block, first_frame.data());
            do_haar(g_block);
            do_signs(g_block);
            out.clear();
            pit_io io{cap_send, no_pause, &out};
            pit_set_io(&io);
            st.ResumeTiming();
            do_bitplanes(g_block);
            // Cleared inside each iteration so the coder does not keep pointing at out after the
            // benchmark ends.
            pit_set_io(nullptr);
        }
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ground decode of one image (every plane's picture)", [&](benchmark::State& st) {
        for (auto _ : st)
            benchmark::DoNotOptimize(decode_line(line, stream.get(), reader.get()).data());
    })->Unit(benchmark::kMillisecond);
    // Only the program name is passed on, so Google Benchmark parses none of this program's own
    // options.
    int bargc = 1;
    char* bargv[] = {argv[0], nullptr};
    benchmark::Initialize(&bargc, bargv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
