// Pictures users would put in markers, made from what Debian ships: glyphs of
// the DejaVu typefaces drawn with Cairo, photographs from opencv-doc's sample
// data, symbolic icons of the Adwaita theme, and simple shapes. Every picture
// is a square 8-bit BGR image on white.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace heldout {

constexpr int kPictureSide = 256;

struct Picture {
    std::string name;
    cv::Mat bgr;  // kPictureSide square, white 255
};

struct PatternSet {
    std::string name;
    std::string what;  // one line for the report
    bool tuning = false;
    std::vector<Picture> pictures;
};

// The sets whose figures are reported, and the sets kept apart for tuning
// ("tune" first, then "tune-photos", "tune-shapes", "tune-textures", "tune-photos2" and
// "tune-photos3"). An empty vector
// (with a message on stderr) when a source file is missing.
std::vector<PatternSet> reportedSets();
std::vector<PatternSet> tuningSets();

// Pictures that no set loads: other glyphs, other icons, crops of other
// photographs, random shapes; `count` of them, deterministic for the seed.
std::vector<Picture> strangerPictures(int count, unsigned seed);

// Background photographs (none of them in any marker).
std::vector<cv::Mat> backgroundPhotos();

// The opencv-doc sample data directory, the Adwaita icon directory,
// scikit-image's sample photographs and opencv-doc's examples (the sample
// data and the modules' own pictures).
extern const char* const kPhotoDir;
extern const char* const kExampleDir;
extern const char* const kIconDir;
extern const char* const kTextureDir;

}  // namespace heldout
