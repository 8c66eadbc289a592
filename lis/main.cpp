// zq4m_lis: the identification worker. Loads the normal catalogues, then waits for work:
// identification runs released by the frame manager or a monitor, and the catalogue jobs of
// the monitors.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "lib/runtime.h"
#include "lib/work.h"
#include "lis/lis.h"

namespace {

// The worker's row: its program name, busy bit and priority.
constexpr const zq4m_worker_def& row = zq4m_worker(ZQ4M_WID_LIS);
const char* const progname = row.program;
int verbose = 0;

void parse(int argc, char** argv)
{
    static const char* const names[] = {"verbose", "scatfile", "tcatfile"};
    for (int i = 1; i < argc; ++i) {
        const char* s = argv[i];
        if (*s == '-')
            ++s;
        if (std::strcmp(s, "help") == 0) {
            zq4m::fprintf(stderr, "\t-verbose\n");
            std::exit(0);
        }
        const std::size_t n = std::strlen(s);
        int opt = -1;
        for (int k = 0; k < 3 && opt < 0; ++k)
            if (n <= std::strlen(names[k]) && std::strncmp(s, names[k], n) == 0)
                opt = k;
        if (opt == 0) {
            ++verbose;
        } else if (opt > 0) {
            // A path option with nothing after it keeps the path it had, and says so.
            if (i + 1 >= argc) {
                zq4m::fprintf(stderr, "%s: %s needs a path\n", progname, names[opt]);
                continue;
            }
            (opt == 1 ? lis_scatfile : lis_tcatfile) = argv[++i];
        } else {
            zq4m::fprintf(stderr, "%s: bad arg (%s)\n", progname, argv[i]);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    parse(argc, argv);
    if (verbose) {
        zq4m::fprintf(stdout, "%s: my pid is %d\n", progname, static_cast<int>(getpid()));
        zq4m::fprintf(stdout, "%s: my pgrp is %d\n", progname, static_cast<int>(getpgrp()));
        zq4m::fprintf(stdout, "%s: my sid is %d\n", progname, static_cast<int>(getsid(0)));
    }
    if (zq4m_get_privity(progname) == -1)
        zq4m::fprintf(stderr, "%s: can't get privity\n", progname);
    if (verbose) {
        zq4m::fprintf(stdout, "%s: scatfile: %s\n", progname, lis_scatfile);
        zq4m::fprintf(stdout, "%s: tcatfile: %s\n", progname, lis_tcatfile);
    }
    if (zq4m_priority(progname, row.priority) == -1)
        zq4m::fprintf(stderr, "%s: can't set priority %d\n", progname, row.priority);
    zq4813 = zq4m_shm_link(progname, verbose, 0, 0);
    if (!zq4813) {
        zq4m::fprintf(stderr, "%s: can't open shared memory\n", progname);
        return 1;
    }
    if (zq4m_priority(progname, LIS_LOAD_PRIORITY) == -1)
        zq4m::fprintf(stderr, "%s: can't set priority\n", progname);
    lis_read(progname, zq4813, 0);
    if (zq4m_priority(progname, row.priority) == -1)
        zq4m::fprintf(stderr, "%s: can't set priority %d\n", progname, row.priority);

    // Not zq4m_worker_loop: catalogue jobs run without the busy bit and without counting, so
    // lis_job sets the bit and counts only for identification runs.
    for (;;) {
        zq4m_status_clear(zq4813, row.mask);
        int r = zq4mReportForWork(progname, ZQ4M_WID_LIS, ZQ4M_REQ_WORK, 0);
        if (r < 0) {
            zq4m::fprintf(stderr, "%s: send failed\n", progname);
            return -1;
        }
        if (r == ZQ4M_RELEASE_STOP)
            break;
        lis_job(progname, zq4813, r);
    }
    if (verbose)
        zq4m::fprintf(stdout, "%s: done.\n", progname);
    // The record stays for the other programs; the mapping ends with the process.
    return 0;
}
