// The ground ends of the four serial lines, and the plain command framing.
//
// Each line is a pseudo-terminal made by the platform's zq4m_serial_create: the tracker opens
// "/dev/serN" (mapped under the run root), a link to the terminal end; the ground station holds
// the other end, reads what the tracker writes and writes the commands it reads. The terminal
// end stays open in the station too, so the line does not hang up while no tracker program
// holds it.
#include "ground/gnd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "plat/neutrino.h"
#include "plat/paths.h"

namespace {

int set_raw(int fd)
{
    struct termios t;
    if (tcgetattr(fd, &t) < 0)
        return -1;
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    return tcsetattr(fd, TCSANOW, &t);
}

int map_line(int n, gnd_serial* s)
{
    std::memset(s, 0, sizeof *s);
    s->n = n;
    s->fd = -1;
    s->keep = -1;
    char name[16];
    std::snprintf(name, sizeof name, "/dev/ser%d", n);
    if (n < 1 || n > GND_LINES || !zq4m_map_path(name, s->path, sizeof s->path)) {
        std::fprintf(stderr, "gnd_serial: can't map %s\n", name);
        return -1;
    }
    return 0;
}

}  // namespace

int gnd_serial_create(int n, gnd_serial* s)
{
    if (map_line(n, s) < 0)
        return -1;
    // A link left by an earlier run is replaced; anything else at the path (a device, a
    // FIFO, a file) belongs to someone else.
    struct stat st;
    if (lstat(s->path, &st) == 0 && !S_ISLNK(st.st_mode)) {
        std::fprintf(stderr, "gnd_serial: %s exists and is not a link; not replacing it\n", s->path);
        return -1;
    }
    if (zq4m_serial_create(n, &s->line) < 0) {
        std::fprintf(stderr, "gnd_serial: can't create line %s: %s\n", s->path, std::strerror(errno));
        return -1;
    }
    std::snprintf(s->dev, sizeof s->dev, "%s", s->line.slave);
    fcntl(s->line.master, F_SETFL, fcntl(s->line.master, F_GETFL) | O_NONBLOCK);
    s->fd = s->line.master;
    s->keep = s->line.hold;
    s->created = 1;
    return 0;
}

int gnd_serial_attach(int n, gnd_serial* s)
{
    if (map_line(n, s) < 0)
        return -1;
    // Read and write: a FIFO opened so never sees its end while the writer comes and goes.
    int fd = open(s->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "gnd_serial: can't open %s: %s\n", s->path, std::strerror(errno));
        return -1;
    }
    if (isatty(fd))
        set_raw(fd);
    s->fd = fd;
    return 0;
}

void gnd_serial_close(gnd_serial* s)
{
    if (s->created) {
        zq4m_serial_close(&s->line);  // closes both ends, removes the link while it is ours
        s->created = 0;
    } else if (s->fd >= 0) {
        close(s->fd);
    }
    s->fd = -1;
    s->keep = -1;
}

int gnd_plain_command(const char* text, char* out, int cap, char* why, int whycap)
{
    int n = static_cast<int>(std::strlen(text));
    // The monitor stores at most 1022 characters of a line before it calls an overflow.
    if (n == 0 || n > 1022 || n + 1 > cap) {
        std::snprintf(why, static_cast<std::size_t>(whycap), "command of %d characters (1 to 1022 can be sent)", n);
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7F) {
            std::snprintf(why, static_cast<std::size_t>(whycap),
                          "character 0x%02x at %d is not printable: the plain framing carries printable text only",
                          c, i);
            return -1;
        }
    }
    std::memcpy(out, text, static_cast<std::size_t>(n));
    out[n] = '\n';
    return n + 1;
}
