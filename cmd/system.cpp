// The system group: help texts, the status displays, ports, serial drivers, noop and quit.
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fcntl.h>

#include "att/vec.h"
#include "cmd/cmd.h"
#include "cmd/parse.hpp"
#include "hw/hw.h"
#include "lib/runtime.h"
#include "lib/work.h"
#include "plat/neutrino.h"

namespace {

// Handles the system group of commands: help, the status displays, ports, the serial channels,
// noop and quit. Help texts are null-terminated arrays printed line by line with a tab indent. The
// align help adds the live record values to each line, converting radians to degrees with DEG.
// cmd_status reads the shared zq4813 record, its status bits and the hardware registers and prints
// them as text. The procs display sends a message to the monitor worker over a connection it opens
// and closes itself. The other entries are thin wrappers over the hardware calls.
constexpr double DEG = 57.29577951308232;

void line(const char* text) { zq4m::fprintf(stdout, "\t%s\n", text); }
// An empty string in the array prints a bare newline without the tab, which separates blocks in
// the help.
void lines(const char* const* texts)
{
    for (; *texts; ++texts) {
        if (**texts)
            line(*texts);
        else
            zq4m::fprintf(stdout, "\n");
    }
}

const char* const help_groups[] = {"help adc",    "help align",  "help csr",    "help ram",
                                   "help acs",    "help system", "help target", "help tracker", nullptr};
const char* const help_adc[] = {"adc1/2 calibrate internal|system", "adc1/2 read 0-7/all", "adc1/2 status",
                                "adc read 0-15/all", nullptr};
const char* const help_csr[] = {"csr1/2/3 read/set 0-0xff",
                                "csr1/2/3 0-7 on/off",
                                "rama|b/gram enable/disable",
                                "grama|gramb (select graphics ram)",
                                "video on/off",
                                "sysaux1/2 on/off",
                                "vdac on/off",
                                "camera/cohu on/off",
                                "shutter3 on/off",
                                "shutter2 on/off",
                                "shutter1 on/off",
                                "gain high/low/up/down",
                                "gain step",
                                "gain sleep <reps> <sleep (ms)>",
                                "camaux1/2 on/off",
                                "graphics|gram on/off",
                                "video on/off",
                                "grama/b on/off",
                                "gram bpr set 0-0xff",
                                "gram gir set 0-0xff",
                                nullptr};
const char* const help_acs[] = {"flight on/off",
                                "test on/off",
                                "pit on/off",
                                "lis on/off",
                                "acquire on/off",
                                "lis-test on/off",
                                "acs on/off",
                                "hrtb on/off",
                                "",
                                "yaw set/adjust angle",
                                "pitch set/adjust angle",
                                "roll set/adjust angle",
                                "magnitude set/adjust magnitude",
                                "dac[1234] set/adjust counts",
                                nullptr};
const char* const help_system[] = {"help",
                                   "status (show status)",
                                   "status procs (show proc status)",
                                   "status acquire (show acq status)",
                                   "block",
                                   "packets on/off",
                                   "peek port",
                                   "poke port value",
                                   "com[1-4] on/off",
                                   "noop (no-op)",
                                   "quit",
                                   nullptr};
const char* const help_target[] = {"target ra set/adjust angle",
                                   "target dec set/adjust angle",
                                   "target roll set/adjust angle",
                                   "target take",
                                   "catalog trim angle (limit sky coverage)",
                                   "catalog learn (add fiber pattern to sky)",
                                   "catalog save (save star & triangle catalogs to disk)",
                                   "catalog custom (load custom catalogs)",
                                   "catalog normal (load normal catalogs)",
                                   nullptr};
const char* const help_tracker[] = {"init",
                                    "tracker set 0-255",
                                    "head set 0-255",
                                    "base set 0-255",
                                    "acquire save on/off",
                                    "filename wrap on/off",
                                    "blobmode on/off",
                                    "blobflux set/adjust counts",
                                    "blobsize set/adjust pixels",
                                    "mirror mode on/off",
                                    "save (save certain parameters to file zq4813.tcl)",
                                    "reset (restore alignment to defaults)",
                                    "reload (reload saved alignment file)",
                                    "",
                                    "frames set 0-255",
                                    "load 0-255",
                                    "shutter set 0-7",
                                    "gain set 0-255",
                                    "gml",
                                    "gml enable/disable",
                                    "tlm",
                                    "tlm enable/disable",
                                    "tlm set 0,1,2",
                                    "acquire",
                                    "track",
                                    "lis",
                                    "pit",
                                    "track start set/adjust 1-32",
                                    "track count set/adjust 1-32",
                                    "track target 1-32",
                                    "inertial enable/disable",
                                    nullptr};

// fmt must hold one %s, which gets the angle converted from radians to degrees and formatted by
// fmt_d. snprintf cuts the text to 127 characters.
void help_angle(const char* fmt, double radians)
{
    char text[128];
    std::snprintf(text, sizeof text, fmt, fmt_d(radians * DEG));
    line(text);
}

// fmt must hold one conversion that takes a double, such as %f.
void help_magnitude(const char* fmt, double value)
{
    char text[128];
    std::snprintf(text, sizeof text, fmt, value);
    line(text);
}

void help_align()
{
    const zq4813_rec* r = zq4813;
    help_angle("align e313 z1 set/adjust angle (%s)", r->align[0]);
    help_angle("align e313 x set/adjust angle (%s)", r->align[1]);
    help_angle("align e313 z2 set/adjust angle (%s)", r->align[2]);
    help_angle("shim yaw set/adjust angle (%s)", r->shim[0]);
    help_angle("shim pitch set/adjust angle (%s)", r->shim[1]);
    help_angle("shim roll set/adjust angle (%s)", r->shim[2]);
    line("shim take");
    line("shim reset");
    zq4m::fprintf(stdout, "\n");
    help_angle("yaw window set/adjust angle (%s)", r->yaw_window);
    help_angle("pitch window set/adjust angle (%s)", r->pitch_window);
    help_angle("roll window set/adjust angle (%s)", r->roll_window);
    help_magnitude("magnitude window set/adjust magnitude (%f)", r->magnitude_window);
    help_magnitude("magnitude m0 set/adjust magnitude (%f)", r->magnitude_m0);
    zq4m::fprintf(stdout, "\n");
}

void help_ram()
{
    line("ram/gram[a|b] copy");
    char text[64];
    std::snprintf(text, sizeof text, "ram/gram[a|b] line 0-(%d)", 524);
    line(text);
    const char* const rest[] = {"ram/gram[a|b] load", "ram/gram[a|b] save",  "ram/gram[a|b] send",
                                "ram/gram[a|b] set 0-0xff", "ram/gram[a|b] show", "ram/gram[a|b] stats",
                                "ram/gram[a|b] take", "ram/gram[a|b] test",  "ram/gram[a|b] track", nullptr};
    lines(rest);
}

const char* onoff(int v, int bit) { return (v >> bit) & 1 ? "on" : "off"; }

}  // namespace

// group is a token code. Any code without a case, 0 included, prints the version banner and then
// the list of help groups.
void cmd_help(int group)
{
    switch (group) {
    case ADC: lines(help_adc); break;
    case ALIGN: help_align(); break;
    case CSR: lines(help_csr); break;
    case RAM: help_ram(); break;
    case ACS: lines(help_acs); break;
    case SYSTEM: lines(help_system); break;
    case TARGET: lines(help_target); break;
    case TRACKER: lines(help_tracker); break;
    default:
        zq4m::fprintf(stdout, "%s\n", "ZQ4813 V5.09, 04-Aug-2012");
        lines(help_groups);
        break;
    }
}

void cmd_status()
{
    const zq4813_rec* r = zq4813;
    std::uint32_t st = zq4m_status_get(r);
    zq4m::fprintf(stdout, "tracker id %d\n", r->tracker_id);
    zq4m::fprintf(stdout, "status\t%d\n", static_cast<int>(st));
    struct bitline {
        const char* fmt;
        std::uint32_t bit;
    };
    static const bitline bits[] = {
        {"heartbeat %d\n", 0x100},       {"gml\t   %d\n", 0x200},      {"tlm\t   %d\n", 0x400},
        {"framing   %d\n", 0x800},       {"acq_save  %d\n", 0x1000},   {"readout   %d\n", 0x2000},
        {"watchdog  %d\n", 0x4000},      {"ticktock  %d\n", 0x8000},   {"track_ccd %d\n", 0x10000},
        {"filename-wrap\t%d\n", 0x20000}, {"locked\t%d\n", 0x40000},    {"packets   %d\n", 0x80000},
        {"track_b   %d\n", 0x200000},    {"inertial  %d\n", 0x400000}, {"trace\t %d\n", 0x80000000u},
    };
    // Each line prints the masked value, not 0 or 1: a set heartbeat bit prints 256.
    for (const bitline& b : bits)
        zq4m::fprintf(stdout, b.fmt, static_cast<int>(st & b.bit));

    int c1 = zq4m_csr1_get();
    zq4m::fprintf(stdout, "csr1 0x%04x 0x%08x cohu: %s rama: %s ramb: %s vdac: %s sysaux1: %3s sysaux2: %3s\n",
                  ZQ4M_CSR1_PORT, c1, onoff(c1, 7), onoff(c1, 0), onoff(c1, 1), onoff(c1, 6), onoff(c1, 4),
                  onoff(c1, 5));
    int c2 = zq4m_csr2_get();
    zq4m::fprintf(stdout, "csr2 0x%04x 0x%08x gain: %s %s camaux1: %3s camaux2: %3s\n", ZQ4M_CSR2_PORT, c2,
                  (c2 >> 5) & 1 ? "dn" : "up", onoff(c2, 4), onoff(c2, 6), onoff(c2, 7));
    int c3 = zq4m_csr3_get();
    // csr3 reads inverted for video, where bit 1 set shows "off", and bit 2 chooses between
    // showing B and A.
    zq4m::fprintf(stdout, "csr3 0x%04x 0x%08x  gram: %s video: %s  gram: %s\n", ZQ4M_CSR3_PORT, c3, onoff(c3, 0),
                  (c3 >> 1) & 1 ? "off" : "on", (c3 >> 2) & 1 ? "B" : "A");
    zq4m::fprintf(stdout, "nframes %d frames %d shutter %d gain sleep %d\n", r->nframes, zq4m_frame_get(),
                  zq4m_shutter_get(), gsleep);
    zq4m::fprintf(stdout, "sibs: 0x%08x\n", r->sibs);
    zq4m::fprintf(stdout, "dibs 0x%08x\n", zq4m_dibs_get());
    zq4m::fprintf(stdout, "dobs 0x%08x\n", zq4m_dobs_get());
    char text[128];
    // Each adc line has a prefix and eight " %4d" fields. n adds up the lengths so each field is
    // written after the last, and the total stays under the 128-byte buffer.
    for (int a = 0; a < 2; ++a) {
        const std::int32_t* v = a == 0 ? r->adc1 : r->adc2;
        int n = std::snprintf(text, sizeof text, "adc%d:", a + 1);
        for (int i = 0; i < 8; ++i)
            n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), " %4d", v[i]);
        zq4m::fprintf(stdout, "%s\n", text);
    }
    zq4m::fprintf(stdout, "zq4m_mon count %d\n", r->workers[ZQ4M_WID_MON].wcount);
    zq4m::fprintf(stdout, "tracker state: %d\n", r->seq_state);
    zq4m::fprintf(stdout, "tracker vs_watchdog: %d\n", r->vs_watchdog);
}

// The fd is printed even when the open failed. The worker list is printed whether or not the send
// worked, and the connection is closed on both paths.
void cmd_status_procs()
{
    // A connection of its own, closed after use.
    int coid = name_open("/dev/zq4m", O_RDWR);
    zq4m::fprintf(stdout, "got fd %d\n", coid);
    if (coid < 0) {
        zq4m::perror("/dev/zq4m");
        return;
    }
    zq4m_work_msg m{};
    m.type = ZQ4M_WORK_TYPE;
    m.wid = ZQ4M_WID_MON;
    m.request = ZQ4M_REQ_IRQTAB;
    std::int32_t irq[16][3] = {};  // iid, icount, pcount of interrupts 0..15
    // The reply fills the 16 x 3 table directly. Only interrupts with a positive pcount are
    // listed.
    if (MsgSend(coid, &m, sizeof m, irq, sizeof irq) == -1) {
        zq4m::perror("status procs");
    } else {
        for (int i = 0; i < 16; ++i)
            if (irq[i][2] > 0)
                zq4m::fprintf(stdout, "irq %d iid %d icount %d pcount %d\n", i, irq[i][0], irq[i][1], irq[i][2]);
    }
    for (int w = 0; w < ZQ4M_NWORKERS; ++w)
        zq4m::fprintf(stdout, "wid %d rcvid %d wcount %d\n", w, zq4813->workers[w].rcvid, zq4813->workers[w].wcount);
    name_close(coid);
}

void cmd_status_acquire()
{
    const zq4813_rec* r = zq4813;
    int n = r->nacq;
    zq4m::fprintf(stdout, "nacq %d\n", n);
    // The list never reads past the record's 32 candidates, whatever nacq holds.
    n = n < 0 ? 0 : n > ZQ4M_NTARGETS ? ZQ4M_NTARGETS : n;
    for (int j = 0; j < n; ++j) {
        const zq4m_target& t = r->targets_acq[j];
        double dx = t.dx, dy = t.dy;
        // The printed position is the stored position plus its offset.
        zq4m::fprintf(stdout, "%2d %8.3f %8.3f %3d %3d %5d\n", j, t.x + dx, t.y + dy, t.peak, t.reserved32, t.flux);
    }
}

// bit is a status mask; on sets it and zero clears it in the shared record.
void cmd_status_bit(unsigned bit, int on)
{
    if (on)
        zq4m_status_set(zq4813, bit);
    else
        zq4m_status_clear(zq4813, bit);
}

void cmd_peek(int port) { zq4m::fprintf(stdout, "peek 0x%04x -> 0x%08x\n", port, zq4m_port_get(port)); }

void cmd_poke(int port, int value)
{
    zq4m::fprintf(stdout, "poke 0x%04x <- 0x%08x\n", port, value);
    zq4m_port_set(port, value);
}

void cmd_com(int channel, int on)
{
    if (on)
        zq4m_rs422_enable(channel);
    else
        zq4m_rs422_disable(channel);
}

void cmd_noop() { zq4m::fprintf(stdout, "noop\n"); }

void cmd_quit() { zq4m_cmd_kill(0, SIGKILL); }
