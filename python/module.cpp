// The tracking library for Python: numpy frames in, markers and poses out.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "camera/camera_param.h"
#include "detect/detect.h"
#include "detect/message.h"
#include "detect/settings.h"
#include "pattern/table.h"
#include "pose/pose.h"

namespace py = pybind11;

namespace {

// The camera as read; it is resized and installed for each new frame size.
arCameraParam loadedCamera;
bool cameraLoaded = false;
int installedWidth = -1, installedHeight = -1;

// Kept for the life of the process: destroying it after the interpreter is
// gone would touch freed Python state.
py::object* messageHandler = new py::object();

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + arLastError()); }

void loadCamera(const std::string& path)
{
    arCameraParam camera;
    if (arCameraRead(path.c_str(), 1, &camera) < 0) fail("cannot read camera file " + path);
    if (camera.width < 1 || camera.height < 1) throw std::runtime_error("camera file " + path + " holds a bad frame size");
    loadedCamera = camera;
    cameraLoaded = true;
    installedWidth = installedHeight = -1;
}

int loadPattern(const std::string& path)
{
    const int id = arPatternLoad(path.c_str());
    if (id < 0) fail("cannot load pattern file " + path);
    return id;
}

// Packed BGRx rows from a grey (H x W), BGR (H x W x 3) or BGRA (H x W x 4) image.
std::vector<uint8_t> toFrame(const py::array_t<uint8_t, py::array::c_style | py::array::forcecast>& image,
                             int* width, int* height)
{
    const int dims = image.ndim();
    const int channels = dims == 2 ? 1 : dims == 3 ? static_cast<int>(image.shape(2)) : 0;
    if (channels != 1 && channels != 3 && channels != 4)
        throw std::invalid_argument("image must be H x W (grey), H x W x 3 (BGR) or H x W x 4 (BGRA)");
    if (image.shape(0) < 1 || image.shape(1) < 1 || image.shape(0) > 65536 || image.shape(1) > 65536)
        throw std::invalid_argument("image size must be 1..65536 pixels each way");
    *height = static_cast<int>(image.shape(0));
    *width = static_cast<int>(image.shape(1));
    const size_t pixels = static_cast<size_t>(*width) * *height;
    std::vector<uint8_t> frame(pixels * 4, 0);
    const uint8_t* in = image.data();
    for (size_t p = 0; p < pixels; p++) {
        for (int c = 0; c < 3; c++) frame[p * 4 + c] = in[p * channels + (channels == 1 ? 0 : c)];
    }
    return frame;
}

void installFor(int width, int height)
{
    if (!cameraLoaded) throw std::runtime_error("no camera loaded: call load_camera first");
    if (width == installedWidth && height == installedHeight) return;
    arCameraParam resized;
    if (arCameraResize(&loadedCamera, width, height, &resized) < 0) fail("cannot resize the camera");
    arCameraInstall(&resized);
    installedWidth = width;
    installedHeight = height;
}

template <size_t R, size_t C>
py::array_t<double> matrix(const double (&m)[R][C])
{
    py::array_t<double> out({R, C});
    std::memcpy(out.mutable_data(), m, sizeof m);
    return out;
}

py::list detect(const py::array_t<uint8_t, py::array::c_style | py::array::forcecast>& image, double width,
                py::object threshold, bool history)
{
    int w = 0, h = 0;
    const std::vector<uint8_t> frame = toFrame(image, &w, &h);
    installFor(w, h);
    arSettings settings;
    arSettingsGet(&settings);
    const int t = threshold.is_none() ? settings.threshold : threshold.cast<int>();
    arMarker* markers = nullptr;
    int count = 0;
    const int status = history ? arMarkerDetect(frame.data(), t, &markers, &count)
                               : arMarkerDetectPlain(frame.data(), t, &markers, &count);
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
        d["centre"] = py::array_t<double>(2, m.centre);
        d["corners"] = matrix(m.corners);
        d["lines"] = matrix(m.lines);
        d["pose"] = py::none();
        d["error"] = py::none();
        if (m.patternId >= 0) {
            double transform[4][4] = {{0}};
            transform[3][3] = 1.0;
            const double error = arPoseFromMarker(&m, centre, width, transform);
            if (error >= 0.0) {
                d["pose"] = matrix(transform);
                d["error"] = error;
            }
        }
        result.append(py::module_::import("types").attr("SimpleNamespace")(**d));
    }
    return result;
}

void forward(const char* text, void*)
{
    if (!messageHandler->is_none()) (*messageHandler)(std::string(text));
}

}  // namespace

PYBIND11_MODULE(quorvix, m)
{
    m.doc() = "Square-marker tracking: load a camera file and patterns, then detect markers in numpy images.";

    py::class_<arSettings>(m, "Settings", "The library's tunables; read with get_settings, apply with set_settings.")
        .def(py::init([] { return arSettingsDefault(); }), "The defaults.")
        .def_readwrite("threshold", &arSettings::threshold, "darkness threshold 0..255 (default 100)")
        .def_readwrite("label_half_mode", &arSettings::labelHalfMode)
        .def_readwrite("label_mask_mode", &arSettings::labelMaskMode)
        .def_readwrite("pattern_match_mode", &arSettings::patternMatchMode)
        .def_readwrite("pattern_basis_mode", &arSettings::patternBasisMode)
        .def_readwrite("pose_corner_space", &arSettings::poseCornerSpace)
        .def_readwrite("precise", &arSettings::precise, "1 switches on the precise mode (default 0)")
        .def("__repr__", [](const arSettings& s) {
            return "Settings(threshold=" + std::to_string(s.threshold) + ", precise=" + std::to_string(s.precise) +
                   ", ...)";
        });

    m.def("get_settings", [] {
        arSettings s;
        arSettingsGet(&s);
        return s;
    }, "The settings in force.");
    m.def("set_settings", [](const arSettings& s) {
        if (arSettingsSet(&s) < 0) throw std::invalid_argument("a setting is out of range");
    }, py::arg("settings"), "Puts every value of settings in force.");
    m.def("load_camera", &loadCamera, py::arg("path"),
          "Reads a camera file (one record); it is resized to each image's size.");
    m.def("load_pattern", &loadPattern, py::arg("path"), "Loads a pattern file; returns its id.");
    m.def("detect", &detect, py::arg("image"), py::arg("width") = 80.0, py::arg("threshold") = py::none(),
          py::arg("history") = true,
          "Markers in a grey, BGR or BGRA uint8 image (as cv2 gives them). Each has id (-1 when\n"
          "unidentified), direction, confidence, area, centre (2), corners (4 x 2, ideal pixels),\n"
          "lines (4 x 3), and for identified markers pose (4 x 4, marker to camera, in the unit of\n"
          "width) and error (mean squared reprojection error, pixels^2); otherwise both are None.\n"
          "history=False detects without the frame-to-frame history.");
    m.def("last_error", [] { return std::string(arLastError()); }, "Cause of the most recent library failure.");
    m.def("set_message_handler", [](py::object handler) {
        if (handler.is_none()) {
            *messageHandler = py::none();
            arMessageSetHandler(nullptr, nullptr);
        } else {
            *messageHandler = handler;
            arMessageSetHandler(forward, nullptr);
        }
    }, py::arg("handler"), "Sends the library's messages to handler(text); None prints them to standard output.");
}
