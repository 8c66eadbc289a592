// Support for tests: each test process gets a run root of its own, so tests that create
// shared memory, queues, sockets or files can run in parallel without meeting.
#pragma once
#include <string>

// Creates a fresh directory under $TMPDIR (or /tmp), sets ZQ4M_ROOT to it and returns it.
// The tree is removed when the process exits.
const std::string& zq4m_test_root();
