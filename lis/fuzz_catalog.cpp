// Fuzz target: a catalogue pair loaded from arbitrary bytes. The input is split in two at its
// first byte's share: the star file, then the triangle file.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "lis/lis.h"
#include "plat/paths.h"

namespace {
std::string setup()
{
    std::string root = std::filesystem::temp_directory_path().string() + "/zq4m-fuzz-lis." + std::to_string(getpid());
    std::filesystem::create_directories(root + "/home/zq4m");
    setenv(ZQ4M_ROOT_ENV, root.c_str(), 1);
    return root;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string root = setup();
    static auto rec = std::make_unique<zq4813_rec>();
    if (size == 0)
        return 0;
    std::size_t split = 1 + (size - 1) * data[0] / 255;
    {
        std::ofstream s(root + "/home/zq4m/lis.8.cat.s.dat", std::ios::binary | std::ios::trunc);
        s.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(split - 1));
        std::ofstream t(root + "/home/zq4m/lis.8.8.cat.t.dat", std::ios::binary | std::ios::trunc);
        t.write(reinterpret_cast<const char*>(data + split), static_cast<std::streamsize>(size - split));
    }
    std::FILE* devnull = std::freopen("/dev/null", "w", stdout);
    (void)devnull;
    zq4m_init(rec.get());
    lis_read("fuzz", rec.get(), 0);
    // Whatever loaded must be safe to trim and to identify against.
    for (int i = 0; i < n_sky_triangles; ++i)
        if (sky_triangles[i].vs >= n_sky_stars || sky_triangles[i].vm >= n_sky_stars ||
            sky_triangles[i].vl >= n_sky_stars || (i && sky_triangles[i].s < sky_triangles[i - 1].s))
            __builtin_trap();
    rec->nacq = 0;
    double q[4];
    do_lis(q, "fuzz", rec.get());
    lis_trim("fuzz", rec.get());
    return 0;
}
