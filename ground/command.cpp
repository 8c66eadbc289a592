// Command framing, the typed-line directives, the commanding panel and the command inbox.
#include "ground/command.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plat/paths.h"

namespace {

// Indexed by the gnd_framing values, so GND_PLAIN, GND_CSBF and GND_LDBR pick their own names here
// and in gnd_framing_parse.
const char* const FRAMING_NAMES[] = {"plain", "csbf", "ldbr"};

void say(char* why, int whycap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Writes the reason into why only when the caller gave a buffer; with a null why or a zero
// capacity the message is dropped and the caller still gets its -1.
void say(char* why, int whycap, const char* fmt, ...)
{
    if (!why || whycap <= 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(why, static_cast<std::size_t>(whycap), fmt, ap);
    va_end(ap);
}

// Printable means ASCII space through tilde; DEL and every byte above 0x7E count as not printable.
bool printable(unsigned char c)
{
    return c >= 0x20 && c < 0x7F;
}

// Copies text into a display slot: printable characters, at most n.
void shown(char* dst, const char* src, int len, int n)
{
    // dst must hold n + 1 bytes: up to n characters, non-printable ones shown as '.', then the
    // terminator.
    int k = 0;
    for (int i = 0; i < len && k < n; ++i) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        dst[k++] = printable(c) ? static_cast<char>(c) : '.';
    }
    dst[k] = 0;
}

// A growing text in a fixed buffer: p holds cap bytes, and len is kept at most cap - 1 so a
// terminator always fits.
struct buf {
    char* p;
    int cap, len;
};

void put(buf* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void put(buf* b, const char* fmt, ...)
{
    // Once the buffer is full, later puts add nothing, so a long panel is cut off at the end.
    if (b->len >= b->cap - 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(b->p + b->len, static_cast<std::size_t>(b->cap - b->len), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what fitted, so len is clamped to cap - 1 when
    // the text was cut.
    if (n > 0)
        b->len = b->len + n < b->cap - 1 ? b->len + n : b->cap - 1;
}

}  // namespace

const char* gnd_framing_name(int framing)
{
    // Any value outside the enum gives "?" instead of reading past the table.
    return framing >= 0 && framing <= GND_LDBR ? FRAMING_NAMES[framing] : "?";
}

int gnd_framing_parse(const char* name)
{
    for (int f = 0; f <= GND_LDBR; ++f)
        if (!std::strcmp(name, FRAMING_NAMES[f]))
            return f;
    return -1;
}

int gnd_line_parse(const char* name)
{
    // Both the name and the serial line number are accepted, so "@3" and "@gse" mean the same.
    if (!std::strcmp(name, "gse") || !std::strcmp(name, "3"))
        return GND_CMD_LINE_GSE;
    if (!std::strcmp(name, "acs") || !std::strcmp(name, "2"))
        return GND_CMD_LINE_ACS;
    return -1;
}

int gnd_command_frame(int framing, const char* text, std::uint8_t* out, int cap, char* why, int whycap)
{
    int n = static_cast<int>(std::strlen(text));
    // The limit depends on framing because ldbr carries its length in one byte, with its
    // complement.
    int most = framing == GND_LDBR ? GND_LDBR_MAX : GND_CMD_TEXT_MAX;
    if (framing < GND_PLAIN || framing > GND_LDBR) {
        say(why, whycap, "no framing %d", framing);
        return -1;
    }
    if (n == 0 || n > most) {
        say(why, whycap, "command of %d characters (1 to %d can be sent %s)", n, most, gnd_framing_name(framing));
        return -1;
    }
    // Nine bytes is the largest overhead, ldbr's eight header bytes and checksum; plain needs only
    // one more byte and csbf five, but the same check covers all three.
    if (n + 9 > cap) {
        say(why, whycap, "command of %d characters does not fit the frame buffer", n);
        return -1;
    }
    // The monitor takes printable text in the plain and csbf framings; ldbr carries any byte.
    if (framing != GND_LDBR) {
        for (int i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (!printable(c)) {
                say(why, whycap, "character 0x%02x at %d is not printable: the %s framing carries printable text only",
                    c, i, gnd_framing_name(framing));
                return -1;
            }
        }
    }
    int k = 0;
    switch (framing) {
    case GND_PLAIN:
        std::memcpy(out, text, static_cast<std::size_t>(n));
        k = n;
        out[k++] = '\n';
        break;
    case GND_CSBF:
        // csbf's length byte is clamped to 255 for texts longer than that, because the monitor
        // only reports it.
        out[k++] = 0x10;
        out[k++] = 0x00;
        out[k++] = 0x0C;
        out[k++] = static_cast<std::uint8_t>(n < 255 ? n : 255);  // reported by the monitor, not used
        std::memcpy(out + k, text, static_cast<std::size_t>(n));
        k += n;
        out[k++] = 0x03;
        break;
    case GND_LDBR: {
        // For "AB" this gives FA F3 37 C8 0A F5 02 FD, then 41 42, then the checksum 83.
        const std::uint8_t head[] = {0xFA,
                                     0xF3,
                                     0x37,
                                     static_cast<std::uint8_t>(~0x37),
                                     GND_LDBR_CPUID,
                                     static_cast<std::uint8_t>(~GND_LDBR_CPUID),
                                     static_cast<std::uint8_t>(n),
                                     static_cast<std::uint8_t>(~n)};
        std::memcpy(out, head, sizeof head);
        k = sizeof head;
        unsigned sum = 0;
        for (int i = 0; i < n; ++i) {
            out[k++] = static_cast<std::uint8_t>(text[i]);
            sum += static_cast<unsigned char>(text[i]);
        }
        // The checksum is the low byte of the sum of the text's bytes; the header is not part of
        // it.
        out[k++] = static_cast<std::uint8_t>(sum & 0xFF);
        break;
    }
    }
    return k;
}

gnd_cmd_parsed gnd_cmd_parse(const char* typed, int line, int framing)
{
    // Starts from the station's current line and framing; each directive found overrides one of
    // them for this line only.
    gnd_cmd_parsed r{};
    r.line = line;
    r.framing = framing;
    const char* p = typed;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            ++p;
        // Only leading words that begin with '@' are directives; the first other word starts the
        // command, and any '@' after it is part of the text.
        if (*p != '@')
            break;
        const char* e = p + 1;
        while (*e && *e != ' ' && *e != '\t')
            ++e;
        char word[16];
        int len = static_cast<int>(e - p - 1);
        // Words longer than 15 characters are cut, so they match no directive and are reported as
        // unknown under their shortened spelling.
        if (len >= static_cast<int>(sizeof word))
            len = static_cast<int>(sizeof word) - 1;
        std::memcpy(word, p + 1, static_cast<std::size_t>(len));
        word[len] = 0;
        // A framing name is checked first; no framing name is also a line name, so the order does
        // not change the result.
        int f = gnd_framing_parse(word), l = gnd_line_parse(word);
        if (f >= 0) {
            r.framing = f;
        } else if (l >= 0) {
            r.line = l;
        } else {
            // An unknown directive refuses the whole line: the text becomes empty and nothing
            // after the directive is kept.
            r.bad = 1;
            say(r.why, sizeof r.why, "unknown directive @%s (@gse @acs @plain @csbf @ldbr)", word);
            r.text = "";
            return r;
        }
        p = e;
    }
    r.text = p;
    return r;
}

void gnd_cmd_init(gnd_cmd_state* c, int line, int framing)
{
    // Zeroing empties both rings, the counters and the partial line before the choice is set.
    std::memset(c, 0, sizeof *c);
    c->line = line;
    c->framing = framing;
}

void gnd_cmd_note(gnd_cmd_state* c, int line, int framing, const char* text, const char* why)
{
    // The history is a ring: the ninth note overwrites the first slot.
    char* d = c->history[c->nhistory % GND_CMD_HISTORY];
    // The 24-byte prefix such as "REFUSED ser3 plain " fits before the shown text, which takes at
    // most GND_CMD_SHOW characters more, within the slot's GND_CMD_SHOW + 24 bytes.
    int n = std::snprintf(d, 24, "%s ser%d %-5s ", why ? "REFUSED" : "sent", line, gnd_framing_name(framing));
    shown(d + n, text, static_cast<int>(std::strlen(text)), GND_CMD_SHOW);
    ++c->nhistory;
    if (why)
        ++c->refused;
    else
        ++c->sent;
}

void gnd_cmd_output(gnd_cmd_state* c, const char* text, int n)
{
    // Only a non-empty partial line is stored, so "\r\n" or a text ending in a line end adds no
    // blank line.
    auto end_line = [c] {
        if (c->npartial) {
            c->partial[c->npartial] = 0;
            std::memcpy(c->output[c->noutput % GND_CMD_OUTPUT], c->partial, static_cast<std::size_t>(c->npartial) + 1);
            ++c->noutput;
            c->npartial = 0;
        }
    };
    for (int i = 0; i < n; ++i) {
        char ch = text[i];
        if (ch == '\n' || ch == '\r') {
            end_line();
            continue;
        }
        // Characters beyond GND_CMD_SHOW are dropped until the line ends; the line is kept
        // shortened, not wrapped.
        if (c->npartial < GND_CMD_SHOW)
            c->partial[c->npartial++] = printable(static_cast<unsigned char>(ch)) ? ch : '.';
    }
    // Each text is one piece of output (the monitor's echo of a command has no line end).
    end_line();
}

int gnd_cmd_panel(const gnd_cmd_state* c, int part, char* out, int cap)
{
    buf b{out, cap, 0};
    // The caller must give cap of at least 1, since out is terminated before anything is written.
    out[0] = 0;
    if (part == GND_PANEL_CHOICE) {
        put(&b, "commands: on ser%d (%s line), framing %s;  sent %lld, refused %lld;  @gse @acs @plain @csbf @ldbr\n",
            c->line, c->line == GND_CMD_LINE_GSE ? "GSE" : "ACS", gnd_framing_name(c->framing), c->sent, c->refused);
        // Shows the held lines oldest first: with 11 notes and 8 slots, notes 3 through 10 are
        // shown, from slots 3..7 and then 0..2.
        int first = c->nhistory > GND_CMD_HISTORY ? c->nhistory - GND_CMD_HISTORY : 0;
        for (int i = first; i < c->nhistory; ++i)
            put(&b, "  %s\n", c->history[i % GND_CMD_HISTORY]);
    } else {
        put(&b, "monitor output (ser1):\n");
        int first = c->noutput > GND_CMD_OUTPUT ? c->noutput - GND_CMD_OUTPUT : 0;
        for (int i = first; i < c->noutput; ++i)
            put(&b, "  | %s\n", c->output[i % GND_CMD_OUTPUT]);
    }
    return b.len;
}

int gnd_cmd_inbox_open(char* path, std::size_t n)
{
    if (!zq4m_map_path("/gse.cmd", path, n) || !zq4m_root()[0])
        return -1;
    // A FIFO left by an earlier run would make mkfifo fail, so the path is removed first.
    unlink(path);
    if (mkfifo(path, 0600) < 0) {
        std::fprintf(stderr, "zq4m_gse: can't make the command inbox %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    // Opening for reading and writing keeps a writer on the FIFO itself, so the open does not wait
    // for a sender and reads do not end when a sender closes.
    int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "zq4m_gse: can't open the command inbox %s: %s\n", path, std::strerror(errno));
        unlink(path);
    }
    return fd;
}

void gnd_cmd_inbox_close(int fd, const char* path)
{
    if (fd >= 0) {
        close(fd);
        unlink(path);
    }
}

int gnd_cmd_inbox_send(const char* const* lines, int nlines)
{
    char path[512];
    if (!zq4m_root()[0] || !zq4m_map_path("/gse.cmd", path, sizeof path)) {
        std::fprintf(stderr, "zq4m_gse: no run root (set ZQ4M_ROOT or give --root)\n");
        return -1;
    }
    // Without a reader the open fails: no station is running on this root.
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // With O_NONBLOCK, opening a FIFO for writing fails when nothing has it open for reading,
    // which is how a missing station is found.
    if (fd < 0) {
        std::fprintf(stderr, "zq4m_gse: no ground station listening at %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    int rc = 0;
    for (int i = 0; i < nlines; ++i) {
        char msg[PIPE_BUF];
        int n = std::snprintf(msg, sizeof msg, "%s\n", lines[i]);
        // A line holding a line feed would reach the station as two commands, so it is refused;
        // the other lines are still sent and the result is -1.
        if (n >= static_cast<int>(sizeof msg) || std::strchr(lines[i], '\n')) {
            std::fprintf(stderr, "zq4m_gse: command line %d not sent: longer than %d characters or holds a line feed\n",
                         i + 1, static_cast<int>(sizeof msg) - 2);
            rc = -1;
            continue;
        }
        // A line under PIPE_BUF bytes goes in whole; while the station is busy the FIFO fills
        // and the writer waits for room.
        for (;;) {
            // A write of at most PIPE_BUF bytes to a FIFO is not interleaved with other writers,
            // so lines from several scripts stay whole.
            ssize_t k = write(fd, msg, static_cast<std::size_t>(n));
            if (k == n)
                break;
            // A full FIFO gives EAGAIN; the sender retries every 10 ms until the station has read
            // enough.
            if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
                usleep(10000);
                continue;
            }
            // Any other error, or a write that took only part of the line, stops the remaining
            // lines.
            std::fprintf(stderr, "zq4m_gse: command line %d not sent: %s\n", i + 1,
                         k < 0 ? std::strerror(errno) : "short write");
            close(fd);
            return -1;
        }
    }
    close(fd);
    return rc;
}
