// Support for tests: each test process gets a run root of its own, so tests that create
// shared memory, queues, sockets or files can run in parallel without meeting; tests wait for
// conditions with generous deadlines, never for fixed times.
#pragma once
#include <functional>
#include <string>

// Creates a fresh directory under $TMPDIR (or /tmp), sets ZQ4M_ROOT to it and returns it.
// The tree is removed when the process exits.
const std::string& zq4m_test_root();

// Polls pred every poll seconds until it holds or seconds have passed; pred is tried once
// more at the deadline. True when it held.
bool zq4m_wait_until(const std::function<bool()>& pred, double seconds = 60, double poll = 0.002);

// The whole content of a file, byte for byte ("" when it cannot be read).
std::string zq4m_read_file(const std::string& path);
