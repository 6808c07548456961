// PNG and JPEG reading for the tools.
#include "tools/ar-track/image_file.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "math/input_file.h"

namespace {

// A picture of the largest accepted size stays far below this even stored
// without compression (8192 x 8192 x 4 bytes is 256 MiB).
constexpr long long kPictureFileLimit = 512LL << 20;

// libjpeg reports fatal errors through error_exit, which must not return.
struct JpegError {
    jpeg_error_mgr base;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jpegFail(j_common_ptr info)
{
    JpegError* e = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, e->message);
    longjmp(e->jump, 1);
}

// Warnings are counted, not printed (the default handler does the counting).
// The first warning's text is kept for the reason given to the caller.
void jpegQuiet(j_common_ptr info, int level)
{
    if (level >= 0) return;
    if (info->err->num_warnings++ == 0) {
        JpegError* e = reinterpret_cast<JpegError*>(info->err);
        (*info->err->format_message)(info, e->message);
    }
}

// Kept free of C++ objects with destructors: longjmp skips them.
arSynthPicture* readJpeg(FILE* file, char* reason, size_t reasonSize)
{
    jpeg_decompress_struct info;
    JpegError err;
    arSynthPicture* volatile picture = nullptr;
    uint8_t* volatile row = nullptr;
    info.err = jpeg_std_error(&err.base);
    err.base.error_exit = jpegFail;
    err.base.emit_message = jpegQuiet;
    err.message[0] = '\0';
    if (setjmp(err.jump)) {
        std::snprintf(reason, reasonSize, "corrupt JPEG: %s", err.message);
        jpeg_destroy_decompress(&info);
        arSynthPictureFree(picture);
        delete[] row;
        return nullptr;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    // Progressive pictures allocate for their whole declared size as soon as
    // decompression starts: the size is checked first.
    {
        std::string tooLarge;
        if (!arImageSizeAllowed(info.image_width, info.image_height, &tooLarge)) {
            std::snprintf(reason, reasonSize, "%s", tooLarge.c_str());
            jpeg_destroy_decompress(&info);
            return nullptr;
        }
    }
    // Grey and YCbCr alike come out as RGB. libjpeg does not turn CMYK (or
    // YCCK) into RGB: it gives the four inks, combined below.
    const bool inks = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = inks ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&info);
    if (inks && info.output_components == 4) {
        picture = arSynthPictureCreate(static_cast<int32_t>(info.output_width),
                                       static_cast<int32_t>(info.output_height));
        row = new (std::nothrow) uint8_t[static_cast<size_t>(info.output_width) * 4];
        if (picture == nullptr || row == nullptr) {
            std::snprintf(reason, reasonSize, "cannot allocate a %ux%u picture", info.output_width,
                          info.output_height);
            jpeg_destroy_decompress(&info);
            arSynthPictureFree(picture);
            delete[] row;
            return nullptr;
        }
        // Adobe's files store the inks inverted (255 is no ink).
        const bool inverted = info.saw_Adobe_marker != 0;
        while (info.output_scanline < info.output_height) {
            uint8_t* out =
                picture->rgb + static_cast<size_t>(info.output_scanline) * info.output_width * 3;
            JSAMPROW in = row;
            jpeg_read_scanlines(&info, &in, 1);
            for (JDIMENSION x = 0; x < info.output_width; x++) {
                const uint8_t* p = row + x * 4;
                const int k = inverted ? p[3] : 255 - p[3];
                for (int c = 0; c < 3; c++)
                    out[x * 3 + c] = static_cast<uint8_t>((inverted ? p[c] : 255 - p[c]) * k / 255);
            }
        }
        jpeg_finish_decompress(&info);
        delete[] row;
        row = nullptr;
    } else {
        if (info.output_components != 3) {
            std::snprintf(reason, reasonSize, "unsupported JPEG colour layout (%d components)",
                          info.output_components);
            jpeg_destroy_decompress(&info);
            return nullptr;
        }
        picture = arSynthPictureCreate(static_cast<int32_t>(info.output_width),
                                       static_cast<int32_t>(info.output_height));
        if (picture == nullptr) {
            std::snprintf(reason, reasonSize, "cannot allocate a %ux%u picture", info.output_width,
                          info.output_height);
            jpeg_destroy_decompress(&info);
            return nullptr;
        }
        while (info.output_scanline < info.output_height) {
            JSAMPROW out =
                picture->rgb + static_cast<size_t>(info.output_scanline) * info.output_width * 3;
            jpeg_read_scanlines(&info, &out, 1);
        }
        jpeg_finish_decompress(&info);
    }
    // A truncated or damaged stream only warns and fills in grey; a tracker
    // fed such a frame would report nonsense, so it counts as unreadable.
    if (err.base.num_warnings > 0) {
        std::snprintf(reason, reasonSize, "damaged JPEG: %s", err.message);
        jpeg_destroy_decompress(&info);
        arSynthPictureFree(picture);
        return nullptr;
    }
    jpeg_destroy_decompress(&info);
    return picture;
}

}  // namespace

bool arImageSizeAllowed(unsigned long width, unsigned long height, std::string* reason)
{
    if (width >= 1 && height >= 1 && width <= static_cast<unsigned long>(AR_IMAGE_MAX_PIXELS) &&
        height <= static_cast<unsigned long>(AR_IMAGE_MAX_PIXELS) &&
        width * height <= static_cast<unsigned long>(AR_IMAGE_MAX_PIXELS))
        return true;
    if (reason)
        *reason = "picture of " + std::to_string(width) + "x" + std::to_string(height) +
                  " pixels: sizes from 1x1 up to " + std::to_string(AR_IMAGE_MAX_PIXELS) +
                  " pixels (8192 x 8192) are accepted";
    return false;
}

arSynthPicture* arImageRead(const char* path, std::string* error)
{
    auto fail = [&](const std::string& why) -> arSynthPicture* {
        if (error) *error = std::string(path) + ": " + why;
        return nullptr;
    };
    char refused[160];
    FILE* file = arInputOpen(path, kPictureFileLimit, refused, sizeof refused);
    if (file == nullptr) return fail(refused);
    unsigned char magic[24] = {0};
    const size_t got = std::fread(magic, 1, sizeof magic, file);
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (got >= 8 && std::memcmp(magic, kPng, 8) == 0) {
        std::fclose(file);
        // The first chunk is the header: width and height, big-endian.
        if (got < 24 || std::memcmp(magic + 12, "IHDR", 4) != 0)
            return fail("unreadable PNG: no header chunk");
        auto be32 = [](const unsigned char* p) {
            return static_cast<unsigned long>(p[0]) << 24 | static_cast<unsigned long>(p[1]) << 16 |
                   static_cast<unsigned long>(p[2]) << 8 | p[3];
        };
        std::string tooLarge;
        if (!arImageSizeAllowed(be32(magic + 16), be32(magic + 20), &tooLarge))
            return fail(tooLarge);
        // The PNG loader prints its own reason on stderr.
        arSynthPicture* picture = arSynthPictureLoadPng(path);
        if (picture == nullptr) return fail("unreadable PNG");
        return picture;
    }
    if (got >= 3 && magic[0] == 0xff && magic[1] == 0xd8 && magic[2] == 0xff) {
        std::rewind(file);
        char reason[JMSG_LENGTH_MAX + 64];
        arSynthPicture* picture = readJpeg(file, reason, sizeof reason);
        std::fclose(file);
        if (picture == nullptr) return fail(reason);
        return picture;
    }
    std::fclose(file);
    return fail("neither a PNG nor a JPEG file");
}

void arImageToFrame(const arSynthPicture* picture, std::vector<uint8_t>* frame)
{
    const size_t pixels = static_cast<size_t>(picture->width) * picture->height;
    frame->resize(pixels * 4);
    uint8_t* out = frame->data();
    const uint8_t* in = picture->rgb;
    for (size_t i = 0; i < pixels; i++, in += 3, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = 255;
    }
}
