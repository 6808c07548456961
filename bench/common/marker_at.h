// The marker a synthesised frame's truth names, among those detection found.
#pragma once

#include <cmath>

#include "detect/marker.h"
#include "synth/synth.h"

// The marker whose corners' mean lies within a fifth of the side of the
// truth's centre, or null.
inline const arMarker* markerAt(const arMarker* markers, int count, const arSynthTruth& truth)
{
    double cx = 0, cy = 0;
    for (int k = 0; k < 4; k++) cx += truth.ideal[k][0] / 4, cy += truth.ideal[k][1] / 4;
    const double side =
        std::hypot(truth.ideal[1][0] - truth.ideal[0][0], truth.ideal[1][1] - truth.ideal[0][1]);
    for (int i = 0; i < count; i++) {
        double mx = 0, my = 0;
        for (int k = 0; k < 4; k++)
            mx += markers[i].corners[k][0] / 4, my += markers[i].corners[k][1] / 4;
        if (std::hypot(mx - cx, my - cy) < 0.2 * side) return &markers[i];
    }
    return nullptr;
}
