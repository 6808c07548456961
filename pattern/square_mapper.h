// A point of the pattern square taken to the frame through a marker's
// mapping (pattern square to ideal pixels) and the camera's lens.
#pragma once

#include <cstdint>

#include "camera/camera_param.h"
#include "pattern/frame_colour.h"

namespace square_mapper {

struct Mapper {
    double m[3][3];
    const double* distortion;
    bool ideal(double X, double Y, double* ix, double* iy) const
    {
        const double w = m[2][0] * X + m[2][1] * Y + 1.0;
        if (w == 0.0) return false;
        *ix = (m[0][0] * X + m[0][1] * Y + m[0][2]) / w;
        *iy = (m[1][0] * X + m[1][1] * Y + m[1][2]) / w;
        return true;
    }
    bool observed(double X, double Y, double* ox, double* oy) const
    {
        double ix, iy;
        if (!ideal(X, Y, &ix, &iy)) return false;
        arCameraIdealToObserved(distortion, ix, iy, ox, oy);
        return true;
    }
    bool colour(const uint8_t* frame, double X, double Y, double out[3]) const
    {
        double ox, oy;
        return observed(X, Y, &ox, &oy) && frame_colour::colourAt(frame, ox, oy, out);
    }
};

}  // namespace square_mapper
