// The acquisition worker's cycle and its frame saves.
#include "acq/acq.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "lib/runtime.h"
#include "plat/paths.h"
#include "cen/cen.h"

// Counts only the saves made with filename-wrap set, and is raised after the name is built, so the
// first save is acq.00 and the 17th writes acq.00 again.
int acq_saves = 0;

namespace {

constexpr const char* NAME = "zq4m_acq";

// Filled by the detector and read by the measuring loop later in the same cycle; being at file
// scope, they are shared by every call.
int positions[ZQ4M_ACQ_MAX];
int classes[ZQ4M_ACQ_MAX];

}  // namespace

int acq_save(const zq4813_rec* rec, const std::uint8_t* image)
{
    char sysname[1024];
    if (zq4m_status_get(rec) & ZQ4M_ST_FILENAME_WRAP) {
        std::snprintf(sysname, sizeof sysname, "/home/zq4m/acq.%02d.grab", acq_saves % 16);
        ++acq_saves;
    } else {
        zq4m_fname_raw(sysname, sizeof sysname, "acq", zq4m_time());
    }
    // A result of -1 means the file could not be created, which also gets the named message; any
    // negative result adds the perror line; the cycle never sees the failure.
    int r = zq4m_grab_write(sysname, image);
    if (r == -1)
        zq4m::fprintf(stderr, "zq4m_acq: can't open save file %s\n", sysname);
    if (r < 0)
        zq4m::perror(NAME);
    return 0;
}

int zq4m_acq_cycle(zq4813_rec* rec, std::uint8_t* rama_window, std::uint8_t* ramb_window)
{
    const zq4m_geometry g = ZQ4M_GEOMETRY;
    const std::uint32_t status = zq4m_status_get(rec);
    const zq4m_frozen_bank bank = zq4m_tracking_bank(rec, rama_window, ramb_window);
    std::uint8_t* window = bank.window;
    std::uint8_t* copy = bank.copy;
    // One mode for the whole cycle.
    const std::uint32_t inhibit = rec->dibs & rec->sibs;
    const bool peak_mode = inhibit & ZQ4M_SIBS_BLOBMODE;
    const int blobsize = rec->blobsize;
    const int blobflux = rec->blobflux;

    // The progress word is set before each stage, so anyone reading the record sees which stage
    // the cycle is in.
    rec->acq_result = ZQ4M_ACQ_COPYING;
    if (window) {
        zq4m_ram_copy(bank.name, copy, bank.port, window, ZQ4M_RAM_WINDOW);
        zq4m_ram_tag(copy, rec);
        if (status & ZQ4M_ST_ACQ_SAVE) {
            rec->acq_result = ZQ4M_ACQ_SAVING;
            acq_save(rec, copy);
        }
    }

    rec->acq_result = ZQ4M_ACQ_DETECTING;
    int n = 0;
    // With a null window nothing is copied or detected, so n stays 0 and only the clearing of the
    // arrays below takes effect.
    if (window) {
        if (peak_mode) {
            n = zq4m_acquire6(positions, classes, copy, g, ZQ4M_ACQ_MIN_EXCESS);
        } else {
            // Blob mode keeps only the best-ranked blob.
            n = zq4m_acquire_blob(positions, classes, copy, g, blobsize);
            if (n > 1)
                n = 1;
        }
    }
    rec->nacq = n;

    // Both arrays are reset over all ZQ4M_NTARGETS entries, so targets left from an earlier cycle
    // with more candidates never survive.
    for (int i = 0; i < ZQ4M_NTARGETS; ++i) {
        zq4m_target_init(&rec->targets_acq[i]);
        zq4m_target_init(&rec->targets_trk[i]);
    }

    // Boxes around the candidates, de-interlaced, over the whole-bank copy.
    int xs[ZQ4M_ACQ_MAX], ys[ZQ4M_ACQ_MAX];
    bool boxed[ZQ4M_ACQ_MAX];
    // Every box is placed before any measurement starts; boxed is true only when zq4m_target_box
    // returns 0.
    for (int i = 0; i < n; ++i) {
        zq4m_offset_xy(g, positions[i], &xs[i], &ys[i]);
        boxed[i] = zq4m_target_box(bank, g, xs[i], ys[i], peak_mode, blobsize) == 0;
    }

    rec->acq_result = ZQ4M_ACQ_MEASURING;
    for (int i = 0; i < n; ++i) {
        zq4m_target* t = &rec->targets_acq[i];
        // The detected position is stored even for a candidate without a box, so it still counts
        // in nacq and is still copied and mirrored below.
        t->x = xs[i];
        t->y = ys[i];
        if (!boxed[i])
            continue;  // no bytes of this frame around it: left empty, never tracked
        if (peak_mode) {
            zq4m_track6(t, copy, g, ZQ4M_ACQ_MIN_EXCESS);
        } else {
            // Three passes let the box converge on the spot.
            for (int k = 0; k < 3; ++k)
                zq4m_track_blob(t, copy, g, blobsize, blobflux);
        }
        // The class replaces whatever state the measurement set; a single candidate keeps the
        // measured state.
        if (classes[i] == ZQ4M_CLASS_PAIRED)
            t->state = ZQ4M_TS_PAIRED;
        else if (classes[i] == ZQ4M_CLASS_CROWDED)
            t->state = ZQ4M_TS_CROWDED;
    }

    const bool mirror = status & ZQ4M_ST_MIRROR_MODE;
    for (int i = 0; i < n; ++i) {
        zq4m_target* t = &rec->targets_acq[i];
        // Mirroring happens after measuring: y becomes height - y (row 100 becomes 360 in a
        // 460-row frame), and dy changes sign.
        if (mirror) {
            t->y = g.height - t->y;
            t->dy = -t->dy;
        }
        // targets_trk becomes a byte copy of the final target, after mirroring.
        std::memcpy(&rec->targets_trk[i], t, sizeof *t);
    }

    rec->acq_result = ZQ4M_ACQ_IDLE;
    return n;
}
