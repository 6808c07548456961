// camera-file: JSON round trip of a camera file, and the OpenCV conversion
// checked against OpenCV's own projection.
#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "camera/camera_param.h"
#include "camera/distortion.h"
#include "tests/tools/tool_support.h"

namespace {

// Checks the camera file tool in both directions: a binary camera file shown as JSON and written
// back must match byte for byte, and an OpenCV calibration must convert to a camera that projects
// alike. For the second, the test writes a calibration with OpenCV, converts it, loads the result
// and lets largestDifference compare both projections over the frame. The figure the tool prints
// is then held against that measurement.
TEST(CameraFile, JsonRoundTripIsExact)
{
    const std::string json = scratchPath("camera.json"), copy = scratchPath("camera-copy.dat");
    const ToolRun shown = runTool(CAMERA_FILE_BIN, "show Data/camera_para.dat");
    ASSERT_EQ(shown.status, 0) << shown.err;
    std::FILE* f = std::fopen(json.c_str(), "w");
    std::fputs(shown.out.c_str(), f);
    std::fclose(f);
    const ToolRun written = runTool(CAMERA_FILE_BIN, "write '" + json + "' '" + copy + "'");
    ASSERT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(readText(copy), readText("Data/camera_para.dat"));

    // A hand-edited file with a mistake is refused and nothing is written.
    f = std::fopen(json.c_str(), "w");
    std::fputs("{\"width\": 640, \"height\": 480, \"matrix\": [[1,0,0,0],[0,1,0,0]]}", f);
    std::fclose(f);
    // The good run left a copy here; without removing it, the emptiness check below could not tell
    // whether the bad run wrote anything.
    std::remove(copy.c_str());
    const ToolRun bad = runTool(CAMERA_FILE_BIN, "write '" + json + "' '" + copy + "'");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("3 rows"), std::string::npos) << bad.err;
    EXPECT_EQ(readText(copy), "");
    std::remove(json.c_str());
}

// Largest distance between OpenCV's projection and the converted camera's,
// over rays through a grid of the frame.
double largestDifference(const cv::Matx33d& K, const std::vector<double>& d, const arCameraParam& c)
{
    std::vector<cv::Point2d> pixels, rays;
    // 17 x 13 points, scaled so that the last column and row fall on pixels 639 and 479 instead of
    // just outside the frame.
    for (int y = 0; y <= 480; y += 40)
        for (int x = 0; x <= 640; x += 40) pixels.push_back({x * 639.0 / 640, y * 479.0 / 480});
    // No new camera matrix is given, so the results are normalised rays, not pixels. Removing
    // distortion is iterative, hence the tight stopping rule.
    cv::undistortPoints(
        pixels, rays, K, d, cv::noArray(), cv::noArray(),
        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 1e-12));
    std::vector<cv::Point3d> rays3;
    for (const cv::Point2d& r : rays) rays3.push_back({r.x, r.y, 1.0});
    std::vector<cv::Point2d> seen;
    // Zero rotation and translation leave the rays as they are. Comparing with this projection,
    // not with the starting pixels, keeps leftover error of the inversion out of the result.
    cv::projectPoints(rays3, cv::Vec3d(), cv::Vec3d(), K, d, seen);
    double worst = 0.0;
    for (size_t i = 0; i < rays.size(); i++) {
        // The camera matrix gives the undistorted position first; arCameraIdealToObserved then
        // moves it to where the lens shows it.
        const double ix = c.matrix[0][0] * rays[i].x + c.matrix[0][1] * rays[i].y + c.matrix[0][2];
        const double iy = c.matrix[1][1] * rays[i].y + c.matrix[1][2];
        double ox, oy;
        arCameraIdealToObserved(c.distortion, ix, iy, &ox, &oy);
        worst = std::max(worst, std::hypot(ox - seen[i].x, oy - seen[i].y));
    }
    return worst;
}

TEST(CameraFile, OpenCvCalibrationConvertsToTheSameProjection)
{
    const struct {
        const char* name;
        const char* extension;
        cv::Matx33d K;
        std::vector<double> d;
        double within;  // pixels: exact where our model holds OpenCV's
    } cases[] = {
        {"one radial term", ".yml", {700, 0, 318, 0, 700, 244, 0, 0, 1}, {-0.15, 0, 0, 0, 0}, 0.01},
        {"full model",
         ".xml",
         {690, 0, 322, 0, 694, 236, 0, 0, 1},
         {-0.2, 0.08, 0.0005, -0.0004, -0.01},
         2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = scratchPath(std::string("opencv") + c.extension),
                          out = scratchPath("converted.dat");
        {
            // The inner block closes the storage on leaving, so the file is complete before the
            // tool reads it. The extension selects YAML or XML.
            cv::FileStorage fs(in, cv::FileStorage::WRITE);
            fs << "image_width" << 640 << "image_height" << 480;
            // A vector becomes a column matrix, and t() turns it into a row of five coefficients.
            fs << "camera_matrix" << cv::Mat(c.K) << "distortion_coefficients" << cv::Mat(c.d).t();
        }
        const ToolRun run = runTool(CAMERA_FILE_BIN, "convert '" + in + "' '" + out + "'");
        ASSERT_EQ(run.status, 0) << run.err;
        arCameraParam camera;
        ASSERT_EQ(arCameraRead(out.c_str(), 1, &camera), 0);
        const double measured = largestDifference(c.K, c.d, camera);
        EXPECT_LT(measured, c.within);
        // The difference the tool reports is the one measured independently.
        const size_t at = run.out.find("over the frame: ");
        ASSERT_NE(at, std::string::npos) << run.out;
        // 16 is the length of the searched text, so parsing starts at the number. A measured 1.5
        // pixels allows a deviation of 0.16.
        EXPECT_NEAR(std::atof(run.out.c_str() + at + 16), measured, 0.01 + 0.1 * measured);
        std::remove(in.c_str());
        std::remove(out.c_str());
    }
}

}  // namespace
