// camera-file: camera files as text, and calibrations brought from elsewhere.
//
//   camera-file show FILE            the file as JSON on standard output
//   camera-file write JSON OUT       a camera file from JSON ("-" reads standard input)
//   camera-file convert OPENCV OUT   an OpenCV calibration (YAML or XML) fitted to our model
//   camera-file reference OUT        our reference 640x480 webcam (Data/camera_para.dat)
//
// The reference webcam is a plausible camera of our own making: focal length
// 698.4 px on both axes, principal point (318.5, 241.2), distortion centre
// (319.2, 240.6), radial coefficient 12.8 (about a 2 % pull towards the centre
// at the image corners), scale factor 0.9968.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "camera/camera_param.h"
#include "camera/check.h"
#include "base/message.h"
#include "math/input_file.h"
#include "tools/camera-file/camera_json.h"
#include "tools/camera-file/opencv_calibration.h"
#include "tools/cli/cli.h"
#include "tools/cli/output_file.h"

namespace {

const char* const kName = "camera-file";

// Calibration and JSON texts are a few kilobytes.
constexpr long long kTextLimit = 16LL << 20;

const char* const kUsage =
    "usage: camera-file show FILE\n"
    "       camera-file write JSON OUT\n"
    "       camera-file convert OPENCV OUT [--size WxH]\n"
    "       camera-file reference OUT\n"
    "\n"
    "  show       print a camera file as JSON\n"
    "  write      write a camera file from JSON as show prints it (\"-\" reads\n"
    "             standard input)\n"
    "  convert    fit an OpenCV calibration (YAML or XML from calibrateCamera:\n"
    "             camera_matrix and distortion_coefficients k1 k2 p1 p2 [k3]) to\n"
    "             this project's model over the whole frame, and print the largest\n"
    "             difference in pixels; --size gives the frame size when the file\n"
    "             has no image_width and image_height\n"
    "  reference  write the calibration of our reference 640x480 webcam\n"
    "  --help, --version\n"
    "\n"
    "JSON: {\"width\", \"height\", \"matrix\": 3 rows of 4, \"distortion\": {\"centre\":\n"
    "[x, y], \"factor\", \"scale\"}}; the factor is the radial coefficient as stored\n"
    "(pull towards the centre of factor / 1e8 * r^2, r in pixels).\n";

// Hands back exit status 1, so a caller can end with "return fail(...)". Mistakes in the command
// line go through cliUsageError instead and end with 2, which lets a script tell the two apart.
int fail(const std::string& why)
{
    std::fprintf(stderr, "%s: %s\n", kName, why.c_str());
    return 1;
}

// Written under a temporary name and renamed once it reads back as written:
// a failure leaves no file behind.
int writeChecked(const char* out, const arCameraParam& camera)
{
    char reason[160];
    // The record is checked before the temporary file is made, so a refusal here has nothing to
    // clean up.
    if (arCameraCheck(&camera, reason, sizeof reason) < 0)
        return fail(std::string("refusing to write camera file ") + out + ": " + reason);
    const std::string partial = cliPartialName(out);
    arCameraParam check;
    if (arCameraWrite(partial.c_str(), 1, &camera) < 0) {
        cliFinishOutput(partial, out, false);
        return fail(std::string("cannot write camera file ") + out);
    }
    // The order of the two tests matters: check holds a camera only once arCameraRead has
    // succeeded. The comparison is of raw bytes, so a value that came back different in its last
    // bit counts as a failure.
    const bool same = arCameraRead(partial.c_str(), 1, &check) == 0 &&
                      std::memcmp(&check, &camera, sizeof camera) == 0;
    if (!same) {
        cliFinishOutput(partial, out, false);
        return fail(std::string("camera file ") + out + " does not read back as written");
    }
    // Putting the file in place can fail too, so success is reported only after this step.
    if (!cliFinishOutput(partial, out, true))
        return fail(std::string("cannot write camera file ") + out);
    return 0;
}

// Reads one record, checks it and prints it. The check comes second because a file can be long
// enough to fill a record and still describe no usable camera; such a file gives a reason and no
// JSON.
int show(const char* path)
{
    arCameraParam camera;
    if (arCameraRead(path, 1, &camera) < 0)
        return fail(std::string("cannot read camera file ") + path +
                    " (missing or shorter than 136 bytes): " + arLastError());
    char reason[160];
    if (arCameraCheck(&camera, reason, sizeof reason) < 0)
        return fail(std::string("camera file ") + path + " is unusable: " + reason);
    std::printf("%s\n", arCameraToJson(camera).c_str());
    return 0;
}

// Text read whole from a regular file of at most limit bytes ("-": standard
// input, also bounded).
bool readText(const char* path, long long limit, std::string* text, std::string* why)
{
    // With "-" the stream stays standard input, and the && below keeps arInputOpen from being
    // called with that name.
    FILE* in = stdin;
    char reason[160];
    if (std::strcmp(path, "-") != 0 &&
        (in = arInputOpen(path, limit, reason, sizeof reason)) == nullptr) {
        *why = std::string(path) + ": " + reason;
        return false;
    }
    char buffer[65536];
    size_t got;
    text->clear();
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        text->append(buffer, got);
        // The size is tested after each block, so no more than one buffer beyond the limit is ever
        // held: with 16 MiB, at most 16,777,216 + 65,536 bytes. A text of exactly limit bytes
        // passes. The refusal itself waits until after the loop, so that the file is closed on
        // that path as well.
        if (static_cast<long long>(text->size()) > limit) break;
    }
    // Only a stream opened here is closed; standard input belongs to the process.
    if (in != stdin) std::fclose(in);
    if (static_cast<long long>(text->size()) > limit) {
        *why = std::string(path) + ": more than " + std::to_string(limit) + " bytes";
        return false;
    }
    return true;
}

// Goes from text to JSON to record to file, and stops at the first step that fails, so OUT is not
// touched until the JSON has given a complete record. The reason from readText already names the
// path, while the later ones get it added here.
int write(const char* jsonPath, const char* out)
{
    std::string text, why;
    if (!readText(jsonPath, kTextLimit, &text, &why)) return fail("cannot read " + why);
    nlohmann::json j;
    // The parser reports bad text by throwing. Only the parse needs this guard, as
    // arCameraFromJson catches its own exceptions and returns false.
    try {
        j = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
        return fail(std::string(jsonPath) + ": not JSON: " + e.what());
    }
    arCameraParam camera;
    if (!arCameraFromJson(j, &camera, &why)) return fail(std::string(jsonPath) + ": " + why);
    return writeChecked(out, camera);
}

// A width and height of 0 mean that no --size was given, and the size is then looked for in the
// calibration text.
int convert(const char* inPath, const char* out, int width, int height)
{
    std::string text, why;
    if (!readText(inPath, kTextLimit, &text, &why))
        return fail("cannot read OpenCV calibration " + why);
    arCameraParam camera;
    double worst = 0.0;
    if (!arCameraFromOpenCv(text, width, height, &camera, &worst, &why))
        return fail(std::string(inPath) + ": " + why);
    // writeChecked returns 0 on success, so this leaves only on failure, with the message already
    // printed. The camera is printed after its file is in place.
    if (const int status = writeChecked(out, camera)) return status;
    std::printf("%s\n", arCameraToJson(camera).c_str());
    // This line follows the JSON on the same stream, so the output of convert as a whole is not a
    // JSON document.
    std::printf("largest difference from the OpenCV model over the frame: %.3f px\n", worst);
    return 0;
}

int reference(const char* out)
{
    arCameraParam camera;
    // Entries not set below stay 0, among them the skew [0][1] and the whole fourth column.
    std::memset(&camera, 0, sizeof camera);
    camera.width = 640;
    camera.height = 480;
    camera.matrix[0][0] = 698.4;
    camera.matrix[0][2] = 318.5;
    camera.matrix[1][1] = 698.4;
    camera.matrix[1][2] = 241.2;
    camera.matrix[2][2] = 1.0;
    camera.distortion[0] = 319.2;
    camera.distortion[1] = 240.6;
    // At the corner (0, 0) r^2 is 319.2^2 + 240.6^2 = 159,777, so the pull is 12.8 / 1e8 * 159,777
    // = 0.0205, the 2 % named at the top.
    camera.distortion[2] = 12.8;
    camera.distortion[3] = 0.9968;
    if (const int status = writeChecked(out, camera)) return status;
    std::printf("%s\n", arCameraToJson(camera).c_str());
    return 0;
}

}  // namespace

// Collects options and plain arguments in one pass, so --size may stand before or after the
// command, then checks the count and runs one command. The status is 0 for success, 1 for a failed
// command and 2 for a wrong command line.
int main(int argc, char** argv)
{
    // Runs before the arguments are checked, so --help works on an otherwise wrong line; -1 means
    // nothing was answered.
    const int answered = cliAnswerStandard(argc, argv, kName, kUsage);
    if (answered >= 0) return answered;
    std::vector<const char*> args;
    int width = 0, height = 0;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--size") == 0) {
            // cliValue moves i onto the value, so the loop does not take it for a plain argument
            // as well.
            const char* v = cliValue(argc, argv, &i);
            std::string why;
            if (v == nullptr) return cliUsageError(kName, "--size needs WxH, for example 640x480");
            if (!cliSize("--size", v, 1, 16384, &width, &height, &why))
                return cliUsageError(kName, why);
        } else if (cliLooksLikeOption(argv[i])) {
            return cliUsageError(kName, std::string("unknown option ") + argv[i]);
        } else {
            args.push_back(argv[i]);
        }
    }
    if (args.empty())
        return cliUsageError(kName, "a command is required: show, write, convert or reference");
    const std::string command = args[0];
    // The count includes the command word: "write JSON OUT" makes 3. A need of 0 marks a word that
    // is no command.
    const size_t need = command == "show" || command == "reference"  ? 2
                        : command == "write" || command == "convert" ? 3
                                                                     : 0;
    if (need == 0) return cliUsageError(kName, "unknown command " + command);
    if (args.size() != need)
        return cliUsageError(kName, "wrong number of arguments for " + command);
    // cliSize accepts sides from 1 up, so a width above 0 shows that --size was given.
    if (width > 0 && command != "convert")
        return cliUsageError(kName, "--size applies to convert only");
    if (command == "show") return show(args[1]);
    if (command == "write") return write(args[1], args[2]);
    if (command == "convert") return convert(args[1], args[2], width, height);
    return reference(args[1]);
}
