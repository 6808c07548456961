// Pictures in memory and their PNG files.
#include "synth/synth.h"
#include "math/input_file.h"

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// This is 67,108,864 pixels: 8192 x 8192 just passes, and its RGB bytes come to 201,326,592, which
// still fits in 32 bits.
constexpr int64_t kMaxPixels = 64ll * 1024 * 1024;

// Both sides are checked as positive first, since two negative ones would give a positive product.
// The cast widens before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and pass.
bool sizeOk(int32_t width, int32_t height)
{
    return width >= 1 && height >= 1 && (int64_t)width * height <= kMaxPixels;
}

// rows(r) returns a pointer to 3 * width bytes of RGB for row r.
template <typename Rows>
int writeRgbPng(const char* path, int32_t width, int32_t height, double dpi, Rows rows)
{
    FILE* file = std::fopen(path, "wb");
    if (!file) {
        std::fprintf(stderr, "synth: cannot write \"%s\"\n", path);
        return -1;
    }
    // With no handlers given, libpng prints its error message to stderr and jumps to the setjmp
    // point below.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        std::fprintf(stderr, "synth: cannot set up PNG writing for \"%s\"\n", path);
        return -1;
    }
    // Allocated before setjmp and not changed afterwards, so the pointer still holds its value
    // when an error jumps back.
    uint8_t* row = (uint8_t*)std::malloc((size_t)width * 3);
    // setjmp returns 0 at first; an error in a later libpng call returns here with a nonzero
    // value, and this one block cleans up. The jump skips destructors, so keep objects that need
    // one out of the code from here to the end of writing.
    if (!row || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::free(row);
        std::fclose(file);
        std::fprintf(stderr, "synth: error while writing \"%s\"\n", path);
        return -1;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, (png_uint_32)width, (png_uint_32)height, 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Zero, negative, infinite or NaN dpi leaves the resolution out of the file. PNG stores whole
    // pixels per metre: 300 dpi gives 300 / 0.0254 = 11811.02, stored as 11811.
    if (dpi > 0 && std::isfinite(dpi)) {
        png_uint_32 perMetre = (png_uint_32)std::lround(dpi / 0.0254);
        png_set_pHYs(png, info, perMetre, perMetre, PNG_RESOLUTION_METER);
    }
    png_write_info(png, info);
    for (int32_t y = 0; y < height; y++) {
        // The callable fills the buffer it is handed, and its return value is not used. One buffer
        // serves every row.
        rows(y, row);
        png_write_row(png, row);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::free(row);
    // Closing flushes buffered bytes, so a full disk may show up only here.
    if (std::fclose(file) != 0) {
        std::fprintf(stderr, "synth: error while writing \"%s\"\n", path);
        return -1;
    }
    return 0;
}

}  // namespace

// The caller owns the result and releases it with arSynthPictureFree. Pixels start white, packed
// without row padding.
arSynthPicture* arSynthPictureCreate(int32_t width, int32_t height)
{
    if (!sizeOk(width, height)) {
        std::fprintf(stderr, "synth: bad picture size %dx%d\n", (int)width, (int)height);
        return nullptr;
    }
    arSynthPicture* p = (arSynthPicture*)std::malloc(sizeof(arSynthPicture));
    uint8_t* rgb = (uint8_t*)std::malloc((size_t)width * height * 3);
    // Either allocation may have failed; free accepts null, so one branch covers both.
    if (!p || !rgb) {
        std::free(p);
        std::free(rgb);
        std::fprintf(stderr, "synth: out of memory for a %dx%d picture\n", (int)width, (int)height);
        return nullptr;
    }
    std::memset(rgb, 255, (size_t)width * height * 3);
    p->width = width;
    p->height = height;
    p->rgb = rgb;
    return p;
}

// The pixels are copied, so the caller keeps its own buffer, which must hold width * height * 3
// bytes without row padding.
arSynthPicture* arSynthPictureFromRgb(const uint8_t* rgb, int32_t width, int32_t height)
{
    if (!rgb) {
        std::fprintf(stderr, "synth: no pixels given for a picture\n");
        return nullptr;
    }
    arSynthPicture* p = arSynthPictureCreate(width, height);
    if (p) std::memcpy(p->rgb, rgb, (size_t)width * height * 3);
    return p;
}

arSynthPicture* arSynthPictureLoadPng(const char* path)
{
    if (!path) return nullptr;
    // Only a regular file: a FIFO would block, a device read without end.
    char refused[160];
    FILE* file = arInputOpen(path, 1LL << 30, refused, sizeof refused);
    if (file == nullptr) {
        std::fprintf(stderr, "synth: cannot read PNG \"%s\": %s\n", path, refused);
        return nullptr;
    }
    png_image image;
    // libpng's simplified reader needs a zeroed struct with its version set before reading begins.
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    const bool begun = png_image_begin_read_from_stdio(&image, file);
    if (!begun) {
        std::fprintf(stderr, "synth: cannot read PNG \"%s\": %s\n", path, image.message);
        std::fclose(file);
        return nullptr;
    }
    // Compared while still unsigned: a width of 3,000,000,000 would turn negative in the cast.
    if (image.width > (png_uint_32)INT32_MAX || image.height > (png_uint_32)INT32_MAX ||
        !sizeOk((int32_t)image.width, (int32_t)image.height)) {
        std::fprintf(stderr, "synth: PNG \"%s\" is too large (%ux%u)\n", path,
                     (unsigned)image.width, (unsigned)image.height);
        png_image_free(&image);
        std::fclose(file);
        return nullptr;
    }
    // Set after the header is read and before decoding, this makes libpng convert grey, palette,
    // 16-bit or alpha input to 8-bit RGB.
    image.format = PNG_FORMAT_RGB;
    arSynthPicture* p = arSynthPictureCreate((int32_t)image.width, (int32_t)image.height);
    if (!p) {
        png_image_free(&image);
        std::fclose(file);
        return nullptr;
    }
    // Transparent parts are paper: composite onto white.
    png_color white = {255, 255, 255};
    // A row stride of 0 means tightly packed rows, matching the layout of rgb.
    if (!png_image_finish_read(&image, &white, p->rgb, 0, nullptr)) {
        std::fprintf(stderr, "synth: corrupt PNG \"%s\": %s\n", path, image.message);
        png_image_free(&image);
        std::fclose(file);
        arSynthPictureFree(p);
        return nullptr;
    }
    png_image_free(&image);
    std::fclose(file);
    return p;
}

void arSynthPictureFree(arSynthPicture* picture)
{
    if (!picture) return;
    std::free(picture->rgb);
    std::free(picture);
}

int arSynthPictureSavePng(const char* path, const arSynthPicture* picture, double dpi)
{
    if (!path || !picture || !picture->rgb || !sizeOk(picture->width, picture->height)) {
        std::fprintf(stderr, "synth: nothing to save\n");
        return -1;
    }
    const uint8_t* rgb = picture->rgb;
    int32_t w = picture->width;
    return writeRgbPng(path, w, picture->height, dpi, [rgb, w](int32_t y, uint8_t* out) {
        std::memcpy(out, rgb + (size_t)y * w * 3, (size_t)w * 3);
    });
}

// Takes four bytes per pixel in the order blue, green, red, unused, as arSynthRender writes them.
// The dpi of 0.0 leaves the resolution out.
int arSynthFrameSavePng(const char* path, const uint8_t* frame, int32_t width, int32_t height)
{
    if (!path || !frame || !sizeOk(width, height)) {
        std::fprintf(stderr, "synth: nothing to save\n");
        return -1;
    }
    return writeRgbPng(path, width, height, 0.0, [frame, width](int32_t y, uint8_t* out) {
        const uint8_t* in = frame + (size_t)y * width * 4;
        for (int32_t x = 0; x < width; x++) {
            // Swaps red and blue: input 10, 20, 30, 255 becomes 30, 20, 10.
            out[x * 3] = in[x * 4 + 2];
            out[x * 3 + 1] = in[x * 4 + 1];
            out[x * 3 + 2] = in[x * 4];
        }
    });
}
