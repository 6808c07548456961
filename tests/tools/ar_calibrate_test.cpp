// ar-calibrate on pictures of a chessboard rendered through a known camera
// (with sensor noise): the camera file it writes must project like the true
// camera across the frame, and views that cannot determine a camera are
// refused with a message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "camera/camera_param.h"
#include "camera/distortion.h"
#include "synth/synth.h"
#include "tests/tools/tool_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int kCornersX = 9, kCornersY = 6;
constexpr double kSquare = 25.0;
constexpr double kPi = 3.14159265358979323846;

// The true camera: not our reference one, with the distortion scale off 1 to
// show that the fit holding it at 1 loses nothing.
arCameraParam trueCamera()
{
    arCameraParam c = {};
    c.width = 640;
    c.height = 480;
    c.matrix[0][0] = 655.0;
    c.matrix[1][1] = 652.0;
    c.matrix[0][2] = 327.0;
    c.matrix[1][2] = 236.5;
    c.matrix[2][2] = 1.0;
    c.distortion[0] = 322.0;
    c.distortion[1] = 243.0;
    c.distortion[2] = 30.0;
    c.distortion[3] = 0.985;
    return c;
}

// Observed pixel of a point in camera coordinates.
void project(const arCameraParam& c, const double p[3], double* ox, double* oy)
{
    const double ix =
        (c.matrix[0][0] * p[0] + c.matrix[0][1] * p[1] + c.matrix[0][2] * p[2]) / p[2];
    const double iy = (c.matrix[1][1] * p[1] + c.matrix[1][2] * p[2]) / p[2];
    arCameraIdealToObserved(c.distortion, ix, iy, ox, oy);
}

// Renders the chessboard (a white quiet zone of one square round it, grey
// beyond) at the pose, 4 x 4 samples a pixel, plus Gaussian noise.
arSynthPicture* renderBoard(const arCameraParam& c, const double pose[3][4], std::mt19937* random)
{
    // Board plane z = 0 to ideal screen: H = K [r1 r2 t]; inverted here.
    double H[3][3];
    for (int r = 0; r < 3; r++)
        for (int k = 0; k < 3; k++) {
            const int col = k == 2 ? 3 : k;
            H[r][k] = c.matrix[r][0] * pose[0][col] + c.matrix[r][1] * pose[1][col] +
                      c.matrix[r][2] * pose[2][col];
        }
    double inv[3][3];
    const double det = H[0][0] * (H[1][1] * H[2][2] - H[1][2] * H[2][1]) -
                       H[0][1] * (H[1][0] * H[2][2] - H[1][2] * H[2][0]) +
                       H[0][2] * (H[1][0] * H[2][1] - H[1][1] * H[2][0]);
    for (int r = 0; r < 3; r++)
        for (int k = 0; k < 3; k++)
            inv[k][r] = (H[(r + 1) % 3][(k + 1) % 3] * H[(r + 2) % 3][(k + 2) % 3] -
                         H[(r + 1) % 3][(k + 2) % 3] * H[(r + 2) % 3][(k + 1) % 3]) /
                        det;
    const double halfW = (kCornersX + 1) / 2.0 * kSquare, halfH = (kCornersY + 1) / 2.0 * kSquare;
    std::normal_distribution<double> noise(0.0, 2.0);
    arSynthPicture* picture = arSynthPictureCreate(c.width, c.height);
    for (int y = 0; y < c.height; y++)
        for (int x = 0; x < c.width; x++) {
            double sum = 0.0;
            for (int sy = 0; sy < 4; sy++)
                for (int sx = 0; sx < 4; sx++) {
                    double ix, iy;
                    arCameraObservedToIdeal(c.distortion, x - 0.375 + sx * 0.25,
                                            y - 0.375 + sy * 0.25, &ix, &iy);
                    const double w = inv[2][0] * ix + inv[2][1] * iy + inv[2][2];
                    const double u = (inv[0][0] * ix + inv[0][1] * iy + inv[0][2]) / w;
                    const double v = (inv[1][0] * ix + inv[1][1] * iy + inv[1][2]) / w;
                    double level = 128.0;
                    if (std::fabs(u) < halfW + kSquare && std::fabs(v) < halfH + kSquare)
                        level = 235.0;
                    if (std::fabs(u) < halfW && std::fabs(v) < halfH) {
                        const int cx = static_cast<int>(std::floor((u + halfW) / kSquare));
                        const int cy = static_cast<int>(std::floor((v + halfH) / kSquare));
                        if ((cx + cy) % 2 == 0) level = 20.0;
                    }
                    sum += level;
                }
            const double value = std::clamp(sum / 16.0 + noise(*random), 0.0, 255.0);
            uint8_t* px = picture->rgb + (static_cast<size_t>(y) * c.width + x) * 3;
            px[0] = px[1] = px[2] = static_cast<uint8_t>(std::lround(value));
        }
    return picture;
}

struct View {
    double rotX, rotY, rotZ, tx, ty, tz;
};

// Writes the views as PNG pictures into a fresh folder.
std::string writeViews(const std::string& name, const std::vector<View>& views)
{
    const std::string dir = scratchPath(name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const arCameraParam camera = trueCamera();
    std::mt19937 random(7);
    for (size_t i = 0; i < views.size(); i++) {
        const View& v = views[i];
        double pose[3][4];
        arSynthMakePose(v.rotX * kPi / 180, v.rotY * kPi / 180, v.rotZ * kPi / 180, v.tx, v.ty,
                        v.tz, pose);
        arSynthPicture* picture = renderBoard(camera, pose, &random);
        char file[32];
        std::snprintf(file, sizeof file, "/view-%02zu.png", i);
        EXPECT_EQ(arSynthPictureSavePng((dir + file).c_str(), picture, 72.0), 0);
        arSynthPictureFree(picture);
    }
    return dir;
}

TEST(ArCalibrate, RecoversAKnownCameraFromNoisyViews)
{
    // Tilted up to 40 degrees in different directions, reaching every part of the frame.
    const std::vector<View> views = {
        {0, 0, 0, 0, 0, 520},
        {30, 0, 0, 0, 20, 560},
        {-30, 0, 5, 0, -20, 560},
        {0, 35, 0, 30, 0, 560},
        {0, -35, -5, -30, 0, 560},
        {25, 25, 10, -150, -110, 600},
        {-25, 25, -10, 150, 110, 600},
        {25, -25, 0, 150, -110, 600},
        {-25, -25, 0, -150, 110, 600},
        {10, 40, 90, -160, 0, 600},
        {40, -10, 20, 160, 0, 650},
        {-10, -40, 0, 0, 120, 600},
        {-40, 10, 0, 0, -120, 600},
        {20, 30, 30, -140, 100, 560},
        {-30, -20, -30, 140, -100, 560},
        {15, -30, 0, 0, 0, 450},
    };
    const std::string dir = writeViews("calibrate-good", views);
    const std::string out = scratchPath("calibrated.dat");
    const ToolRun run = runTool(AR_CALIBRATE_BIN, "--pictures '" + dir + "' --out '" + out + "'");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("reprojection error"), std::string::npos);
    EXPECT_NE(run.out.find("covered 9/9"), std::string::npos) << run.out;

    arCameraParam fitted;
    ASSERT_EQ(arCameraRead(out.c_str(), 1, &fitted), 0);
    const arCameraParam truth = trueCamera();
    // Where both cameras see the rays through a grid over the whole frame. A
    // shift common to the whole frame is a turn of the camera by a few
    // hundredths of a degree, which the views cannot tell from a shift of the
    // principal point; what is left after it is the lens and focal length.
    std::vector<double> dx, dy;
    for (int gy = 0; gy <= 12; gy++)
        for (int gx = 0; gx <= 16; gx++) {
            double ix, iy;
            arCameraObservedToIdeal(truth.distortion, gx * 40.0, gy * 40.0, &ix, &iy);
            const double ray[3] = {(ix - truth.matrix[0][2]) / truth.matrix[0][0],
                                   (iy - truth.matrix[1][2]) / truth.matrix[1][1], 1.0};
            double tx, ty, fx, fy;
            project(truth, ray, &tx, &ty);
            project(fitted, ray, &fx, &fy);
            dx.push_back(fx - tx);
            dy.push_back(fy - ty);
        }
    double meanX = 0.0, meanY = 0.0;
    for (size_t i = 0; i < dx.size(); i++) {
        meanX += dx[i] / dx.size();
        meanY += dy[i] / dy.size();
    }
    double worst = 0.0;
    for (size_t i = 0; i < dx.size(); i++)
        worst = std::max(worst, std::hypot(dx[i] - meanX, dy[i] - meanY));
    EXPECT_LT(worst, 0.25) << run.out;  // pixels, with 2 grey levels of noise (measured 0.15)
    EXPECT_LT(std::hypot(meanX, meanY), 1.0) << run.out;

    // The same views live from a video source, each held still for a few
    // frames as a hand would: views are taken (a few refused as too like an
    // earlier one, which is said), and the fit succeeds.
    const std::string clip = scratchPath("calibrate-clip");
    fs::remove_all(clip);
    fs::create_directories(clip);
    for (size_t i = 0; i < views.size(); i++)
        for (int k = 0; k < 3; k++) {
            char from[32], to[32];
            std::snprintf(from, sizeof from, "/view-%02zu.png", i);
            std::snprintf(to, sizeof to, "/frame-%03zu.png", 3 * i + k);
            fs::copy_file(dir + from, clip + to);
        }
    std::ofstream(clip + "/clip.xml")
        << "<?xml version=\"1.0\"?>\n<video mode=\"every\" pacing=\"fast\">\n"
           "  <source name=\"views\">multifilesrc location="
        << clip
        << "/frame-%03d.png index=0 loop=false caps=image/png,framerate=30/1 "
           "! pngdec</source>\n</video>\n";
    const ToolRun live =
        runTool(AR_CALIBRATE_BIN, "--video '" + clip + "/clip.xml' --views 40 --out '" + out + "'");
    EXPECT_EQ(live.status, 0) << live.out << live.err;
    const size_t from = live.out.find("wrote ");
    ASSERT_NE(from, std::string::npos) << live.out;
    const size_t taken =
        std::strtoul(live.out.c_str() + live.out.find(" from ", from) + 6, nullptr, 10);
    EXPECT_GE(taken, 10u) << live.out;
    EXPECT_NE(live.out.find("not taken: too like view"), std::string::npos) << live.out;
    fs::remove_all(clip);
    fs::remove_all(dir);
    std::remove(out.c_str());
}

TEST(ArCalibrate, RefusesViewsThatCannotDetermineACamera)
{
    const std::string out = scratchPath("refused.dat");
    const struct {
        const char* name;
        std::vector<View> views;
        const char* says;
    } cases[] = {
        {"too few views", {{0, 0, 0, 0, 0, 520}, {25, 0, 0, 0, 20, 560}}, "at least 3 views"},
        // Straight on at several distances: focal length and distance trade off.
        {"all straight on",
         {{0, 0, 0, 0, 0, 500},
          {0, 0, 0, 40, 20, 560},
          {0, 0, 0, -40, -20, 620},
          {0, 0, 0, 0, 30, 680}},
         "focal length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = writeViews("calibrate-bad", c.views);
        const ToolRun run =
            runTool(AR_CALIBRATE_BIN, "--pictures '" + dir + "' --out '" + out + "'");
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.out << run.err;
        EXPECT_FALSE(fs::exists(out));
        fs::remove_all(dir);
    }
}

}  // namespace
