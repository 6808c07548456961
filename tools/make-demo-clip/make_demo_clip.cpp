// Renders the bundled demo clip: our marker moving and tilting 35-70 cm in
// front of the Data camera, with mild blur, noise and uneven light, over a
// still cluttered background. Every motion is periodic in the clip length, so
// the clip loops without a jump.
//
// usage: make-demo-clip (--out FILE.webm | --frames DIR) [--count N]
//                       [--camera FILE] [--picture FILE.png] [--size WxH]
// --frames writes frame-0000.png ... instead of encoding.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "camera/camera_param.h"
#include "camera/check.h"
#include "synth/synth.h"
#include "tools/cli/cli.h"

namespace {

// Frame size, 640 x 480 unless --size asks for another.
int frameWidth = 640;
// Both sizes are fixed while main reads its arguments, before loadCamera scales the camera to
// them. Changing them later would leave the camera and the frame buffers out of step.
int frameHeight = 480;
constexpr int kFps = 30;
// At 30 frames per second this gives the default 300 frames. The loop closes only on whole
// multiples of that, so --count 150 stops halfway round the path.
constexpr int kSeconds = 10;
constexpr double kMarkerMm = 80.0;
constexpr double kTwoPi = 6.283185307179586;

// Pose at time t in [0, kSeconds): distances 350-700 mm, the marker kept in view.
// A camera file resized to a wider frame keeps its scale from the width, so
// the frame shows a band of the 4:3 view; `lift` (mm per mm of distance)
// moves the marker's path to the middle of that band.
void poseAt(double t, double lift, double pose[3][4])
{
    double s = t / kSeconds;  // 0..1 over the clip
    // The distance starts at 525 - 175 = 350 mm, reaches 700 mm at s = 0.5 and returns.
    double z = 525.0 - 175.0 * std::cos(kTwoPi * s);
    // Sideways travel grows with z, so its projected size stays the same at every distance. Each
    // sine has a whole number of cycles per clip (here 2), which is what makes the last pose run
    // into the first.
    double x = 0.16 * z * std::sin(kTwoPi * 2 * s);
    double y = 0.10 * z * std::sin(kTwoPi * 3 * s + 0.7) + lift * z;
    double rotX = 0.55 * std::sin(kTwoPi * 3 * s);
    double rotY = 0.50 * std::sin(kTwoPi * 4 * s + 0.5);
    double rotZ = kTwoPi * s + 0.35 * std::sin(kTwoPi * 2 * s);  // one full turn per loop
    arSynthMakePose(rotX, rotY, rotZ, x, y, z, pose);
}

// An unusable file is only reported, and the default camera takes its place. The result is false
// only when that camera cannot be made either.
bool loadCamera(const char* path, arCameraParam* camera)
{
    arCameraParam file;
    // This text serves a failed read, where && stops before arCameraCheck is handed the buffer.
    char reason[160] = "cannot read one record";
    if (arCameraRead(path, 1, &file) == 0 && arCameraCheck(&file, reason, sizeof reason) == 0 &&
        arCameraResize(&file, frameWidth, frameHeight, camera) == 0)
        return true;
    std::fprintf(stderr,
                 "make-demo-clip: cannot use camera \"%s\" (%s); using the stand-in camera\n", path,
                 reason);
    return arSynthDefaultCamera(frameWidth, frameHeight, camera) == 0;
}

// Both output paths draw through this function. frame must hold frameWidth * frameHeight * 4
// bytes, and the options depend only on index, so a rerun asks for the same picture.
void renderFrame(int index, const arCameraParam* camera, const arSynthPicture* picture,
                 uint8_t* frame)
{
    arSynthMarker marker = {};
    marker.picture = picture;
    marker.width = kMarkerMm;
    marker.margin = 12.0;
    // 4:3 frames keep the path as it always was.
    double lift = 0.0;
    // 640x480 gives 1920 on both sides and skips this; 1280x720 gives 2880 against 3840 and takes
    // it. With a principal row of 400 and a focal length of 1600, lift is (360 - 400) / 1600 =
    // -0.025. At 700 mm that moves the marker -17.5 mm, which projects to the wanted -40 rows, as
    // it does at any other distance.
    if (frameHeight * 4 != frameWidth * 3)
        lift = (frameHeight / 2.0 - camera->matrix[1][2]) / camera->matrix[1][1];
    // The cast keeps the division fractional: frame 45 is at 1.5 s. Integer division would hold
    // one pose for 30 frames.
    poseAt((double)index / kFps, lift, marker.pose);
    arSynthOptions options;
    arSynthDefaultOptions(&options);
    options.background = AR_SYNTH_BACKGROUND_CLUTTER;
    options.backgroundLevel = 140.0;
    // This seed stays constant so the clutter stands still, while the next one changes with the
    // frame number.
    options.clutterSeed = 12;
    options.seed = 1000 + (uint32_t)index;
    options.blurSigma = 0.6;
    options.noiseSigma = 2.5;
    // One slow cycle per 300 frames: the gain is 1.00 at frame 75 and 0.90 at frame 225.
    options.lightGain = 0.95 + 0.05 * std::sin(kTwoPi * index / (kFps * kSeconds));
    options.lightGradientX = 0.18;
    options.lightGradientY = -0.10;
    arSynthRender(frame, frameWidth, frameHeight, camera, &marker, 1, &options, nullptr);
}

int writeFrames(const std::string& dir, int count, const arCameraParam* camera,
                const arSynthPicture* picture)
{
    // One buffer serves all frames, since each is saved before the next is drawn.
    std::vector<uint8_t> frame((size_t)frameWidth * frameHeight * 4);
    for (int i = 0; i < count; i++) {
        renderFrame(i, camera, picture, frame.data());
        char name[64];
        std::snprintf(name, sizeof(name), "/frame-%04d.png", i);
        if (arSynthFrameSavePng((dir + name).c_str(), frame.data(), frameWidth, frameHeight) != 0)
            return 1;
    }
    std::printf("wrote %d frames to %s\n", count, dir.c_str());
    return 0;
}

// Frames are pushed with time stamps, then the stream is ended and the bus awaited, because
// encoding runs in other threads. Returns the exit status, 0 or 1.
int encodeClip(const std::string& out, int count, const arCameraParam* camera,
               const arSynthPicture* picture)
{
    gst_init(nullptr, nullptr);
    // Two passes would be smaller, but one pass at this rate keeps the clip
    // well under 3 MB and sharp enough for detection.
    gchar* location = g_strescape(out.c_str(), nullptr);
    // The BGRx caps must match the four bytes per pixel that renderFrame fills, and format=time
    // matches the stamps set below. With block=true a push waits while the queue is full, so
    // frames do not pile up in memory. The path is quoted and escaped so that a space in it does
    // not split the description.
    std::string description =
        "appsrc name=src format=time is-live=false block=true "
        "caps=video/x-raw,format=BGRx,width=" +
        std::to_string(frameWidth) + ",height=" + std::to_string(frameHeight) +
        ",framerate=" + std::to_string(kFps) +
        "/1 "
        "! videoconvert ! video/x-raw,format=I420 "
        "! vp8enc target-bitrate=1600000 deadline=0 cpu-used=4 keyframe-max-dist=60 threads=1 "
        "! webmmux ! filesink location=\"" +
        std::string(location) + "\"";
    g_free(location);
    GError* error = nullptr;
    // With this flag a missing element gives a null pipeline instead of a partly built one.
    GstElement* pipeline =
        gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
    if (!pipeline) {
        std::fprintf(stderr, "make-demo-clip: cannot build the encoder: %s\n",
                     error ? error->message : "unknown");
        if (error) g_error_free(error);
        return 1;
    }
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    // The pipeline has to be started before the first push, as a stopped appsrc refuses buffers.
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    int status = 0;
    for (int i = 0; i < count && status == 0; i++) {
        GstBuffer* buffer =
            gst_buffer_new_allocate(nullptr, (gsize)frameWidth * frameHeight * 4, nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        renderFrame(i, camera, picture, map.data);
        gst_buffer_unmap(buffer, &map);
        // Stamps come from the index, so rounding does not add up: frame 30 is at exactly
        // 1000000000 ns, while 30 steps of 33333333 would fall 10 ns short.
        GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(i, GST_SECOND, kFps);
        GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(1, GST_SECOND, kFps);
        // The push takes over the buffer even when it is refused, so it is not released here and
        // each frame needs a new one.
        if (gst_app_src_push_buffer(GST_APP_SRC(src), buffer) != GST_FLOW_OK) {
            std::fprintf(stderr, "make-demo-clip: the encoder refused frame %d\n", i);
            status = 1;
        }
        // This does not wait. It picks up errors posted by the encoder threads, so the loop ends
        // early.
        GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        if (msg) {
            GError* e = nullptr;
            gst_message_parse_error(msg, &e, nullptr);
            std::fprintf(stderr, "make-demo-clip: encoder error: %s\n", e ? e->message : "unknown");
            if (e) g_error_free(e);
            gst_message_unref(msg);
            status = 1;
        }
    }
    // The muxer completes the file only on end of stream, and the wait below depends on that
    // message arriving.
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    GstMessage* msg = gst_bus_timed_pop_filtered(
        bus, 120 * GST_SECOND, (GstMessageType)(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    // A null message means 120 seconds went by without an end or an error.
    if (!msg || GST_MESSAGE_TYPE(msg) != GST_MESSAGE_EOS) {
        std::fprintf(stderr, "make-demo-clip: the encoder did not finish \"%s\"\n", out.c_str());
        status = 1;
    }
    if (msg) gst_message_unref(msg);
    gst_object_unref(bus);
    // Elements must be back in the NULL state before their last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(pipeline);
    if (status == 0)
        std::printf("wrote %d frames (%dx%d, %d fps) to %s\n", count, frameWidth, frameHeight, kFps,
                    out.c_str());
    return status;
}

const char* const kUsage =
    "usage: make-demo-clip (--out FILE.webm | --frames DIR) [--count N] [--camera FILE] [--picture FILE.png]\n"
    "                      [--size WxH]\n"
    "\n"
    "Renders the demo clip of our marker moving in front of the camera.\n"
    "  --out FILE.webm   the clip to write (the shipped one is Data/demo/marker-demo.webm)\n"
    "  --frames DIR      write the frames as PNG files into DIR instead\n"
    "  --count N         number of frames (default 300)\n"
    "  --camera FILE     camera file (default Data/camera_para.dat)\n"
    "  --picture FILE    marker picture (default Data/marker/tolv-picture.png)\n"
    "  --size WxH        frame size (default 640x480; the 720p clip uses 1280x720)\n"
    "  --help, --version\n";

}  // namespace

int main(int argc, char** argv)
{
    const int answered = cliAnswerStandard(argc, argv, "make-demo-clip", kUsage);
    if (answered >= 0) return answered;
    std::string out;
    std::string framesDir, cameraPath = "Data/camera_para.dat",
                           picturePath = "Data/marker/tolv-picture.png";
    int count = kFps * kSeconds;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        const bool known = arg == "--out" || arg == "--frames" || arg == "--camera" ||
                           arg == "--picture" || arg == "--count" || arg == "--size";
        if (!known) return cliUsageError("make-demo-clip", "unknown argument " + arg);
        // i is passed by address because the loop relies on it moving past the value.
        const char* value = cliValue(argc, argv, &i);
        if (value == nullptr) return cliUsageError("make-demo-clip", arg + " needs a value");
        if (arg == "--out")
            out = value;
        else if (arg == "--frames")
            framesDir = value;
        else if (arg == "--camera")
            cameraPath = value;
        else if (arg == "--picture")
            picturePath = value;
        else if (arg == "--size") {
            int w = 0, h = 0;
            std::string why;
            if (!cliSize(arg, value, 16, 4096, &w, &h, &why))
                return cliUsageError("make-demo-clip", why);
            // I420 stores colour at half size in both directions, hence even sides: 853x480 is
            // refused.
            if (w % 2 || h % 2)
                return cliUsageError("make-demo-clip",
                                     "--size needs WxH, even numbers from 16 to 4096");
            frameWidth = w;
            frameHeight = h;
        } else {
            // Only --count is left here, as unknown names were turned away above.
            long n = 0;
            std::string why;
            if (!cliWhole(arg, value, 1, 100000, &n, &why))
                return cliUsageError("make-demo-clip", why);
            count = (int)n;
        }
    }
    // Equal means both or neither were given, and exactly one is required.
    if (out.empty() == framesDir.empty())
        return cliUsageError("make-demo-clip", "give either --out FILE.webm or --frames DIR");
    // Loading waits until all arguments are read, so --size works before or after --camera.
    arCameraParam camera;
    if (!loadCamera(cameraPath.c_str(), &camera)) return 1;
    arSynthPicture* picture = arSynthPictureLoadPng(picturePath.c_str());
    if (!picture) return 1;
    int status = framesDir.empty() ? encodeClip(out, count, &camera, picture)
                                   : writeFrames(framesDir, count, &camera, picture);
    arSynthPictureFree(picture);
    return status;
}
