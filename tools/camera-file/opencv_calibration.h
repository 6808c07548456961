// An OpenCV calibration (YAML, XML or JSON text as calibrateCamera's callers
// store it) fitted to this project's camera model.
#pragma once

#include <string>

#include "camera/camera_param.h"

// Nesting deeper than this is refused before OpenCV parses the text: its
// parsers recurse once per level and overflow the stack somewhere past
// 30,000 levels. A calibration needs three or four.
constexpr int AR_OPENCV_NESTING_LIMIT = 64;

// Reads camera_matrix and distortion_coefficients (and image_width and
// image_height unless width and height are positive) and fits them over the
// whole frame. True with the camera and the largest difference in pixels
// between the two models, or false with a one-line reason.
bool arCameraFromOpenCv(const std::string& text, int width, int height, arCameraParam* camera,
                        double* worst, std::string* why);
