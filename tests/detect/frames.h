// Small hand-made frames for detection tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "camera/camera_param.h"
#include "detect/label.h"

namespace detect_test {

// Installs a frame size and a lens without distortion, full-resolution labeling.
inline void installFrame(int width, int height)
{
    // The frame size, modes and camera are globals shared by the tests, and this call overwrites
    // all of them. A test that wants half mode or a mask image must set its flag after this call.
    arFrameWidth = width;
    arFrameHeight = height;
    arLabelHalfMode = 0;
    arLabelMaskMode = 0;
    arCurrentCamera.width = width;
    arCurrentCamera.height = height;
    const double none[4] = {width / 2.0, height / 2.0, 0.0, 1.0};
    for (int i = 0; i < 4; i++) arCurrentCamera.distortion[i] = none[i];
}

// Four bytes per pixel, and the level goes into the fourth byte as well.
inline std::vector<uint8_t> plainFrame(int width, int height, uint8_t level)
{
    std::vector<uint8_t> frame((size_t)width * height * 4, level);
    return frame;
}

// Leaves the fourth byte as it was. Nothing checks x or y, so callers must stay inside the frame.
inline void setPixel(std::vector<uint8_t>& frame, int width, int x, int y, uint8_t b, uint8_t g,
                     uint8_t r)
{
    uint8_t* p = &frame[((size_t)y * width + x) * 4];
    p[0] = b;
    p[1] = g;
    p[2] = r;
}

// Both corners are included: x0 = 100 and x1 = 139 fill 40 columns. The rectangle is not clipped
// to the frame.
inline void fillRect(std::vector<uint8_t>& frame, int width, int x0, int y0, int x1, int y1,
                     uint8_t level)
{
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++) setPixel(frame, width, x, y, level, level, level);
}

// '#' is black, anything else white; installs the frame size.
inline std::vector<uint8_t> artFrame(const std::vector<std::string>& rows)
{
    // The first row sets the width, so there must be at least one row and no row may be shorter
    // than the first.
    int height = (int)rows.size(), width = (int)rows[0].size();
    installFrame(width, height);
    std::vector<uint8_t> frame = plainFrame(width, height, 255);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            if (rows[y][x] == '#') setPixel(frame, width, x, y, 0, 0, 0);
    return frame;
}

// Dark filled convex polygon (vertices clockwise on screen), sampled at pixel centres.
inline void fillPolygon(std::vector<uint8_t>& frame, int width, int height, const double (*v)[2],
                        int count, uint8_t level)
{
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            bool inside = true;
            for (int i = 0; i < count && inside; i++) {
                const double* a = v[i];
                const double* b = v[(i + 1) % count];
                // With y pointing down, a point on the inner side of a clockwise edge gives a
                // positive value: edge (0,0) to (10,0) and point (5,5) give 10 * 5 = 50. Zero, a
                // point on the edge, counts as inside.
                double cross = (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
                inside = cross >= 0.0;
            }
            if (inside) setPixel(frame, width, x, y, level, level, level);
        }
}

}  // namespace detect_test
