/*
 * Recognises the format by the file's first bytes, not its extension, and takes the size from
 * fixed offsets in the first 32 bytes. JPEG has no fixed place for it, so that branch reads on
 * through the file segment by segment. Width and height are written only when the result is 0.
 */
#include "overlay/picture_header.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

int arVrmlPictureSize(const char* path, uint32_t* width, uint32_t* height)
{
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return -1;
    unsigned char b[32] = {0};
    const size_t got = std::fread(b, 1, sizeof b, f);
    auto be16 = [](const unsigned char* p) { return uint32_t(p[0]) << 8 | p[1]; };
    auto be32 = [](const unsigned char* p) {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    };
    auto le16 = [](const unsigned char* p) { return uint32_t(p[1]) << 8 | p[0]; };
    auto le32 = [](const unsigned char* p) {
        return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    };
    bool known = false;
    if (got >= 24 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0 &&
        std::memcmp(b + 12, "IHDR", 4) == 0) {
        *width = be32(b + 16);
        *height = be32(b + 20);
        known = true;
    } else if (got >= 10 && std::memcmp(b, "GIF8", 4) == 0) {
        *width = le16(b + 6);
        *height = le16(b + 8);
        known = true;
    } else if (got >= 26 && b[0] == 'B' && b[1] == 'M') {
        *width = le32(b + 18);
        // A negative height means rows stored top down: -480 gives 480. INT32_MIN cannot be
        // negated in 32 bits, so it becomes 2147483648 separately.
        const int32_t h = static_cast<int32_t>(le32(b + 22));
        *height = h == INT32_MIN ? uint32_t(INT32_MAX) + 1 : uint32_t(h < 0 ? -h : h);
        known = true;
    } else if (got >= 4 && b[0] == 0xff && b[1] == 0xd8) {
        // Walk the segments up to the frame header.
        std::fseek(f, 2, SEEK_SET);
        for (int segments = 0; segments < 4096 && !known; ++segments) {
            int c = std::fgetc(f);
            if (c != 0xff) break;
            while (c == 0xff) c = std::fgetc(f);
            if (c == EOF || c == 0xd9 || c == 0xda) break;
            if (c == 0x01 || (c >= 0xd0 && c <= 0xd7)) continue;  // no length
            unsigned char s[7];
            if (std::fread(s, 1, 2, f) != 2) break;
            // The length counts its own two bytes: 16 leaves 14 to skip, and less than 2 would
            // seek backwards.
            const long length = be16(s);
            if (length < 2) break;
            // C4, C8 and CC lie in the frame range but are not frame headers.
            const bool frame = c >= 0xc0 && c <= 0xcf && c != 0xc4 && c != 0xc8 && c != 0xcc;
            if (frame) {
                // s[2] is the sample precision; height comes before width.
                if (std::fread(s + 2, 1, 5, f) != 5) break;
                *height = be16(s + 3);
                *width = be16(s + 5);
                known = true;
            } else if (std::fseek(f, length - 2, SEEK_CUR) != 0) {
                break;
            }
        }
    }
    std::fclose(f);
    return known ? 0 : -1;
}
