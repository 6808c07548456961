/*
 * Measures how a frame is lit by sampling a sparse grid of its pixels, so that thresholds can
 * follow the light instead of a fixed level. One function reduces the samples to a single
 * threshold through a histogram. The other keeps bright and dark extremes per block, then spreads
 * them to neighbouring blocks in two passes. Both keep their working data local to the call.
 */
#include "detect/lighting.h"

#include <algorithm>
#include <vector>

extern "C" int arLightThreshold(const uint8_t* frame, int width, int height)
{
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
    // Each level is added to the count once, from 255 down. With 625 samples the walk stops when
    // 32 are reached, since 32 * 20 >= 625. A level of 200 gives (9000 + 50) / 100 = 90; level 0
    // gives 0, which the clamp lifts to 1.
    return std::clamp((bright * 45 + 50) / 100, 1, 255);
}

extern "C" int arLightBlocks(const uint8_t* frame, int width, int height, int block, uint8_t* paper,
                             uint8_t* ink, int capacity)
{
    if (frame == nullptr || paper == nullptr || ink == nullptr || width < 1 || height < 1 ||
        block < 8)
        return -1;
    // Rounds up: width 100 with block 16 gives 7 columns, the last 4 pixels wide.
    const int cols = (width + block - 1) / block, rows = (height + block - 1) / block;
    if (static_cast<long>(cols) * rows > capacity) return -1;
    // Per block first, as sums of the three channels: the two brightest
    // samples and the darkest. Sampled sparsely: this runs on every frame.
    const size_t blocks = static_cast<size_t>(cols) * rows;
    // 0 and 765 (3 * 255) are neutral for the max and min below, so a block without samples takes
    // its levels from its neighbours.
    std::vector<int16_t> top(blocks, 0), second(blocks, 0), low(blocks, 765);
    const int step = block / 2;
    for (int y = block / 4; y < height; y += step) {
        const uint8_t* row = frame + static_cast<long>(y) * width * 4;
        const size_t base = static_cast<size_t>(y / block) * cols;
        for (int c = 0; c < cols; c++) {
            const int end = std::min(width, (c + 1) * block);
            // Locals: the frame's bytes could alias the tables.
            int t = top[base + c], s = second[base + c], l = low[base + c];
            for (int x = c * block + block / 8; x < end; x += 8) {
                const uint8_t* p = row + x * 4;
                const int v = p[0] + p[1] + p[2];
                // Samples 300, 700, 500 leave t = 700 and s = 500.
                if (v > s) {
                    s = std::min(v, t);
                    t = std::max(v, t);
                }
                l = std::min(l, v);
            }
            // Stored back because the block's next sampled row continues from these values.
            top[base + c] = static_cast<int16_t>(t);
            second[base + c] = static_cast<int16_t>(s);
            low[base + c] = static_cast<int16_t>(l);
        }
    }
    // Then over each block's neighbours, rows first.
    std::vector<int16_t> rowTop(blocks), rowLow(blocks);
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            const size_t b = static_cast<size_t>(r) * cols + c;
            int16_t t = second[b], l = low[b];
            if (c > 0) t = std::max(t, second[b - 1]), l = std::min(l, low[b - 1]);
            if (c + 1 < cols) t = std::max(t, second[b + 1]), l = std::min(l, low[b + 1]);
            rowTop[b] = t;
            rowLow[b] = l;
        }
    // Combining the row results above and below brings in the diagonal neighbours too.
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            const size_t b = static_cast<size_t>(r) * cols + c;
            int16_t t = rowTop[b], l = rowLow[b];
            if (r > 0) t = std::max(t, rowTop[b - cols]), l = std::min(l, rowLow[b - cols]);
            if (r + 1 < rows) t = std::max(t, rowTop[b + cols]), l = std::min(l, rowLow[b + cols]);
            paper[b] = static_cast<uint8_t>(t / 3);
            ink[b] = static_cast<uint8_t>(l / 3);
        }
    return cols * rows;
}
