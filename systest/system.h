// Support for tests that run the whole system: the ground station, the emulator and vexa with
// every program built, brought up by scripts/up.sh in a run root of the test's own.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "lib/zq4813.h"
#include "emu/board.h"

struct zq4m_system {
    pid_t up = -1;           // the up.sh process
    std::string run;         // its run root
    zq4813_rec* rec = nullptr;
    zq4m_board* board = nullptr;
    std::vector<std::string> up_args;  // more options for scripts/up.sh (before start)
};

// Starts the system with the scenario text given; waits (generously) until the record is
// linked, the board exists and the telemetry worker has reported. Fails the test on timeout.
// Programs named in without are left out of the run (the test plays their part).
bool zq4m_system_start(zq4m_system* s, const std::string& scenario, const std::vector<std::string>& without = {});
void zq4m_system_stop(zq4m_system* s);

// Polls pred every 20 ms until it holds or the deadline passes.
bool zq4m_wait_for(const std::function<bool()>& pred, double seconds = 90.0);

// The ground station's packet log so far, one JSON object per line.
std::vector<std::string> zq4m_gse_log(const zq4m_system* s);
// The programs' output so far (vexa.log), frames and all.
std::string zq4m_vexa_log(const zq4m_system* s);
// A numeric field of one JSON log line (nan when absent); arrays give their element i.
double zq4m_json_num(const std::string& line, const char* key, int i = -1);
std::string zq4m_json_str(const std::string& line, const char* key);
// Process id of the running program whose command is the given run-root program path
// ("/home/zq4m/zq4m_tlm.exe"), or -1.
pid_t zq4m_find_program(const zq4m_system* s, const char* program);
