// Damaged inputs made on the spot: picture files that declare a size in
// their header with nothing behind it, and camera files with one bad value.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "camera/camera_param.h"

inline void writeBytes(const std::string& path, const std::string& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// A PNG or (progressive) JPEG header declaring width x height, without pixels.
inline std::string pictureHeader(bool png, uint32_t width, uint32_t height)
{
    std::string b;
    auto put16 = [&](uint32_t v) { b += char(v >> 8), b += char(v & 0xff); };
    auto put32 = [&](uint32_t v) { put16(v >> 16), put16(v & 0xffff); };
    if (png) {
        b = std::string("\x89PNG\r\n\x1a\n", 8);
        put32(13);
        b += "IHDR";
        put32(width);
        put32(height);
        b += std::string("\x08\x02\x00\x00\x00", 5);
        put32(0);
    } else {
        b = std::string("\xff\xd8\xff\xe0", 4);
        put16(16);
        b += std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14);
        b += std::string("\xff\xc2", 2);
        put16(17);
        b += char(8);
        put16(height);
        put16(width);
        b += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
        // First scan of a progressive picture: what the reader waits for.
        b += std::string("\xff\xda\x00\x0c\x03\x01\x00\x02\x11\x03\x11\x00\x00\x00", 14);
        b += std::string("\xff\xd9", 2);
    }
    return b;
}

// The shipped camera file with one change, written to path.
inline bool writeDamagedCamera(const std::string& path, const std::function<void(arCameraParam&)>& damage)
{
    arCameraParam camera;
    if (arCameraRead(QUORVIX_SOURCE_DIR "/Data/camera_para.dat", 1, &camera) < 0) return false;
    damage(camera);
    return arCameraWrite(path.c_str(), 1, &camera) == 0;
}
