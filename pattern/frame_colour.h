// The frame's colour at an observed point, as the precise sampling of a
// marker's picture reads it.
#pragma once

#include <cstdint>

#include "camera/camera_param.h"

namespace frame_colour {

// Bilinear BGR at an observed point; false off the frame. Inlined: it runs
// for every sample of the matched score.
inline __attribute__((always_inline)) bool colourAt(const uint8_t* frame, double x, double y,
                                                    double out[3])
{
    const int w = arFrameWidth, h = arFrameHeight;
    if (!(x >= 0.0 && y >= 0.0 && x < w - 1 && y < h - 1)) return false;
    const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    const double fx = x - x0, fy = y - y0;
    const uint8_t* p = frame + (static_cast<long>(y0) * w + x0) * 4;
    const uint8_t* q = p + static_cast<long>(w) * 4;
    for (int c = 0; c < 3; c++) {
        const double top = p[c] + (p[c + 4] - p[c]) * fx;
        const double bottom = q[c] + (q[c + 4] - q[c]) * fx;
        out[c] = top + (bottom - top) * fy;
    }
    return true;
}

}  // namespace frame_colour
