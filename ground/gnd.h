// Ground side of the tracker's serial lines: the frame reader, the packet decoders, the JSON
// log lines and the live summary.
//
// Each line's byte stream is cut into serial frames ("QXV", a variable-length count, the
// address byte, the body). Every frame is checked against what the tracker sends: the
// address byte and, for addresses 8 and 10, the packet type with its fixed length and its
// CRC-16. Clean frames are decoded into the records below; everything else is reported as
// malformed with the reason, and the reader starts again at the next sync, so a corrupt or
// truncated frame costs only itself. Bytes outside any frame are reported too: the command
// echoes of the monitors are plain text on the GSE line.
//
// Nothing here allocates: one reader per line keeps its bytes in a fixed buffer and hands
// each packet to a sink while the bytes it points into are valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "plat/neutrino.h"

// ---- what the tracker sends ------------------------------------------------------------------

inline constexpr int GND_LINES = 4;            // "/dev/ser1" .. "/dev/ser4"
inline constexpr int GND_TEXT_MAX = 1024;      // longest text body the own output sends
inline constexpr int GND_PIT_MAX = 256;        // longest compressed-image body (with address)
inline constexpr int GND_IMAGE_BYTES = 910;    // bytes of one stored image line
inline constexpr int GND_IMAGE_LINES = 525;    // stored lines per frame

// Packet types (first body byte) under address 8 and 10.
inline constexpr int GND_T_IMAGE_FIRST = 10;
inline constexpr int GND_T_IMAGE_LINE = 11;
inline constexpr int GND_T_IMAGE_END = 12;
inline constexpr int GND_T_ACS = 16;
inline constexpr int GND_T_GML2 = 17;
inline constexpr int GND_T_HRTB = 18;

// Whole frame lengths of the fixed packets.
inline constexpr int GND_ACS_LEN = 52;
inline constexpr int GND_GML2_LEN = 261;
inline constexpr int GND_HRTB_LEN = 589;
inline constexpr int GND_IMAGE_LEN = 919;
inline constexpr int GND_IMAGE_END_LEN = 6;

enum gnd_kind {
    GND_MALFORMED = 0,  // bytes that make no frame the tracker sends (see error)
    GND_TEXT,           // address 0: one formatted text
    GND_UNFRAMED,       // text outside any frame (command echoes)
    GND_ACS,            // address 10, type 16
    GND_GML2,           // address 8, type 17
    GND_HRTB,           // address 8, type 18
    GND_IMAGE_LINE,     // address 8, types 10 and 11
    GND_IMAGE_END,      // address 8, type 12
    GND_PIT,            // address 2, the compressed-image stream
    GND_NKINDS
};

// Name of a kind as written in the log ("acs", "gml2", ...).
const char* gnd_kind_name(int kind);

// One target block as sent: 16 bytes (acquisition form), 68 (tracked) or 72 (tracked with
// four bytes of padding).
struct gnd_target {
    int form;            // 16, 68 or 72
    int index;           // element of targets_acq / targets_trk the block carries
    float x, y;          // reference pixel plus centroid offset
    int peak, background, flux;
    int star, votes;     // acquisition form
    std::uint8_t box[49];
    int state, amplitude;
    float fwhm;          // tracked forms
    std::uint32_t pad;   // the padding bytes of the 72-byte form (0 when sent correctly)
};

// The first bytes of every telemetry packet after its CRC: tracker_id, a zero byte and the
// 16-bit tlm_count.
struct gnd_tlm_id {
    int tracker_id, zero, tlm_count;
};

// The ACS and gml2 packets go on with the same eight status bytes.
struct gnd_tlm_head : gnd_tlm_id {
    int lis_stage, seq_state, lis_busy, pit_pending;
    int track_result;    // ACS byte 16: track_result, or 12 unless bit 2 is set in dibs and sibs
    int sibs, dibs, dobs;
};

struct gnd_acs : gnd_tlm_head {
    double q_acs[4];
};

struct gnd_gml2 : gnd_tlm_head {
    int k, m, n;         // tlm_count mod 8, 24, 32 (of the unwrapped count, see gnd_reader)
    float qr[4], q_trk[4];
    std::uint32_t tlm_time_s, status;
    int rama_status, ramb_status, acq_result, zero66, tlm_time_ms, csr1, csr2;
    int wcount;          // wcount of worker k
    int zero72;
    int dac[4];
    float magnitude;
    int adc1, adc2;      // element k of adc1 and adc2
    // Sub-commutated slots of row k, as sent; gnd_gml2_slot gives them names and values.
    int a, b;
    std::uint8_t c[2];
    float d, e;
    std::uint8_t g[4];
    gnd_target acq;      // targets_acq element n
    gnd_target trk;      // targets_trk element k (with padding)
    gnd_target trk2;     // targets_trk element 8 + m
};

struct gnd_hrtb : gnd_tlm_id {
    gnd_target trk[8];
};

struct gnd_image_line {
    int sub;                    // 10 first line, 11 later lines, 12 end
    int line;                   // stored line 0..524
    const std::uint8_t* data;   // GND_IMAGE_BYTES bytes, valid in the sink only
};

// One packet of the compressed-image stream: up to 16 numeric fields named by its type,
// and the code bytes of the data packets.
struct gnd_pit {
    int type;
    const char* name;           // "image_start1", "object_start", "sign_data", ...
    int nval;
    const char* const* names;   // names of the nval values
    std::int64_t val[16];
    int obj_id;                 // -1 for packets without one
    const std::uint8_t* data;   // code bytes (sign_data, plane_data), valid in the sink only
    int ndata;
};

// One decoded (or rejected) piece of a line's stream.
struct gnd_packet {
    int line;                   // 1..4
    int kind;                   // gnd_kind
    long long offset;           // stream offset of the first byte
    int length;                 // bytes it covers
    int address;                // address byte, -1 outside a frame
    int type;                   // packet type (first body byte), -1 when there is none
    int has_crc;                // the kind carries a CRC-16
    int crc_ok;
    unsigned crc_sent, crc_calc;
    int decoded;                // the fields below are filled (also after a CRC mismatch)
    char error[200];            // empty when the packet is clean
    const std::uint8_t* raw;    // the bytes covered, valid in the sink only
    const char* text;           // GND_TEXT, GND_UNFRAMED: the characters (not terminated)
    int ntext;
    gnd_acs acs;
    gnd_gml2 gml2;
    gnd_hrtb hrtb;
    gnd_image_line img;
    gnd_pit pit;
};

using gnd_sink = void (*)(const gnd_packet* p, void* ctx);

// ---- the frame reader ------------------------------------------------------------------------

inline constexpr int GND_BUF = 8192;
inline constexpr int GND_RUN = 1024;

struct gnd_reader {
    int line;
    std::uint8_t buf[GND_BUF];  // bytes not yet consumed
    int len;
    long long base;             // stream offset of buf[0]
    std::uint8_t run[GND_RUN];  // pending bytes outside any frame
    int nrun;
    int run_binary;             // the pending run holds bytes that are not text
    long long run_off;
    int tlm_last;               // last 16-bit tlm_count seen in a gml2 packet, -1 none
    long long tlm_wraps;        // times the 16-bit count wrapped on this line
    gnd_packet pkt;             // the packet handed to the sink
};

void gnd_reader_init(gnd_reader* r, int line);
// Feeds n bytes of the line's stream; the sink sees every packet completed by them.
// Returns the number of packets handed to the sink.
int gnd_feed(gnd_reader* r, const std::uint8_t* bytes, int n, gnd_sink sink, void* ctx);
// The stream ended or went quiet: what is pending is reported (a partial frame as
// truncated) and the reader starts afresh. Returns the number of packets handed on.
int gnd_flush(gnd_reader* r, gnd_sink sink, void* ctx);

// ---- decoding one frame ----------------------------------------------------------------------

// Checks the frame header at p (n bytes available, p[0..2] == "QXV"). Returns the whole
// frame's length when the header (count, address and, for addresses 2, 8 and 10, the packet
// type) is one the tracker sends, 0 when more bytes are needed to tell, -1 with the reason in
// why (at least 160 bytes) when it is not. *hdr is set to the bytes before the address byte.
int gnd_frame_check(const std::uint8_t* p, int n, int* hdr, char* why);
// Decodes one whole frame whose header passed gnd_frame_check into pkt (line, offset are
// left to the caller). tlm_wraps extends the 16-bit tlm_count for the gml2 selectors.
// Returns 0 when clean, -1 when malformed (reason in pkt->error).
int gnd_decode(const std::uint8_t* f, int n, int hdr, long long tlm_wraps, gnd_packet* pkt);

// The variable-length unsigned number at p (at most n bytes); returns the bytes used, 0 when
// more are needed, -1 when it is not one (more than four bytes).
int gnd_uv(const std::uint8_t* p, int n, std::uint32_t* value);

// Names and values of the sub-commutated slots of a gml2 packet: up to 8 entries of row k.
struct gnd_slot {
    const char* name;
    double value;
    int integer;                // the value is an integer
    int angle;                  // an angle in radians
};
int gnd_gml2_slots(const gnd_gml2* g, gnd_slot* out);

// ---- the log -----------------------------------------------------------------------------------

// Writes one JSON object (no newline) for p into out (cap bytes, at least 256); t is the
// time of reception in seconds. Returns its length; a longer object is cut short at a field
// boundary and marked "cut":true, so every line stays valid JSON.
int gnd_json(const gnd_packet* p, double t, char* out, int cap);
inline constexpr int GND_JSON_MAX = 16384;

// ---- attitude ----------------------------------------------------------------------------------

// Right ascension, declination and roll in degrees of a quaternion (q1, q2, q3, scalar q4)
// whose matrix maps equatorial to body axes, the body z axis being the boresight: the 3-1-3
// angles (ra + 90 deg, 90 deg - dec, roll). RA in [0, 360). Returns -1 when q is not finite
// or not a unit quaternion to 1e-3.
int gnd_q2radec(const double q[4], double* ra, double* dec, double* roll);

// ---- the summary ---------------------------------------------------------------------------

struct gnd_line_stats {
    long long bytes;
    long long packets[GND_NKINDS];
    long long malformed;        // packets with an error, of any kind
    long long crc_fail;
    char last_error[200];
};

struct gnd_summary {
    double t0, now;
    gnd_line_stats lines[GND_LINES + 1];   // index 1..4
    int have_acs, have_gml2, have_hrtb;
    gnd_acs acs;                // last clean ACS packet
    int acs_line;
    double acs_t;
    gnd_gml2 gml2;              // last clean gml2 packet
    double gml2_t;
    gnd_hrtb hrtb;
    double hrtb_t;
    // Collected from the sub-commutated rows.
    int have_row[8];
    gnd_gml2 row[8];            // last gml2 packet of each row k
    int have_adc[8];
    int adc1[8], adc2[8];
    int wcount[8];
    gnd_target acq[32], trk[32];
    int have_acq[32], have_trk[32];
    // Which acquisition the target rows belong to. A row keeps the full telemetry count of the
    // packet it came in (acq_tlm, trk_tlm); rows of packets from acq_from on are of the
    // acquisition the tracker holds now, earlier ones may be of one before it (a row of the
    // 32 takes 32 status packets to come round again).
    long long acq_tlm[32], trk_tlm[32];
    long long acq_from;
    int have_tlm;
    long long tlm_full;         // full count of the newest status packet
    int run;                    // runs of the tracker seen (its count started again)
    int line_seen[GND_LINES + 1], line_run[GND_LINES + 1];
    long long line_tlm[GND_LINES + 1];  // full count of each line's last packet
    int acq_jobs;               // the acquisition worker's jobs (row 4), -1 not known
    long long acq_jobs_tlm;     // full count of the packet that told them
    int acq_seq, acq_lis;       // seq_state and lis_stage of the newest status packet, -1 not known
    // Image lines and the compressed stream.
    long long image_lines, images_done;
    int image_seen[GND_IMAGE_LINES];
    int image_count;            // distinct lines of the image being received
    long long pit_packets, pit_images, pit_objects, pit_bytes;
    int pit_last_obj;
    // The last texts (ring).
    char texts[6][128];
    int ntexts;
    long long last_tlm;         // for the tlm_count step check
    long long tlm_steps_bad;
};

void gnd_summary_init(gnd_summary* s, double t0);
// Takes one packet into the summary (clean packets update the picture; every packet counts).
void gnd_summary_add(gnd_summary* s, const gnd_packet* p, double t);
// Target row i (acquisition or tracked) belongs to the acquisition the tracker holds now:
// it came in a status (or target) packet built after that acquisition had ended. A row from
// before it, or received while an acquisition was running, is not (until it comes again).
int gnd_summary_acq_now(const gnd_summary* s, int i);
int gnd_summary_trk_now(const gnd_summary* s, int i);
// The picture as text: the full page (live mode) or one line (plain mode).
int gnd_summary_page(const gnd_summary* s, char* out, int cap);
int gnd_summary_line(const gnd_summary* s, char* out, int cap);

// Engineering value of an analogue input (0..15) from its counts, with its unit text.
double gnd_adc_value(int ain, int counts, const char** unit);

// ---- the serial lines ----------------------------------------------------------------------

// The ground end of one serial line.
struct gnd_serial {
    int n;                      // 1..4
    int fd;                     // read/write end, -1 when the line is not held
    int keep;                   // a descriptor that keeps a pty's tracker end open, or -1
    int created;                // the link at the mapped path is ours (removed at close)
    char path[512];             // the mapped "/dev/serN"
    char dev[128];              // the tracker end (pty name) when created
    zq4m_serial line;           // the platform's line, when created
};

// Creates line n as a pseudo-terminal in raw mode with a link to its tracker end at the
// mapped "/dev/serN" (zq4m_serial_create; an old link there is replaced, any other file is
// left alone and the call fails). Returns 0 or -1 with a message on stderr.
int gnd_serial_create(int n, gnd_serial* s);
// Opens an existing "/dev/serN" (mapped) as the ground end: a serial device or a FIFO.
int gnd_serial_attach(int n, gnd_serial* s);
// Closes the line and removes the link it created.
void gnd_serial_close(gnd_serial* s);

// Frames a command in the plain framing of the command monitor: the text, which must be
// printable, then a line feed. Returns the length written to out, or -1 with the reason in
// why when the text cannot be sent that way (empty, too long, or not printable).
int gnd_plain_command(const char* text, char* out, int cap, char* why, int whycap);
