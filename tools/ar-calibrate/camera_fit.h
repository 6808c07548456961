// Fitting this project's camera model (camera matrix without skew, distortion
// centre and factor) by least squares on reprojection error: to views of a
// flat target, or to a calibration in OpenCV's model. The distortion scale is
// held at 1: it is exactly interchangeable with the focal lengths and the
// principal point, so fitting it too would leave the problem without a unique
// answer.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "camera/camera_param.h"

// One view: target points (z = 0, any unit) and where they were seen (pixels).
struct CameraFitView {
    std::vector<cv::Point3f> target;
    std::vector<cv::Point2f> seen;
};

struct CameraFitReport {
    double rms = 0.0;             // over all points, pixels
    double worst = 0.0;           // largest single point, pixels
    std::vector<double> viewRms;  // per view, pixels
    double focalSigma = 0.0;      // estimated standard deviation of fx, pixels
};

// Where the model sees a target point in a view with pose (rvec, tvec).
cv::Point2d cameraFitProject(const arCameraParam& camera, const cv::Vec3d& rvec,
                             const cv::Vec3d& tvec, const cv::Point3d& point);

// Fits the model to the views of a frame of width x height. Returns 0, or -1
// with a reason in *why (too few views, too few points, views that do not pin
// the focal length down).
int cameraFitViews(const std::vector<CameraFitView>& views, int width, int height,
                   arCameraParam* camera, CameraFitReport* report, std::string* why);

// Fits the model to an OpenCV calibration (K, distortion k1 k2 p1 p2 [k3 ...])
// over a grid covering the frame; *worst gets the largest difference in pixels.
int cameraFitOpenCv(const cv::Matx33d& K, const std::vector<double>& distortion, int width,
                    int height, arCameraParam* camera, double* worst, std::string* why);
