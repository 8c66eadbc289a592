// zq4m_mon2: the serial command monitor. Replays the settings file, then reads command lines
// byte by byte from the GSE line "/dev/ser3" and the ACS line "/dev/ser2" and runs each
// complete one. Worker 1 of the frame manager, priority 41.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include "cmd/cmd.h"
#include "lib/runtime.h"
#include "mon2/mon2.h"
#include "plat/files.h"

namespace {

const char* const NAME = "zq4m_mon2";

// Replays the settings file through doCommand, one line at a time. A line longer than the
// buffer is skipped whole: neither its start nor its rest runs as a command.
void replay_settings()
{
    zq4m::fprintf(stdout, "%s: read the zq4813.tcl init file\n", NAME);
    std::FILE* f = plat::fopen(ZQ4M_SETTINGS_FILE, "r");
    if (!f) {
        zq4m::perror(NAME);
        return;
    }
    char line[1024];
    int number = 0;
    while (zq4m_settings_line(f, line, sizeof line, &number, NAME))
        doCommand(line);
    std::fclose(f);
}

int open_line(const char* sysname, const char* label)
{
    int fd = plat::open(sysname, O_RDONLY | O_NOCTTY);
    if (fd < 0) {
        zq4m::perror(NAME);
        return -1;
    }
    zq4m::fprintf(stdout, "%s: %s %d\n", NAME, label, fd);
    return fd;
}

// Reads one byte of a line into its state machine and runs a completed command. A line that
// ends (the device went away) is no longer watched, so the wait does not spin on it.
void take_byte(int line, int* fd)
{
    unsigned char b;
    ssize_t k = read(*fd, &b, 1);
    if (k == 1) {
        process_byte(line, b);
        if (mon2_lines[line].cmdstate == MON2_DONE) {
            doCommand(mon2_lines[line].cmdbuf);
            mon2_lines[line].cmdstate = MON2_IDLE;
        }
        return;
    }
    if (k < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (k < 0)
        zq4m::perror(line == MON2_GSE ? "fd_gse" : "fd_acs");
    zq4m::fprintf(stderr, "%s: %s line ended, no longer watched\n", NAME, line == MON2_GSE ? "GSE" : "ACS");
    close(*fd);
    *fd = -1;
}

}  // namespace

int main(int argc, char** argv)
{
    zq4m_monitor_start(NAME, argc, argv);

    replay_settings();
    mon2_reset_lines();

    zq4m::fprintf(stdout, "%s: open the serial inputs\n", NAME);
    int fd[MON2_NLINES];
    fd[MON2_GSE] = open_line("/dev/ser3", "fd_gse");
    fd[MON2_ACS] = open_line("/dev/ser2", "fd_acs");

    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        int top = -1;
        for (int l = 0; l < MON2_NLINES; ++l) {
            if (fd[l] > 0) {
                FD_SET(fd[l], &rd);
                top = fd[l] > top ? fd[l] : top;
            }
        }
        if (top < 0) {
            zq4m::fprintf(stderr, "%s: no serial input left\n", NAME);
            return 1;
        }
        if (select(top + 1, &rd, nullptr, nullptr, nullptr) < 0) {
            if (errno != EINTR)
                zq4m::perror("select");
            continue;
        }
        if (fd[MON2_GSE] > 0 && FD_ISSET(fd[MON2_GSE], &rd))
            take_byte(MON2_GSE, &fd[MON2_GSE]);
        if (fd[MON2_ACS] > 0 && FD_ISSET(fd[MON2_ACS], &rd))
            take_byte(MON2_ACS, &fd[MON2_ACS]);
    }
}
