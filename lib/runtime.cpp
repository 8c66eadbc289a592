// Process services shared by every program.
#include "lib/runtime.h"

#include "plat/neutrino.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/codec.h"
#include "plat/paths.h"

// Null until zq4m_startup links the record; until then vfprintf cannot see the packets flag and
// writes plain text.
zq4813_rec* zq4813 = nullptr;

namespace {
constexpr int kBuf = 1024;
char g_text[kBuf];
std::uint8_t g_frame[kBuf];
// Largest frame header: "QXV", a two-byte count (texts stay below 16384), the address.
constexpr int kFrameHead = 6;

// Hands the bytes to the descriptor; a short write (a full terminal) is finished so that a
// frame never reaches the line cut in two.
void write_all(int fd, const void* data, std::size_t n)
{
    // A write failing for any reason but EINTR drops the rest of the bytes without a word.
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}
}  // namespace

namespace zq4m {

// Formats into g_text, then writes straight to the stream's descriptor, bypassing the FILE's
// buffer. It returns 0 whatever was written, and a null stream or one with no descriptor writes
// nothing.
int vfprintf(std::FILE* stream, const char* fmt, std::va_list ap)
{
    int fd = stream ? fileno(stream) : -1;
    if (fd < 0)
        return 0;
    int saved = errno;
    // vsnprintf returns the untruncated length, so a 1500-character message gives n = 1500 while
    // g_text holds only 1023 characters, hence the clamp below.
    int n = std::vsnprintf(g_text, kBuf, fmt, ap);
    if (n < 0)
        n = 0;
    if (n > kBuf - 1)
        n = kBuf - 1;
    // The flag is read on each call, so switching packets on or off in the shared status takes
    // effect with the next message.
    if (zq4813 && (zq4m_status_get(zq4813) & ZQ4M_ST_PACKETS)) {
        // The frame must fit the second buffer whole: a longer text is cut to what fits.
        if (n > kBuf - kFrameHead)
            n = kBuf - kFrameHead;
        // With n at most 1018, header plus text is at most 6 + 1018 = 1024 bytes, which fits
        // g_frame. A length that is not positive writes nothing.
        int len = zq4m_frame(g_frame, kBuf, ZQ4M_ADDR_TEXT, reinterpret_cast<const std::uint8_t*>(g_text), n);
        if (len > 0)
            write_all(fd, g_frame, static_cast<std::size_t>(len));
    } else {
        write_all(fd, g_text, static_cast<std::size_t>(n));
    }
    // Restored so a caller's errno survives the message's own writes.
    errno = saved;
    return 0;
}

int fprintf(std::FILE* stream, const char* fmt, ...)
{
    std::va_list ap;
    va_start(ap, fmt);
    zq4m::vfprintf(stream, fmt, ap);
    va_end(ap);
    return 0;
}

// errno is captured before anything is formatted, so the printed reason is the caller's, and it is
// put back afterwards.
void perror(const char* name)
{
    int e = errno;
    zq4m::fprintf(stderr, "%s: %s\n", name, std::strerror(e));
    errno = e;
}

}  // namespace zq4m

// Runs in order: an optional unlink (whose failure is only reported), then open-or-create, then
// either sizing or a size check, then mapping. Every failure prints its reason, closes the
// descriptor and returns null.
zq4813_rec* zq4m_shm_link(const char* name, int verbose, int unlink_first, int set_size)
{
    if (verbose)
        zq4m::fprintf(stdout, "%s: open shared memory...\n", name);
    if (unlink_first) {
        if (verbose)
            zq4m::fprintf(stdout, "%s: unlink %s...\n", name, ZQ4813_NAME);
        if (plat::shm_unlink(ZQ4813_NAME) == -1)
            zq4m::fprintf(stderr, "%s: can't unlink shm %s\n", name, ZQ4813_NAME);
    }
    if (verbose)
        zq4m::fprintf(stdout, "%s: open %s...\n", name, ZQ4813_NAME);
    // O_CREAT means a missing object is created, empty; without set_size the size check below then
    // refuses it.
    int fd = plat::shm_open(ZQ4813_NAME, O_RDWR | O_CREAT, 0777);
    if (fd == -1) {
        zq4m::fprintf(stderr, "%s: can't open shm %s\n", name, ZQ4813_NAME);
        zq4m::perror(name);
        return nullptr;
    }
    if (verbose)
        zq4m::fprintf(stdout, "%s: shared fd is %d\n", name, fd);
    if (set_size) {
        if (verbose)
            zq4m::fprintf(stdout, "%s: set size to %d...\n", name, static_cast<int>(ZQ4813_SIZE));
        if (ftruncate(fd, static_cast<off_t>(ZQ4813_SIZE)) == -1) {
            zq4m::fprintf(stderr, "%s: can't ftruncate shm %s\n", name, ZQ4813_NAME);
            zq4m::perror(name);
            close(fd);
            return nullptr;
        }
    } else {
        // A record that was never sized would fault at the first touch beyond its end.
        struct stat st;
        // The check refuses only when fstat succeeds and reports too small a size; if fstat itself
        // fails, mapping is tried anyway.
        if (fstat(fd, &st) == 0 && st.st_size < static_cast<off_t>(ZQ4813_SIZE)) {
            zq4m::fprintf(stderr, "%s: can't mmap shm %s\n", name, ZQ4813_NAME);
            // No call failed here, so errno is set by hand to give perror a reason to print.
            errno = ENXIO;
            zq4m::perror(name);
            close(fd);
            return nullptr;
        }
    }
    if (verbose)
        zq4m::fprintf(stdout, "%s: map the memory object...\n", name);
    void* addr = mmap(nullptr, ZQ4813_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        zq4m::fprintf(stderr, "%s: can't mmap shm %s\n", name, ZQ4813_NAME);
        zq4m::perror(name);
        close(fd);
        return nullptr;
    }
    if (verbose)
        zq4m::fprintf(stdout, "%s: map addr is 0x%08lx\n", name, reinterpret_cast<unsigned long>(addr));
    // The shared mapping stays valid after its descriptor is closed.
    close(fd);
    return static_cast<zq4813_rec*>(addr);
}

int zq4m_shm_unlink(const char* name, int verbose)
{
    if (verbose)
        zq4m::fprintf(stdout, "%s: unlink shared memory...\n", name);
    if (plat::shm_unlink(ZQ4813_NAME) == -1) {
        zq4m::fprintf(stderr, "%s: can't unlink\n", name);
        zq4m::perror(name);
        return -1;
    }
    return 0;
}

// Passes setprio's result straight back: the previous priority, or -1 on failure.
int zq4m_priority(const char* name, int prio)
{
    zq4m::fprintf(stdout, "%s: ask priority %d\n", name, prio);
    int prev = setprio(0, prio);
    if (prev == -1) {
        zq4m::fprintf(stderr, "%s: can't set priority %d\n", name, prio);
        zq4m::perror(name);
    } else {
        zq4m::fprintf(stdout, "%s: got priority %d -> %d\n", name, prev, prio);
    }
    return prev;
}

int zq4m_get_privity(const char* name)
{
    zq4m::fprintf(stdout, "%s: get privity...\n", name);
    // Both steps must succeed; because of the short-circuit, the device mapping is not tried when
    // ThreadCtl fails.
    if (ThreadCtl(_NTO_TCTL_IO, nullptr) == -1 || mmap_device_io(47, 0x100) == MAP_DEVICE_FAILED) {
        zq4m::perror(name);
        return -1;
    }
    return 0;
}

std::clock_t zq4m_clock() { return std::clock(); }
long zq4m_clocks_per_sec() { return 1000000L; }
std::time_t zq4m_time() { return std::time(nullptr); }
unsigned zq4m_delay(unsigned msec) { return delay(msec); }
unsigned zq4m_sleep(unsigned sec) { return ::sleep(sec); }

// Builds the path from local time: a four-digit year, then month and day, then hour, minute and
// second, then the tag and ".grab". snprintf cuts the result to n bytes.
void zq4m_fname_raw(char* buf, std::size_t n, const char* tag, std::time_t when)
{
    std::tm tm{};
    localtime_r(&when, &tm);
    std::snprintf(buf, n, "/home/zq4m/zq4m.%04d%02d%02d.%02d%02d%02d.%s.grab", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tag);
}

void zq4m_fname(char* buf, const char* tag)
{
    // Assumes buf holds 1024 bytes.
    zq4m_fname_raw(buf, 1024, tag, zq4m_time());
}

// One leading '-' is dropped. "help" must match whole, while "verbose" and "debug" accept any
// prefix of themselves. An empty argument or a lone "-" therefore counts as verbose, and
// "--verbose" is refused because "-verbose" is left after the strip.
zq4m_args zq4m_parse_args(const char* name, int argc, char** argv, unsigned keywords)
{
    zq4m_args a{};
    for (int i = 1; i < argc; ++i) {
        const char* s = argv[i];
        if (*s == '-')
            ++s;
        std::size_t n = std::strlen(s);
        if (std::strcmp(s, "help") == 0)
            a.help++;
        else if (std::strncmp(s, "verbose", n) == 0 && n <= 7)
            a.verbose++;
        else if ((keywords & ZQ4M_KW_DEBUG) && std::strncmp(s, "debug", n) == 0 && n <= 5)
            a.debug++;
        else {
            zq4m::fprintf(stderr, "%s: bad arg (%s)\n", name, argv[i]);
            a.bad++;
        }
    }
    return a;
}

void zq4m_say_ids(const char* name)
{
    zq4m::fprintf(stdout, "%s: my pid is %d\n", name, static_cast<int>(getpid()));
    zq4m::fprintf(stdout, "%s: my pgrp is %d\n", name, static_cast<int>(getpgrp()));
    zq4m::fprintf(stdout, "%s: my sid is %d\n", name, static_cast<int>(getsid(0)));
}

// Every step is tried even when an earlier one fails, and the result ORs together a bit for each
// failure. Messages printed before the link goes through are always plain text.
int zq4m_startup(const char* name, int verbose, int priority)
{
    int failed = 0;
    if (verbose)
        zq4m_say_ids(name);
    if (zq4m_get_privity(name) == -1) {
        zq4m::fprintf(stderr, "%s: can't get privity\n", name);
        failed |= ZQ4M_START_PRIVITY;
    }
    if (zq4m_priority(name, priority) == -1) {
        zq4m::fprintf(stderr, "%s: can't set priority %d\n", name, priority);
        failed |= ZQ4M_START_PRIORITY;
    } else if (verbose) {
        zq4m::fprintf(stdout, "%s: %s\n", name, zq4m_sched_note());
    }
    // Setting the global here is what lets vfprintf start checking the packets flag.
    zq4813 = zq4m_shm_link(name, verbose, 0, 0);
    if (!zq4813) {
        zq4m::fprintf(stderr, "%s: can't open shared memory\n", name);
        failed |= ZQ4M_START_LINK;
    }
    return failed;
}

// Help prints a fixed "\t-verbose" line to stderr and exits 0. Only a failed link exits 1; privity
// and priority failures are reported and the program goes on. Returns the verbose count.
int zq4m_worker_start(const char* name, int argc, char** argv, int priority, unsigned keywords)
{
    zq4m_args a = zq4m_parse_args(name, argc, argv, keywords);
    if (a.help) {
        zq4m::fprintf(stderr, "\t-verbose\n");
        std::exit(0);
    }
    if (zq4m_startup(name, a.verbose, priority) & ZQ4M_START_LINK)
        std::exit(1);
    return a.verbose;
}
