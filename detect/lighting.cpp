#include "detect/lighting.h"

#include <algorithm>

extern "C" int arLightThreshold(const uint8_t* frame, int width, int height) {
    if (frame == nullptr || width < 1 || height < 1) return -1;
    int histogram[256] = {};
    int seen = 0;
    for (int y = 0; y < height; y += 4) {
        const uint8_t* row = frame + static_cast<long>(y) * width * 4;
        for (int x = 0; x < width; x += 4) {
            const uint8_t* p = row + x * 4;
            histogram[(p[0] + p[1] + p[2]) / 3]++;
            seen++;
        }
    }
    // The paper is among the brightest things in view; ink is far below it.
    int above = 0, bright = 255;
    while (bright > 0 && (above += histogram[bright]) * 20 < seen) bright--;
    return std::clamp((bright * 45 + 50) / 100, 1, 255);
}
