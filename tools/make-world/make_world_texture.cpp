// Writes the paving texture of the demo world (Data/world/paving.png): warm
// sandstone slabs in a running bond with dark joints and a little grain, so the
// island reads as stone over any camera picture.
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/cli/cli.h"

namespace {

// A multiple of both slab sides, with an even number of rows (128 / 16 = 8), so the joints line up
// when the texture repeats.
constexpr int kSize = 128;

// Small deterministic hash for the grain; the texture is the same on every run.
uint32_t hash(uint32_t x)
{
    // Products wrap at 32 bits. The shifts bring high bits down, which matters because callers
    // keep only small remainders. Zero maps to zero.
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* const usage =
        "usage: make-world-texture OUT.png\n"
        "Writes the paving texture of the demo world (shipped as Data/world/paving.png).\n";
    const int answered = cliAnswerStandard(argc, argv, "make-world-texture", usage);
    if (answered >= 0) return answered;
    if (argc == 2 && cliLooksLikeOption(argv[1]))
        return cliUsageError("make-world-texture", std::string("unknown option ") + argv[1]);
    if (argc != 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::vector<uint8_t> rgb(kSize * kSize * 3);
    const int slabW = 32, slabH = 16;
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const int row = y / slabH;
            // Odd rows shift by half a slab: at x = 20, y = 18 the row is 1, shifted is 36 and the
            // column 1.
            const int shifted = x + (row % 2) * slabW / 2;
            const int col = shifted / slabW;
            const bool joint = (y % slabH) < 2 || (shifted % slabW) < 2;
            // Column terms reach at most 52, less than the row step of 97, so no two slabs share
            // an input.
            const uint32_t slab = hash(uint32_t(row * 97 + col * 13 + 1));
            // The cast comes before the subtraction, as unsigned values would wrap below zero. The
            // tint runs from -20 to 19.
            const int tint = int(slab % 40) - 20;
            const int grain = int(hash(uint32_t(y * kSize + x)) % 24) - 12;
            int r, g, b;
            if (joint) {
                r = 70;
                g = 58;
                b = 48;
            } else {
                r = 214 + tint + grain;
                g = 172 + tint + grain;
                b = 112 + tint / 2 + grain;
            }
            uint8_t* p = &rgb[(y * kSize + x) * 3];
            // With the present colours red stays within 182 to 244. The clamp matters if they
            // change, since 260 would be stored as 4.
            p[0] = uint8_t(r < 0 ? 0 : r > 255 ? 255 : r);
            p[1] = uint8_t(g < 0 ? 0 : g > 255 ? 255 : g);
            p[2] = uint8_t(b < 0 ? 0 : b > 255 ? 255 : b);
        }
    }

    // Opening empties an existing file, so it comes after the argument checks.
    FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by jumping back to this setjmp, so it must stand before the writing
    // calls. Any failure in them ends in this branch, which releases everything.
    if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
        std::fprintf(stderr, "%s: cannot write PNG\n", argv[1]);
        png_destroy_write_struct(&png, &info);
        std::fclose(out);
        return 1;
    }
    png_init_io(png, out);
    png_set_IHDR(png, info, kSize, kSize, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows go out top first, 384 bytes each without padding.
    for (int y = 0; y < kSize; ++y) png_write_row(png, &rgb[y * kSize * 3]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
    return 0;
}
