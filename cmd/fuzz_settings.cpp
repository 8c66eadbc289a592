// Fuzz target: the settings file "/home/zq4m/zq4813.tcl" as "reload" replays it (the serial
// command monitor replays it at start through the same line reader): arbitrary bytes are
// written as the file and replayed, every command acting on a record in a test root, the board
// model and a stand-in manager. After the replay the clamped fields must hold their ranges and
// the manager must have seen only the monitor's requests; every line the reader hands over
// must fit the command buffer.
//
// Files with a line that would stall the harness (cmd/fuzz_harness.h) or with more than 16
// lines to run are skipped.
#include <cstdio>
#include <fstream>

#include "cmd/fuzz_harness.h"

using namespace fuzz_harness;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    static std::string file = zq4m_path(ZQ4M_SETTINGS_FILE);

    dup2(devnull, 2);
    // The lines as the replay will read them, scanned first.
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::FILE* f = fmemopen(bytes.data(), bytes.size() ? bytes.size() : 1, "r");
    if (!f)
        std::abort();
    char line[sizeof zq4mcmdbuf];
    int number = 0, runs = 0;
    bool saves = false, skip = false;
    while (!bytes.empty() && zq4m_settings_line(f, line, sizeof line, &number, "fuzz")) {
        std::size_t n = std::strlen(line);
        if (n >= sizeof line)
            std::abort();
        line[std::strcspn(line, "\r\n")] = '\0';
        n = std::strlen(line);
        if (n < 2)
            continue;
        if (++runs > 16 || stalls(line, n, &saves)) {
            skip = true;
            break;
        }
    }
    std::fclose(f);
    if (skip) {
        dup2(real_stderr, 2);
        return -1;  // not added to the corpus
    }
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            std::abort();
    }
    load("reload", 6);
    int rc = zq4m_cmd_parse();
    zq4m_cmd_reset();
    dup2(real_stderr, 2);
    if (rc != 0)
        std::abort();
    check();
    if (saves)
        remove_grabs();
    return 0;
}
