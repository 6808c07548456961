// Helpers shared by the pattern tests: a clean table, pattern files from
// pictures, and small hand-built frames.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "camera/camera_param.h"
#include "detect/label.h"
#include "pattern/identify.h"
#include "pattern/table.h"

using Picture = std::vector<uint8_t>;  // 768 bytes, (row*16+col)*3+channel

inline void clearPatternTable()
{
    for (int id = 0; id < AR_PATTERN_MAX; id++) arPatternFree(id);
    arPatternMatchMode = 0;
    arPatternBasisMode = 0;
    arLabelHalfMode = 0;
}

inline std::string scratchPath(const std::string& name)
{
    return testing::TempDir() + "quorvix-pattern-" + std::to_string(getpid()) + "-" + name;
}

inline Picture randomPicture(unsigned seed)
{
    std::mt19937 random(seed);
    Picture p(768);
    for (auto& v : p) v = static_cast<uint8_t>(random() % 256);
    return p;
}

// The picture turned by a quarter turn (row r, column c takes r' = c, c' = 15 - r).
inline Picture quarterTurn(const Picture& p)
{
    Picture out(768);
    for (int r = 0; r < 16; r++)
        for (int c = 0; c < 16; c++)
            for (int ch = 0; ch < 3; ch++)
                out[(c * 16 + (15 - r)) * 3 + ch] = p[(r * 16 + c) * 3 + ch];
    return out;
}

// Writes raw text as a pattern file.
inline std::string writeText(const std::string& name, const std::string& text)
{
    std::string path = scratchPath(name);
    FILE* f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    return path;
}

// A pattern file holding the four given orientations, in the reader's order.
inline std::string writePattern(const std::string& name, const Picture orientations[4])
{
    std::string text;
    for (int q = 0; q < 4; q++)
        for (int c = 0; c < 3; c++)
            for (int e = 0; e < 256; e++) text += std::to_string(orientations[q][e * 3 + c]) + " ";
    return writeText(name, text);
}

inline std::string writePattern(const std::string& name, const Picture& picture)
{
    Picture all[4] = {picture, quarterTurn(picture), quarterTurn(quarterTurn(picture)),
                      quarterTurn(quarterTurn(quarterTurn(picture)))};
    return writePattern(name, all);
}

// A packed BGRx frame of exactly width x height pixels (so overruns are caught
// by the address sanitizer), installed as the current frame size.
struct Frame {
    int width, height;
    std::vector<uint8_t> bytes;
    Frame(int w, int h, uint8_t grey)
        : width(w), height(h), bytes(static_cast<size_t>(w) * h * 4, grey)
    {
        arFrameWidth = w;
        arFrameHeight = h;
    }
    uint8_t* at(int x, int y) { return &bytes[(static_cast<size_t>(y) * width + x) * 4]; }
    void set(int x, int y, uint8_t b, uint8_t g, uint8_t r)
    {
        uint8_t* p = at(x, y);
        p[0] = b;
        p[1] = g;
        p[2] = r;
    }
    void fill(int x0, int y0, int x1, int y1, uint8_t b, uint8_t g, uint8_t r)
    {
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) set(x, y, b, g, r);
    }
    const uint8_t* data() const { return bytes.data(); }
};

// Contour of four corner points plus the closing repeat, as detection stores it.
struct Quad {
    int32_t x[5], y[5];
    int32_t corners[5] = {0, 1, 2, 3, 4};
    Quad(int x0, int y0, int x1, int y1, int x2, int y2, int x3, int y3)
        : x{x0, x1, x2, x3, x0}, y{y0, y1, y2, y3, y0}
    {
    }
    // The corner list started at corner k (the same square seen turned).
    std::vector<int32_t> rotated(int k) const
    {
        return {corners[k % 4], corners[(k + 1) % 4], corners[(k + 2) % 4], corners[(k + 3) % 4]};
    }
};
