// Sample material for the capture tests, made on the spot: PNG images, a
// small VP8 clip built from them, configuration files, stderr capture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Rgb {
    uint8_t r, g, b;
};

// A scratch folder removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes an 8-bit RGB PNG; pixel(x, y) gives each colour.
template <typename F>
void writePng(const std::string& path, int width, int height, F pixel);
void writePngRows(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);

template <typename F>
void writePng(const std::string& path, int width, int height, F pixel)
{
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            Rgb c = pixel(x, y);
            uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    writePngRows(path, width, height, rgb);
}

// Runs a GStreamer pipeline description to its end; false on error or after 60 s.
bool runPipeline(const std::string& description);

// A <video> document with the given root attributes and <source> elements.
std::string writeConfig(const TempDir& dir, const std::string& rootAttributes,
                        const std::string& sources);

std::string bgrxAt(const uint8_t* frame, int width, int x, int y);  // "B,G,R" for messages
