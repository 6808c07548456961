// Marker rendering by inverse mapping: every observed sample is taken back
// through the lens model to an ideal point, then through the inverse plane
// homography of each marker to a point on the paper.
#include "synth/synth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "camera/distortion.h"

namespace {

constexpr int32_t kMaxSide = 16384;

struct PreparedMarker {
    double hinv[3][3];       // ideal homogeneous point -> paper point (X, Y, 1/depth)
    double half;             // half width of the black square
    double inner;            // half width of the picture area
    double paper;            // half width of the paper
    int32_t x0, y0, x1, y1;  // observed pixel box that may be covered, inclusive
    bool front;
    const arSynthPicture* picture;
};

uint64_t splitmix(uint64_t* state)
{
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double uniform01(uint64_t* state)
{  // in (0, 1]
    return (double)((splitmix(state) >> 11) + 1) * (1.0 / 9007199254740992.0);
}

// Camera matrix times pose, keeping the columns that act on X, Y and 1 of a z = 0 point.
void planeHomography(const arCameraParam* camera, const double pose[3][4], double h[3][3])
{
    for (int i = 0; i < 3; i++) {
        const double* p = camera->matrix[i];
        for (int c = 0; c < 3; c++) {
            int col = (c == 2) ? 3 : c;
            double s = p[0] * pose[0][col] + p[1] * pose[1][col] + p[2] * pose[2][col];
            if (col == 3) s += p[3];
            h[i][c] = s;
        }
    }
}

bool invert3(const double m[3][3], double out[3][3])
{
    double a = m[1][1] * m[2][2] - m[1][2] * m[2][1];
    double b = m[1][2] * m[2][0] - m[1][0] * m[2][2];
    double c = m[1][0] * m[2][1] - m[1][1] * m[2][0];
    double det = m[0][0] * a + m[0][1] * b + m[0][2] * c;
    if (!std::isfinite(det) || std::fabs(det) < 1e-300) return false;
    double id = 1.0 / det;
    out[0][0] = a * id;
    out[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * id;
    out[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * id;
    out[1][0] = b * id;
    out[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * id;
    out[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) * id;
    out[2][0] = c * id;
    out[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * id;
    out[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * id;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            if (!std::isfinite(out[i][j])) return false;
    return true;
}

// Observed pixel box that can show the paper. The cubic lens model folds back
// beyond its turning radius and the paper may cross the camera plane; in both
// cases the whole frame is searched.
void coveredBox(const arCameraParam* camera, const double h[3][3], double paper, int32_t width,
                int32_t height, PreparedMarker* pm)
{
    const double* d = camera->distortion;
    double p = d[2] / 100000000.0;
    double foldR2 = (p > 0) ? 1.0 / (3.0 * p) : INFINITY;
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    bool whole = false;
    const int steps = 64;
    for (int side = 0; side < 4 && !whole; side++) {
        for (int k = 0; k < steps; k++) {
            double t = -paper + 2.0 * paper * k / steps;
            double X = 0, Y = 0;
            switch (side) {
                case 0:
                    X = t;
                    Y = paper;
                    break;
                case 1:
                    X = paper;
                    Y = -t;
                    break;
                case 2:
                    X = -t;
                    Y = -paper;
                    break;
                default:
                    X = -paper;
                    Y = t;
                    break;
            }
            double w = h[2][0] * X + h[2][1] * Y + h[2][2];
            if (!(w > 0)) {
                whole = true;
                break;
            }
            double ix = (h[0][0] * X + h[0][1] * Y + h[0][2]) / w;
            double iy = (h[1][0] * X + h[1][1] * Y + h[1][2]) / w;
            double sx = (ix - d[0]) * d[3], sy = (iy - d[1]) * d[3];
            if (!(sx * sx + sy * sy < foldR2)) {
                whole = true;
                break;
            }
            double ox, oy;
            arCameraIdealToObserved(d, ix, iy, &ox, &oy);
            if (!std::isfinite(ox) || !std::isfinite(oy)) {
                whole = true;
                break;
            }
            minX = std::min(minX, ox);
            maxX = std::max(maxX, ox);
            minY = std::min(minY, oy);
            maxY = std::max(maxY, oy);
        }
    }
    if (whole) {
        pm->x0 = 0;
        pm->y0 = 0;
        pm->x1 = width - 1;
        pm->y1 = height - 1;
        return;
    }
    // Two pixels of slack cover the bulge of a distorted side between samples.
    auto clampi = [](double v, int32_t lo, int32_t hi) {
        if (v < lo) return lo;
        if (v > hi) return hi;
        return (int32_t)v;
    };
    pm->x0 = clampi(std::floor(minX - 2.0), 0, width);
    pm->x1 = clampi(std::ceil(maxX + 2.0), -1, width - 1);
    pm->y0 = clampi(std::floor(minY - 2.0), 0, height);
    pm->y1 = clampi(std::ceil(maxY + 2.0), -1, height - 1);
}

void fillClutter(float* img, int32_t width, int32_t height, double level, uint32_t seed)
{
    uint64_t rng = 0xC1077E5ull ^ ((uint64_t)seed << 20);
    // Smooth low-contrast texture: a few plane waves, each split as
    // cos(a + b) = cos a cos b - sin a sin b so no cosine is taken per pixel.
    std::vector<double> waveX((size_t)width * 8), waveY((size_t)height * 8);
    for (int k = 0; k < 4; k++) {
        double fx = (uniform01(&rng) - 0.5) * 0.08;
        double fy = (uniform01(&rng) - 0.5) * 0.08;
        double ph = uniform01(&rng) * 6.283185307179586;
        double amp = 6.0 + 8.0 * uniform01(&rng);
        for (int32_t x = 0; x < width; x++) {
            waveX[x * 8 + k * 2] = amp * std::cos(fx * x);
            waveX[x * 8 + k * 2 + 1] = amp * std::sin(fx * x);
        }
        for (int32_t y = 0; y < height; y++) {
            waveY[y * 8 + k * 2] = std::cos(fy * y + ph);
            waveY[y * 8 + k * 2 + 1] = std::sin(fy * y + ph);
        }
    }
    for (int32_t y = 0; y < height; y++) {
        const double* wy = &waveY[y * 8];
        for (int32_t x = 0; x < width; x++) {
            const double* wx = &waveX[x * 8];
            double v = level;
            for (int k = 0; k < 4; k++) v += wx[k * 2] * wy[k * 2] - wx[k * 2 + 1] * wy[k * 2 + 1];
            float* px = img + ((size_t)y * width + x) * 3;
            px[0] = px[1] = px[2] = (float)v;
        }
    }
    // Shapes: rectangles, discs and bars of assorted greys with a slight tint;
    // a few dark ones, as real rooms have.
    double scale = std::max(width, height);
    int shapes = 40 + (int)(splitmix(&rng) % 20);
    for (int s = 0; s < shapes; s++) {
        int kind = (int)(splitmix(&rng) % 3);
        double cx = uniform01(&rng) * width, cy = uniform01(&rng) * height;
        double a = (0.01 + 0.07 * uniform01(&rng)) * scale;
        double b = (0.01 + 0.07 * uniform01(&rng)) * scale;
        if (kind == 2) b *= 0.15;
        double angle = uniform01(&rng) * 3.141592653589793;
        double grey = (uniform01(&rng) < 0.15) ? 30.0 + 60.0 * uniform01(&rng)
                                               : 90.0 + 150.0 * uniform01(&rng);
        float colour[3];
        for (int c = 0; c < 3; c++)
            colour[c] = (float)std::clamp(grey + (uniform01(&rng) - 0.5) * 40.0, 0.0, 255.0);
        double ca = std::cos(angle), sa = std::sin(angle);
        double reach = std::sqrt(a * a + b * b) + 1.0;
        int32_t x0 = std::max<int32_t>(0, (int32_t)(cx - reach)),
                x1 = std::min<int32_t>(width - 1, (int32_t)(cx + reach));
        int32_t y0 = std::max<int32_t>(0, (int32_t)(cy - reach)),
                y1 = std::min<int32_t>(height - 1, (int32_t)(cy + reach));
        for (int32_t y = y0; y <= y1; y++) {
            for (int32_t x = x0; x <= x1; x++) {
                double dx = x - cx, dy = y - cy;
                double u = ca * dx + sa * dy, v = -sa * dx + ca * dy;
                bool in = (kind == 1) ? (u * u / (a * a) + v * v / (b * b) <= 1.0)
                                      : (std::fabs(u) <= a && std::fabs(v) <= b);
                if (!in) continue;
                float* px = img + ((size_t)y * width + x) * 3;
                px[0] = colour[0];
                px[1] = colour[1];
                px[2] = colour[2];
            }
        }
    }
}

// Colour (blue, green, red) of a paper point.
inline void paperColour(const PreparedMarker& m, double X, double Y, float ink, float paper,
                        float out[3])
{
    double ax = std::fabs(X), ay = std::fabs(Y);
    if (!m.front || ax > m.half || ay > m.half) {
        out[0] = out[1] = out[2] = paper;
        return;
    }
    if (ax >= m.inner || ay >= m.inner) {
        out[0] = out[1] = out[2] = ink;
        return;
    }
    const arSynthPicture* pic = m.picture;
    if (!pic) {
        out[0] = out[1] = out[2] = paper;
        return;
    }
    double span = 2.0 * m.inner;
    int32_t col = (int32_t)((X + m.inner) / span * pic->width);
    int32_t row = (int32_t)((m.inner - Y) / span * pic->height);
    col = std::clamp(col, 0, pic->width - 1);
    row = std::clamp(row, 0, pic->height - 1);
    const uint8_t* rgb = pic->rgb + ((size_t)row * pic->width + col) * 3;
    float k = (paper - ink) / 255.0f;
    out[0] = ink + k * rgb[2];
    out[1] = ink + k * rgb[1];
    out[2] = ink + k * rgb[0];
}

// Quantiles of the standard normal distribution at (i + 0.5) / 65536: a
// 16-bit random index then draws a Gaussian value at the cost of a lookup.
const float* normalQuantiles()
{
    static const std::vector<float> table = [] {
        std::vector<float> t(65536);
        for (int i = 0; i < 65536; i++) {
            double p = (i + 0.5) / 65536.0;
            double x = 0.0;
            for (int it = 0; it < 60; it++) {  // Newton on the normal distribution function
                double cdf = 0.5 * std::erfc(-x / std::sqrt(2.0));
                double pdf = std::exp(-0.5 * x * x) / std::sqrt(2.0 * 3.141592653589793);
                double step = (cdf - p) / pdf;
                x -= std::clamp(step, -1.0, 1.0);
                if (std::fabs(step) < 1e-12) break;
            }
            t[i] = (float)x;
        }
        return t;
    }();
    return table.data();
}

// Convex zones of a marker's paper, for pixels that lie wholly inside one:
// 1-4 the border's top, bottom, left and right bands (ink), 5-8 the same bands
// of the white margin, 9 the blank back; 0 the picture or outside the paper.
// A pixel whose four corners share a zone lies wholly inside it.
inline int zoneOf(const PreparedMarker& m, double X, double Y)
{
    double ax = std::fabs(X), ay = std::fabs(Y);
    if (!(ax <= m.paper && ay <= m.paper)) return 0;
    if (!m.front) return 9;
    if (ax <= m.inner && ay <= m.inner) return 0;
    if (ax <= m.half && ay <= m.half) {
        if (Y >= m.inner) return 1;
        if (Y <= -m.inner) return 2;
        return X < 0 ? 3 : 4;
    }
    if (Y > m.half) return 5;
    if (Y < -m.half) return 6;
    return X < 0 ? 7 : 8;
}

// Which side of the paper square a point lies beyond: bit 0 right, 1 left,
// 2 above, 3 below. Corners sharing a bit put the whole pixel off the paper.
inline int outsideBits(const PreparedMarker& m, double X, double Y)
{
    return (X > m.paper ? 1 : 0) | (X < -m.paper ? 2 : 0) | (Y > m.paper ? 4 : 0) |
           (Y < -m.paper ? 8 : 0);
}

void gaussianBlur(std::vector<float>& img, int32_t width, int32_t height, double sigma)
{
    int radius = (int)std::ceil(3.0 * sigma);
    if (radius < 1) return;
    std::vector<float> kernel(2 * radius + 1);
    double sum = 0;
    for (int i = -radius; i <= radius; i++) {
        double v = std::exp(-0.5 * i * i / (sigma * sigma));
        kernel[i + radius] = (float)v;
        sum += v;
    }
    for (float& k : kernel) k = (float)(k / sum);
    static std::vector<float> tmp;
    tmp.resize(img.size());
    // Horizontal pass, edges repeated.
    for (int32_t y = 0; y < height; y++) {
        const float* row = img.data() + (size_t)y * width * 3;
        float* out = tmp.data() + (size_t)y * width * 3;
        for (int32_t x = 0; x < width; x++) {
            float acc[3] = {0, 0, 0};
            for (int i = -radius; i <= radius; i++) {
                int32_t xx = std::clamp(x + i, 0, width - 1);
                float k = kernel[i + radius];
                acc[0] += k * row[xx * 3];
                acc[1] += k * row[xx * 3 + 1];
                acc[2] += k * row[xx * 3 + 2];
            }
            out[x * 3] = acc[0];
            out[x * 3 + 1] = acc[1];
            out[x * 3 + 2] = acc[2];
        }
    }
    // Vertical pass.
    for (int32_t y = 0; y < height; y++) {
        float* __restrict out = img.data() + (size_t)y * width * 3;
        for (int32_t x = 0; x < width * 3; x++) out[x] = 0;
        for (int i = -radius; i <= radius; i++) {
            int32_t yy = std::clamp(y + i, 0, height - 1);
            const float* __restrict row = tmp.data() + (size_t)yy * width * 3;
            float k = kernel[i + radius];
            for (int32_t x = 0; x < width * 3; x++) out[x] += k * row[x];
        }
    }
}

}  // namespace

void arSynthDefaultOptions(arSynthOptions* o)
{
    if (!o) return;
    o->supersample = 4;
    o->background = AR_SYNTH_BACKGROUND_PLAIN;
    o->backgroundLevel = 128.0;
    o->paperLevel = 235.0;
    o->inkLevel = 25.0;
    o->lightGain = 1.0;
    o->lightGradientX = 0.0;
    o->lightGradientY = 0.0;
    o->blurSigma = 0.0;
    o->noiseSigma = 0.0;
    o->seed = 1;
    o->clutterSeed = 0;
}

int arSynthProjectCorners(const arCameraParam* camera, int32_t width, int32_t height,
                          double markerWidth, const double pose[3][4], arSynthTruth* truth)
{
    if (!camera || !pose || !truth) return -1;
    double h[3][3];
    planeHomography(camera, pose, h);
    double half = markerWidth / 2.0;
    const double model[4][2] = {{-half, half}, {half, half}, {half, -half}, {-half, -half}};
    std::memcpy(truth->pose, pose, sizeof(truth->pose));
    truth->inFront = 1;
    truth->inside = 1;
    for (int k = 0; k < 4; k++) {
        double X = model[k][0], Y = model[k][1];
        double w = h[2][0] * X + h[2][1] * Y + h[2][2];
        if (!(w > 0)) truth->inFront = 0;
        double ix = 0, iy = 0, ox = 0, oy = 0;
        if (w != 0) {
            ix = (h[0][0] * X + h[0][1] * Y + h[0][2]) / w;
            iy = (h[1][0] * X + h[1][1] * Y + h[1][2]) / w;
            arCameraIdealToObserved(camera->distortion, ix, iy, &ox, &oy);
        }
        truth->ideal[k][0] = ix;
        truth->ideal[k][1] = iy;
        truth->observed[k][0] = ox;
        truth->observed[k][1] = oy;
        if (!(ox >= -0.5 && ox <= width - 0.5 && oy >= -0.5 && oy <= height - 0.5))
            truth->inside = 0;
    }
    if (!truth->inFront) truth->inside = 0;
    double facing = pose[0][2] * pose[0][3] + pose[1][2] * pose[1][3] + pose[2][2] * pose[2][3];
    truth->frontFacing = facing < 0 ? 1 : 0;
    return 0;
}

namespace {

bool validRenderArguments(const uint8_t* frame, int32_t width, int32_t height,
                          const arCameraParam* camera, const arSynthMarker* markers,
                          int32_t markerCount)
{
    if (!frame || !camera || width < 1 || height < 1 || width > kMaxSide || height > kMaxSide ||
        markerCount < 0 || (markerCount > 0 && !markers)) {
        std::fprintf(stderr, "synth: bad render arguments\n");
        return false;
    }
    for (int32_t m = 0; m < markerCount; m++) {
        const arSynthPicture* pic = markers[m].picture;
        if (!(markers[m].width > 0) || !std::isfinite(markers[m].width)) {
            std::fprintf(stderr, "synth: marker %d has no positive width\n", (int)m);
            return false;
        }
        if (pic && (pic->width < 1 || pic->height < 1 || !pic->rgb)) {
            std::fprintf(stderr, "synth: marker %d has an empty picture\n", (int)m);
            return false;
        }
    }
    return true;
}

// The caller's options, or the defaults without them. Values that are not
// numbers keep their defaults, so no NaN reaches the frame.
arSynthOptions usableOptions(const arSynthOptions* options)
{
    arSynthOptions opt;
    arSynthDefaultOptions(&opt);
    if (options) {
        arSynthOptions def = opt;
        opt = *options;
        auto keep = [](double& v, double fallback) {
            if (!std::isfinite(v)) v = fallback;
        };
        keep(opt.backgroundLevel, def.backgroundLevel);
        keep(opt.paperLevel, def.paperLevel);
        keep(opt.inkLevel, def.inkLevel);
        keep(opt.lightGain, def.lightGain);
        keep(opt.lightGradientX, def.lightGradientX);
        keep(opt.lightGradientY, def.lightGradientY);
        keep(opt.blurSigma, 0.0);
        keep(opt.noiseSigma, 0.0);
    }
    return opt;
}

// Observed pixel box, inclusive; empty when x0 > x1.
struct PixelBox {
    int32_t x0, y0, x1, y1;
};

// The markers that may cover a pixel, with the box around all of them; also
// each marker's truth when truths is not null.
std::vector<PreparedMarker> prepareMarkers(const arCameraParam* camera, int32_t width,
                                           int32_t height, const arSynthMarker* markers,
                                           int32_t markerCount, arSynthTruth* truths, PixelBox* box)
{
    std::vector<PreparedMarker> prepared;
    *box = {width, height, -1, -1};
    for (int32_t m = 0; m < markerCount; m++) {
        const arSynthMarker& mk = markers[m];
        if (truths) arSynthProjectCorners(camera, width, height, mk.width, mk.pose, &truths[m]);
        PreparedMarker pm;
        double h[3][3];
        planeHomography(camera, mk.pose, h);
        if (!invert3(h, pm.hinv)) continue;  // paper seen edge-on or degenerate pose
        pm.half = mk.width / 2.0;
        pm.inner = mk.pictureOnly == 1 ? pm.half : mk.width / 4.0;
        pm.paper = pm.half + (mk.margin > 0 && std::isfinite(mk.margin) ? mk.margin : 0.0);
        pm.picture = mk.picture;
        pm.front = (mk.pose[0][2] * mk.pose[0][3] + mk.pose[1][2] * mk.pose[1][3] +
                    mk.pose[2][2] * mk.pose[2][3]) < 0;
        coveredBox(camera, h, pm.paper, width, height, &pm);
        if (pm.x0 > pm.x1 || pm.y0 > pm.y1) continue;
        box->x0 = std::min(box->x0, pm.x0);
        box->y0 = std::min(box->y0, pm.y0);
        box->x1 = std::max(box->x1, pm.x1);
        box->y1 = std::max(box->y1, pm.y1);
        prepared.push_back(pm);
    }
    return prepared;
}

// Settles a pixel from its corners alone when every marker but at most one
// lies wholly off it (off the paper or behind the camera) and that one
// covers it with a single uniform zone: paints it then (or leaves the
// background) and returns true.
bool settleFromCorners(const std::vector<const PreparedMarker*>& active,
                       const double* const corner[4], float ink, float paper, float* px)
{
    int covering = 0, zone = 0;
    for (const PreparedMarker* pm : active) {
        int zones[4], outside = 15, behind = 0;
        const double(*hi)[3] = pm->hinv;
        for (int k = 0; k < 4; k++) {
            double cx = corner[k][0], cy = corner[k][1];
            double q = hi[2][0] * cx + hi[2][1] * cy + hi[2][2];
            if (!(q > 0)) {
                behind++;
                zones[k] = -1;
                outside = 0;
                continue;
            }
            double X = (hi[0][0] * cx + hi[0][1] * cy + hi[0][2]) / q;
            double Y = (hi[1][0] * cx + hi[1][1] * cy + hi[1][2]) / q;
            zones[k] = zoneOf(*pm, X, Y);
            outside &= outsideBits(*pm, X, Y);
        }
        if (behind == 4 || outside != 0) continue;
        if (zones[0] > 0 && zones[0] == zones[1] && zones[0] == zones[2] && zones[0] == zones[3] &&
            covering == 0) {
            covering = 1;
            zone = zones[0];
            continue;
        }
        return false;
    }
    if (covering) {
        float c = (zone <= 4) ? ink : paper;
        px[0] = px[1] = px[2] = c;
    }
    return true;
}

// The pixel as the mean of n x n samples, each the nearest marker's paper
// colour where one covers it, else the background. a0, a1 (upper) and b0,
// b1 (lower) are the ideal points of the pixel's corners.
void supersamplePixel(const std::vector<const PreparedMarker*>& active, const double* a0,
                      const double* a1, const double* b0, const double* b1, int n, float ink,
                      float paper, float* px)
{
    const double inv = 1.0 / (n * n);
    float background[3] = {px[0], px[1], px[2]};
    double acc[3] = {0, 0, 0};
    for (int sj = 0; sj < n; sj++) {
        for (int si = 0; si < n; si++) {
            // Sheared grid: all n * n samples have distinct x and distinct y
            // offsets, so straight edges along the pixel rows or columns are
            // resolved to 1 / (n * n) of a pixel instead of 1 / n.
            double u = (si + (sj + 0.5) / n) / n;
            double v = (sj + (si + 0.5) / n) / n;
            double w00 = (1 - u) * (1 - v), w10 = u * (1 - v), w01 = (1 - u) * v, w11 = u * v;
            double ix = w00 * a0[0] + w10 * a1[0] + w01 * b0[0] + w11 * b1[0];
            double iy = w00 * a0[1] + w10 * a1[1] + w01 * b0[1] + w11 * b1[1];
            const PreparedMarker* hit = nullptr;
            double hitX = 0, hitY = 0, hitDepthInv = 0;
            for (const PreparedMarker* pm : active) {
                const double(*hi)[3] = pm->hinv;
                double q = hi[2][0] * ix + hi[2][1] * iy + hi[2][2];
                if (!(q > 0)) continue;  // behind the camera
                double X = (hi[0][0] * ix + hi[0][1] * iy + hi[0][2]) / q;
                double Y = (hi[1][0] * ix + hi[1][1] * iy + hi[1][2]) / q;
                if (!(std::fabs(X) <= pm->paper && std::fabs(Y) <= pm->paper))
                    continue;  // also NaN
                // q is the inverse depth: larger is nearer.
                if (!hit || q > hitDepthInv) {
                    hit = pm;
                    hitX = X;
                    hitY = Y;
                    hitDepthInv = q;
                }
            }
            if (hit) {
                float c[3];
                paperColour(*hit, hitX, hitY, ink, paper, c);
                acc[0] += c[0];
                acc[1] += c[1];
                acc[2] += c[2];
            } else {
                acc[0] += background[0];
                acc[1] += background[1];
                acc[2] += background[2];
            }
        }
    }
    px[0] = (float)(acc[0] * inv);
    px[1] = (float)(acc[1] * inv);
    px[2] = (float)(acc[2] * inv);
}

// Paints the markers into the working image over the pixels of box.
void drawMarkers(float* img, int32_t width, const arCameraParam* camera,
                 const std::vector<PreparedMarker>& prepared, const PixelBox& box, int n, float ink,
                 float paper)
{
    // Ideal points of the pixel corners (x - 0.5, y - 0.5); samples inside a
    // pixel interpolate them, which stays far below a thousandth of a pixel
    // from the exact inverse for any smooth lens.
    int32_t gw = box.x1 - box.x0 + 2;
    std::vector<double> rowA((size_t)gw * 2), rowB((size_t)gw * 2);
    auto idealRow = [&](int32_t gy, std::vector<double>& row) {
        for (int32_t gx = 0; gx < gw; gx++) {
            double ix, iy;
            arCameraObservedToIdeal(camera->distortion, box.x0 + gx - 0.5, box.y0 + gy - 0.5, &ix,
                                    &iy);
            row[gx * 2] = ix;
            row[gx * 2 + 1] = iy;
        }
    };
    idealRow(0, rowA);
    std::vector<const PreparedMarker*> active;
    for (int32_t y = box.y0; y <= box.y1; y++) {
        idealRow(y - box.y0 + 1, rowB);
        for (int32_t x = box.x0; x <= box.x1; x++) {
            active.clear();
            for (const PreparedMarker& pm : prepared)
                if (x >= pm.x0 && x <= pm.x1 && y >= pm.y0 && y <= pm.y1) active.push_back(&pm);
            if (active.empty()) continue;
            int32_t gx = x - box.x0;
            const double* a0 = &rowA[gx * 2];
            const double* a1 = &rowA[gx * 2 + 2];
            const double* b0 = &rowB[gx * 2];
            const double* b1 = &rowB[gx * 2 + 2];
            float* px = img + ((size_t)y * width + x) * 3;
            const double* const corner[4] = {a0, a1, b0, b1};
            if (settleFromCorners(active, corner, ink, paper, px)) continue;
            supersamplePixel(active, a0, a1, b0, b1, n, ink, paper, px);
        }
        rowA.swap(rowB);
    }
}

void applyLight(float* img, int32_t width, int32_t height, const arSynthOptions& opt)
{
    double dx = width > 1 ? 1.0 / (width - 1) : 0.0, dy = height > 1 ? 1.0 / (height - 1) : 0.0;
    for (int32_t y = 0; y < height; y++) {
        for (int32_t x = 0; x < width; x++) {
            float f = (float)(opt.lightGain * (1.0 + opt.lightGradientX * (x * dx - 0.5) +
                                               opt.lightGradientY * (y * dy - 0.5)));
            float* px = img + ((size_t)y * width + x) * 3;
            px[0] *= f;
            px[1] *= f;
            px[2] *= f;
        }
    }
}

// The working image to frame bytes, with the options' noise.
void writeFrame(const float* img, uint8_t* frame, int32_t width, int32_t height,
                const arSynthOptions& opt)
{
    bool noisy = opt.noiseSigma > 0;
    const float* quantile = noisy ? normalQuantiles() : nullptr;
    float sigma = (float)opt.noiseSigma;
    uint64_t rng = 0x5EEDF00Dull ^ ((uint64_t)opt.seed * 0x100000001B3ull);
    uint64_t bits = 0;
    int bitsLeft = 0;
    size_t count = (size_t)width * height;
    for (size_t i = 0; i < count; i++) {
        for (int c = 0; c < 3; c++) {
            float v = img[i * 3 + c];
            if (noisy) {
                // Our own generator, so frames match on every platform.
                if (bitsLeft == 0) {
                    bits = splitmix(&rng);
                    bitsLeft = 4;
                }
                v += quantile[bits & 0xFFFF] * sigma;
                bits >>= 16;
                bitsLeft--;
            }
            frame[i * 4 + c] = std::isfinite(v) ? (uint8_t)(std::clamp(v, 0.0f, 255.0f) + 0.5f) : 0;
        }
        frame[i * 4 + 3] = 255;
    }
}

}  // namespace

int arSynthRender(uint8_t* frame, int32_t width, int32_t height, const arCameraParam* camera,
                  const arSynthMarker* markers, int32_t markerCount, const arSynthOptions* options,
                  arSynthTruth* truths)
{
    if (!validRenderArguments(frame, width, height, camera, markers, markerCount)) return -1;
    const arSynthOptions opt = usableOptions(options);
    int n = std::clamp<int32_t>(opt.supersample, 1, 8);
    float ink = (float)std::clamp(opt.inkLevel, 0.0, 255.0);
    float paper = (float)std::clamp(opt.paperLevel, 0.0, 255.0);

    // Working image, kept between calls: frames of one size follow each other
    // in benchmarks and clips, and a fresh buffer per frame costs page faults.
    static std::vector<float> img;
    img.resize((size_t)width * height * 3);
    if (opt.background == AR_SYNTH_BACKGROUND_CLUTTER) {
        fillClutter(img.data(), width, height, opt.backgroundLevel,
                    opt.clutterSeed ? opt.clutterSeed : opt.seed);
    } else {
        std::fill(img.begin(), img.end(), (float)std::clamp(opt.backgroundLevel, 0.0, 255.0));
    }

    PixelBox box;
    const std::vector<PreparedMarker> prepared =
        prepareMarkers(camera, width, height, markers, markerCount, truths, &box);
    if (!prepared.empty()) drawMarkers(img.data(), width, camera, prepared, box, n, ink, paper);

    if (opt.lightGain != 1.0 || opt.lightGradientX != 0.0 || opt.lightGradientY != 0.0)
        applyLight(img.data(), width, height, opt);

    if (opt.blurSigma > 0) gaussianBlur(img, width, height, std::min(opt.blurSigma, 50.0));

    writeFrame(img.data(), frame, width, height, opt);
    return 0;
}
