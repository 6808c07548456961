// Camera records as JSON text: {"width", "height", "matrix": 3 rows of 4,
// "distortion": {"centre": [x, y], "factor", "scale"}}.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "camera/camera_param.h"

// One key a line, values compact; numbers print so that they read back exactly.
std::string arCameraToJson(const arCameraParam& c);

// Fills the record from JSON; false with a reason for anything missing, of the
// wrong kind or out of range (sizes 1..16384, finite values, positive focal
// lengths and scale).
bool arCameraFromJson(const nlohmann::json& j, arCameraParam* c, std::string* why);

// How deeply an OpenCV storage text (YAML or XML) nests, found without
// parsing: open flow brackets, block indentation levels and sequence dashes
// in YAML, open elements in XML. Cheap enough to run before OpenCV's
// recursive parsers, which overflow the stack on very deep input.
int arCameraTextNesting(const std::string& text);
