// The hand-over of one command line from the serial command monitor to the command parser.
#include <cstdio>
#include <cstring>

#include "cmd/cmd.h"
#include "lib/mqueue.h"
#include "lib/runtime.h"
#include "lib/work.h"
#include "mon2/mon2.h"

int doCommand(const char* text)
{
    std::size_t n = std::strlen(text);
    if (n < 2)  // an empty line, or one holding only its line end
        return 0;
    // Longer than the parser's buffer: it is refused whole, never run cut short.
    if (n >= sizeof zq4mcmdbuf) {
        zq4m::fprintf(stderr, "doCommand: command of %d characters is too long (at most %d), not run\n",
                      static_cast<int>(n), static_cast<int>(sizeof zq4mcmdbuf) - 1);
        return 0;
    }
    std::memcpy(zq4mcmdbuf, text, n + 1);
    zq4m::fprintf(stdout, "doCommand: zq4mcmdbuf: %s\n", zq4mcmdbuf);
    // The echo on the output lines: the text as it came, without framing.
    zq4m_mqueue(zq4mcmdbuf, static_cast<int>(n), ZQ4M_MQ_PRIO_ECHO);

    zq4mcmdbuf[std::strcspn(zq4mcmdbuf, "\n")] = 0;
    zq4mcmdbuf[std::strcspn(zq4mcmdbuf, "\r")] = 0;
    zq4mindex = 0;
    zq4mcount = static_cast<int>(std::strlen(zq4mcmdbuf));
    if (zq4813) {
        __atomic_fetch_add(&zq4813->workers[ZQ4M_WID_MON].wcount, 1, __ATOMIC_RELAXED);
        __atomic_fetch_add(&zq4813->command_count, 1, __ATOMIC_RELAXED);
    }
    zq4m_cmd_parse();
    zq4m_cmd_reset();
    return 0;
}
