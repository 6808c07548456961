// Records the pattern file of our marker through the system's own pipeline:
// the marker picture is rendered straight on, 45 cm in front of the shipped
// camera, detected, and written with the pattern writer.
//
//   record-pattern CAMERA PICTURE OUT
//   (the shipped pattern: Data/camera_para.dat Data/marker/tolv-picture.png Data/patt.tolv)
//
// Orientation 0 of a pattern file is sampled from the marker's detected
// corner 2. For the direction to pair the picture's top-left corner with
// model corner 0, that corner must be detected corner 2 when recording, so
// the marker is turned in its plane by quarter turns until it is.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "camera/camera_param.h"
#include "camera/check.h"
#include "detect/detect.h"
#include "pattern/identify.h"
#include "pattern/table.h"
#include "pattern/write.h"
#include "synth/synth.h"
#include "tools/cli/cli.h"
#include "tools/cli/output_file.h"

namespace {

constexpr double kMarkerWidth = 80.0;  // mm
constexpr double kDistance = 450.0;    // mm
constexpr double kPi = 3.14159265358979323846;

double squaredDistance(const double a[2], const double b[2])
{
    return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]);
}

// The detected marker nearest the truth's centre, or null.
const arMarker* findMarker(arMarker* markers, int count, const arSynthTruth& truth)
{
    double centre[2] = {0.0, 0.0};
    for (int k = 0; k < 4; k++) {
        centre[0] += truth.observed[k][0] / 4;
        centre[1] += truth.observed[k][1] / 4;
    }
    const arMarker* best = nullptr;
    for (int i = 0; i < count; i++)
        if (best == nullptr ||
            squaredDistance(markers[i].centre, centre) < squaredDistance(best->centre, centre))
            best = &markers[i];
    if (best != nullptr && squaredDistance(best->centre, centre) > 25.0) return nullptr;
    return best;
}

// Index of the detected corner nearest the picture's top-left (model corner 0).
int topLeftCorner(const arMarker& marker, const arSynthTruth& truth)
{
    int nearest = 0;
    for (int k = 1; k < 4; k++)
        if (squaredDistance(marker.corners[k], truth.ideal[0]) <
            squaredDistance(marker.corners[nearest], truth.ideal[0]))
            nearest = k;
    return nearest;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* const usage =
        "usage: record-pattern CAMERA PICTURE OUT\n"
        "Renders the marker PICTURE straight on through the camera file CAMERA, detects\n"
        "it and writes its pattern file OUT. The shipped pattern was made with\n"
        "  record-pattern Data/camera_para.dat Data/marker/tolv-picture.png Data/patt.tolv\n";
    const int answered = cliAnswerStandard(argc, argv, "record-pattern", usage);
    if (answered >= 0) return answered;
    for (int i = 1; i < argc; i++)
        if (cliLooksLikeOption(argv[i]))
            return cliUsageError("record-pattern", std::string("unknown option ") + argv[i]);
    if (argc != 4) return cliUsageError("record-pattern", "CAMERA, PICTURE and OUT are required");
    const char* cameraPath = argv[1];
    const char* picturePath = argv[2];
    const char* outPath = argv[3];

    arCameraParam camera;
    char reason[160] = "cannot read one record";
    if (arCameraRead(cameraPath, 1, &camera) < 0 ||
        arCameraCheck(&camera, reason, sizeof reason) < 0 || camera.width > 8192 ||
        camera.height > 8192 || arCameraInstall(&camera) < 0) {
        if (camera.width > 8192 || camera.height > 8192)
            snprintf(reason, sizeof reason, "frame larger than 8192 a side");
        fprintf(stderr, "record-pattern: cannot use camera file %s: %s\n", cameraPath, reason);
        return 1;
    }
    arSynthPicture* picture = arSynthPictureLoadPng(picturePath);
    if (picture == nullptr) return 1;

    std::vector<uint8_t> frame(static_cast<size_t>(camera.width) * camera.height * 4);
    arSynthOptions options;
    arSynthDefaultOptions(&options);

    // Written under a temporary name, renamed only once it reads back right.
    const std::string partial = cliPartialName(outPath);
    int status = 1;
    arSettings settings;
    arSettingsGet(&settings);
    const int threshold = settings.threshold;
    for (int turn = 0; turn < 4 && status != 0; turn++) {
        arSynthMarker marker = {};
        marker.picture = picture;
        marker.width = kMarkerWidth;
        marker.margin = 20.0;
        arSynthMakePose(0.0, 0.0, turn * kPi / 2, 0.0, 0.0, kDistance, marker.pose);
        arSynthTruth truth;
        if (arSynthRender(frame.data(), camera.width, camera.height, &camera, &marker, 1, &options,
                          &truth) < 0)
            break;
        arMarker* markers = nullptr;
        int count = 0;
        if (arMarkerDetect(frame.data(), threshold, &markers, &count) < 0) {
            fprintf(stderr, "record-pattern: detection failed\n");
            break;
        }
        const arMarker* found = findMarker(markers, count, truth);
        if (found == nullptr) {
            fprintf(stderr, "record-pattern: the rendered marker was not detected (turn %d)\n",
                    turn);
            break;
        }
        if (topLeftCorner(*found, truth) != 2) continue;
        if (arPatternWrite(frame.data(), found, partial.c_str()) < 0) {
            fprintf(stderr, "record-pattern: cannot write %s\n", outPath);
            break;
        }

        // Read it back and identify the same frame: direction 2 by construction.
        const int id = arPatternLoad(partial.c_str());
        if (id < 0) break;
        if (arMarkerDetect(frame.data(), threshold, &markers, &count) < 0) break;
        found = findMarker(markers, count, truth);
        if (found == nullptr) break;
        status = found->patternId == id && found->direction == 2 ? 0 : 1;
        if (status == 0)
            printf(
                "%s: marker %.0f mm at %.0f mm, %d x %d frame, quarter turns %d; "
                "read back: id %d, direction %d, confidence %.4f\n",
                outPath, kMarkerWidth, kDistance, camera.width, camera.height, turn,
                found->patternId, found->direction, found->confidence);
        else
            fprintf(
                stderr,
                "record-pattern: the recorded pattern does not identify its own frame (read back: id %d, "
                "direction %d, confidence %.4f)\n",
                found->patternId, found->direction, found->confidence);
    }
    if (!cliFinishOutput(partial, outPath, status == 0) && status == 0) {
        fprintf(stderr, "record-pattern: cannot write %s\n", outPath);
        status = 1;
    }
    if (status != 0) fprintf(stderr, "record-pattern: no pattern recorded\n");
    arSynthPictureFree(picture);
    return status;
}
