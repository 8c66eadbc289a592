// Ground decoder of the compressed-image stream: follows the packets of one image, rebuilds
// the transform coefficients bit plane by bit plane, inverts the transform and writes the
// picture as a PNG after every plane and at the end of the image.
//
// It shares nothing with the flight coder but the frame reader that hands it the packets: the
// codes are read back from what they are on the line. A damaged or cut stream costs the planes
// it touched; the message says what happened and the best image so far stays.
#pragma once

#include <cstdint>
#include <vector>

#include "ground/gnd.h"

// Largest image side the decoder takes (the tracker sends 740 x 460).
inline constexpr int GPI_MAX_SIDE = 1024;

// ---- the codes, one plane at a time -----------------------------------------------------------

// Squeezed bytes back to 4-bit symbols. Returns the symbol count, or -1 with the reason in why
// (at least 160 bytes).
int gpi_unsqueeze(const std::uint8_t* in, int n, std::uint8_t* sym, int cap, char* why);
// Sentinel run-length code back to the packed tree bytes. Returns their count, or -1.
int gpi_unrun(const std::uint8_t* code, int n, std::uint8_t* out, int cap, char* why);
// Packed quadtree (non-zero bytes level by level, the root last) back to the quad plane of a
// width x height binary image (one byte per 2 x 2 block, bits 8 4 2 1 for top-left, top-right,
// bottom-left, bottom-right). plane must hold ceil(w/2) * ceil(h/2) bytes. 0, or -1.
int gpi_untree(const std::uint8_t* packed, int n, int width, int height, std::uint8_t* plane, char* why);
// One plane's squeezed code straight to its quad plane. 0, or -1.
int gpi_plane(const std::uint8_t* code, int n, int width, int height, std::uint8_t* plane, char* why);

// Inverse of the tracker's integer Haar transform, in place, on rows x cols coefficients
// laid out as the pyramid with the full row stride.
void gpi_inverse(std::int64_t* x, int rows, int cols);

// ---- the stream ------------------------------------------------------------------------------

struct gpi_stream {
    // Where the pictures go, and the last one finished.
    char dir[512];
    char png[640];               // PNG of the image in progress ("" before its first plane)
    char last_png[640];          // PNG of the last finished image
    // The image in progress.
    int active;
    int width, height;
    double started;              // wall-clock time of its image start
    int planes;                  // planes applied
    int lowest_bit;              // bit of the last plane applied, 32 before the first
    long long code_bytes;        // code bytes of the planes applied
    long long bytes;             // data bytes received for it, applied or not
    int packets;
    int broken;                  // a plane was lost: later planes can't be placed
    // The object (bit plane) being received.
    int open;
    int obj_id, bit;
    int damaged;                 // a packet of it was lost or malformed
    std::vector<std::uint8_t> ucode, vcode;
    // Coefficients: magnitudes and signs, and the picture.
    std::vector<std::uint64_t> mag;
    std::vector<std::uint8_t> neg;
    std::vector<std::int64_t> work;
    std::vector<std::uint8_t> uplane, vplane, scratch, symbols;
    std::vector<std::uint8_t> pixels;
    // Counts and the last message.
    long long images_done, images_cut, planes_dropped, pngs_written;
    char message[256];
    int new_message;             // set when message changes; the caller clears it
};

// Sets up a decoder writing its pictures into dir (created when missing).
void gpi_init(gpi_stream* s, const char* dir);
// Takes one compressed-image packet (kind GND_PIT, clean or not) received at wall-clock time t.
void gpi_packet(gpi_stream* s, const gnd_packet* p, double t);
// The stream ended: an image in progress is kept as it is (its PNG holds the best so far).
void gpi_finish(gpi_stream* s);
// One line for a person: the image in progress and where the last one is.
int gpi_status(const gpi_stream* s, char* out, int cap);
// Writes an 8-bit grey PNG. 0, or -1 with errno set.
int gpi_png_write(const char* path, const std::uint8_t* grey, int width, int height);
// Reads a PNG as 8-bit grey. 0, or -1.
int gpi_png_read(const char* path, std::vector<std::uint8_t>* grey, int* width, int* height);
