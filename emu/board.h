// The camera board as one shared-memory object.
//
// The board's registers, its image memories, its interrupt lines and the few other chips the
// flight code talks to through I/O ports (the four UARTs' control registers and the SCH3116
// super-I/O with its hardware monitor) live in one POSIX shared-memory object, "/zq4m_board"
// under the run-root mapping. The emulator creates it and plays the camera and the grabber;
// every flight program attaches it through ThreadCtl(_NTO_TCTL_IO) and reaches it through the
// port calls and the device-memory windows of plat/neutrino.h.
//
// The side effects of a port write (ADC commands, gain pulses, page selects, acknowledges) are
// part of the model and run in whichever process writes, under one process-shared robust mutex:
// a process that dies while holding it does not freeze the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

inline constexpr const char* ZQ4M_BOARD_NAME = "/zq4m_board";
inline constexpr std::uint32_t ZQ4M_BOARD_MAGIC = 0x7a71626fu;  // "zqbo"
inline constexpr std::uint32_t ZQ4M_BOARD_VERSION = 3;

// The four image memories, in the order they lie in the object.
inline constexpr int ZQ4M_BOARD_RAMA = 0;
inline constexpr int ZQ4M_BOARD_RAMB = 1;
inline constexpr int ZQ4M_BOARD_GRAMA = 2;
inline constexpr int ZQ4M_BOARD_GRAMB = 3;
inline constexpr int ZQ4M_BOARD_BANKS = 4;
inline constexpr std::size_t ZQ4M_BANK_BYTES = 524288;

// Ports of the camera board (0x100..0x137).
inline constexpr unsigned ZQ4M_PORT_FRAME = 0x100;
inline constexpr unsigned ZQ4M_PORT_ACK_IS = 0x102;   // image start, line 10
inline constexpr unsigned ZQ4M_PORT_CSR2 = 0x104;
inline constexpr unsigned ZQ4M_PORT_ACK_VS = 0x106;   // vertical sync, line 11
inline constexpr unsigned ZQ4M_PORT_CSR1 = 0x10A;
inline constexpr unsigned ZQ4M_PORT_ACK_FG = 0x10C;   // frame-got, line 15
inline constexpr unsigned ZQ4M_PORT_RAMA_PAGE = 0x110;
inline constexpr unsigned ZQ4M_PORT_RAMB_PAGE = 0x112;
inline constexpr unsigned ZQ4M_PORT_ADC1 = 0x120;
inline constexpr unsigned ZQ4M_PORT_ADC2 = 0x122;
inline constexpr unsigned ZQ4M_PORT_DAC1 = 0x124;
inline constexpr unsigned ZQ4M_PORT_DAC2 = 0x126;
inline constexpr unsigned ZQ4M_PORT_DAC3 = 0x128;
inline constexpr unsigned ZQ4M_PORT_DAC4 = 0x12A;
inline constexpr unsigned ZQ4M_PORT_DOBS = 0x12C;
inline constexpr unsigned ZQ4M_PORT_DIBS = 0x12E;
inline constexpr unsigned ZQ4M_PORT_CSR3 = 0x130;
inline constexpr unsigned ZQ4M_PORT_BPR = 0x132;
inline constexpr unsigned ZQ4M_PORT_GIR = 0x134;
inline constexpr unsigned ZQ4M_PORT_GRAM_PAGE = 0x136;
inline constexpr unsigned ZQ4M_BOARD_PORT0 = 0x100;
inline constexpr unsigned ZQ4M_BOARD_NPORTS = 0x38;

// SCH3116 configuration ports and the runtime block it reports.
inline constexpr unsigned ZQ4M_SCH_INDEX = 0x2E;
inline constexpr unsigned ZQ4M_SCH_DATA = 0x2F;
inline constexpr std::uint16_t ZQ4M_SCH_RUNTIME_BASE = 0x0A00;
inline constexpr unsigned ZQ4M_SCH_RUNTIME_SIZE = 0x80;

// Base ports of the UARTs COM1..COM4.
inline constexpr unsigned ZQ4M_UART_BASE[4] = {0x3F8, 0x3E8, 0x2F8, 0x2E8};

// Interrupt lines the board raises.
inline constexpr int ZQ4M_IRQ_IMAGE_START = 10;
inline constexpr int ZQ4M_IRQ_VSYNC = 11;
inline constexpr int ZQ4M_IRQ_FRAME_GOT = 15;
inline constexpr int ZQ4M_BOARD_IRQS = 16;

// One of the two converters: the last command word, the conversion result and the busy time.
struct zq4m_board_adc {
    std::uint16_t command;     // last word written (channel, read select, modes)
    std::uint16_t result;      // last conversion result, in counts
    std::uint32_t busy_reads;  // reads left that still show the busy bit
    std::uint32_t conversions; // conversions started
    std::uint32_t calibrations;
};

// The register file and the rest of the board's state. The memories follow it in the object.
struct zq4m_board_regs {
    // camera board
    std::uint8_t frame;        // 0x100, encoded 256 - n
    std::uint8_t csr1;         // 0x10A
    std::uint8_t csr2;         // 0x104
    std::uint8_t csr3;         // 0x130
    std::uint8_t rama_page;    // 0x110, 0..15
    std::uint8_t ramb_page;    // 0x112, 0..15
    std::uint8_t gram_page;    // 0x136, 0..31
    std::uint8_t bpr;          // 0x132
    std::uint8_t gir;          // 0x134
    std::uint8_t dobs;         // 0x12C
    std::uint8_t dibs;         // discrete inputs (0x12F), set by the emulator
    std::uint8_t pad0;
    std::int16_t dac[4];       // 0x124..0x12A, as written (two's complement)
    zq4m_board_adc adc[2];     // 0x120, 0x122
    std::uint16_t ain[16];     // analogue inputs in counts (5 V / 8192), set by the emulator
    std::int32_t gain_pos;     // camera gain counter 0..127
    std::uint32_t gain_pulses; // count pulses seen on CSR2 bit 4 (rising edges)
    std::uint32_t writes[ZQ4M_BOARD_NPORTS];  // writes per board port, for diagnosis
    // interrupt acknowledges (0x102, 0x106, 0x10C) per line
    std::uint32_t acks[ZQ4M_BOARD_IRQS];
    // UART registers base+0..7 of COM1..COM4 (only IER and MCR have meaning here)
    std::uint8_t uart[4][8];
    // SCH3116
    std::uint8_t sch_config;   // 1 while in configuration mode
    std::uint8_t sch_index;    // configuration index
    std::uint8_t sch_ldn;      // selected logical device
    std::uint8_t sch_hwm_index;
    std::uint8_t sch_global[0x30];   // configuration registers 0x00..0x2F
    std::uint8_t sch_ldn_a[0x100];   // logical device 0x0A
    std::uint8_t sch_runtime[ZQ4M_SCH_RUNTIME_SIZE];
    std::uint8_t sch_hwm[0x100];     // hardware-monitor registers
};

// The board logs the line of each interrupt in the order it raised them, so that every process
// sees them in that order. The log holds the last ZQ4M_BOARD_IRQ_LOG - 1 for sure (about two
// seconds of video); the oldest entry may be being overwritten by the next interrupt.
inline constexpr std::uint32_t ZQ4M_BOARD_IRQ_LOG = 256;

// The object's header. The interrupt counters are futex words; everything else is taken
// under the mutex.
struct zq4m_board {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t size;
    std::uint32_t bank_offset;         // offset of RAM A in the object
    pthread_mutex_t lock;              // process-shared, robust
    std::uint32_t irq_count[ZQ4M_BOARD_IRQS];
    std::uint32_t irq_pending[ZQ4M_BOARD_IRQS];
    std::uint32_t irq_seq;                      // interrupts raised on all lines together
    std::uint8_t irq_log[ZQ4M_BOARD_IRQ_LOG];   // the line of interrupt n at n % ZQ4M_BOARD_IRQ_LOG
    std::uint32_t bank_gen[ZQ4M_BOARD_BANKS];  // counts changes of each bank's contents
    zq4m_board_regs r;
};

// Layout of the object: the header in the first 64 KiB, then RAM A, RAM B, GRAM A, GRAM B.
inline constexpr std::size_t ZQ4M_BOARD_BANK_OFFSET = 65536;
inline constexpr std::size_t ZQ4M_BOARD_SIZE = ZQ4M_BOARD_BANK_OFFSET + ZQ4M_BOARD_BANKS * ZQ4M_BANK_BYTES;
static_assert(sizeof(zq4m_board) <= ZQ4M_BOARD_BANK_OFFSET);
static_assert(ZQ4M_BOARD_BANK_OFFSET % 32768 == 0, "windows map banks page by page");

// ---- creating and attaching ------------------------------------------------------------------
// The emulator: creates the object, or resets one left by an earlier run (processes still
// attached keep working on it), and returns its mapping; nullptr on failure.
zq4m_board* board_create();
// Maps the existing object; nullptr when there is none. The mapping is kept for the life of
// the process (repeated calls return the same pointer).
zq4m_board* board_attach();
// Removes the object's name (the emulator at exit); the mapping stays valid.
void board_destroy();
// Drops this process's mapping (tests); pointers obtained earlier become invalid.
void board_detach();
// The descriptor of the attached object (for mapping windows), or -1.
int board_fd();
// Start of a bank's 512 KiB in the mapping. Whoever writes a bank directly (not through a
// window or board_capture) calls board_bank_changed afterwards, so that the windows of every
// process load the new contents at their next page select.
std::uint8_t* board_bank(zq4m_board* b, int bank);
void board_bank_changed(zq4m_board* b, int bank);
std::uint32_t board_bank_gen(zq4m_board* b, int bank);
// The board's lock, for work on the banks that must not interleave with a capture.
void board_lock(zq4m_board* b);
void board_unlock(zq4m_board* b);

// ---- I/O privilege of this process --------------------------------------------------------------
// Attaches the board for port access (ThreadCtl with _NTO_TCTL_IO); 0, or -1 when there is no
// board. board_io() is the board the port calls act on, nullptr before that.
int board_io_attach();
zq4m_board* board_io();

// ---- interrupts --------------------------------------------------------------------------------
std::uint32_t board_irq_count(zq4m_board* b, int line);
// Blocks until the count of line differs from seen, or timeout_ms passes (negative: no
// limit); returns the count.
std::uint32_t board_irq_wait(zq4m_board* b, int line, std::uint32_t seen, int timeout_ms);
// Counts one interrupt on line, marks it pending, logs it after every earlier interrupt of any
// line and wakes every waiter.
void board_irq_raise(zq4m_board* b, int line);
// The number of interrupts raised on all lines together.
std::uint32_t board_irq_seq(zq4m_board* b);
// Blocks until interrupt number *next has been raised, or timeout_ms passes (negative: no
// limit). Puts the lines of interrupts *next, *next + 1, ... in the order they were raised into
// lines (at most max of them), moves *next past them and returns how many. Interrupts the log no
// longer holds are skipped (*next moves past them too); a count that went back (the board was
// made anew) starts over from the board's count. 0 on timeout or without a board.
int board_irq_next(zq4m_board* b, std::uint32_t* next, std::uint8_t* lines, int max, int timeout_ms);

// ---- ports (the side effects of each access are in here) ----------------------------------------
std::uint8_t board_in8(zq4m_board* b, unsigned port);
std::uint16_t board_in16(zq4m_board* b, unsigned port);
void board_out8(zq4m_board* b, unsigned port, std::uint8_t v);
void board_out16(zq4m_board* b, unsigned port, std::uint16_t v);

// ---- what the emulator reads and sets -----------------------------------------------------------
std::uint8_t board_csr1(zq4m_board* b);
std::uint8_t board_csr2(zq4m_board* b);
std::uint8_t board_csr3(zq4m_board* b);
// Frames per exposure from the frame register: 256 - byte, a byte of 0 meaning 256.
int board_frames(zq4m_board* b);
int board_shutter(zq4m_board* b);     // CSR2 bits 0..2
int board_gain(zq4m_board* b);        // gain counter 0..127
void board_set_gain(zq4m_board* b, int pos);
std::uint8_t board_dobs(zq4m_board* b);
// The page register behind a page-select port (0x110, 0x112, 0x136), and the bank its window
// shows (GRAM A or B by CSR3 bit 2); -1 for another port.
int board_page(zq4m_board* b, unsigned page_port, int* bank);
int board_dac(zq4m_board* b, int i);  // DAC 0..3, signed counts
// Capture enable of RAM A (bank 0) or RAM B (bank 1) in CSR1.
bool board_capture_enabled(zq4m_board* b, int bank);
// Writes n bytes (at most 524288) into RAM A or RAM B at readout, only if the bank's capture
// enable is set at that moment; returns 1 when written, 0 when the bank was frozen.
int board_capture(zq4m_board* b, int bank, const std::uint8_t* image, std::size_t n);
void board_set_ain(zq4m_board* b, int ain, int counts);          // clamped to 0..8191
void board_set_ain_volts(zq4m_board* b, int ain, double volts);  // 5 V / 8192 per count
void board_set_dibs(zq4m_board* b, std::uint8_t v);
// Hardware-monitor temperatures: the processor in sixteenths of a degree, the board whole.
void board_set_temps(zq4m_board* b, double cpu_c, int pcb_c);
