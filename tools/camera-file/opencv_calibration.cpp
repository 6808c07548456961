#include "tools/camera-file/opencv_calibration.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <initializer_list>
#include <vector>

#include "camera/check.h"
#include "tools/ar-calibrate/camera_fit.h"
#include "tools/camera-file/camera_json.h"

namespace {

cv::FileNode firstOf(const cv::FileStorage& fs, std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (!fs[n].empty()) return fs[n];
    return cv::FileNode();
}

bool refuse(std::string* why, const std::string& text)
{
    *why = text;
    return false;
}

}  // namespace

bool arCameraFromOpenCv(const std::string& text, int width, int height, arCameraParam* camera, double* worst,
                        std::string* why)
{
    const int depth = arCameraTextNesting(text);
    if (depth > AR_OPENCV_NESTING_LIMIT)
        return refuse(why, "nested " + std::to_string(depth) + " levels deep; at most " +
                               std::to_string(AR_OPENCV_NESTING_LIMIT) + " are read");
    cv::Mat K, D;
    try {
        cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        if (!fs.isOpened()) return refuse(why, "not an OpenCV storage file (YAML, XML or JSON)");
        firstOf(fs, {"camera_matrix", "cameraMatrix", "K"}) >> K;
        firstOf(fs, {"distortion_coefficients", "distCoeffs", "dist_coeffs", "D"}) >> D;
        if (width <= 0) {
            const cv::FileNode w = firstOf(fs, {"image_width", "width"});
            const cv::FileNode h = firstOf(fs, {"image_height", "height"});
            if ((w.isInt() || w.isReal()) && (h.isInt() || h.isReal())) {
                const double fw = static_cast<double>(w), fh = static_cast<double>(h);
                if (!(fw >= 1.0 && fw <= 16384.0 && fh >= 1.0 && fh <= 16384.0))
                    return refuse(why, "image_width and image_height must lie in 1..16384");
                width = static_cast<int>(fw);
                height = static_cast<int>(fh);
            }
        }
    } catch (const cv::Exception& e) {
        return refuse(why, "not an OpenCV calibration file (" + e.msg + ")");
    }
    if (K.rows != 3 || K.cols != 3 || K.channels() != 1) return refuse(why, "no 3x3 camera_matrix");
    if (width <= 0 || height <= 0) return refuse(why, "no image_width and image_height; give --size WxH");
    if (width > 16384 || height > 16384) return refuse(why, "image_width and image_height must lie in 1..16384");
    K.convertTo(K, CV_64F);
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++)
            if (!std::isfinite(K.at<double>(r, c))) return refuse(why, "the camera_matrix holds a number that is not finite");
    std::vector<double> distortion;
    if (!D.empty()) {
        if (D.channels() != 1) return refuse(why, "distortion_coefficients must be plain numbers");
        D.convertTo(D, CV_64F);
        D = D.reshape(1, 1).clone();
        distortion.assign(D.ptr<double>(), D.ptr<double>() + D.total());
    }
    if (!(distortion.empty() || distortion.size() == 4 || distortion.size() == 5 || distortion.size() == 8))
        return refuse(why, "distortion_coefficients must hold 4, 5 or 8 numbers");
    for (double v : distortion)
        if (!std::isfinite(v)) return refuse(why, "a distortion coefficient is not finite");
    if (cameraFitOpenCv(cv::Matx33d(K), distortion, width, height, camera, worst, why) < 0) return false;
    char reason[160];
    if (!std::isfinite(*worst) || arCameraCheck(camera, reason, sizeof reason) < 0)
        return refuse(why, "the fit did not give a usable camera");
    return true;
}
