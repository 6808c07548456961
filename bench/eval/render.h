// Frames of printed markers as a camera takes them, made with OpenCV rather
// than our synthesiser: printed sheets (ink and paper tones, picture printed
// in the marker) are warped by a pinhole camera with the matrix of
// Data/camera_para.dat onto a background of photographs, rectangles and text,
// at three times the frame resolution; the lens distortion of the same file
// is applied, the picture is area-averaged down to 640 x 480, and then come
// light (exposure, gradient, vignetting, a shadow's soft edge), optical blur,
// motion blur, sensor noise, 8-bit clipping and a JPEG round trip.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <random>
#include <vector>

#include "bench/common/make_pose.h"
#include "camera/camera_param.h"
#include "synth/synth.h"

namespace heldout {

constexpr int kWidth = 640, kHeight = 480, kSuper = 3;
constexpr double kMarkerMm = 80.0;  // side of every black square (or a peer's black square)

// A printed sheet: a square of paper sideMm wide centred on the marker's
// model origin, kept at several resolutions so each warp starts near its
// own scale.
struct Sheet {
    double sideMm = 0;
    std::vector<cv::Mat> levels;  // BGR; level k has basePerMm / 2^k pixels per mm
    double basePerMm = 0;
};

// Our marker: the picture in the central half of an 80 mm black square, on
// marginMm of white paper.
Sheet ourSheet(const cv::Mat& picture, double marginMm = 12.0, double perMm = 6.0);
// A marker image of another kind (its own border) whose black square is
// blackFraction of the image side, printed with the black square 80 mm wide
// and the paper of ourSheet.
Sheet imageSheet(const cv::Mat& image, double blackFraction, double marginMm = 12.0,
                 double perMm = 6.0);
// A black square (80 mm) on a white margin of marginMm set into an 8 x 8
// chessboard in place of its central 2 x 2 squares; plain: white paper
// instead of the dark squares.
Sheet boardSheet(const cv::Mat& black, double marginMm, bool dark, double perMm = 3.0);
// Our black square with the picture in its central half, px pixels a side
// (digital tones: boardSheet prints it).
cv::Mat ourMarkerContent(const cv::Mat& picture, int px);

// Light and camera effects of one frame.
struct Effects {
    double gain = 1.0;  // exposure: light times gain, clipped at 255
    double gradient = 0,
           gradientAngle = 0;  // relative light change across the frame, its direction
    double vignette = 0;       // relative fall-off at the frame corners
    double shadow = 0;         // depth of a cast shadow (0 none)
    double shadowX = 0, shadowY = 0, shadowAngle = 0,
           shadowSoft = 4;               // its edge: a point, the normal's angle, px
    double blur = 0;                     // optical blur sigma, px
    double motion = 0, motionAngle = 0;  // linear motion blur length, px, and its direction
    double noise = 0;                    // sensor noise sigma, grey levels
    int jpeg = 0;                        // JPEG quality, 0 none
};

struct Placed {
    const Sheet* sheet = nullptr;
    double pose[3][4];
};

// The camera of Data/camera_para.dat and the maps of its lens.
class Camera {
public:
    explicit Camera(const arCameraParam& param);
    const arCameraParam& param() const { return param_; }
    // Sheets drawn into an ideal (undistorted) image at kSuper times the frame
    // size, over a background of that size; each placement may be a list of
    // poses across the exposure, averaged (motion blur along the motion).
    void drawIdeal(cv::Mat& ideal, const std::vector<std::vector<Placed>>& exposure) const;
    // The ideal high-resolution image through the lens, down to the frame, with
    // the effects. BGR, kWidth x kHeight.
    cv::Mat expose(const cv::Mat& ideal, const Effects& effects, uint32_t seed) const;
    // Projects the black square (kMarkerMm) of a pose.
    arSynthTruth truth(const double pose[3][4]) const;

private:
    bool warpOf(const Placed& placed, cv::Matx33d* warp, cv::Rect* roi,
                const cv::Mat** image) const;
    void drawInto(cv::Mat& target, const cv::Rect& at, const std::vector<Placed>& placed) const;
    arCameraParam param_;
    cv::Mat mapX_, mapY_;
};

// A background kSuper times the frame size: a piece of a photograph, dimmed
// and flattened as a room is, with rectangles, dark squares, lines and text.
cv::Mat makeBackground(const std::vector<cv::Mat>& photos, std::mt19937& random);

// Helpers shared by the runs.
double uniform(std::mt19937& random, double lo, double hi);

}  // namespace heldout
