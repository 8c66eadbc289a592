// zq4m_gse: the ground station of the tracker's four serial lines.
//
// Holds the ground ends of "/dev/ser1" .. "/dev/ser4", decodes everything the tracker sends,
// shows a live summary (or a periodic line without a terminal), logs every packet as one JSON
// line, and sends commands in the plain framing on the ACS line ("/dev/ser2") and the GSE
// line ("/dev/ser3") in the framing the operator chose (ground/command.h). Runs for a given
// time or until SIGINT or SIGTERM. With --send it only hands command lines to the station
// already running on the run root. With --web it also serves the same view, and a command box,
// as a page on the loopback address (ground/web.h).
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ground/command.h"
#include "ground/gnd.h"
#include "ground/image.h"
#include "ground/web.h"
#include "lib/options.h"
#include "lis/lis.h"
#include "plat/paths.h"

namespace {

const char* const PROG = "zq4m_gse";

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int)
{
    g_stop = 1;
}

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

double mono_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

struct options {
    const char* root = nullptr;
    bool attach = false;
    int use[GND_LINES + 1] = {0, 1, 1, 1, 1};
    const char* log = nullptr;
    double duration = -1;
    bool plain = false;
    bool quiet = false;
    double interval = -1;
    int idle_ms = 500;
    const char* cmds[64];
    int ncmds = 0;
    double cmd_delay = 0;
    bool read_stdin = true;
    int framing = GND_PLAIN;
    int cmd_line = GND_CMD_LINE_GSE;
    char** send_args = nullptr;  // --send: the arguments after it are command lines for a station
    int nsend = 0;
    int web_port = -1;
};

struct station {
    options opt;
    gnd_serial lines[GND_LINES + 1];
    gnd_reader readers[GND_LINES + 1];
    double last_rx[GND_LINES + 1];
    int pending[GND_LINES + 1];
    gnd_summary sum;
    std::FILE* log;
    int live;
    int rows, cols;
    char json[GND_JSON_MAX];
    char page[16384];
    // The compressed images, decoded from one GSE line (ser3, or ser1 when ser3 is not held).
    gpi_stream* image;
    int image_line;
    // What the page was last told of them: pictures written, images ended, the planes shown.
    long long web_pngs, web_done, web_cut;
    int web_planes, web_bit;
    char web_png[640];
    gnd_cmd_state cmd;
    int inbox;
    char inbox_path[512];
    gnd_web* web;
};

station g_st;

bool parse_lines(const char* v, void* to)
{
    int* use = static_cast<int*>(to);
    int now[GND_LINES + 1] = {};
    for (const char* p = v; *p; ++p) {
        if (*p >= '1' && *p <= '4')
            now[*p - '0'] = 1;
        else if (*p != ',')
            return false;
    }
    std::memcpy(use, now, sizeof now);
    return true;
}

bool parse_framing(const char* v, void* to)
{
    int f = gnd_framing_parse(v);
    if (f < 0)
        return false;
    *static_cast<int*>(to) = f;
    return true;
}

bool parse_line(const char* v, void* to)
{
    int l = gnd_line_parse(v);
    if (l < 0)
        return false;
    *static_cast<int*>(to) = l;
    return true;
}

const zq4m_opt OPTIONS[] = {
    zq4m_opt_help("--help"),
    zq4m_opt_alias("-h", "--help"),
    zq4m_opt_text("--root", "DIR", &g_st.opt.root, "run root (default: $ZQ4M_ROOT)"),
    zq4m_opt_on("--attach", &g_st.opt.attach,
                "open the existing /dev/serN (a serial device or FIFO) instead of\n"
                "creating pseudo-terminals there"),
    zq4m_opt_call("--lines", "LIST", g_st.opt.use, parse_lines, "a list of the lines 1..4 such as 2,4",
                  "lines to hold, e.g. 2,4 (default 1,2,3,4)"),
    zq4m_opt_text("--log", "FILE", &g_st.opt.log, "JSON line per packet (\"-\": standard output)"),
    zq4m_opt_real("--duration", "S", &g_st.opt.duration, 0, HUGE_VAL,
                  "stop after S seconds (default: at SIGINT or SIGTERM)"),
    zq4m_opt_on("--plain", &g_st.opt.plain, "one summary line per interval instead of the live page"),
    zq4m_opt_on("--quiet", &g_st.opt.quiet, "no summary and no per-packet reports"),
    zq4m_opt_real("--interval", "S", &g_st.opt.interval, 0, HUGE_VAL, "summary period (default 1 live, 5 plain)"),
    zq4m_opt_int("--idle", "MS", &g_st.opt.idle_ms, 0, 3600000,
                 "a line quiet this long ends a partial frame (default 500)"),
    zq4m_opt_list("--cmd", "TEXT", g_st.opt.cmds, 64, &g_st.opt.ncmds,
                  "send a command line at start (directives as typed lines)"),
    zq4m_opt_real("--cmd-delay", "S", &g_st.opt.cmd_delay, 0, HUGE_VAL,
                  "wait S seconds before sending the --cmd commands"),
    zq4m_opt_call("--framing", "F", &g_st.opt.framing, parse_framing, "plain, csbf or ldbr",
                  "framing of the commands: plain (default), csbf or ldbr"),
    zq4m_opt_call("--line", "L", &g_st.opt.cmd_line, parse_line, "gse or acs",
                  "line of the commands: gse (default, /dev/ser3) or acs (/dev/ser2)"),
    zq4m_opt_off("--no-stdin", &g_st.opt.read_stdin, "do not read typed commands"),
    zq4m_opt_int("--web", "PORT", &g_st.opt.web_port, 0, 65535, "serve the page on 127.0.0.1:PORT (0: any free port)"),
    zq4m_opt_rest("--send", "[LINE...]", &g_st.opt.send_args, &g_st.opt.nsend,
                  "do not run a station: hand each LINE (or, without any, each line\n"
                  "of standard input) to the station running on the run root"),
};

const zq4m_opt_prog OPTION_PROG = {
    PROG, "usage: zq4m_gse [options]\n",
    "Typed lines, --cmd lines and sent lines are command lines; they may begin with the\n"
    "directives @gse or @acs (the line) and @plain, @csbf or @ldbr (the framing), for that\n"
    "command; directives alone change the station's current line and framing.\n",
    "  ", 20, 2, false, nullptr};

// Output that goes where a person reads it: in live mode below the page.
void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::FILE* f = g_st.live ? stdout : stderr;
    std::fprintf(f, "%s: ", PROG);
    std::vfprintf(f, fmt, ap);
    std::fputc('\n', f);
    std::fflush(f);
    va_end(ap);
    if (g_st.web) {
        char text[512];
        va_start(ap, fmt);
        std::vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        gnd_web_note(g_st.web, text);
    }
}

// Where the plain lines go: standard output, unless the log goes there.
std::FILE* info()
{
    return g_st.log == stdout ? stderr : stdout;
}

// The page shows the picture of the compressed image as it refines: after every plane the
// decoder wrote, and once more when the image ends whole or cut.
void web_picture()
{
    station& st = g_st;
    const gpi_stream* im = st.image;
    if (!st.web)
        return;
    const bool done = im->images_done != st.web_done, cut = im->images_cut != st.web_cut;
    if (im->pngs_written != st.web_pngs && im->active && im->png[0]) {
        st.web_planes = im->planes;
        st.web_bit = im->lowest_bit;
        gnd_web_picture(st.web, im->png, im->planes, im->lowest_bit, 0);
        std::snprintf(st.web_png, sizeof st.web_png, "%s", im->png);
    } else if ((done && im->last_png[0]) || (cut && !std::strcmp(im->last_png, st.web_png))) {
        // (An image cut before its first plane leaves the picture of the one before as it was.)
        if (im->pngs_written != st.web_pngs)  // an image end with no plane: its black picture
            st.web_planes = 0;
        gnd_web_picture(st.web, im->last_png, st.web_planes, st.web_bit, done ? 1 : 2);
    }
    if (im->active && !im->planes)
        st.web_png[0] = 0;  // a new image: no picture of it yet
    st.web_pngs = im->pngs_written;
    st.web_done = im->images_done;
    st.web_cut = im->images_cut;
}

void sink(const gnd_packet* p, void*)
{
    station& st = g_st;
    double t = now_s();
    gnd_summary_add(&st.sum, p, t);
    if (p->kind == GND_PIT && p->line == st.image_line && st.image) {
        gpi_packet(st.image, p, t);
        if (st.image->new_message && !st.opt.quiet)
            note("%s", st.image->message);
        st.image->new_message = 0;
        web_picture();
    }
    if (st.web)
        gnd_web_packet(st.web, p, mono_s());
    if (p->line == GND_CMD_OUT_LINE && (p->kind == GND_TEXT || p->kind == GND_UNFRAMED))
        gnd_cmd_output(&st.cmd, p->text, p->ntext);
    if (st.log) {
        int n = gnd_json(p, t, st.json, sizeof st.json);
        st.json[n++] = '\n';
        std::fwrite(st.json, 1, static_cast<std::size_t>(n), st.log);
    }
    if (st.opt.quiet || st.live)
        return;
    if (p->error[0]) {
        note("ser%d: %s at byte %lld (%d bytes): %s", p->line, gnd_kind_name(p->kind), p->offset, p->length,
             p->error);
    } else if (p->kind == GND_TEXT || p->kind == GND_UNFRAMED) {
        int n = p->ntext;
        while (n > 0 && (p->text[n - 1] == '\n' || p->text[n - 1] == '\r'))
            --n;
        std::fprintf(info(), "ser%d%s %.*s\n", p->line, p->kind == GND_TEXT ? ">" : "|", n, p->text);
    }
}

// Sends one command on a line in a framing.
void send_command_on(int line, int framing, const char* text)
{
    station& st = g_st;
    std::uint8_t buf[GND_FRAME_MAX + 16];
    char why[200];
    int n = gnd_command_frame(framing, text, buf, sizeof buf, why, sizeof why);
    if (n < 0) {
        note("not sent: %s", why);
        gnd_cmd_note(&st.cmd, line, framing, text, why);
        return;
    }
    gnd_serial& s = st.lines[line];
    struct stat sb;
    if (s.fd < 0 || (fstat(s.fd, &sb) == 0 && S_ISFIFO(sb.st_mode))) {
        note("not sent: ser%d is not held as a terminal", line);
        gnd_cmd_note(&st.cmd, line, framing, text, "line not held");
        return;
    }
    ssize_t k = write(s.fd, buf, static_cast<std::size_t>(n));
    if (k != n) {
        note("ser%d: command \"%s\" not sent whole (%zd of %d bytes)%s%s", line, text, k, n, k < 0 ? ": " : "",
             k < 0 ? std::strerror(errno) : "");
        gnd_cmd_note(&st.cmd, line, framing, text, "write failed");
    } else {
        note("sent on ser%d (%s): %s", line, gnd_framing_name(framing), text);
        gnd_cmd_note(&st.cmd, line, framing, text, nullptr);
    }
}

// Sends one command line: its directives choose the line and framing (ground/command.h).
void send_command(const char* typed)
{
    station& st = g_st;
    gnd_cmd_parsed c = gnd_cmd_parse(typed, st.cmd.line, st.cmd.framing);
    if (c.bad) {
        note("not sent: %s", c.why);
        gnd_cmd_note(&st.cmd, c.line, c.framing, typed, c.why);
        return;
    }
    if (!c.text[0]) {
        st.cmd.line = c.line;
        st.cmd.framing = c.framing;
        note("commands now go on ser%d in the %s framing", c.line, gnd_framing_name(c.framing));
        return;
    }
    send_command_on(c.line, c.framing, c.text);
}

// Commands typed on the page.
void web_commands()
{
    gnd_web_cmd c;
    while (gnd_web_take(g_st.web, &c)) {
        int framing = gnd_framing_parse(c.framing);
        if (framing < 0)
            note("not sent: unknown framing %s", c.framing);
        else
            send_command_on(c.line, framing, c.text);
    }
}

// Serves the page; a page that cannot be served is said, and the station goes on without it.
void web_start()
{
    station& st = g_st;
    if (st.opt.web_port < 0)
        return;
    static const char* const framings[] = {"plain", "csbf", "ldbr"};
    char truth[1024], stars[1024], user_stars[1024];
    std::snprintf(truth, sizeof truth, "%s", zq4m_path("/emu/truth.txt").c_str());
    std::snprintf(stars, sizeof stars, "%s", zq4m_path(LIS_SCATFILE).c_str());
    std::snprintf(user_stars, sizeof user_stars, "%s", zq4m_path(LIS_USER_SCATFILE).c_str());
    gnd_web_config cfg;
    cfg.truth = zq4m_root()[0] ? truth : nullptr;
    // The identification's star tables, for the catalogue numbers of the stars it matched.
    cfg.stars = stars;
    cfg.user_stars = user_stars;
    cfg.framings = framings;
    cfg.nframings = 3;
    gnd_web* w = gnd_web_create(&cfg);
    char why[200];
    int port = w ? gnd_web_start(w, st.opt.web_port, why, sizeof why) : -1;
    if (port < 0) {
        note("the page is not served: %s", w ? why : "out of memory");
        gnd_web_destroy(w);
        return;
    }
    st.web = w;
    note("page at http://127.0.0.1:%d/", port);
}

// Takes the complete lines of a command stream (typed input or the inbox) and sends them;
// what is left is the start of a line still to come. A line too long for the buffer is
// dropped whole, with a note.
void take_lines(char* in, int* nin, int cap, int* dropping, const char* what)
{
    char* nl;
    while ((nl = static_cast<char*>(std::memchr(in, '\n', static_cast<std::size_t>(*nin))))) {
        *nl = 0;
        if (nl > in && nl[-1] == '\r')
            nl[-1] = 0;
        if (*dropping)
            *dropping = 0;
        else if (in[0])
            send_command(in);
        int used = static_cast<int>(nl - in) + 1;
        std::memmove(in, nl + 1, static_cast<std::size_t>(*nin - used));
        *nin -= used;
    }
    if (*nin == cap - 1) {
        note("%s line too long, dropped", what);
        *nin = 0;
        *dropping = 1;
    }
}

int terminal_size(int* cols)
{
    struct winsize ws;
    *cols = 80;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 10) {
        if (ws.ws_col > 20)
            *cols = ws.ws_col;
        return ws.ws_row;
    }
    return 40;
}

// The image line goes right under the page's title line, where it stays in view.
int with_image_line(char* page, int n, int cap)
{
    if (!g_st.image)
        return n;
    static char line[1024];
    int k = gpi_status(g_st.image, line, sizeof line - 1);
    line[k++] = '\n';
    const char* nl = static_cast<const char*>(std::memchr(page, '\n', static_cast<std::size_t>(n)));
    int at = nl ? static_cast<int>(nl - page) + 1 : n;
    if (n + k >= cap)
        return n;
    std::memmove(page + at + k, page + at, static_cast<std::size_t>(n - at));
    std::memcpy(page + at, line, static_cast<std::size_t>(k));
    page[n + k] = 0;
    return n + k;
}

// The live page: the top of the screen is redrawn in place; the lines below it scroll and
// hold the typed commands and the notes.
void draw_page()
{
    station& st = g_st;
    int rows = terminal_size(&st.cols);
    if (rows != st.rows) {  // the window changed: the scrolling part follows it
        st.rows = rows;
        std::printf("\033[2J\033[%d;%dr\033[%d;1H", st.rows - 5, st.rows, st.rows);
    }
    int top = st.rows - 6;
    // Commanding first, so the current choice and the history stay on a small screen too.
    int n = gnd_cmd_panel(&st.cmd, GND_PANEL_CHOICE, st.page, sizeof st.page);
    int m = gnd_summary_page(&st.sum, st.page + n, static_cast<int>(sizeof st.page) - n);
    n += with_image_line(st.page + n, m, static_cast<int>(sizeof st.page) - n);
    n += gnd_cmd_panel(&st.cmd, GND_PANEL_OUTPUT, st.page + n, static_cast<int>(sizeof st.page) - n);
    std::fputs("\0337\033[1;1H", stdout);
    int row = 0;
    const char* p = st.page;
    while (row < top && p < st.page + n) {
        const char* e = std::strchr(p, '\n');
        int len = e ? static_cast<int>(e - p) : static_cast<int>(std::strlen(p));
        // Cut at the screen's width: a wrapped line would push the page out of place.
        std::printf("%.*s\033[K\n", len < st.cols ? len : st.cols - 1, p);
        ++row;
        p = e ? e + 1 : st.page + n;
    }
    for (; row < top; ++row)
        std::fputs("\033[K\n", stdout);
    std::fputs("\0338", stdout);
    std::fflush(stdout);
}

void live_start()
{
    station& st = g_st;
    st.rows = terminal_size(&st.cols);
    int top = st.rows - 6;
    std::printf("\033[2J\033[%d;%dr\033[%d;1H", top + 1, st.rows, st.rows);
    std::fflush(stdout);
}

void live_end()
{
    std::printf("\033[r\033[%d;1H\n", g_st.rows);
    std::fflush(stdout);
}

void summary_tick(bool final)
{
    station& st = g_st;
    if (st.opt.quiet)
        return;
    if (st.live && !final) {
        draw_page();
        return;
    }
    int n = gnd_summary_line(&st.sum, st.page, sizeof st.page);
    std::fprintf(info(), "%.*s\n", n, st.page);
    std::fflush(info());
}

int open_lines()
{
    station& st = g_st;
    int held = 0;
    for (int l = 1; l <= GND_LINES; ++l) {
        st.lines[l].fd = -1;
        st.lines[l].keep = -1;
        gnd_reader_init(&st.readers[l], l);
        if (!st.opt.use[l])
            continue;
        int rc = st.opt.attach ? gnd_serial_attach(l, &st.lines[l]) : gnd_serial_create(l, &st.lines[l]);
        if (rc == 0)
            ++held;
        else
            std::fprintf(stderr, "%s: line ser%d is not held\n", PROG, l);
    }
    return held;
}

void read_line(int l, double t)
{
    station& st = g_st;
    std::uint8_t buf[4096];
    for (;;) {
        ssize_t k = read(st.lines[l].fd, buf, sizeof buf);
        if (k > 0) {
            gnd_feed(&st.readers[l], buf, static_cast<int>(k), sink, nullptr);
            st.last_rx[l] = t;
            st.pending[l] = 1;
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        return;
    }
}

// --send: the command lines of the arguments, or of standard input, to the running station.
int send_lines(char** args, int n)
{
    if (n > 0)
        return gnd_cmd_inbox_send(args, n);
    int rc = 0;
    char line[1100];
    while (std::fgets(line, sizeof line, stdin)) {
        std::size_t len = std::strlen(line);
        if (len && line[len - 1] != '\n' && !std::feof(stdin)) {
            std::fprintf(stderr, "%s: input line too long, not sent\n", PROG);
            int c;
            while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
            }
            rc = -1;
            continue;
        }
        while (len && (line[len - 1] == '\n' || line[len - 1] == '\r'))
            line[--len] = 0;
        if (!len)
            continue;
        const char* one[] = {line};
        if (gnd_cmd_inbox_send(one, 1) < 0)
            rc = -1;
    }
    return rc;
}

// SIGINT and SIGTERM set the stop flag; they are blocked except while waiting (the returned
// mask, for ppoll), so none is lost between checks. SIGPIPE is ignored.
sigset_t take_stop_signals()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t block, waitmask;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &waitmask);
    sigdelset(&waitmask, SIGINT);
    sigdelset(&waitmask, SIGTERM);
    return waitmask;
}

// The log, the lines, the summary, the image decoder, the commanding, the inbox, the live page
// and the web page. Returns false (said) when the station can't run.
bool open_station()
{
    station& st = g_st;
    if (st.opt.log) {
        st.log = !std::strcmp(st.opt.log, "-") ? stdout : std::fopen(st.opt.log, "w");
        if (!st.log) {
            std::fprintf(stderr, "%s: can't open log %s: %s\n", PROG, st.opt.log, std::strerror(errno));
            return false;
        }
    }
    if (open_lines() == 0) {
        std::fprintf(stderr, "%s: no line could be held\n", PROG);
        return false;
    }
    st.live = !st.opt.plain && !st.opt.quiet && isatty(STDOUT_FILENO) && st.log != stdout;
    if (st.opt.interval < 0)
        st.opt.interval = st.live ? 1.0 : 5.0;
    gnd_summary_init(&st.sum, now_s());
    // Pictures of the compressed images go to the run root, named by the time each started.
    st.image_line = st.lines[3].fd >= 0 ? 3 : 1;
    st.image = new gpi_stream();
    gpi_init(st.image, zq4m_root()[0] ? zq4m_root() : ".");
    gnd_cmd_init(&st.cmd, st.opt.cmd_line, st.opt.framing);
    st.inbox = gnd_cmd_inbox_open(st.inbox_path, sizeof st.inbox_path);
    if (st.live)
        live_start();
    web_start();
    if (!st.live && !st.opt.quiet) {
        for (int l = 1; l <= GND_LINES; ++l)
            if (st.lines[l].fd >= 0)
                note("ser%d: %s%s%s", l, st.lines[l].path, st.lines[l].created ? " -> " : "", st.lines[l].dev);
    }
    return true;
}

// What the main loop keeps from one round to the next.
struct loop_state {
    double start, next_summary, cmd_at;
    int cmds_sent = 0;
    int use_stdin;
    char inbuf[1100];
    int nin = 0, in_drop = 0;
    char boxbuf[1100];
    int nbox = 0, box_drop = 0;
};

// The timed work of a round: the commands of the arguments once due, the partial frames of
// lines gone quiet, the log and the summary. Returns the time to wake at.
double timed_work(loop_state* ls, double t)
{
    station& st = g_st;
    if (!ls->cmds_sent && t >= ls->cmd_at) {
        for (int i = 0; i < st.opt.ncmds; ++i)
            send_command(st.opt.cmds[i]);
        ls->cmds_sent = 1;
    }
    // Lines gone quiet hand over their partial frames.
    for (int l = 1; l <= GND_LINES; ++l) {
        if (st.pending[l] && (t - st.last_rx[l]) * 1000 >= st.opt.idle_ms) {
            gnd_flush(&st.readers[l], sink, nullptr);
            st.pending[l] = 0;
        }
    }
    if (st.log)
        std::fflush(st.log);
    if (t >= ls->next_summary) {
        summary_tick(false);
        ls->next_summary = t + st.opt.interval;
    }

    double wake = ls->next_summary;
    if (st.opt.duration >= 0)
        wake = std::fmin(wake, ls->start + st.opt.duration);
    if (!ls->cmds_sent)
        wake = std::fmin(wake, ls->cmd_at);
    for (int l = 1; l <= GND_LINES; ++l)
        if (st.pending[l])
            wake = std::fmin(wake, st.last_rx[l] + st.opt.idle_ms / 1000.0);
    return wake;
}

// What is watched: the held lines (by line number), standard input (0), the inbox (-1) and the
// web page's commands (-2).
constexpr int MAX_WATCHED = GND_LINES + 3;
int watched(const loop_state& ls, struct pollfd* fds, int* idx)
{
    station& st = g_st;
    int nf = 0;
    for (int l = 1; l <= GND_LINES; ++l) {
        if (st.lines[l].fd < 0)
            continue;
        fds[nf] = {st.lines[l].fd, POLLIN, 0};
        idx[nf++] = l;
    }
    if (ls.use_stdin) {
        fds[nf] = {STDIN_FILENO, POLLIN, 0};
        idx[nf++] = 0;
    }
    if (st.web) {
        fds[nf] = {gnd_web_wake_fd(st.web), POLLIN, 0};
        idx[nf++] = -2;
    }
    if (st.inbox >= 0) {
        fds[nf] = {st.inbox, POLLIN, 0};
        idx[nf++] = -1;
    }
    return nf;
}

// Takes what one watched descriptor has ready (tr: the time of the wake-up).
void take_ready(loop_state* ls, const struct pollfd& fd, int l, double tr)
{
    station& st = g_st;
    if (l == 0) {
        ssize_t k = read(STDIN_FILENO, ls->inbuf + ls->nin, sizeof ls->inbuf - 1 - static_cast<std::size_t>(ls->nin));
        if (k <= 0) {
            if (k == 0 || (errno != EINTR && errno != EAGAIN))
                ls->use_stdin = 0;
            return;
        }
        ls->nin += static_cast<int>(k);
        take_lines(ls->inbuf, &ls->nin, static_cast<int>(sizeof ls->inbuf), &ls->in_drop, "typed");
        return;
    }
    if (l == -2) {
        web_commands();
        return;
    }
    if (l == -1) {
        ssize_t k = read(st.inbox, ls->boxbuf + ls->nbox, sizeof ls->boxbuf - 1 - static_cast<std::size_t>(ls->nbox));
        if (k > 0) {
            ls->nbox += static_cast<int>(k);
            take_lines(ls->boxbuf, &ls->nbox, static_cast<int>(sizeof ls->boxbuf), &ls->box_drop, "sent");
        }
        return;
    }
    if (fd.revents & POLLIN)
        read_line(l, tr);
    if (fd.revents & (POLLERR | POLLNVAL | POLLHUP)) {
        // A device gone away: what it sent is taken, and it is no longer watched.
        read_line(l, tr);
        note("ser%d: the line went away", l);
        gnd_flush(&st.readers[l], sink, nullptr);
        st.pending[l] = 0;
        gnd_serial_close(&st.lines[l]);
    }
}

// Runs until a stop signal, the end of --duration or a failed wait.
void run_station(const sigset_t& waitmask)
{
    station& st = g_st;
    loop_state ls;
    ls.start = mono_s();
    ls.next_summary = ls.start + st.opt.interval;
    ls.cmd_at = ls.start + st.opt.cmd_delay;
    ls.use_stdin = st.opt.read_stdin;

    while (!g_stop) {
        double t = mono_s();
        if (st.opt.duration >= 0 && t - ls.start >= st.opt.duration)
            break;
        const double wake = timed_work(&ls, t);

        struct pollfd fds[MAX_WATCHED];
        int idx[MAX_WATCHED];
        const int nf = watched(ls, fds, idx);
        double dt = std::fmax(0.0, wake - t);
        struct timespec to;
        to.tv_sec = static_cast<time_t>(dt);
        to.tv_nsec = static_cast<long>((dt - static_cast<double>(to.tv_sec)) * 1e9);
        int rc = ppoll(fds, static_cast<nfds_t>(nf), &to, &waitmask);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "%s: poll: %s\n", PROG, std::strerror(errno));
            break;
        }
        double tr = mono_s();
        for (int i = 0; i < nf; ++i)
            if (fds[i].revents)
                take_ready(&ls, fds[i], idx[i], tr);
    }
}

// The last bytes of every line, the image in progress, the final summary; then everything
// is closed.
void close_station()
{
    station& st = g_st;
    for (int l = 1; l <= GND_LINES; ++l) {
        if (st.lines[l].fd >= 0)
            read_line(l, mono_s());
        gnd_flush(&st.readers[l], sink, nullptr);
    }
    if (st.image) {
        gpi_finish(st.image);
        if (st.image->new_message && !st.opt.quiet)
            note("%s", st.image->message);
    }
    if (st.live)
        live_end();
    summary_tick(true);
    if (st.log && st.log != stdout)
        std::fclose(st.log);
    else if (st.log)
        std::fflush(st.log);
    for (int l = 1; l <= GND_LINES; ++l)
        gnd_serial_close(&st.lines[l]);
    gnd_cmd_inbox_close(st.inbox, st.inbox_path);
    gnd_web* w = st.web;
    st.web = nullptr;
    gnd_web_destroy(w);
}

}  // namespace

int main(int argc, char** argv)
{
    station& st = g_st;
    if (int rc = zq4m_opts_main(OPTION_PROG, OPTIONS, argc, argv, 2); rc >= 0)
        return rc;
    if (st.opt.root)
        setenv(ZQ4M_ROOT_ENV, st.opt.root, 1);
    if (st.opt.send_args)
        return send_lines(st.opt.send_args, st.opt.nsend) < 0 ? 1 : 0;
    if (!st.opt.attach && !zq4m_root()[0]) {
        std::fprintf(stderr, "%s: no run root (set ZQ4M_ROOT or give --root); refusing to create /dev/serN\n",
                     PROG);
        return 1;
    }
    const sigset_t waitmask = take_stop_signals();
    if (!open_station())
        return 1;
    run_station(waitmask);
    close_station();
    return 0;
}
