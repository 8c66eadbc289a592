// Processes and serial lines.
//
// Programs are started by path with spawnl (posix_spawn underneath) and reaped with the
// C library's waitpid; setsid is the C library's. The four serial lines "/dev/ser1" ..
// "/dev/ser4" are pseudo-terminals: whoever plays the far end of the lines (the emulator, the
// ground tool, a test) creates them with zq4m_serial_create, which leaves a link at the mapped
// "/dev/serN" to the line's own end, so a program that opens the mapped path gets the line.
// The launcher's "stty" commands are zq4m_stty with the same words.
//
// Paths given to these calls are the system's names; they are placed under the run root here,
// once: a caller never passes a name it has placed itself.
#pragma once

#include <cstddef>
#include <sys/types.h>

inline constexpr int P_WAIT = 0;
inline constexpr int P_NOWAIT = 1;

// Starts the program at path with the arguments arg0, ..., up to a nullptr (at most 63). The
// program gets this process's environment, an empty signal mask and, when this process runs
// under real-time scheduling, ordinary scheduling. P_NOWAIT returns the child's process id;
// P_WAIT waits for it and returns its wait status. -1 with errno when it cannot be started
// (ENOENT: no such program).
pid_t spawnl(int mode, const char* path, const char* arg0, ...);
// The same with an argument vector ending in nullptr.
pid_t spawnv(int mode, const char* path, char* const argv[]);

// Applies the words of an "stty" command to the serial line at path: "+raw" / "-edit" (no
// line editing, no echo, no signals, no input translation, 8 data bits, reads return each
// byte), "-raw" / "+edit" (line editing, echo, signals, CR to NL), "+opost" / "-opost"
// (output processing), "+echo" / "-echo", "baud=N". 0, or -1 with errno (EINVAL for a word it
// does not know; nothing is changed then).
int zq4m_stty(const char* path, const char* words);

// One serial line as its far end holds it.
struct zq4m_serial {
    int n;            // line number, 1 .. 4
    int master;       // the far end: read what the system writes, write what it should read
    int hold;         // the line's own end, held open so the line stays up between users
    char slave[64];   // the line's own end (/dev/pts/N)
    char link[512];   // the mapped "/dev/serN", a link to slave
};
// Creates line n (1..9) in raw mode and places its link, replacing an old link. 0, or -1 with
// errno. The master descriptor blocks; set O_NONBLOCK on it if wanted.
int zq4m_serial_create(int n, zq4m_serial* line);
// Closes both ends and removes the link (only if it still points at this line).
void zq4m_serial_close(zq4m_serial* line);
