// Serial lines as pseudo-terminals, and the "stty" words on them.
#include "plat/proc.h"

#include "plat/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Creates each directory above the last component, skipping the leading slash, and ignores errors
// such as one that exists: "/tmp/runA/dev/ser1" makes /tmp, /tmp/runA and /tmp/runA/dev.
void make_parents(const std::string& path)
{
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/')
            ::mkdir(path.substr(0, i).c_str(), 0777);
    }
}

// Raw input and local modes with eight data bits and no parity; a read returns as soon as one byte
// arrives (VMIN 1, VTIME 0). Output processing is left as it was.
void set_raw(termios* t)
{
    t->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    t->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t->c_cflag |= CS8 | CREAD | CLOCAL;
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
}

// Line editing with echo, signals and CR-to-NL input; data size, parity, VMIN and VTIME are left
// as they are.
void set_edit(termios* t)
{
    t->c_iflag |= ICRNL | BRKINT;
    t->c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR);
    t->c_lflag |= ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN;
    t->c_cflag |= CREAD | CLOCAL;
}

struct speed_entry {
    long baud;
    speed_t code;
};
// Only these rates are accepted: "baud=12345" is refused.
constexpr speed_entry SPEEDS[] = {{1200, B1200},     {2400, B2400},     {4800, B4800},   {9600, B9600},
                                  {19200, B19200},   {38400, B38400},   {57600, B57600}, {115200, B115200},
                                  {230400, B230400}, {460800, B460800}, {921600, B921600}};

// Applies one word; false when it is not an stty word of ours.
bool apply_word(termios* t, const std::string& w)
{
    if (w == "+raw" || w == "-edit") {
        set_raw(t);
    } else if (w == "-raw" || w == "+edit") {
        set_edit(t);
    } else if (w == "+opost") {
        t->c_oflag |= OPOST;
    } else if (w == "-opost") {
        t->c_oflag &= ~static_cast<tcflag_t>(OPOST);
    } else if (w == "+echo") {
        t->c_lflag |= ECHO;
    } else if (w == "-echo") {
        t->c_lflag &= ~static_cast<tcflag_t>(ECHO);
    } else if (w.rfind("baud=", 0) == 0) {
        char* end = nullptr;
        long b = std::strtol(w.c_str() + 5, &end, 10);
        for (const auto& s : SPEEDS) {
            // end must reach the terminator, so "baud=9600x" is refused even though 9600 parses.
            if (s.baud == b && end && *end == '\0') {
                cfsetispeed(t, s.code);
                cfsetospeed(t, s.code);
                return true;
            }
        }
        return false;
    } else {
        return false;
    }
    return true;
}

}  // namespace

int zq4m_stty(const char* path, const char* words)
{
    if (!path || !words) {
        errno = EINVAL;
        return -1;
    }
    std::string p = zq4m_path(path);
    if (p.empty()) {
        errno = ENAMETOOLONG;   // does not fit under the run root
        return -1;
    }
    // O_NOCTTY keeps the line from becoming this process's controlling terminal, and O_NONBLOCK
    // keeps the open from waiting on it.
    int fd = ::open(p.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    termios t;
    if (tcgetattr(fd, &t) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    // Words change only the copy t, which is written once all of them are known; one unknown word
    // returns before tcsetattr, so "+raw baud=12345" changes nothing. An empty string writes the
    // settings back unchanged.
    const char* s = words;
    while (*s) {
        while (*s == ' ' || *s == '\t')
            ++s;
        const char* b = s;
        while (*s && *s != ' ' && *s != '\t')
            ++s;
        if (s > b && !apply_word(&t, std::string(b, s))) {
            ::close(fd);
            errno = EINVAL;
            return -1;
        }
    }
    int r = tcsetattr(fd, TCSANOW, &t);
    // errno is saved across close so the caller sees the error from tcsetattr.
    int e = errno;
    ::close(fd);
    errno = e;
    return r;
}

int zq4m_serial_create(int n, zq4m_serial* line)
{
    if (!line || n < 1 || n > 9) {
        errno = EINVAL;
        return -1;
    }
    line->n = n;
    line->master = -1;
    line->hold = -1;
    line->slave[0] = '\0';
    line->link[0] = '\0';
    char sys[16];
    // sys holds "/dev/ser9"; the mapped link must fit line->link with its terminator.
    std::snprintf(sys, sizeof sys, "/dev/ser%d", n);
    std::string link = zq4m_path(sys);
    if (link.empty() || link.size() >= sizeof line->link) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0)
        return -1;
    int h = -1;
    termios t;
    // The slave must be granted, unlocked and named before it can be opened; hold keeps it open so
    // the line stays up while no program has it.
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, line->slave, sizeof line->slave) != 0 ||
        (h = ::open(line->slave, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0 || tcgetattr(h, &t) != 0)
        goto fail;
    set_raw(&t);
    // Output processing is cleared as well, so nothing the system writes is translated.
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (tcsetattr(h, TCSANOW, &t) != 0)
        goto fail;
    make_parents(link);
    {
        struct stat st;
        // An old link or file at the path is removed so symlink can place the new one; a directory
        // there is left in place, and symlink then fails.
        if (::lstat(link.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            ::unlink(link.c_str());
    }
    if (::symlink(line->slave, link.c_str()) != 0)
        goto fail;
    std::snprintf(line->link, sizeof line->link, "%s", link.c_str());
    // The descriptors are stored only on success; the fail path closes them and leaves link empty.
    line->master = m;
    line->hold = h;
    return 0;
fail:
    int e = errno;
    if (h >= 0)
        ::close(h);
    ::close(m);
    line->slave[0] = '\0';
    errno = e;
    return -1;
}

void zq4m_serial_close(zq4m_serial* line)
{
    if (!line)
        return;
    if (line->link[0]) {
        char target[sizeof line->slave];
        ssize_t k = ::readlink(line->link, target, sizeof target - 1);
        if (k >= 0) {
            target[k] = '\0';
            // The link is removed only while it still names this line's slave; after a second
            // zq4m_serial_create for the same number, the link belongs to the newer line and
            // stays.
            if (std::strcmp(target, line->slave) == 0)
                ::unlink(line->link);
        }
    }
    if (line->hold >= 0)
        ::close(line->hold);
    if (line->master >= 0)
        ::close(line->master);
    // Reset so that a second close does nothing.
    line->hold = -1;
    line->master = -1;
    line->link[0] = '\0';
}
