/*
 * Turns the text of an OpenCV calibration into a camera record. arCameraFromOpenCv first scans the
 * raw text for deep nesting, control bytes and crowded marker lines, because these must be refused
 * before OpenCV sees them. parseIsolated then forks a child, where parseHere lets OpenCV read the
 * text and packs the result into one fixed-size Parsed record sent through a pipe. The parent
 * rebuilds the matrices from it, checks shape and values, and passes them to cameraFitOpenCv. A
 * refusal on the way returns false with its reason in *why.
 */
#include "tools/camera-file/opencv_calibration.h"

#include <opencv2/core.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <vector>

#include "camera/check.h"
#include "tools/ar-calibrate/camera_fit.h"
#include "tools/camera-file/camera_json.h"

namespace {

// The order of the names is their priority. When none is present the result is an empty node,
// which readSmallMatrix takes as absent and not as an error.
cv::FileNode firstOf(const cv::FileStorage& fs, std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (!fs[n].empty()) return fs[n];
    return cv::FileNode();
}

// Returns false so that a check can store its reason and leave in one statement.
bool refuse(std::string* why, const std::string& text)
{
    *why = text;
    return false;
}

// OpenCV's YAML reader loops without end on some documents whose start
// marker shares its line with content ("--- a: 1" followed by more lines).
// Its own writer puts the marker alone on its line, as does every
// calibration seen: anything else on that line is refused. 0 or the line.
int markerLineWithContent(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && text[first] == '<') return 0;  // XML
    // Lines count from 1, which leaves 0 free to mean that none was found.
    int line = 1;
    for (size_t at = 0; at < text.size(); line++) {
        const size_t end = std::min(text.find('\n', at), text.size());
        if (text.compare(at, 3, "---") == 0 || text.compare(at, 3, "...") == 0) {
            // The newline is not among the skipped characters, so a marker alone on its line gives
            // rest == end, or npos at the end of the text, and passes. "--- # note" passes too,
            // while "--- a: 1" returns its line number.
            const size_t rest = text.find_first_not_of(" \t\r", at + 3);
            if (rest < end && text[rest] != '#') return line;
        }
        at = end + 1;
    }
    return 0;
}

// A matrix node of at most 8 x 8 values. OpenCV allocates what a node's
// rows and cols declare before it reads the data, so they are checked
// against the data first: a few bytes could otherwise ask for gigabytes.
bool readSmallMatrix(const cv::FileNode& node, const char* name, cv::Mat* out, std::string* why)
{
    // A missing node leaves the matrix empty and still succeeds. The caller decides what that
    // means: no camera_matrix is refused later by the 3x3 test, and no distortion is allowed.
    out->release();
    if (node.empty()) return true;
    // A plain list becomes one row, so four coefficients give 1x4. Nine numbers listed this way
    // for camera_matrix give 1x9, which the 3x3 test later refuses.
    if (node.isSeq()) {
        if (node.size() > 64) return refuse(why, std::string(name) + " holds more than 64 numbers");
        std::vector<double> values;
        for (const cv::FileNode& v : node) {
            if (!v.isInt() && !v.isReal())
                return refuse(why, std::string(name) + " holds something not a number");
            values.push_back(static_cast<double>(v));
        }
        *out = cv::Mat(values, true).reshape(1, 1);
        return true;
    }
    if (!node.isMap()) return refuse(why, std::string(name) + " is not a matrix");
    const cv::FileNode rows = node["rows"], cols = node["cols"], data = node["data"];
    if (!rows.isInt() || !cols.isInt() || !data.isSeq())
        return refuse(why, std::string(name) + " needs whole rows and cols and a data sequence");
    const int r = static_cast<int>(rows), c = static_cast<int>(cols);
    // Both sides are bounded before they are multiplied, and the product must equal the count of
    // data: 3 rows and 3 cols need exactly 9 numbers.
    if (r < 1 || c < 1 || r > 8 || c > 8 ||
        data.size() != static_cast<size_t>(r) * static_cast<size_t>(c))
        return refuse(why, std::string(name) + " declares " + std::to_string(r) + "x" +
                               std::to_string(c) + " values but holds " +
                               std::to_string(data.size()) + " (at most 8x8 are read)");
    node >> *out;
    return true;
}

// Covers the whole exchange with the child, not each read.
constexpr int kParseSeconds = 5;

// What the parse hands back, as plain bytes through a pipe.
struct Parsed {
    // Becomes 1 only at the end of parseHere; the record starts zeroed, so leaving early cannot
    // look like success.
    int32_t ok;
    int32_t width, height;  // 0 when the file names none
    int32_t kRows, kCols, kChannels, dCount, dChannels;
    // 64 is the 8 x 8 bound of readSmallMatrix; parseHere tests the totals again before copying.
    double k[64], d[64];
    char why[240];
};

// Parses in this process; fills *out.
void parseHere(const std::string& text, bool wantSize, Parsed* out)
{
    std::string why;
    auto fail = [&](const std::string& reason) {
        out->ok = 0;
        std::snprintf(out->why, sizeof out->why, "%s", reason.c_str());
    };
    cv::Mat K, D;
    try {
        // MEMORY makes OpenCV take the string as the content itself and not as a file name.
        cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        if (!fs.isOpened()) return fail("not an OpenCV storage file (YAML, XML or JSON)");
        if (!readSmallMatrix(firstOf(fs, {"camera_matrix", "cameraMatrix", "K"}), "camera_matrix",
                             &K, &why) ||
            !readSmallMatrix(
                firstOf(fs, {"distortion_coefficients", "distCoeffs", "dist_coeffs", "D"}),
                "distortion_coefficients", &D, &why))
            return fail(why);
        // Skipped when the caller gave a size, so a bad size in the text does not matter then.
        if (wantSize) {
            const cv::FileNode w = firstOf(fs, {"image_width", "width"});
            const cv::FileNode h = firstOf(fs, {"image_height", "height"});
            // If either side is missing or not a number, both stay 0 and the caller is told to
            // give --size.
            if ((w.isInt() || w.isReal()) && (h.isInt() || h.isReal())) {
                const double fw = static_cast<double>(w), fh = static_cast<double>(h);
                // The range is tested on the doubles, before the conversion to int32_t, and
                // written as a negation so that a NaN is refused too. A fraction is cut: 640.7
                // gives 640.
                if (!(fw >= 1.0 && fw <= 16384.0 && fh >= 1.0 && fh <= 16384.0))
                    return fail("image_width and image_height must lie in 1..16384");
                out->width = static_cast<int32_t>(fw);
                out->height = static_cast<int32_t>(fh);
            }
        }
        // The copies below count in sizeof(double), so whatever number type the file used is
        // converted first.
        K.convertTo(K, CV_64F);
        D.convertTo(D, CV_64F);
    } catch (const cv::Exception& e) {
        return fail("not an OpenCV calibration file (" + e.msg + ")");
    } catch (const std::exception& e) {
        // The parser also lets the standard library's errors through.
        return fail(std::string("not an OpenCV calibration file (") + e.what() + ")");
    }
    // Channels multiply the numbers held: an 8x8 matrix with 2 channels has 128 and would run past
    // the arrays of 64.
    if (K.total() * K.channels() > 64 || D.total() * D.channels() > 64)
        return fail("a matrix is too large");
    out->kRows = K.rows, out->kCols = K.cols, out->kChannels = K.channels();
    out->dCount = static_cast<int32_t>(D.total()), out->dChannels = D.empty() ? 1 : D.channels();
    // clone() lays the values out without gaps between rows, so one memcpy takes them all.
    if (!K.empty())
        std::memcpy(out->k, K.clone().ptr<double>(), K.total() * K.channels() * sizeof(double));
    if (!D.empty())
        std::memcpy(out->d, D.clone().ptr<double>(), D.total() * D.channels() * sizeof(double));
    out->ok = 1;
}

// OpenCV's parsers loop without end or crash on some malformed texts (found
// by fuzzing; no pre-check covers them all), so the parse runs in a child
// process that is given a few seconds and whose end, however it comes, is a
// refusal.
bool parseIsolated(const std::string& text, bool wantSize, Parsed* out, std::string* why)
{
    std::memset(out, 0, sizeof *out);
    int fds[2];
    if (pipe(fds) != 0)
        return refuse(why, std::string("cannot start the parser: ") + std::strerror(errno));
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return refuse(why, std::string("cannot start the parser: ") + std::strerror(errno));
    }
    if (child == 0) {
        close(fds[0]);
        Parsed parsed;
        std::memset(&parsed, 0, sizeof parsed);
        parseHere(text, wantSize, &parsed);
        const char* at = reinterpret_cast<const char*>(&parsed);
        // A write may take fewer bytes than asked, so the rest is sent in further turns.
        for (size_t left = sizeof parsed; left > 0;) {
            const ssize_t n = write(fds[1], at, left);
            if (n <= 0) break;
            at += n, left -= static_cast<size_t>(n);
        }
        // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
        // which could otherwise print the same output twice.
        _exit(0);
    }
    // The parent has to give up its own write end. While that stays open, read never reports the
    // end of the pipe, and a child that crashed would be noticed only at the deadline.
    close(fds[1]);
    size_t got = 0;
    bool late = false;
    // A steady clock is not moved by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kParseSeconds);
    while (got < sizeof *out) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            late = true;
            break;
        }
        pollfd wait = {fds[0], POLLIN, 0};
        // Waits no longer than the time left. A timeout returns 0 and goes back to the top, where
        // the deadline test sets late. A child that ends also wakes poll, and read then returns 0.
        const int ready = poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = read(fds[0], reinterpret_cast<char*>(out) + got, sizeof *out - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    // The kill must come before waitpid, which would otherwise wait for a parser that may never
    // end.
    if (late) kill(child, SIGKILL);
    int status = 0;
    // Collects the child on every path so that no zombie stays behind, and tries again when a
    // signal interrupts the wait.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (late)
        return refuse(
            why, "OpenCV's parser did not finish within " + std::to_string(kParseSeconds) + " s");
    // Only a complete record counts. Anything shorter means the child ended early, and the signal
    // is named if one ended it.
    if (got != sizeof *out) {
        if (WIFSIGNALED(status))
            return refuse(why, "OpenCV's parser failed on it (signal " +
                                   std::to_string(WTERMSIG(status)) + ")");
        return refuse(why, "OpenCV's parser failed on it");
    }
    // Makes sure the reason ends before it is read as a C string.
    out->why[sizeof out->why - 1] = '\0';
    if (!out->ok) return refuse(why, out->why);
    return true;
}

}  // namespace

bool arCameraFromOpenCv(const std::string& text, int width, int height, arCameraParam* camera,
                        double* worst, std::string* why)
{
    const int depth = arCameraTextNesting(text);
    if (depth > AR_OPENCV_NESTING_LIMIT)
        return refuse(why, "nested " + std::to_string(depth) + " levels deep; at most " +
                               std::to_string(AR_OPENCV_NESTING_LIMIT) + " are read");
    // OpenCV's parsers read past a NUL and stumble on other control bytes; no
    // calibration text holds any.
    for (size_t i = 0; i < text.size(); i++) {
        // As unsigned, the bytes of UTF-8 letters are 0x80 or more; a signed char would make them
        // negative and so below 0x20.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
            return refuse(why, "byte " + std::to_string(i) +
                                   " is a control character; calibrations are text");
    }
    if (const int line = markerLineWithContent(text))
        return refuse(why, "line " + std::to_string(line) +
                               ": a document marker (--- or ...) must stand alone on its line");
    Parsed parsed;
    if (!parseIsolated(text, width <= 0, &parsed, why)) return false;
    if (width <= 0) {
        width = parsed.width;
        height = parsed.height;
    }
    cv::Mat K;
    // Several channels or no rows leave K empty, which the 3x3 test below turns into a refusal.
    // The clone gives K its own storage instead of a view into parsed.
    if (parsed.kChannels == 1 && parsed.kRows * parsed.kCols <= 64 && parsed.kRows > 0)
        K = cv::Mat(parsed.kRows, parsed.kCols, CV_64F, parsed.k).clone();
    cv::Mat D;
    if (parsed.dCount > 0 && parsed.dCount <= 64)
        D = cv::Mat(1, parsed.dCount, CV_64FC(parsed.dChannels), parsed.d).clone();
    if (K.rows != 3 || K.cols != 3 || K.channels() != 1) return refuse(why, "no 3x3 camera_matrix");
    if (width <= 0 || height <= 0)
        return refuse(why, "no image_width and image_height; give --size WxH");
    // Matters for sizes given by the caller; those from the text were held to this range in
    // parseHere.
    if (width > 16384 || height > 16384)
        return refuse(why, "image_width and image_height must lie in 1..16384");
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++)
            if (!std::isfinite(K.at<double>(r, c)))
                return refuse(why, "the camera_matrix holds a number that is not finite");
    std::vector<double> distortion;
    if (!D.empty()) {
        if (D.channels() != 1) return refuse(why, "distortion_coefficients must be plain numbers");
        D = D.reshape(1, 1).clone();
        distortion.assign(D.ptr<double>(), D.ptr<double>() + D.total());
    }
    // An empty list is accepted and passed on as a camera without distortion coefficients.
    if (!(distortion.empty() || distortion.size() == 4 || distortion.size() == 5 ||
          distortion.size() == 8))
        return refuse(why, "distortion_coefficients must hold 4, 5 or 8 numbers");
    for (double v : distortion)
        if (!std::isfinite(v)) return refuse(why, "a distortion coefficient is not finite");
    if (cameraFitOpenCv(cv::Matx33d(K), distortion, width, height, camera, worst, why) < 0)
        return false;
    char reason[160];
    // A fit that reports success is still tested, since it could end in values no camera can have.
    // worst is tested with it because convert prints it.
    if (!std::isfinite(*worst) || arCameraCheck(camera, reason, sizeof reason) < 0)
        return refuse(why, "the fit did not give a usable camera");
    return true;
}
