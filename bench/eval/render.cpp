/*
 * Builds printed sheets from marker pictures and photographs them with a simulated camera. The
 * sheet functions lay a digital square on white and hand it to withLevels, which applies the print
 * tones and keeps a chain of halved copies. A background from makeBackground is then drawn on in
 * place by Camera::drawIdeal and turned into a frame by Camera::expose. Up to the resize in
 * expose, images are kSuper times the frame size, and pixel centres lie at whole coordinates,
 * hence the half-pixel terms in the mappings. Random choices come from the caller's generator or
 * seed, so equal inputs repeat a frame.
 */
#include "bench/eval/render.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "camera/distortion.h"

namespace heldout {

namespace {

constexpr double kInk = 25.0, kPaper = 240.0;  // printed tones of black and white

// Print tones: pure black prints as ink, pure white as paper.
cv::Mat printed(const cv::Mat& digital)
{
    cv::Mat out;
    // A linear map: 0 becomes 25, 255 becomes 240 and 128 becomes 133. Sheets must pass through
    // here once only, or their contrast shrinks again.
    digital.convertTo(out, CV_8U, (kPaper - kInk) / 255.0, kInk);
    return out;
}

// Halves the sheet while it stays above 24 pixels, each level area-averaged
// from the one before.
Sheet withLevels(const cv::Mat& base, double sideMm)
{
    Sheet s;
    s.sideMm = sideMm;
    s.basePerMm = base.cols / sideMm;
    s.levels.push_back(printed(base));
    // A default sheet of 104 mm at 6 pixels per mm gives widths 624, 312, 156, 78 and 39; the next
    // would be 19, so it stops.
    while (s.levels.back().cols / 2 >= 24) {
        cv::Mat half;
        // This reference is dead after the push_back below, which may move the vector's elements,
        // so it is taken afresh in each round.
        const cv::Mat& last = s.levels.back();
        cv::resize(last, half, cv::Size(last.cols / 2, last.rows / 2), 0, 0, cv::INTER_AREA);
        s.levels.push_back(half);
    }
    return s;
}

// Our black square with the picture in its central half, px pixels a side.
cv::Mat ourContent(const cv::Mat& picture, int px)
{
    cv::Mat content(px, px, CV_8UC3, cv::Scalar(0, 0, 0));
    // For px = 480 the picture is 240 wide and starts at 120, which leaves a black border of a
    // quarter of the side all round.
    const int inner = px / 2, at = px / 4;
    cv::Mat fitted;
    cv::resize(picture, fitted, cv::Size(inner, inner), 0, 0, cv::INTER_AREA);
    fitted.copyTo(content(cv::Rect(at, at, inner, inner)));
    return content;
}

// Centres the content, which must be 8-bit BGR and no larger than the sheet. An odd difference
// leaves the spare pixel at the right and bottom.
cv::Mat onPaper(const cv::Mat& content, int side)
{
    cv::Mat sheet(side, side, CV_8UC3, cv::Scalar(255, 255, 255));
    const int at = (side - content.cols) / 2;
    content.copyTo(sheet(cv::Rect(at, at, content.cols, content.rows)));
    return sheet;
}

}  // namespace

double uniform(std::mt19937& random, double lo, double hi)
{
    return std::uniform_real_distribution<double>(lo, hi)(random);
}

Sheet ourSheet(const cv::Mat& picture, double marginMm, double perMm)
{
    const int black = static_cast<int>(std::lround(kMarkerMm * perMm));
    const int side = static_cast<int>(std::lround((kMarkerMm + 2 * marginMm) * perMm));
    // The width in mm is taken back from the rounded pixel count, so the scale stays exactly perMm
    // and the black square keeps its size in the warp.
    return withLevels(onPaper(ourContent(picture, black), side), side / perMm);
}

Sheet imageSheet(const cv::Mat& image, double blackFraction, double marginMm, double perMm)
{
    // The margin is added outside the whole image, not outside its black square. With
    // blackFraction 0.8 the image is 100 mm wide, 600 pixels at 6 per mm, and the sheet with 12 mm
    // margins is 744.
    const double imageMm = kMarkerMm / blackFraction;
    const int px = static_cast<int>(std::lround(imageMm * perMm));
    const int side = static_cast<int>(std::lround((imageMm + 2 * marginMm) * perMm));
    cv::Mat big, bgr;
    // Nearest neighbour keeps the edges between the marker's cells hard.
    cv::resize(image, big, cv::Size(px, px), 0, 0, cv::INTER_NEAREST);
    if (big.channels() == 1)
        cv::cvtColor(big, bgr, cv::COLOR_GRAY2BGR);
    else
        bgr = big;
    return withLevels(onPaper(bgr, side), side / perMm);
}

Sheet boardSheet(const cv::Mat& black, double marginMm, bool dark, double perMm)
{
    // Cells as wide as half the marker with its margin, so that the marker
    // replaces the central 2 x 2 cells and dark cells start right beyond the margin.
    constexpr int kCells = 8;
    // With a 12 mm margin at 3 pixels per mm a cell is 156 pixels and the board 1248. The 240
    // pixel marker starts at 504 and the central cells at 468, so 36 pixels, the 12 mm margin,
    // stay white.
    const int cell = static_cast<int>(std::lround((kMarkerMm + 2 * marginMm) / 2 * perMm)),
              side = cell * kCells;
    cv::Mat board(side, side, CV_8UC3, cv::Scalar(255, 255, 255));
    for (int i = 0; i < kCells && dark; i++)
        for (int j = 0; j < kCells; j++)
            if ((i + j) % 2 == 0 && !(i >= 3 && i <= 4 && j >= 3 && j <= 4))
                board(cv::Rect(j * cell, i * cell, cell, cell)).setTo(cv::Scalar(0, 0, 0));
    const int px = static_cast<int>(std::lround(kMarkerMm * perMm));
    cv::Mat fitted;
    // A whole-number ratio in either direction maps cells cleanly, so sharp edges are kept; other
    // ratios are averaged to avoid uneven cells.
    cv::resize(black, fitted, cv::Size(px, px), 0, 0,
               black.cols % px == 0 || px % black.cols == 0 ? cv::INTER_NEAREST : cv::INTER_AREA);
    const int at = (side - px) / 2;
    fitted.copyTo(board(cv::Rect(at, at, px, px)));
    return withLevels(board, side / perMm);
}

// Public so the runs can set an arbitrary marker's black square into a board.
cv::Mat ourMarkerContent(const cv::Mat& picture, int px) { return ourContent(picture, px); }

// Fills the lookup maps for the remap in expose, which needs a source position for each output
// pixel; hence the observed-to-ideal direction. A high-resolution column x is frame position (x +
// 0.5) / 3 - 0.5, so column 1 is frame pixel 0, and the result is scaled back by the inverse
// formula. Without distortion the maps would be the identity.
Camera::Camera(const arCameraParam& param) : param_(param)
{
    const int w = kWidth * kSuper, h = kHeight * kSuper;
    mapX_.create(h, w, CV_32F);
    mapY_.create(h, w, CV_32F);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double ix, iy;
            arCameraObservedToIdeal(param_.distortion, (x + 0.5) / kSuper - 0.5,
                                    (y + 0.5) / kSuper - 0.5, &ix, &iy);
            mapX_.at<float>(y, x) = static_cast<float>(kSuper * (ix + 0.5) - 0.5);
            mapY_.at<float>(y, x) = static_cast<float>(kSuper * (iy + 0.5) - 0.5);
        }
}

arSynthTruth Camera::truth(const double pose[3][4]) const
{
    arSynthTruth t;
    arSynthProjectCorners(&param_, kWidth, kHeight, kMarkerMm, pose, &t);
    return t;
}

// Finds the matrix from sheet pixels to high-resolution ideal pixels and the image region it
// touches. It returns false when a sheet corner is not in front of the camera or the region misses
// the image; roi is then not to be used. The image pointer refers into the sheet's levels, so the
// sheet must outlive its use.
bool Camera::warpOf(const Placed& placed, cv::Matx33d* warp, cv::Rect* roi,
                    const cv::Mat** image) const
{
    const Sheet& sheet = *placed.sheet;
    // Pixels per mm the warp needs: the longest projected side of the black square.
    const arSynthTruth t = truth(placed.pose);
    double longest = 0;
    for (int k = 0; k < 4; k++)
        longest = std::max(longest, std::hypot(t.ideal[k][0] - t.ideal[(k + 1) % 4][0],
                                               t.ideal[k][1] - t.ideal[(k + 1) % 4][1]));
    const double needed = longest * kSuper / kMarkerMm;
    size_t level = 0;
    // Takes the coarsest level that still has enough pixels, which limits aliasing. A longest side
    // of 100 frame pixels needs 3.75 per mm, so a sheet with levels of 6 and 3 stays at 6; at 80
    // pixels the need is 3 and the second level serves. If even the base is too coarse, it is
    // enlarged.
    while (level + 1 < sheet.levels.size() && sheet.levels[level + 1].cols / sheet.sideMm >= needed)
        level++;
    *image = &sheet.levels[level];
    const double p = (*image)->cols / sheet.sideMm, S = sheet.sideMm;

    // Sheet pixel -> model plane (mm, y up) -> ideal pixel -> high-resolution pixel.
    const cv::Matx33d A(1 / p, 0, -S / 2 + 0.5 / p, 0, -1 / p, S / 2 - 0.5 / p, 0, 0, 1);
    cv::Matx33d B;
    for (int i = 0; i < 3; i++) {
        const double* m = param_.matrix[i];
        for (int j = 0; j < 3; j++) {
            // The sheet lies in the plane z = 0, so the pose's third column drops out and its
            // translation takes that place.
            const int col = j == 2 ? 3 : j;
            B(i, j) = m[0] * placed.pose[0][col] + m[1] * placed.pose[1][col] +
                      m[2] * placed.pose[2][col];
        }
        // The camera matrix's fourth column multiplies the homogeneous 1, so it adds to the
        // constant column only.
        B(i, 2) += m[3];
    }
    const double s = kSuper;
    // The same half-pixel rule as in the constructor: frame pixel 0 lands on 1, the middle of its
    // three high-resolution pixels.
    const cv::Matx33d C(s, 0, (s - 1) / 2, 0, s, (s - 1) / 2, 0, 0, 1);
    *warp = C * B * A;

    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    for (int k = 0; k < 4; k++) {
        // The corners are the outer edges of the border pixels, half a pixel beyond their centres.
        const cv::Vec3d c(k == 1 || k == 2 ? (*image)->cols - 0.5 : -0.5,
                          k >= 2 ? (*image)->rows - 0.5 : -0.5, 1);
        const cv::Vec3d q = *warp * c;
        if (q[2] <= 0) return false;  // behind the camera
        x0 = std::min(x0, q[0] / q[2]), x1 = std::max(x1, q[0] / q[2]);
        y0 = std::min(y0, q[1] / q[2]), y1 = std::max(y1, q[1] / q[2]);
    }
    *roi =
        cv::Rect(
            cv::Point(static_cast<int>(std::floor(x0)) - 2, static_cast<int>(std::floor(y0)) - 2),
            cv::Point(static_cast<int>(std::ceil(x1)) + 3, static_cast<int>(std::ceil(y1)) + 3)) &
        cv::Rect(0, 0, kWidth * kSuper, kHeight * kSuper);
    return !roi->empty();
}

// Warps every placement into `target`, which holds the region `at` of the image.
void Camera::drawInto(cv::Mat& target, const cv::Rect& at, const std::vector<Placed>& placed) const
{
    for (const Placed& p : placed) {
        cv::Matx33d M;
        cv::Rect roi;
        const cv::Mat* image;
        if (!warpOf(p, &M, &roi, &image)) continue;
        roi &= at;
        if (roi.empty()) continue;
        // The warp writes into a view whose origin is the region's corner, so the matrix is moved
        // by the same amount: image column roi.x becomes column 0.
        const cv::Matx33d shift(1, 0, -roi.x, 0, 1, -roi.y, 0, 0, 1);
        cv::Mat part = target(roi - at.tl());
        // The transparent border leaves pixels outside the sheet as they were, so the background
        // and earlier placements survive; later placements cover earlier ones.
        cv::warpPerspective(*image, part, cv::Mat(shift * M), roi.size(), cv::INTER_LINEAR,
                            cv::BORDER_TRANSPARENT);
    }
}

// Each inner list holds the placements at one moment of the exposure. One moment is drawn straight
// into the image; several are averaged.
void Camera::drawIdeal(cv::Mat& ideal, const std::vector<std::vector<Placed>>& exposure) const
{
    const cv::Rect whole(0, 0, ideal.cols, ideal.rows);
    if (exposure.size() <= 1) {
        for (const auto& sub : exposure) drawInto(ideal, whole, sub);
        return;
    }
    // Only the region the sheets reach changes: average the exposure there.
    cv::Rect reach;
    for (const auto& sub : exposure)
        for (const Placed& p : sub) {
            cv::Matx33d M;
            cv::Rect roi;
            const cv::Mat* image;
            // The first region replaces the empty rectangle, so the union does not stretch to the
            // image origin.
            if (warpOf(p, &M, &roi, &image)) reach = reach.empty() ? roi : (reach | roi);
        }
    if (reach.empty()) return;
    cv::Mat sum(reach.size(), CV_32FC3, cv::Scalar::all(0)), work, asFloat;
    for (const auto& sub : exposure) {
        // Every moment starts from the untouched background, otherwise earlier positions would
        // show through at full strength. With four moments, a pixel at ink 25 in one and
        // background 200 in three becomes 156.
        ideal(reach).copyTo(work);
        drawInto(work, reach, sub);
        work.convertTo(asFloat, CV_32F);
        sum += asFloat;
    }
    cv::Mat region = ideal(reach);
    sum.convertTo(region, CV_8U, 1.0 / exposure.size());
}

// Effects run in floating point until the final conversion, so light above 255 is still blurred at
// its true strength before it clips. Noise follows the blurs, which would otherwise smooth it.
cv::Mat Camera::expose(const cv::Mat& ideal, const Effects& e, uint32_t seed) const
{
    cv::Mat observed, low;
    cv::remap(ideal, observed, mapX_, mapY_, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::resize(observed, low, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_AREA);
    cv::Mat f;
    low.convertTo(f, CV_32F);

    cv::Mat light(kHeight, kWidth, CV_32F);
    const double ga = std::cos(e.gradientAngle), gb = std::sin(e.gradientAngle);
    const double sa = std::cos(e.shadowAngle), sb = std::sin(e.shadowAngle);
    // The squared half diagonal, 400 squared for 640 x 480, so r2 is 0 at the centre and 1 at the
    // corner, where vignette is the full relative loss.
    const double rr = 0.25 * (kWidth * kWidth + kHeight * kHeight);
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) {
            // Runs from -0.5 to 0.5 along an axis, so a gradient of 0.3 at angle 0 gives 0.85 at
            // the left and about 1.15 at the right.
            const double along = (x / double(kWidth) - 0.5) * ga + (y / double(kHeight) - 0.5) * gb;
            const double r2 = (std::pow(x - kWidth / 2.0, 2) + std::pow(y - kHeight / 2.0, 2)) / rr;
            double v = e.gain * (1 + e.gradient * along) * (1 - e.vignette * r2);
            if (e.shadow > 0) {
                // Signed distance from the edge in units of shadowSoft, which must not be zero.
                // With shadow 0.6 the factor goes from 1 through 0.7 on the edge to 0.4 well along
                // the normal.
                const double d = ((x - e.shadowX) * sa + (y - e.shadowY) * sb) / e.shadowSoft;
                v *= 1 - e.shadow * 0.5 * (1 + std::tanh(d));
            }
            light.at<float>(y, x) = static_cast<float>(v);
        }
    cv::Mat light3;
    cv::merge(std::vector<cv::Mat>{light, light, light}, light3);
    f = f.mul(light3);

    if (e.blur > 0) cv::GaussianBlur(f, f, cv::Size(0, 0), e.blur);
    if (e.motion > 0) {
        // An odd size gives the kernel a centre pixel, and the spare rim holds the neighbours
        // written at xi + 1 and yi + 1. A motion of 5 gives half = 4 and a 9 x 9 kernel.
        const int half = static_cast<int>(std::ceil(e.motion / 2)) + 1, size = 2 * half + 1;
        cv::Mat kernel(size, size, CV_32F, cv::Scalar(0));
        const int steps = 32;
        // Spreads 32 points evenly along the path, centred on the kernel so the image does not
        // shift, and shares each among its four nearest cells so that slanted or fractional paths
        // stay smooth.
        for (int i = 0; i < steps; i++) {
            const double t = (i + 0.5) / steps - 0.5;
            const double x = half + t * e.motion * std::cos(e.motionAngle),
                         y = half + t * e.motion * std::sin(e.motionAngle);
            const int xi = static_cast<int>(std::floor(x)), yi = static_cast<int>(std::floor(y));
            const double fx = x - xi, fy = y - yi;
            kernel.at<float>(yi, xi) += static_cast<float>((1 - fx) * (1 - fy));
            kernel.at<float>(yi, xi + 1) += static_cast<float>(fx * (1 - fy));
            kernel.at<float>(yi + 1, xi) += static_cast<float>((1 - fx) * fy);
            kernel.at<float>(yi + 1, xi + 1) += static_cast<float>(fx * fy);
        }
        // Scales the weights to sum to 1, which keeps the brightness.
        kernel /= cv::sum(kernel)[0];
        cv::filter2D(f, f, -1, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    }
    if (e.noise > 0) {
        cv::Mat noise(f.size(), f.type());
        cv::RNG rng(seed);
        rng.fill(noise, cv::RNG::NORMAL, 0.0, e.noise);
        f += noise;
    }
    cv::Mat out;
    f.convertTo(out, CV_8U);  // rounds and clips: over-exposure saturates here
    if (e.jpeg > 0) {
        std::vector<uint8_t> bytes;
        cv::imencode(".jpg", out, bytes, {cv::IMWRITE_JPEG_QUALITY, e.jpeg});
        out = cv::imdecode(bytes, cv::IMREAD_COLOR);
    }
    return out;
}

// Draws in sequence from the shared generator, so adding or removing a draw changes everything
// after it, including what the caller draws next.
cv::Mat makeBackground(const std::vector<cv::Mat>& photos, std::mt19937& random)
{
    const int w = kWidth * kSuper, h = kHeight * kSuper;
    cv::Mat bg;
    if (photos.empty()) {
        bg = cv::Mat(h, w, CV_8UC3, cv::Scalar(128, 128, 128));
    } else {
        const cv::Mat& photo = photos[random() % photos.size()];
        const double f = uniform(random, 0.5, 1.0);
        int cw = static_cast<int>(photo.cols * f), ch = cw * 3 / 4;
        // Keeps the crop at 4:3, like the frame, so the photograph is not stretched. The height
        // must be set first: a 1000 x 600 photograph at f = 1 wants 750 rows, so it becomes 600
        // rows and then 800 columns.
        if (ch > photo.rows) ch = photo.rows, cw = ch * 4 / 3;
        const int x = static_cast<int>(uniform(random, 0, photo.cols - cw)),
                  y = static_cast<int>(uniform(random, 0, photo.rows - ch));
        cv::resize(photo(cv::Rect(x, y, cw, ch)), bg, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
        // Compresses tones 0 to 255 into 30 to about 208.
        bg.convertTo(bg, CV_8U, 0.7, 30);
    }
    auto colour = [&] {
        const double g = uniform(random, 0, 255);
        // Two in three colours are grey.
        return random() % 3 ? cv::Scalar(g, g, g)
                            : cv::Scalar(uniform(random, 0, 255), uniform(random, 0, 255),
                                         uniform(random, 0, 255));
    };
    auto point = [&] {
        return cv::Point2f(static_cast<float>(uniform(random, 0, w)),
                           static_cast<float>(uniform(random, 0, h)));
    };
    const int rects = 4 + static_cast<int>(random() % 6);
    for (int i = 0; i < rects; i++)
        cv::rectangle(bg, point(), point(), colour(),
                      random() % 2 ? cv::FILLED : static_cast<int>(uniform(random, 6, 30)));
    // Dark squares, filled or as frames, turned: square regions without a marker picture.
    const int squares = 2 + static_cast<int>(random() % 4);
    for (int i = 0; i < squares; i++) {
        // High-resolution pixels: 30 to 120 in the frame.
        const float side = static_cast<float>(uniform(random, 90, 360));
        cv::Point2f c[4];
        cv::RotatedRect(point(), cv::Size2f(side, side), static_cast<float>(uniform(random, 0, 90)))
            .points(c);
        std::vector<cv::Point> v(c, c + 4);
        const double dark = uniform(random, 10, 60);
        cv::fillConvexPoly(bg, v, cv::Scalar(dark, dark, dark), cv::LINE_AA);
        if (random() % 2) {
            // Opposite corners give the centre, computed before points overwrites c. The inner
            // square has half the side, so at any turn its corners reach 0.35 of the outer side
            // from the centre and stay inside the dark square.
            cv::RotatedRect(cv::Point2f((c[0].x + c[2].x) / 2, (c[0].y + c[2].y) / 2),
                            cv::Size2f(side / 2, side / 2),
                            static_cast<float>(uniform(random, 0, 90)))
                .points(c);
            std::vector<cv::Point> inner(c, c + 4);
            cv::fillConvexPoly(bg, inner, colour(), cv::LINE_AA);
        }
    }
    const int lines = 3 + static_cast<int>(random() % 4);
    for (int i = 0; i < lines; i++)
        cv::line(bg, point(), point(), colour(), static_cast<int>(uniform(random, 3, 20)),
                 cv::LINE_AA);
    const char* const words[] = {"Kitchen", "ROOM 12", "note",    "Thursday", "42",
                                 "EXIT",    "shelf",   "fragile", "Tea"};
    const int texts = 3 + static_cast<int>(random() % 4);
    for (int i = 0; i < texts; i++)
        cv::putText(bg, words[random() % 9], point(), cv::FONT_HERSHEY_SIMPLEX,
                    uniform(random, 2, 6), colour(), static_cast<int>(uniform(random, 3, 12)),
                    cv::LINE_AA);
    return bg;
}

}  // namespace heldout
