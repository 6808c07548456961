#include "camera/check.h"

#include <cmath>
#include <initializer_list>
#include <cstdio>

#include "camera/decompose.h"

static const int kMaxSide = 65536;
static const long long kMaxPixels = 1LL << 28;

static int refuse(char* reason, size_t size, const char* text)
{
    if (reason != nullptr && size > 0) std::snprintf(reason, size, "%s", text);
    return -1;
}

int arCameraCheck(const arCameraParam* record, char* reason, size_t reasonSize)
{
    char text[160];
    if (record == nullptr) return refuse(reason, reasonSize, "no camera record");
    if (record->width < 1 || record->height < 1) {
        std::snprintf(text, sizeof text, "frame size %dx%d is not positive",
                      static_cast<int>(record->width), static_cast<int>(record->height));
        return refuse(reason, reasonSize, text);
    }
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++)
            if (!std::isfinite(record->matrix[i][j])) {
                std::snprintf(text, sizeof text,
                              "camera matrix value [%d][%d] is not a finite number", i, j);
                return refuse(reason, reasonSize, text);
            }
    for (int i = 0; i < 4; i++)
        if (!std::isfinite(record->distortion[i])) {
            std::snprintf(text, sizeof text, "distortion value %d is not a finite number", i);
            return refuse(reason, reasonSize, text);
        }
    if (!(record->distortion[3] > 0.0)) {
        std::snprintf(text, sizeof text, "distortion scale factor %g is not positive",
                      record->distortion[3]);
        return refuse(reason, reasonSize, text);
    }
    // Ranges no real camera leaves. Frames larger than 65536 a side or 2^28
    // pixels are beyond any sensor and overflow sizes computed from them.
    if (record->width > kMaxSide || record->height > kMaxSide ||
        static_cast<long long>(record->width) * record->height > kMaxPixels) {
        std::snprintf(
            text, sizeof text,
            "frame size %dx%d is larger than any camera's (at most %d a side, %lld pixels)",
            static_cast<int>(record->width), static_cast<int>(record->height), kMaxSide,
            kMaxPixels);
        return refuse(reason, reasonSize, text);
    }
    // The distortion centre lies near the frame; a lens centre a frame's
    // width or more outside it is no lens.
    const double w = record->width, h = record->height;
    if (record->distortion[0] < -w || record->distortion[0] > 2.0 * w ||
        record->distortion[1] < -h || record->distortion[1] > 2.0 * h) {
        std::snprintf(text, sizeof text,
                      "distortion centre (%g, %g) lies far outside the %dx%d frame",
                      record->distortion[0], record->distortion[1], static_cast<int>(record->width),
                      static_cast<int>(record->height));
        return refuse(reason, reasonSize, text);
    }
    if (record->distortion[3] < 0.01 || record->distortion[3] > 100.0) {
        std::snprintf(text, sizeof text, "distortion scale factor %g is outside 0.01..100",
                      record->distortion[3]);
        return refuse(reason, reasonSize, text);
    }
    // The radial term moves a point by factor / 1e8 * r^2 of its distance
    // (inwards, or outwards for a negative factor); at 1 or more the farthest
    // corner folds over the centre or doubles its distance.
    double reach = 0.0;
    for (double x : {0.0, w})
        for (double y : {0.0, h}) {
            const double dx = (x - record->distortion[0]) * record->distortion[3];
            const double dy = (y - record->distortion[1]) * record->distortion[3];
            reach = std::fmax(reach, dx * dx + dy * dy);
        }
    if (std::fabs(record->distortion[2]) / 1e8 * reach >= 1.0) {
        std::snprintf(
            text, sizeof text,
            "distortion factor %g moves the frame's corners by their whole distance from the centre or "
            "more (no lens does)",
            record->distortion[2]);
        return refuse(reason, reasonSize, text);
    }

    // The decomposition divides by the lengths of the rows it orthogonalises:
    // a singular left 3x3 part (or one too close to it) has no intrinsics.
    const double(*m)[4] = record->matrix;
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    double rows = 1.0;
    for (int i = 0; i < 3; i++)
        rows *= std::sqrt(m[i][0] * m[i][0] + m[i][1] * m[i][1] + m[i][2] * m[i][2]);
    bool usable = rows > 0.0 && std::isfinite(rows) && std::fabs(det) > 1e-12 * rows;
    if (usable) {
        double k[3][4], rt[3][4];
        arCameraDecomposeMatrix(record->matrix, k, rt);
        for (int i = 0; i < 3 && usable; i++)
            for (int j = 0; j < 4; j++)
                usable = usable && std::isfinite(k[i][j]) && std::isfinite(rt[i][j]);
    }
    if (!usable)
        return refuse(reason, reasonSize,
                      "camera matrix cannot be decomposed (its left 3x3 part is singular)");
    return 0;
}
