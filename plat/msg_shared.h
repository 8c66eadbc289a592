// The shared state of the message units: the connection table, the dispatch interfaces and
// the records on the wire, used by the client calls (msg.cpp), replies and connections
// (conn.cpp), dispatch set-up (dispatch.cpp) and the dispatch loop (dispatch_loop.cpp).
//
// A client's message travels as one packet, exactly as sent. The reply is one packet: an
// eight-byte head (status, error) and the reply data; the client reads it with a two-part
// receive, so data beyond its buffer are dropped by the socket. Every server connection of the
// process lives in one fixed table; a receive identifier is the slot number with the slot's
// generation above it, so an identifier outlives neither its message nor its connection.
// Pulses travel through a pipe per dispatch interface, in twelve-byte records.
#pragma once

#include "plat/msg.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/un.h>

namespace zq4m_msg {

constexpr int MAX_DISPATCH = 8;
constexpr int CONN_BITS = 6;
constexpr int MAX_CONN = 1 << CONN_BITS;
constexpr std::uint32_t GEN_LIMIT = 1u << 24;  // rcvid = gen << 6 | slot stays below 2^30
constexpr int MAX_MSG_ATTACH = 8;
constexpr int WAKE_CODE = INT_MIN;  // a record that only wakes the loop

struct reply_head {
    std::int32_t status;
    std::int32_t error;
};

struct pulse_rec {
    std::int32_t code;
    std::int32_t value;
    std::int32_t priority;
};

struct conn_slot {
    int fd;              // -1 when free
    dispatch_t* owner;
    std::uint32_t gen;   // bumped at every (re)use and at every answer
    bool held;           // a message was taken and not yet answered
    pid_t pid;
    std::uint32_t serial;  // which connection: set at accept, never the same twice in a row
    std::int64_t last_ms;  // monotonic ms of its accept or its last message
    bool kept;             // the server keeps it when the table is full (ConnectionKeep)
};

// A connection the server has not kept, from which nothing has come for this long, makes room
// in a full table for a new connection of the server's own user.
constexpr std::int64_t IDLE_EVICT_MS = 2000;

// The server connection id of a message's sender: the same for every message of one
// connection, another for the next connection in the slot.
inline int make_scoid(int slot, std::uint32_t serial)
{
    return static_cast<int>((serial << CONN_BITS) | static_cast<unsigned>(slot));
}

struct msg_route {
    int low, high;
    message_func_t func;
    void* handle;
};

struct pulse_route {
    message_func_t func;
    void* handle;
};

}  // namespace zq4m_msg

struct dispatch_t {
    int index;                     // in g_disp
    int listen_fd;                 // -1 until resmgr_attach
    std::string sock_path;
    int pulse_rd, pulse_wr;        // side channel
    zq4m_msg::msg_route routes[zq4m_msg::MAX_MSG_ATTACH];
    int nroutes;
    zq4m_msg::pulse_route pulses[PULSE_CODE_MAXAVAIL + 1];
    std::size_t max_msg;
    int rr;                        // where the next scan of connections starts
    std::atomic<pthread_t> loop_thread;
    std::atomic<bool> in_block;
};

namespace zq4m_msg {

extern std::mutex g_mu;                   // guards both tables
extern dispatch_t* g_disp[MAX_DISPATCH];
extern conn_slot g_conn[MAX_CONN];
extern std::atomic<unsigned> g_dropped;   // pulses lost to a full pipe

// Makes the connection table ready (g_mu held).
void conn_init_locked();
int make_rcvid(int slot, std::uint32_t gen);
std::uint32_t next_gen(std::uint32_t g);
// Closes a server connection and retires its identifiers (g_mu held).
void conn_close_locked(int slot);
// A socket address for path; false (ENAMETOOLONG) when it does not fit.
bool fill_addr(const std::string& p, sockaddr_un* a);
// Connects to the socket at p (a path already under the run root); name_open without the
// placing. A descriptor, or -1 with errno.
int connect_to(const std::string& p);
// Creates the directories above path.
void make_parents(const std::string& path);
// Sends the reply packet of a held slot (g_mu held, slot checked).
int send_reply_locked(int slot, int status, int err, const void* msg, std::size_t size);
// Wakes the loop of d when it is blocked on another thread.
void wake_loop(dispatch_t* d);
// Replies to or fails the message of rcvid.
int answer(int rcvid, int status, int err, const void* msg, std::size_t size);

}  // namespace zq4m_msg
