/*
 * Brings the whole system up in the test's own run root by forking scripts/up.sh, then polls until
 * the board, the shared record and the telemetry worker are all there; stopping sends SIGTERM to
 * that script, reaps it and unmaps the record. The other helpers read what the running system
 * leaves behind: the ground station's JSON lines, vexa's log, and /proc, to find a program by its
 * command and run root. The JSON readers are substring searches on one line, not a parser.
 */
#include "systest/system.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "lib/runtime.h"
#include "lib/work.h"
#include "plat/paths.h"
#include "plat/testutil.h"

bool zq4m_wait_for(const std::function<bool()>& pred, double seconds, double poll)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::duration<double>(poll));
    }
    // The predicate is checked once more after the deadline, so a condition that came true during
    // the last sleep still counts.
    return pred();
}

bool zq4m_system_start(zq4m_system* s, const std::string& scenario, const std::vector<std::string>& without)
{
    const std::string& base = zq4m_test_root();
    s->run = base + "/run";
    std::string scn = base + "/scenario.txt";
    // The scenario goes into a file under the test root, and up.sh is given that file's path.
    std::ofstream(scn) << scenario;
    // The test reads the record and the board under the same root as the system.
    setenv(ZQ4M_ROOT_ENV, s->run.c_str(), 1);

    std::string script = std::string(ZQ4M_SOURCE_DIR) + "/scripts/up.sh";
    std::vector<const char*> argv = {"bash", script.c_str(), "--build", ZQ4M_BINARY_DIR, "--root", s->run.c_str(),
                                     "--scenario", scn.c_str(), "--quiet"};
    for (const std::string& w : without) {
        argv.push_back("--without");
        argv.push_back(w.c_str());
    }
    for (const std::string& a : s->up_args)
        argv.push_back(a.c_str());
    // execvp needs a null-terminated argv. The pointers stay valid because the strings they point
    // into live until after the exec.
    argv.push_back(nullptr);
    // The system ends with the test: the bring-up script gets SIGTERM (and takes its programs
    // down) when the test process dies, even if it is killed from outside before it can stop it.
    const pid_t parent = getpid();
    s->up = fork();
    if (s->up < 0)
        return false;
    if (s->up == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between fork and prctl, no death signal would ever come, so the child
        // gives up at once.
        if (getppid() != parent)
            _exit(127);
        execvp("bash", const_cast<char**>(argv.data()));
        _exit(127);
    }

    bool ok = zq4m_wait_for([&] {
        if (!s->board)
            s->board = board_attach();
        if (!s->rec) {
            std::string shm = zq4m_name(ZQ4813_NAME);
            // Link only once vexa has made the object; an unsized one is refused and retried.
            if (access(("/dev/shm" + shm).c_str(), F_OK) == 0)
                s->rec = zq4m_shm_link("test", 0, 0, 0);
        }
        // The system counts as up only when all three hold; a nonzero rcvid means the telemetry
        // worker has reported for work.
        return s->board && s->rec && s->rec->workers[ZQ4M_WID_TLM].rcvid != 0;
    });
    return ok;
}

void zq4m_system_stop(zq4m_system* s)
{
    if (s->up > 0) {
        kill(s->up, SIGTERM);
        int st;
        // WNOHANG keeps each poll from blocking; the script gets up to 60 s to take its programs
        // down and exit.
        zq4m_wait_for([&] { return waitpid(s->up, &st, WNOHANG) == s->up; }, 60);
        s->up = -1;
    }
    if (s->rec) {
        munmap(s->rec, ZQ4813_SIZE);
        s->rec = nullptr;
    }
}

std::vector<std::string> zq4m_gse_log(const zq4m_system* s)
{
    std::vector<std::string> out;
    std::ifstream f(s->run + "/gse.jsonl");
    std::string line;
    while (std::getline(f, line))
        if (!line.empty() && line.back() == '}')
            out.push_back(line);
    return out;
}

std::string zq4m_vexa_log(const zq4m_system* s)
{
    std::ifstream f(s->run + "/vexa.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

double zq4m_json_num(const std::string& line, const char* key, int i)
{
    std::string k = std::string("\"") + key + "\":";
    auto p = line.find(k);
    if (p == std::string::npos)
        return NAN;
    p += k.size();
    // With i >= 0 the value must be an array, and i commas are skipped to reach element i: for
    // "q_acs":[0.5,-0.5,0.5,0.5] and i = 1, strtod reads from just after the first comma and gives
    // -0.5.
    if (i >= 0) {
        if (line[p] != '[')
            return NAN;
        ++p;
        for (int n = 0; n < i; ++n) {
            p = line.find(',', p);
            if (p == std::string::npos)
                return NAN;
            ++p;
        }
    }
    return std::strtod(line.c_str() + p, nullptr);
}

std::string zq4m_json_str(const std::string& line, const char* key)
{
    std::string k = std::string("\"") + key + "\":\"";
    auto p = line.find(k);
    if (p == std::string::npos)
        return "";
    p += k.size();
    auto e = line.find('"', p);
    return line.substr(p, e - p);
}

pid_t zq4m_find_program(const zq4m_system* s, const char* program)
{
    std::string want = s->run + program;
    DIR* d = opendir("/proc");
    if (!d)
        return -1;
    pid_t found = -1;
    while (dirent* e = readdir(d)) {
        char* end;
        long pid = std::strtol(e->d_name, &end, 10);
        // Only entries whose whole name is a positive number are process directories.
        if (*end || pid <= 0)
            continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline");
        std::string arg0;
        std::getline(f, arg0, '\0');
        // vexa passes the system's path as the program name; the run root tells systems apart.
        if (arg0 == program) {
            char envpath[64];
            std::snprintf(envpath, sizeof envpath, "/proc/%ld/environ", pid);
            std::ifstream ef(envpath);
            std::string var;
            while (std::getline(ef, var, '\0'))
                if (var == std::string(ZQ4M_ROOT_ENV) + "=" + s->run) {
                    found = static_cast<pid_t>(pid);
                    break;
                }
        }
        if (found > 0)
            break;
    }
    closedir(d);
    return found;
}
