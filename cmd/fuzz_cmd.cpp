// Fuzz target: the scanner and the parser on arbitrary command lines, every command acting on
// a record in a test root, the board model and a stand-in manager. After each line the clamped
// fields must hold their ranges and the manager must have seen only the monitor's requests.
//
// Lines that would stop or stall the harness are scanned and skipped (cmd/fuzz_harness.h).
// "quit" is parsed and run, its kill replaced by nothing.
#include "cmd/fuzz_harness.h"

using namespace fuzz_harness;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    // A monitor hands over a C string of at most 1023 characters.
    char text[1024];
    std::size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
    std::memcpy(text, data, n);
    n = strnlen(text, n);
    text[n] = '\0';

    dup2(devnull, 2);
    bool saves = false;
    if (stalls(text, n, &saves)) {
        dup2(real_stderr, 2);
        return -1;  // not added to the corpus
    }
    load(text, n);
    int rc = zq4m_cmd_parse();
    zq4m_cmd_reset();
    dup2(real_stderr, 2);
    if (rc != 0 && rc != 1)
        std::abort();
    check();
    if (saves)
        remove_grabs();
    return 0;
}
