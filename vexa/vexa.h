// The launcher's pacing of restarts.
#pragma once

// A program that ends within this time of its start did not get going (its file is missing a
// library, the record is gone, ...): it is started again only after ZQ4M_RESPAWN_PACE_MS, and
// the launcher says so once until the program runs longer. A program that ran longer is
// started again at once.
inline constexpr int ZQ4M_RESPAWN_QUICK_MS = 1000;
inline constexpr int ZQ4M_RESPAWN_PACE_MS = 1000;
