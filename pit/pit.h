// The compression worker zq4m_pit: a wavelet bit-plane coder for whole camera frames and the
// packet stream that carries one coded frame to the ground, coarse first.
//
// The coder transforms the 740 x 460 active pixels with a reversible integer Haar transform,
// separates the signs from the magnitudes and codes the magnitudes one bit plane at a time:
// each plane is a quadtree of 2 x 2 blocks whose non-zero bytes are run-length coded with a
// sentinel symbol and squeezed two 4-bit symbols to a byte. Every buffer lives in one static
// state block; nothing is allocated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/zq4813.h"

inline constexpr int PIT_WIDTH = 740;
inline constexpr int PIT_HEIGHT = 460;
inline constexpr int PIT_COEFS = PIT_WIDTH * PIT_HEIGHT;   // 340400
inline constexpr int PIT_PLANE = 85100;                    // quad plane of 740 x 460
inline constexpr int PIT_TREE = 113621;                    // quadtree of 740 x 460
inline constexpr int PIT_BUDGET = 10637;                   // code bytes of one image, then stop

// The compression state block: the coefficients and every buffer of the coder.
struct pit_state {
    std::uint32_t header;                // always 0
    std::int32_t coef[PIT_COEFS];        // pixels, then coefficients (row-major, 740 wide)
    std::uint8_t sign[PIT_PLANE];        // quad plane of the signs
    std::uint8_t u[PIT_TREE];            // quadtree of the new-sign plane of the current bit
    std::uint8_t v[PIT_TREE];            // quadtree of the current bit plane
    std::uint8_t code[PIT_TREE];         // run-length code of one tree
    std::uint8_t out[PIT_TREE];          // squeezed code of one tree
};
static_assert(sizeof(pit_state) == 1901188);
static_assert(offsetof(pit_state, coef) == 4);
static_assert(offsetof(pit_state, sign) == 1361604);
static_assert(offsetof(pit_state, u) == 1446704);
static_assert(offsetof(pit_state, v) == 1560325);
static_assert(offsetof(pit_state, code) == 1673946);
static_assert(offsetof(pit_state, out) == 1787567);

// ---- the coder -----------------------------------------------------------------------------

// The smallest n >= 1 with 2^n >= m: the number of transform levels of an image whose larger
// side is m.
int mylog(int m);

// Forward Haar transform in place of rows x cols coefficients. compact 0 keeps the full row
// stride at every level (the layout the stream uses); non-zero uses each level's width as the
// stride. Sizes up to 744 x 480 (larger ones are left as they are). Afterwards each level's averages sit in the top-left quarter, its horizontal details
// to the right, the vertical details below and the diagonal details diagonally.
void htrans(std::int32_t* x, int rows, int cols, int compact);

// Signs into the quad plane sign (width x height), every coefficient replaced by its
// magnitude. Returns the count of negatives.
int signs(std::uint8_t* sign, std::int32_t* x, int width, int height);

// The quad planes of bit `bit`: v marks the coefficients with that bit set, u those among them
// that become significant at this bit and are negative. Both are cleared over the tree size
// first. Returns the count of coefficients with the bit set.
int bitplane(std::uint8_t* u, std::uint8_t* v, const std::uint8_t* sign, const std::int32_t* x, int width, int height,
             int bit);

int pitQuad2xPlaneSize(int width, int height);
int pitQuad2xTreeSize(int width, int height);
// Builds the upper levels of the quadtree over level0 (which may already be tree[0..]);
// returns the tree length.
int pitQuad2xTree(std::uint8_t* tree, const std::uint8_t* level0, int width, int height);
// Keeps the non-zero bytes of the tree, and its root; returns the packed length. May work in
// place.
int pitQuad2xPack(std::uint8_t* packed, const std::uint8_t* tree, int length);
// The least frequent symbol value 0..15, the smallest on ties.
int pitQuadGetSentinel(const std::uint8_t* symbols, int count);
// Sentinel run-length code of count symbols (values 0..15); returns the code length. The code
// of a packed tree is at most count + 1 symbols long (its sentinel never occurs in it).
int pitQuadEncode(std::uint8_t* code, const std::uint8_t* symbols, int count);
// Two 4-bit symbols per byte after a byte that says whether count is odd; returns
// (count + 1) / 2 + 1.
int pitQuadSqueeze(std::uint8_t* out, const std::uint8_t* code, int count);

// The coder's steps on the state block (740 x 460).
void do_haar(pit_state* s);
int do_signs(pit_state* s);
std::uint32_t do_mask(const pit_state* s);

// Takes the 740 x 460 active pixels of a bank image (525 stored lines of 910 bytes,
// interlaced) into the coefficient region.
void pit_take_pixels(pit_state* s, const std::uint8_t* image);

// ---- the stream ------------------------------------------------------------------------------

inline constexpr int PIT_QUEUE_PRIORITY = 43;   // priority argument of the stream packets on the queue
inline constexpr int PIT_ADDRESS = 2;
inline constexpr int PIT_DATA_MAX = 128;           // code bytes per data packet
inline constexpr int PIT_PACKET_BUF = 3648;

// Packet types.
inline constexpr int PIT_T_IMAGE_START1 = 103;
inline constexpr int PIT_T_IMAGE_START2 = 97;
inline constexpr int PIT_T_IMAGE_START3 = 121;
inline constexpr int PIT_T_OBJECT_START = 113;
inline constexpr int PIT_T_SIGN_DATA = 117;
inline constexpr int PIT_T_PLANE_DATA = 118;
inline constexpr int PIT_T_OBJECT_END = 112;
inline constexpr int PIT_T_IMAGE_END1 = 120;
inline constexpr int PIT_T_IMAGE_END2 = 96;
inline constexpr int PIT_T_IMAGE_END3 = 102;

// Where the finished packets go and how the worker waits after a plane. The worker uses the
// output queue and a one-second sleep; tests and measuring tools put their own in.
struct pit_io {
    int (*send)(const std::uint8_t* frame, int len, void* ctx);   // one whole serial frame
    void (*pause)(void* ctx);                                       // after every object end
    void* ctx;
};
// The worker's: zq4m_mqueue at priority 43 and a sleep of 1 second.
extern const pit_io pit_io_queue;
// Sets where the stream goes (the worker's by default).
void pit_set_io(const pit_io* io);

// Stream position of the image being coded.
extern int obj_id;
extern int obj_bit;

int pit_write(int address, const std::uint8_t* body, int n);
int start_image(int address);
int roiSpecEncode(std::uint8_t* buf, int pos);
int objSpecEncode(std::uint8_t* buf, int pos);
int allocHeaderEncode(std::uint8_t* buf, int pos);
int objHeaderEncode(std::uint8_t* buf, int pos);
int start_object(int address);
int dump_data(int address, int type, const std::uint8_t* bytes, int length);
int end_object(int address);
int end_image(int address);

// What do_bitplanes sent, for the measuring tools.
struct pit_result {
    int planes;          // bit planes coded and sent
    int code_bytes;      // squeezed code bytes of those planes
    int packets;         // packets sent
    int frame_bytes;     // bytes of all those serial frames
    int lowest_bit;      // the last bit sent, -1 when none
    int plane_bytes[32]; // squeezed code bytes (sign and plane) of each bit sent, by bit
};
// The code bytes after which an image ends (PIT_BUDGET unless a measuring tool or a test sets
// another; a negative value sends every plane).
void pit_set_budget(long bytes);
// Codes and sends one transformed image (after do_haar and do_signs). Returns 3.
int do_bitplanes(pit_state* s);
// The figures of the last do_bitplanes.
const pit_result& pit_last_result();

// ---- the worker ------------------------------------------------------------------------------

// The worker's state block.
extern pit_state pit_block;

// Writes the grab file (tag "pit") of a bank copy. 0.
int pit_save(const std::uint8_t* image);

// One release: bank choice by track_b, copy, grab file, transform, coding and sending, with
// pit_pending stepping 2, 3, 4, 0. rama/ramb are the banks' windows (null when not attached).
void zq4m_pit_cycle(zq4813_rec* rec, std::uint8_t* rama_window, std::uint8_t* ramb_window);
