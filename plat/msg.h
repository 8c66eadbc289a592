// Request-reply messages, the resource manager's dispatch loop, pulses and interrupts.
//
// A server attaches a path ("/dev/zq4m") with resmgr_attach; on this machine that path is a
// Unix-domain socket with message boundaries (SOCK_SEQPACKET) under the run-root mapping.
// A client connects with name_open (where the flight code would open() the path) and sends
// with MsgSend, which blocks until the server replies. The server's dispatch loop takes one
// event at a time on one thread: a message of an attached type, with a receive identifier
// (rcvid) that the server may keep as long as it likes and answer later with MsgReply, or a
// pulse (a code and a 32-bit value) sent on its side channel, by MsgSendPulse or by an
// interrupt handler's returned event.
//
// Paths given to these calls are the system's names; they are placed under the run root here,
// once: a caller never passes a name it has placed itself.
//
// A receive identifier is positive and names one message of one connection: it carries a
// generation, so once its client has disconnected (or the message has been answered) a reply
// to it fails with -1 (ESRCH) and can never reach another client.
//
// Only what the frame manager and its clients use is provided; the connect and I/O function
// tables and the attribute record are kept for the calls' shape and have no effect.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// ---- Client side -----------------------------------------------------------------------------
// Connects to the server that attached path; flags (O_RDWR ...) are accepted and ignored.
// Returns a connection id (a descriptor) for MsgSend, or -1 with errno: ENOENT or
// ECONNREFUSED when no server serves the path.
int name_open(const char* path, int flags);
// Closes a connection from name_open; 0 or -1.
int name_close(int coid);

// Sends sbytes from smsg as one message and blocks until the reply. The reply's data fill
// rmsg up to rbytes (the rest of a longer reply is dropped); returns the reply's status. Returns
// -1 with errno ESRCH when the server has ended (before or during the send), or with the
// server's error from MsgError (ENOSYS: type not handled, EMSGSIZE: message too long). One send
// at a time per connection. A signal does not interrupt the wait for the reply.
int MsgSend(int coid, const void* smsg, std::size_t sbytes, void* rmsg, std::size_t rbytes);

// ---- Server side -----------------------------------------------------------------------------
// Replies to a held message: status becomes the sender's MsgSend result, size bytes of msg its
// reply data. 0, or -1 with errno ESRCH when rcvid is unknown, stale or already answered, or its
// client has gone. Callable from any thread.
int MsgReply(int rcvid, int status, const void* msg, std::size_t size);
// Fails the sender's MsgSend with -1 and errno err; 0 or -1 like MsgReply.
int MsgError(int rcvid, int err);
// 1 while the client connection scoid (info.scoid of one of its messages) is open, 0 once its
// client has closed it or ended. A connection's scoid is never reused by the next connection
// in its slot.
int ConnectionOpen(int scoid);
// Marks the open client connection scoid as one the server keeps (a worker that has reported).
// The table holds 64 connections; when it is full, a new connection of the server's own user
// takes the place of the oldest connection not kept that was made, and sent its last message,
// more than 2 s ago (that client's send, or its wait for a reply, then fails); with none such
// the new connection is closed at once. 1 when marked, 0 when scoid is not open.
int ConnectionKeep(int scoid);

// Side-channel connections (message_connect) carry this bit.
inline constexpr int NTO_SIDE_CHANNEL = 0x40000000;
// Sends a pulse (code -128..127, value) on a side-channel connection; it reaches the dispatch
// loop that made the connection. Never blocks: 0, or -1 with errno EBADF (no such connection)
// or EAGAIN (the loop has fallen thousands of pulses behind; the pulse is dropped and counted).
// Callable from any thread. The priority is kept in the pulse and does not reorder pulses.
int MsgSendPulse(int coid, int priority, int code, int value);
// Pulses dropped by MsgSendPulse because a loop's queue was full.
unsigned nto_pulses_dropped();

// ---- Dispatch records ------------------------------------------------------------------------
struct dispatch_t;  // one dispatch interface: its path, its connections and its pulse queue

// A pulse as the dispatch loop delivers it (the message buffer holds it for a pulse).
inline constexpr std::uint16_t PULSE_TYPE = 0;
struct nto_pulse {
    std::uint16_t type;     // PULSE_TYPE
    std::uint16_t subtype;
    std::int8_t code;
    std::uint8_t zero[3];
    sigval value;           // value.sival_int
    std::int32_t scoid;
};

// The start of any received message, seen as its type or as a pulse.
union resmgr_iomsgs_t {
    std::uint16_t type;
    nto_pulse pulse;
};

struct nto_msg_info {
    pid_t pid;              // sender's process id (0 for a pulse)
    int scoid;              // server's connection of the sender (-1 for a pulse): the same for
                            // every message of one connection, another for the next one
    std::size_t msglen;     // bytes received (sizeof(nto_pulse) for a pulse)
    std::size_t srcmsglen;  // bytes sent
    int priority;           // the pulse's priority (0 for a message)
};

// What dispatch_block received and dispatch_handler hands to the attached callback.
struct message_context_t {
    int rcvid;                  // > 0 for a message (answer with MsgReply), 0 for a pulse
    nto_msg_info info;
    resmgr_iomsgs_t* msg;       // the received bytes; the buffer holds size bytes, zero after msglen
    std::size_t size;           // size of the buffer behind msg
    dispatch_t* dpp;
    int code;                   // message type, or the pulse code
    std::size_t dirty;          // platform's own: bytes of the buffer written so far
};
using dispatch_context_t = message_context_t;

// The callback of message_attach and pulse_attach: code is the message type, or the pulse code.
using message_func_t = int (*)(message_context_t* ctp, int code, unsigned flags, void* handle);

struct resmgr_attr_t {
    unsigned flags;
    unsigned nparts_max;
    unsigned msg_max_size;
};
struct message_attr_t {
    unsigned flags;
    unsigned nparts_max;
    unsigned msg_max_size;
};
struct resmgr_connect_funcs_t {
    unsigned nfuncs;
};
struct resmgr_io_funcs_t {
    unsigned nfuncs;
};
struct iofunc_attr_t {
    mode_t mode;
    unsigned nlink;
};

inline constexpr unsigned RESMGR_CONNECT_NFUNCS = 8;
inline constexpr unsigned RESMGR_IO_NFUNCS = 27;
inline constexpr mode_t S_IFNAM = 0050000;  // named special file
inline constexpr int FTYPE_ANY = 0;
inline constexpr int MSG_FLAG_ALLOC_PULSE = 0x0001;
inline constexpr int MSG_FLAG_SIDE_CHANNEL = 0x0100;
inline constexpr int PULSE_CODE_MINAVAIL = 0;
inline constexpr int PULSE_CODE_MAXAVAIL = 127;
// Largest message a dispatch loop takes when no attribute asks for more.
inline constexpr std::size_t NTO_MSG_MAX_DEFAULT = 4096;

// Creates a dispatch interface; nullptr with errno on failure (at most 8 per process).
dispatch_t* dispatch_create();
// Ends it: closes the path (removing its socket), every client connection (their sends fail
// with -1) and the side channel. Not while another thread blocks in dispatch_block on it.
int dispatch_destroy(dispatch_t* dpp);

void iofunc_func_init(unsigned nconnect, resmgr_connect_funcs_t* connect, unsigned nio, resmgr_io_funcs_t* io);
void iofunc_attr_init(iofunc_attr_t* attr, mode_t mode, iofunc_attr_t* dattr, void* info);

// Serves path (mapped to the run root): makes its directory, replaces a stale socket left by
// a server that ended, and refuses (-1, EADDRINUSE) while another server answers on it. The
// socket gets the attribute's permission bits. Returns an id (> 0) or -1 with errno.
int resmgr_attach(dispatch_t* dpp, resmgr_attr_t* attr, const char* path, int file_type, unsigned flags,
                  const resmgr_connect_funcs_t* connect_funcs, const resmgr_io_funcs_t* io_funcs,
                  iofunc_attr_t* handle);

// Routes messages whose type lies in low..high to func. A message of a type nobody handles
// is failed with ENOSYS, one longer than the loop's buffer with EMSGSIZE; neither reaches a
// callback. Returns an id (> 0) or -1 with errno.
int message_attach(dispatch_t* dpp, message_attr_t* attr, int low, int high, message_func_t func, void* handle);

// A connection to the loop's own side channel (flags MSG_FLAG_SIDE_CHANNEL): a coid for
// MsgSendPulse and for interrupt events. Returns it, or -1 with errno.
int message_connect(dispatch_t* dpp, int flags);

// Routes pulses of code to func. With MSG_FLAG_ALLOC_PULSE the code argument is ignored and
// the lowest free code (0 first) is allocated. Returns the code, or -1 with errno.
int pulse_attach(dispatch_t* dpp, int flags, int code, message_func_t func, void* handle);

// A context whose buffer holds the largest message attached so far (at least 4096 bytes).
dispatch_context_t* dispatch_context_alloc(dispatch_t* dpp);
void dispatch_context_free(dispatch_context_t* ctp);

// Blocks until the next event for a callback: a pulse (taken first) or a message, and returns
// ctp filled with it. Connections, disconnections and malformed messages are handled inside
// and do not return. Returns nullptr with errno when the loop cannot wait.
dispatch_context_t* dispatch_block(dispatch_context_t* ctp);
// Calls the callback attached for the event in ctp. 0, or -1 when none is attached (a message
// so left is failed with ENOSYS; such a pulse is dropped).
int dispatch_handler(dispatch_context_t* ctp);

// ---- Interrupts -------------------------------------------------------------------------------
// An event an interrupt handler returns: a pulse on a side-channel connection.
inline constexpr int SIGEV_PULSE = 4;
struct nto_sigevent {
    int sigev_notify;   // SIGEV_PULSE
    int sigev_coid;     // side-channel connection (message_connect)
    int sigev_priority;
    int sigev_code;
    sigval sigev_value; // sival_int travels in the pulse
};
inline void SIGEV_PULSE_INIT(nto_sigevent* ev, int coid, int priority, int code, int value)
{
    ev->sigev_notify = SIGEV_PULSE;
    ev->sigev_coid = coid;
    ev->sigev_priority = priority;
    ev->sigev_code = code;
    ev->sigev_value.sival_int = value;
}

// Interrupt handler: called with the area given at attachment and the attachment's id. Returns
// the event to deliver, or nullptr.
using interrupt_handler_t = const nto_sigevent* (*)(void* area, int id);

// Interrupt lines: 0 is the system clock, which ticks once a millisecond (late ticks are made
// up, up to a second's worth); 1..15 are the camera board's lines (10 image start, 11 vertical
// sync, 15 frame-got), raised by the emulated board.
inline constexpr int NTO_CLOCK_IRQ = 0;
inline constexpr int NTO_CLOCK_TICK_US = 1000;

// Runs handler on a thread of its own (not the dispatch thread) every time line fires, one
// call per interrupt, and delivers the event it returns. Calls of one attachment never overlap.
// Interrupts raised before the attachment are not delivered; a board line that finds more
// than 64 new interrupts at one look (the process was stalled) delivers 64, as a real line
// would have merged them. The handler thread blocks every signal; under real-time scheduling
// it runs one priority above the process.
// size and flags are accepted and ignored. Returns an id (> 0), or -1 with errno: EINVAL for a
// line outside 0..15, ENODEV for a board line when no board exists.
int InterruptAttach(int line, interrupt_handler_t handler, const void* area, int size, unsigned flags);
// Stops the attachment: once it returns, its handler is not called again (from inside the
// handler itself it takes effect when the handler returns). 0, or -1 with errno EINVAL for an
// unknown or already detached id.
int InterruptDetach(int id);
