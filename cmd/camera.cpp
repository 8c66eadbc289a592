// The adc, csr and ram groups: the board ADCs, the control registers and discrete lines, and
// the image memory banks.
#include <cstdio>

#include "cmd/cmd.h"
#include "cmd/parse.hpp"
#include "hw/hw.h"
#include "lib/runtime.h"

// ---- adc ----------------------------------------------------------------------------------------
void cmd_adc_calibrate(int adc, int system)
{
    // Any selector other than ADC1 calibrates the second converter; the system argument is passed
    // through unchanged.
    if (adc == ADC1)
        zq4m_adc1_calibrate(system);
    else
        zq4m_adc2_calibrate(system);
}

// The label prints the selector's token code as the adc number. The engineering value is converted
// as ain n for ADC1 and ain n+8 for ADC2, so "adc2 read 3" is reported through the conversion of
// ain 11.
void cmd_adc_read(int adc, int n)
{
    // An out-of-range input prints only the usage on standard error and reads no converter.
    if (n < 0 || n > 7) {
        zq4m::fprintf(stderr, "Usage: adc1/2 read 0-7/all\n");
        return;
    }
    int counts = adc == ADC1 ? zq4m_adc1_read(n) : zq4m_adc2_read(n);
    zq4m::fprintf(stdout, "adc %d ain%d: %4d (%12.4f) (%12s)\n", adc, n, counts, counts * ZQ4M_ADC_VOLTS,
                  zq4m_adc2real(adc == ADC1 ? n : n + 8, counts));
}

void cmd_adc_read_all(int adc)
{
    // n stays within 0..7, so each of the eight inputs prints exactly one line and none reaches
    // the usage branch.
    for (int n = 0; n < 8; ++n)
        cmd_adc_read(adc, n);
}

void cmd_adc_status(int adc)
{
    // Reads the chosen converter's status word and hands it to the shared formatter under the
    // label "status".
    zq4m_adc_status_format(stdout, "status", adc == ADC1 ? zq4m_adc1_status() : zq4m_adc2_status());
}

void cmd_ain_read(int n)
{
    if (n < 0 || n > 15) {
        zq4m::fprintf(stderr, "Usage: adc read 0-15\n");
        return;
    }
    int counts = n <= 7 ? zq4m_adc1_read(n) : zq4m_adc2_read(n);
    zq4m::fprintf(stdout, "ain%d: %4d (%12.4f) (%12s)\n", n, counts, counts * ZQ4M_ADC_VOLTS, zq4m_adc2real(n, counts));
}

void cmd_ain_read_all()
{
    // Prints sixteen lines starting with ain0, each going through the same range check.
    for (int n = 0; n < 16; ++n)
        cmd_ain_read(n);
}

// ---- csr ----------------------------------------------------------------------------------------
namespace {
// Indexed by the register number 1..3 as given in the command, so slot 0 only keeps those numbers
// aligned; the entry is printed as the port address.
constexpr int csr_port[4] = {0, ZQ4M_CSR1_PORT, ZQ4M_CSR2_PORT, ZQ4M_CSR3_PORT};
// Entry i drives register bit i, so "csr1 <bit> on|off" calls the function at that index with the
// on value. For example, "csr1 4 on" sets 0x10 through zq4m_sysaux1.
int (*const csr1_bits[8])(int) = {zq4m_ram_a,   zq4m_ram_b,   zq4m_csr1_noop2, zq4m_csr1_noop3,
                                  zq4m_sysaux1, zq4m_sysaux2, zq4m_vdac,       zq4m_cam_pwr};
// The command's bit 0 drives shutter line 3 (register bit 2) and its bit 2 shutter line 1.
int gain_down(int on) { return zq4m_gain_dir(!on); }
// Bit 5 goes through gain_down, so "csr2 5 on" calls zq4m_gain_dir(0), which is the same call as
// "gain down".
int (*const csr2_bits[8])(int) = {zq4m_shutter_3, zq4m_shutter_2, zq4m_shutter_1, zq4m_csr2_noop3,
                                  zq4m_gain_count, gain_down,     zq4m_camaux1,   zq4m_camaux2};
// Adapts the two bank selectors to the table's one-argument form: a nonzero argument selects
// graphics bank B and zero selects A.
int gram_bank(int b) { return b ? zq4m_gram_b() : zq4m_gram_a(); }
int (*const csr3_bits[8])(int) = {zq4m_gram,       zq4m_video,      gram_bank,       zq4m_csr3_noop3,
                                  zq4m_csr3_noop4, zq4m_csr3_noop5, zq4m_csr3_noop6, zq4m_csr3_noop7};
}  // namespace

void cmd_csr_read(int csr)
{
    // Any number other than 1 or 2 reads the third register; the set and bit commands below use
    // the same rule.
    int v = csr == 1 ? zq4m_csr1_get() : csr == 2 ? zq4m_csr2_get() : zq4m_csr3_get();
    zq4m::fprintf(stdout, "csr%d 0x%04x -> 0x%08x\n", csr, csr_port[csr], v);
}

void cmd_csr_set(int csr, int value)
{
    // The write is echoed before it is performed, in the read's form but with the arrow pointing
    // into the register.
    zq4m::fprintf(stdout, "csr%d 0x%04x <- 0x%08x\n", csr, csr_port[csr], value);
    if (csr == 1)
        zq4m_csr1_set(value);
    else if (csr == 2)
        zq4m_csr2_set(value);
    else
        zq4m_csr3_set(value);
}

void cmd_csr_bit(int csr, int bit, int on)
{
    // The echo comes before the range check, so "csr1 9 on" still prints its line but changes no
    // bit.
    zq4m::fprintf(stdout, "csr%d bit %d <- %d\n", csr, bit, on);
    if (bit < 0 || bit > 7)
        return;
    int (*const* table)(int) = csr == 1 ? csr1_bits : csr == 2 ? csr2_bits : csr3_bits;
    table[bit](on);
}

void cmd_ram_enable(int bank, int on)
{
    // Any bank other than CMD_RAMA is treated as RAM B. The enable and disable calls each wait for
    // the next image start, so this command blocks until a frame begins.
    zq4m::fprintf(stdout, "%s %d\n", bank == CMD_RAMA ? "rama" : "ramb", on);
    if (bank == CMD_RAMA)
        on ? ram_a_enable() : ram_a_disable();
    else
        on ? ram_b_enable() : ram_b_disable();
}

void cmd_sysaux(int which, int on)
{
    zq4m::fprintf(stdout, "sysaux%d %d\n", which, on);
    // Any which other than 1 drives the second line.
    which == 1 ? zq4m_sysaux1(on) : zq4m_sysaux2(on);
}

void cmd_vdac(int on)
{
    zq4m::fprintf(stdout, "vdac %d\n", on);
    zq4m_vdac(on);
}

void cmd_camera(int on)
{
    zq4m::fprintf(stdout, "camera power %d\n", on);
    // Switching off only drops the power bit. Only switching on is followed by the wait and by
    // re-sending the record's gain.
    zq4m_cam_pwr(on);
    if (on) {
        // The camera takes a second to come up before its gain counter listens.
        zq4m_sleep(1);
        zq4m_gain_set(zq4813->gain, 4, 0);
    }
}

void cmd_shutter_line(int which, int on)
{
    which == 1 ? zq4m_shutter_1(on) : which == 2 ? zq4m_shutter_2(on) : zq4m_shutter_3(on);
}

void cmd_gain_line(int what)
{
    // HIGH and LOW set the count line's level and UP and DOWN the direction line. Every other
    // selector gives one full pulse.
    switch (what) {
    case HIGH: zq4m_gain_count(1); break;
    case LOW: zq4m_gain_count(0); break;
    case UP: zq4m_gain_dir(1); break;
    case DOWN: zq4m_gain_dir(0); break;
    default:  // one gain pulse
        zq4m_gain_count(1);
        // gsleep, stored by "gain sleep", is the pulse width in milliseconds; at 0 or below, the
        // line drops again at once.
        if (gsleep > 0)
            zq4m_delay(static_cast<unsigned>(gsleep));
        zq4m_gain_count(0);
        break;
    }
}

void cmd_gain_sleep(int reps, int sleep_ms)
{
    // Only stores and echoes; the width is read later by each single pulse in cmd_gain_line.
    gainreps = reps;
    gsleep = sleep_ms;
    zq4m::fprintf(stdout, "gain rep %d sleep %d ms\n", gainreps, gsleep);
}

void cmd_camaux(int which, int on) { which == 1 ? zq4m_camaux1(on) : zq4m_camaux2(on); }
void cmd_gram(int on) { zq4m_gram(on); }
void cmd_video(int on) { zq4m_video(on); }
// Unlike the memory commands, no bank inversion happens here: a nonzero b selects B.
void cmd_gram_select(int b) { b ? zq4m_gram_b() : zq4m_gram_a(); }

void cmd_gram_port(int which, int value)
{
    // Only BPR goes to its own port. Every other selector writes the GIR port, each with one write
    // of the value.
    if (which == BPR) {
        zq4m::fprintf(stdout, "gram bpr <- 0x%02x\n", value);
        zq4m_port_set(ZQ4M_BPR_PORT, value);
    } else {
        zq4m::fprintf(stdout, "gram gir <- 0x%02x\n", value);
        zq4m_port_set(ZQ4M_GIR_PORT, value);
    }
}

// ---- ram ----------------------------------------------------------------------------------------
namespace {
// Everything a memory operation needs about one bank, filled by describe from the record and the
// mapped windows.
struct bank_desc {
    const char* name;
    int port;
    // Null when the bank's memory could not be mapped at start.
    std::uint8_t* window;
    int page_size;
    // The record's copy of the bank, used by copy, save and send.
    std::uint8_t* image;
    // The record's status word that receives the busy bits.
    std::uint32_t* status;
};

bank_desc describe(int bank)
{
    zq4813_rec* r = zq4813;
    switch (bank) {
    case CMD_RAMA: return {"rama", ZQ4M_RAMA_PAGE, zq4m_cmd_rama, ZQ4M_RAM_WINDOW, r->rama_image, &r->rama_status};
    case CMD_RAMB: return {"ramb", ZQ4M_RAMB_PAGE, zq4m_cmd_ramb, ZQ4M_RAM_WINDOW, r->ramb_image, &r->ramb_status};
    // Both graphics selectors share one descriptor; which physical bank is reached depends only on
    // the selection that prepare makes.
    default: return {"gram", ZQ4M_GRAM_PAGE, zq4m_cmd_gram, ZQ4M_GRAM_WINDOW, r->gram_image, &r->gram_status};
    }
}

// Stops the camera writing the bank (RAM A, B) or selects the graphics bank the access uses:
// the other one than the command's name.
void prepare(int bank)
{
    switch (bank) {
    case CMD_RAMA: ram_a_disable(); break;
    case CMD_RAMB: ram_b_disable(); break;
    case CMD_GRAMA: zq4m_gram_b(); break;
    default: zq4m_gram_a(); break;
    }
}

// The busy flag raised in the bank's status word while the operation runs. LINE, SET, SHOW and
// TAKE get 0, so the set and clear around them move no bit.
std::uint32_t busy_bit(cmd_bank_op op)
{
    switch (op) {
    case CMD_COPY: return ZQ4M_BANK_COPY;
    case CMD_SAVE: return ZQ4M_BANK_SAVE;
    case CMD_SEND: return ZQ4M_BANK_SEND;
    case CMD_STATS: return ZQ4M_BANK_STATS;
    case CMD_LOAD: return ZQ4M_BANK_LOAD;
    case CMD_TEST: return ZQ4M_BANK_TEST;
    default: return 0;
    }
}

// SAVE and SEND work only on the record's image, so they still run when the bank's window is null.
bool uses_window(cmd_bank_op op) { return op != CMD_SAVE && op != CMD_SEND; }
}  // namespace

void cmd_bank(cmd_bank_op op, int bank, int value, const char* path)
{
    // A RAM take switches capture on, asks the manager for request 10 and switches capture off
    // again, which makes three manager requests in all. A graphics take only selects the bank and
    // makes one request.
    if (op == CMD_TAKE) {
        switch (bank) {
        case CMD_RAMA:
            ram_a_enable();
            send2mgr(10, 0);
            ram_a_disable();
            break;
        case CMD_RAMB:
            ram_b_enable();
            send2mgr(10, 0);
            ram_b_disable();
            break;
        default:
            prepare(bank);
            send2mgr(10, 0);
            break;
        }
        return;
    }
    bank_desc d = describe(bank);
    // prepare runs before the window check, so capture is already off, or the graphics bank
    // switched, even when the command then stops on a missing window.
    prepare(bank);
    if (uses_window(op) && !d.window) {
        // The window could not be mapped at start: nothing to read or write through.
        zq4m::fprintf(stderr, "%s: no memory window\n", d.name);
        return;
    }
    std::uint32_t bit = busy_bit(op);
    // The result of the operation is not examined, so the clear at the end also runs after a
    // failure, such as a file that cannot be opened.
    zq4m_bank_set(d.status, bit);
    switch (op) {
    case CMD_COPY:
        zq4m_ram_copy(d.name, d.image, d.port, d.window, d.page_size);
        // The tag is written after the copy, so the copied data cannot overwrite it.
        zq4m_ram_tag(d.image, zq4813);
        break;
    case CMD_LINE: zq4m_ram_line(d.name, d.port, d.window, d.page_size, value); break;
    case CMD_LOAD: zq4m_ram_load(d.name, d.port, d.window, d.page_size, path); break;
    case CMD_SAVE: zq4m_ram_save(d.name, d.image); break;
    case CMD_SEND: zq4m_ram_send(d.name, d.image); break;
    case CMD_SET: zq4m_ram_set(d.name, d.port, d.window, d.page_size, value); break;
    case CMD_SHOW: zq4m_ram_show(d.name, d.port, d.window, d.page_size); break;
    case CMD_STATS: zq4m_ram_stats(d.name, d.port, d.window, d.page_size); break;
    case CMD_TEST: zq4m_ram_test(d.name, d.port, d.window, d.page_size); break;
    default: break;
    }
    zq4m_bank_clear(d.status, bit);
}

void cmd_ram_track(int b)
{
    // A nonzero b sets the record's track-B status bit and zero clears it; this involves no
    // hardware access and no manager request.
    if (b)
        zq4m_status_set(zq4813, ZQ4M_ST_TRACK_B);
    else
        zq4m_status_clear(zq4813, ZQ4M_ST_TRACK_B);
}

// Passes the direction straight on, continuing the listing of an earlier show.
void cmd_page(int direction) { zq4m_show_continue(direction); }
