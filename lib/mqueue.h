// The client side of the output queue: every program that has output for the ground line
// (status packets, command echoes, image lines, compressed images) queues it here, one
// finished message at a time, and the serial output server writes it to the lines.
#pragma once

#include <cstddef>

// The queue's name as the system calls it (mapped for the run root where it is opened).
inline constexpr const char* ZQ4M_MQ_NAME = "/zq4813";
// Capacity of the queue the server creates: messages, and bytes per message.
inline constexpr int ZQ4M_MQ_MAXMSG = 1024;
inline constexpr int ZQ4M_MQ_MSGSIZE = 4096;
// Permission bits of the queue.
inline constexpr int ZQ4M_MQ_MODE = 0666;

// Priorities the senders pass (a sender's queue priority is this less 32).
inline constexpr int ZQ4M_MQ_PRIO_STATUS = 46;  // telemetry status packets
inline constexpr int ZQ4M_MQ_PRIO_ECHO = 46;    // command echoes of the monitors
inline constexpr int ZQ4M_MQ_PRIO_PIT = 43;     // compressed-image packets
inline constexpr int ZQ4M_MQ_PRIO_LINE = 41;    // image line packets

// The queue priority of a sender's priority: priority - 32, kept within 0 to 31.
unsigned zq4m_mq_priority(int priority);

// Queues one message of len bytes (0 to 4096). The first call opens the queue, and while it
// does not exist reports "zq4m_mqueue: can't open /zq4813" and tries again every 5 seconds;
// the descriptor is kept for the program's life. Blocks while the queue is full. Returns 0,
// or -1 after reporting "zq4m_mqueue: can't send %d-byte msg" (the message is dropped).
int zq4m_mqueue(const void* msg, int len, int priority);

// Queues one message like zq4m_mqueue but never waits: not for room in the queue, not for the
// queue to exist. Returns 0, or -1 with errno (EAGAIN: the queue is full; the message is
// dropped and the caller counts it). A queue that cannot be opened is reported once and
// tried again at the next call. For the frame path, where waiting would stall the cycle.
int zq4m_mqueue_nowait(const void* msg, int len, int priority);
