// The tracking library for Python: numpy frames in, markers and poses out.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "camera/camera_param.h"
#include "camera/check.h"
#include "detect/detect.h"
#include "base/message.h"
#include "base/settings.h"
#include "pattern/check.h"
#include "pattern/table.h"
#include "pose/pose.h"

namespace py = pybind11;

namespace {

// The camera as read; it is resized and installed for each new frame size.
arCameraParam loadedCamera;
// Set by loadCamera once a file has passed its checks; installFor refuses to work before that.
bool cameraLoaded = false;
// Frame size the installed camera was resized for; -1 matches no frame and so forces an
// installation.
int installedWidth = -1, installedHeight = -1;

// Kept for the life of the process: destroying it after the interpreter is
// gone would touch freed Python state.
py::object* messageHandler = new py::object();

// Appends arLastError, so call it straight after the library call that failed, before another one
// can replace the text. Python sees a RuntimeError.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + arLastError());
}

// The same checks as the tools and the viewer: what they refuse is refused here.
void loadCamera(const std::string& path)
{
    // Read into a local first: a file that fails to read or is refused leaves the earlier camera
    // in use.
    arCameraParam camera;
    if (arCameraRead(path.c_str(), 1, &camera) < 0) fail("cannot read camera file " + path);
    char reason[160];
    // pybind11 turns std::invalid_argument into ValueError, while fail gives RuntimeError.
    if (arCameraCheck(&camera, reason, sizeof reason) < 0)
        throw std::invalid_argument("camera file " + path + " is unusable: " + reason);
    loadedCamera = camera;
    cameraLoaded = true;
    // Without this reset, a new camera followed by a frame of the old size would go on using the
    // old camera.
    installedWidth = installedHeight = -1;
}

// Loads first and checks the same file afterwards; returns the id that detect later reports for
// the marker.
int loadPattern(const std::string& path)
{
    const int id = arPatternLoad(path.c_str());
    if (id < 0) fail("cannot load pattern file " + path);
    char reason[256];
    if (arPatternFileCheck(path.c_str(), reason, sizeof reason) < 0) {
        // The pattern is already loaded here, so it is released before the throw; the caller never
        // receives its id.
        arPatternFree(id);
        throw std::invalid_argument(std::string("cannot use pattern file ") + reason);
    }
    return id;
}

// Largest image taken, the budget of the tools' picture readers.
constexpr py::ssize_t kMaxSide = 8192;
constexpr py::ssize_t kMaxPixels = 8192 * 8192;

// Packed BGRx rows from a grey (H x W), BGR (H x W x 3) or BGRA (H x W x 4)
// uint8 image. Shape and type are checked on the array as given, before any
// copy: a broadcast view may stand for gigabytes.
std::vector<uint8_t> toFrame(const py::array& given, int* width, int* height)
{
    const int dims = static_cast<int>(given.ndim());
    // The third axis is read only when there is one; any other number of dimensions gives 0
    // channels and is refused below.
    const int channels = dims == 2 ? 1 : dims == 3 ? static_cast<int>(given.shape(2)) : 0;
    if (channels != 1 && channels != 3 && channels != 4)
        throw std::invalid_argument(
            "image must be H x W (grey), H x W x 3 (BGR) or H x W x 4 (BGRA)");
    const py::ssize_t h = given.shape(0), w = given.shape(1);
    // The sides are tested before the product, so h * w is at most 8192 * 8192 and cannot
    // overflow.
    if (h < 1 || w < 1 || h > kMaxSide || w > kMaxSide || h * w > kMaxPixels)
        throw std::invalid_argument("image of " + std::to_string(w) + "x" + std::to_string(h) +
                                    " pixels: sizes from 1x1 up to 8192x8192 are accepted");
    // numpy's one-letter type class: f and c are floating and complex, u, i and b are unsigned,
    // signed and boolean.
    const char kind = given.dtype().kind();
    if (kind == 'f' || kind == 'c')
        throw std::invalid_argument(
            "image must hold whole intensities 0..255 (uint8), not floating point; "
            "for values in 0..1 pass (image * 255).round().astype(numpy.uint8)");
    if (kind != 'u' && kind != 'i' && kind != 'b')
        throw std::invalid_argument("image must be a uint8 array");
    // Yields a contiguous row-by-row array, copying when the input is a slice, a transposed view
    // or of another type, so the loop below can index it linearly. On failure the result is empty
    // rather than an exception.
    const auto image =
        py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(given);
    if (!image) throw std::invalid_argument("image must be a uint8 array");
    *height = static_cast<int>(h);
    *width = static_cast<int>(w);
    const size_t pixels = static_cast<size_t>(*width) * *height;
    std::vector<uint8_t> frame(pixels * 4, 0);
    const uint8_t* in = image.data();
    for (size_t p = 0; p < pixels; p++) {
        // For BGR, pixel 2 reads bytes 6 to 8 and writes bytes 8 to 10; byte 11 stays 0. Grey
        // repeats its one byte three times, and a fourth input channel is dropped.
        for (int c = 0; c < 3; c++) frame[p * 4 + c] = in[p * channels + (channels == 1 ? 0 : c)];
    }
    return frame;
}

// Makes the installed camera fit the frame; a run of equally sized frames resizes it once.
void installFor(int width, int height)
{
    if (!cameraLoaded) throw std::runtime_error("no camera loaded: call load_camera first");
    if (width == installedWidth && height == installedHeight) return;
    arCameraParam resized;
    // Starts from the camera as loaded, not from the last resized one, so rounding does not build
    // up over changes of size.
    if (arCameraResize(&loadedCamera, width, height, &resized) < 0)
        fail("cannot resize the camera");
    arCameraInstall(&resized);
    installedWidth = width;
    installedHeight = height;
}

// Copies a C matrix into a new numpy array of the same shape, so the Python object does not depend
// on the library's memory.
template <size_t R, size_t C>
py::array_t<double> matrix(const double (&m)[R][C])
{
    py::array_t<double> out({R, C});
    std::memcpy(out.mutable_data(), m, sizeof m);
    return out;
}

// Checks width and threshold, converts the image, installs the camera, detects, then fits a pose
// for each identified marker. The camera is installed before detection because neither the
// detection nor the pose call is handed one.
py::list detect(const py::array& image, double width, py::object threshold, bool history)
{
    // The isfinite test is needed for NaN, for which width <= 0.0 is false.
    if (!std::isfinite(width) || width <= 0.0)
        throw std::invalid_argument("width must be a positive number");
    arSettings settings;
    arSettingsGet(&settings);
    // Without an argument the threshold in force applies. long long keeps an out-of-range number
    // intact for the error message.
    long long t = settings.threshold;
    if (!threshold.is_none()) {
        // Whole numbers of any kind (numpy's too); a fraction is not silently cut.
        if (py::isinstance<py::float_>(threshold) || py::isinstance<py::bool_>(threshold))
            throw std::invalid_argument("threshold must be a whole number 0..255");
        try {
            // A value that is no integer, or too large for long long, ends in the cast_error
            // below.
            t = threshold.cast<long long>();
        } catch (const py::cast_error&) {
            throw std::invalid_argument("threshold must be a whole number 0..255");
        }
        // The range set_settings holds to.
        settings.threshold = t >= 0 && t <= 255 ? static_cast<int>(t) : -1;
        // A number outside the range was stored as -1, not narrowed: 4294967396 cut to 32 bits
        // would be 100 and pass. Only the local copy changes, so the argument holds for this call
        // alone.
        if (arSettingsCheck(&settings) < 0)
            throw std::invalid_argument("threshold " + std::to_string(t) + " is outside 0..255");
    }
    int w = 0, h = 0;
    const std::vector<uint8_t> frame = toFrame(image, &w, &h);
    installFor(w, h);
    arMarker* markers = nullptr;
    int count = 0;
    const int status =
        history ? arMarkerDetect(frame.data(), static_cast<int>(t), &markers, &count)
                : arMarkerDetectPlain(frame.data(), static_cast<int>(t), &markers, &count);
    if (status < 0) fail("detection failed");
    py::list result;
    const double centre[2] = {0.0, 0.0};
    for (int i = 0; i < count; i++) {
        const arMarker& m = markers[i];
        py::dict d;
        d["id"] = m.patternId;
        d["direction"] = m.direction;
        d["confidence"] = m.confidence;
        d["area"] = m.area;
        // Without a base object pybind11 copies the two values, so the array outlives the marker
        // list.
        d["centre"] = py::array_t<double>(2, m.centre);
        d["corners"] = matrix(m.corners);
        d["lines"] = matrix(m.lines);
        // Both keys are set up front, so every result has them, even an unidentified marker.
        d["pose"] = py::none();
        d["error"] = py::none();
        if (m.patternId >= 0) {
            double transform[4][4] = {{0}};
            // Makes the bottom row 0 0 0 1, as a homogeneous 4 x 4 transform needs.
            transform[3][3] = 1.0;
            const double error = arPoseFromMarker(&m, centre, width, transform);
            // Failure is a negative value; 0.0 is a valid, perfect fit.
            if (error >= 0.0) {
                d["pose"] = matrix(transform);
                d["error"] = error;
            } else {
                // Identified but without a pose: said, not left for the caller to find.
                const std::string why = "marker " + std::to_string(m.patternId) +
                                        " was identified but has no pose: " + arLastError();
                // The call returns -1 when Python's warning filter turns warnings into errors.
                // That exception is then passed on, and the whole detect call ends without a list.
                if (PyErr_WarnEx(PyExc_RuntimeWarning, why.c_str(), 1) < 0)
                    throw py::error_already_set();
            }
        }
        // Turns the dictionary keys into attributes, so callers write marker.id rather than
        // marker["id"].
        result.append(py::module_::import("types").attr("SimpleNamespace")(**d));
    }
    return result;
}

// Calls Python without acquiring the interpreter lock, so it relies on messages arising inside a
// binding call; the bindings here do not release the lock.
void forward(const char* text, void*)
{
    if (!messageHandler->is_none()) (*messageHandler)(std::string(text));
}

}  // namespace

PYBIND11_MODULE(quorvix, m)
{
    m.doc() =
        "Square-marker tracking: load a camera file and patterns, then detect markers in numpy images.";

    // Assigning a field changes only this Python object; ranges are not checked until
    // set_settings.
    py::class_<arSettings>(
        m, "Settings", "The library's tunables; read with get_settings, apply with set_settings.")
        .def(py::init([] { return arSettingsDefault(); }), "The defaults.")
        .def_readwrite("threshold", &arSettings::threshold,
                       "darkness threshold 0..255 (default 100)")
        .def_readwrite("label_half_mode", &arSettings::labelHalfMode)
        .def_readwrite("label_mask_mode", &arSettings::labelMaskMode)
        .def_readwrite("pattern_match_mode", &arSettings::patternMatchMode)
        .def_readwrite("pattern_basis_mode", &arSettings::patternBasisMode)
        .def_readwrite("pose_corner_space", &arSettings::poseCornerSpace)
        .def_readwrite("precise", &arSettings::precise,
                       "1 switches on the precise mode (default 0)")
        .def_readwrite("square_max_area", &arSettings::squareMaxArea,
                       "largest border region in pixels of a 640 x 480 frame (default 100000)")
        .def_readwrite("square_min_area", &arSettings::squareMinArea,
                       "smallest border region (default 70)")
        .def_readwrite("square_corner_factor", &arSettings::squareCornerFactor,
                       "how far a contour point must stand off to be a corner (default 1.0)")
        .def_readwrite("pose_repeats", &arSettings::poseRepeats,
                       "most runs of the pose fit per marker (default 5)")
        .def("__repr__", [](const arSettings& s) {
            return "Settings(threshold=" + std::to_string(s.threshold) +
                   ", precise=" + std::to_string(s.precise) + ", ...)";
        });

    m.def(
        "get_settings",
        [] {
            // Returns a copy: editing it has no effect until it is given to set_settings.
            arSettings s;
            arSettingsGet(&s);
            return s;
        },
        "The settings in force.");
    m.def(
        "set_settings",
        [](const arSettings& s) {
            if (arSettingsSet(&s) < 0) throw std::invalid_argument("a setting is out of range");
        },
        py::arg("settings"), "Puts every value of settings in force.");
    m.def(
        "load_camera", &loadCamera, py::arg("path"),
        "Reads a camera file (one record); it is resized to each image's size. A record the\n"
        "tools refuse (not finite, singular, sizes or distortion no camera has) raises ValueError.");
    m.def("load_pattern", &loadPattern, py::arg("path"), "Loads a pattern file; returns its id.");
    m.def(
        "detect", &detect, py::arg("image"), py::arg("width") = 80.0,
        py::arg("threshold") = py::none(), py::arg("history") = true,
        "Markers in a grey, BGR or BGRA uint8 image (as cv2 gives them). Each has id (-1 when\n"
        "unidentified), direction, confidence, area, centre (2), corners (4 x 2, ideal pixels),\n"
        "lines (4 x 3), and for identified markers pose (4 x 4, marker to camera, in the unit of\n"
        "width) and error (mean squared reprojection error, pixels^2); otherwise both are None.\n"
        "history=False detects without the frame-to-frame history. Images must hold intensities\n"
        "0..255 (floating-point images are refused: scale them and convert to uint8) and be at\n"
        "most 8192 x 8192; threshold lies in 0..255. An identified marker whose pose cannot be\n"
        "found comes with a RuntimeWarning naming the cause.");
    m.def(
        "last_error", [] { return std::string(arLastError()); },
        "Cause of the most recent library failure.");
    m.def(
        "set_message_handler",
        [](py::object handler) {
            // The handler object is replaced before the library's callback is switched, so forward
            // finds the new value from its first call; with None it does nothing.
            if (handler.is_none()) {
                *messageHandler = py::none();
                arMessageSetHandler(nullptr, nullptr);
            } else {
                *messageHandler = handler;
                arMessageSetHandler(forward, nullptr);
            }
        },
        py::arg("handler"),
        "Sends the library's messages to handler(text); None prints them to standard output.");
}
