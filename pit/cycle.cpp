// One release of the compression worker: the frame from the bank tracking does not use, its
// grab file, the transform and the coded stream.
#include "hw/hw.h"
#include "lib/runtime.h"
#include "pit/pit.h"

pit_state pit_block;

int pit_save(const std::uint8_t* image)
{
    char sysname[1024];
    zq4m_fname_raw(sysname, sizeof sysname, "pit", zq4m_time());
    int r = zq4m_grab_write(sysname, image);
    if (r == -1)
        zq4m::fprintf(stderr, "zq4m_pit: can't open save file %s\n", sysname);
    if (r < 0)
        zq4m::perror("zq4m_pit");
    return 0;
}

void zq4m_pit_cycle(zq4813_rec* rec, std::uint8_t* rama_window, std::uint8_t* ramb_window)
{
    // Tracking uses bank B while track_b is set, so compression takes bank A, and the other way.
    const bool bank_a = zq4m_status_get(rec) & ZQ4M_ST_TRACK_B;
    const char* bank = bank_a ? "rama" : "ramb";
    const int port = bank_a ? ZQ4M_RAMA_PAGE : ZQ4M_RAMB_PAGE;
    std::uint8_t* window = bank_a ? rama_window : ramb_window;
    std::uint8_t* copy = bank_a ? rec->rama_image : rec->ramb_image;

    rec->pit_pending = 2;
    if (window)
        zq4m_ram_copy(bank, copy, port, window, ZQ4M_RAM_WINDOW);
    pit_save(copy);
    pit_take_pixels(&pit_block, copy);

    rec->pit_pending = 3;
    do_haar(&pit_block);
    do_signs(&pit_block);

    rec->pit_pending = 4;
    do_bitplanes(&pit_block);
    rec->pit_pending = 0;
}
