// The built viewer with two markers, each given its own pattern and world on
// the command line: a still frame showing both markers is played as the
// video source, and the window's pixels show each world on its own marker.
// The status line appears only after the s key, and a window made wider keeps
// the picture at its proportions in the middle.
#include <gtest/gtest.h>
// Xlib after gtest: its macros (None, Bool, ...) collide with gtest names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_param.h"
#include "synth/synth.h"
#include "x11_window.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Dark and light pixels in the strip where the status line goes.
void stripContent(XImage* image, int* dark, int* light)
{
    *dark = *light = 0;
    for (int y = 2; y < 18; y++)
        for (int x = 2; x < 200; x++) {
            const unsigned long p = XGetPixel(image, x, y);
            const unsigned level = (((p >> 16) & 255) + ((p >> 8) & 255) + (p & 255)) / 3;
            *dark += level < 20;
            *light += level > 200;
        }
}

// For sanitizer builds: the project's leak suppressions plus the VRML
// engine's own caches, which it keeps after a world is released.
std::string leakOptions()
{
    static const std::string path =
        "/tmp/quorvix-worlds-test-" + std::to_string(getpid()) + ".supp";
    std::ifstream project(std::string(QUORVIX_SOURCE_DIR) + "/tests/lsan.supp");
    std::ofstream out(path);
    out << project.rdbuf() << "\nleak:libCoin\n";
    return "suppressions=" + path + ":print_suppressions=0";
}

void removeLeakOptions()
{
    std::remove(("/tmp/quorvix-worlds-test-" + std::to_string(getpid()) + ".supp").c_str());
}

int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

// A picture of our own for the second marker: a heavy corner bracket and a
// block, different in each quarter turn.
arSynthPicture* secondPicture()
{
    arSynthPicture* p = arSynthPictureCreate(240, 240);
    auto fill = [&](double x0, double y0, double x1, double y1) {
        for (int y = static_cast<int>(y0 * 240); y < static_cast<int>(y1 * 240); y++)
            for (int x = static_cast<int>(x0 * 240); x < static_cast<int>(x1 * 240); x++)
                std::memset(p->rgb + (static_cast<size_t>(y) * 240 + x) * 3, 0, 3);
    };
    fill(0.08, 0.08, 0.92, 0.32);
    fill(0.08, 0.08, 0.32, 0.92);
    fill(0.55, 0.55, 0.85, 0.85);
    return p;
}

// A world of one box that glows in the colour given.
void writeWorld(const fs::path& folder, const std::string& name, const char* colour)
{
    std::ofstream(folder / (name + ".wrl"))
        << "#VRML V2.0 utf8\n"
           "Shape { appearance Appearance { material Material {\n"
           "  diffuseColor 0 0 0 emissiveColor "
        << colour << " } }\n  geometry Box { size 6 6 1 } }\n";
    std::ofstream(folder / (name + ".dat")) << name << ".wrl\n0 0 0\n0 0 0 1\n10 10 10\n";
}

struct Scene {
    fs::path folder;
    double centre[2][2];  // where each marker's centre is seen in the frame
};

Scene makeScene()
{
    Scene s;
    s.folder = fs::temp_directory_path() / ("quorvix-worlds-" + std::to_string(getpid()));
    fs::remove_all(s.folder);
    fs::create_directories(s.folder);

    arCameraParam camera;
    EXPECT_EQ(arCameraRead(QUORVIX_SOURCE_DIR "/Data/camera_para.dat", 1, &camera), 0);
    arSynthPicture* tolv =
        arSynthPictureLoadPng(QUORVIX_SOURCE_DIR "/Data/marker/tolv-picture.png");
    arSynthPicture* second = secondPicture();
    EXPECT_EQ(arSynthPictureSavePng((s.folder / "second.png").c_str(), second, 72.0), 0);

    arSynthMarker markers[2] = {};
    markers[0].picture = tolv;
    markers[1].picture = second;
    for (int i = 0; i < 2; i++) {
        markers[i].width = 80.0;
        markers[i].margin = 15.0;
        arSynthMakePose(0.35, 0.0, 0.0, i == 0 ? -110.0 : 110.0, 0.0, 520.0, markers[i].pose);
    }
    arSynthOptions options;
    arSynthDefaultOptions(&options);
    options.background = AR_SYNTH_BACKGROUND_PLAIN;
    std::vector<uint8_t> frame(static_cast<size_t>(camera.width) * camera.height * 4);
    arSynthTruth truth[2];
    EXPECT_EQ(arSynthRender(frame.data(), camera.width, camera.height, &camera, markers, 2,
                            &options, truth),
              0);
    arSynthPicture* still = arSynthPictureCreate(camera.width, camera.height);
    for (size_t i = 0; i < static_cast<size_t>(camera.width) * camera.height; i++)
        for (int c = 0; c < 3; c++) still->rgb[i * 3 + c] = frame[i * 4 + 2 - c];
    EXPECT_EQ(arSynthPictureSavePng((s.folder / "still.png").c_str(), still, 72.0), 0);
    for (int i = 0; i < 2; i++) {
        s.centre[i][0] = s.centre[i][1] = 0.0;
        for (int k = 0; k < 4; k++) {
            s.centre[i][0] += truth[i].observed[k][0] / 4;
            s.centre[i][1] += truth[i].observed[k][1] / 4;
        }
    }
    arSynthPictureFree(still);
    arSynthPictureFree(second);
    arSynthPictureFree(tolv);

    std::ofstream(s.folder / "still.xml")
        << "<?xml version=\"1.0\"?>\n<video mode=\"newest\">\n  <source name=\"still\">multifilesrc location="
        << (s.folder / "still.png").string()
        << " index=0 loop=true caps=image/png,framerate=30/1 ! pngdec</source>\n</video>\n";
    writeWorld(s.folder, "green", "0 1 0");
    writeWorld(s.folder, "blue", "0 0 1");
    const std::string record =
        std::string("'" RECORD_PATTERN_BIN "' '" QUORVIX_SOURCE_DIR "/Data/camera_para.dat' '") +
        (s.folder / "second.png").string() + "' '" + (s.folder / "second.patt").string() +
        "' >/dev/null";
    EXPECT_EQ(std::system(record.c_str()), 0);
    return s;
}

TEST(ViewerWorlds, EachMarkerShowsItsOwnWorld)
{
    Display* display = nullptr;
    for (int i = 0; i < 50 && display == nullptr; i++) {
        display = XOpenDisplay(nullptr);
        if (display == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(display, nullptr) << "needs an X display (run under Xvfb)";
    XSetErrorHandler(ignoreXErrors);
    const Scene scene = makeScene();
    const std::string folder = scene.folder.string();
    const std::string lsan = leakOptions();

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        setenv("LSAN_OPTIONS", lsan.c_str(), 1);
        if (chdir(QUORVIX_SOURCE_DIR) == 0)
            execl(QUORVIX_VIEWER, QUORVIX_VIEWER, "--video", (folder + "/still.xml").c_str(),
                  "--pattern", "Data/patt.tolv", "--world", (folder + "/green.dat").c_str(),
                  "--pattern", (folder + "/second.patt").c_str(), "--world",
                  (folder + "/blue.dat").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }

    // Wait for the window, give it time to draw, then read its pixels.
    Window window = 0;
    XImage* image = nullptr;
    const Clock::time_point start = Clock::now();
    Clock::time_point shown;
    while (Clock::now() - start < std::chrono::seconds(30) && image == nullptr) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;
        if (!window) {
            window = findWindow(display, "2.0 on Quorvix");
            shown = Clock::now();
        } else if (Clock::now() - shown > std::chrono::seconds(3)) {
            image = XGetImage(display, window, 0, 0, 640, 480, AllPlanes, ZPixmap);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    XImage* withStatus = nullptr;
    XImage* wide = nullptr;
    if (image != nullptr) {
        sendKey(display, window, XK_s);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        withStatus = XGetImage(display, window, 0, 0, 640, 480, AllPlanes, ZPixmap);
        XResizeWindow(display, window, 1280, 480);
        XSync(display, False);
        // A busy machine may take a while to draw at the new size: wait for the bars.
        for (const Clock::time_point resized = Clock::now();
             Clock::now() - resized < std::chrono::seconds(10);) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (wide != nullptr) XDestroyImage(wide);
            wide = XGetImage(display, window, 0, 0, 1280, 480, AllPlanes, ZPixmap);
            if (wide == nullptr || (XGetPixel(wide, 100, 240) & 0xffffff) == 0) break;
        }
    }
    // q ends it through the normal exit, which releases both worlds.
    int status = -1;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; i++) {
        if (window) sendKey(display, window, XK_q);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ended = waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the viewer did not end cleanly on q";
    ASSERT_NE(window, 0u) << "the viewer did not open its window";
    ASSERT_NE(image, nullptr);
    ASSERT_NE(withStatus, nullptr);
    ASSERT_NE(wide, nullptr);

    // Twice as wide: the picture at its own size in the middle, dark bars beside it.
    const unsigned long bar = XGetPixel(wide, 100, 240);
    EXPECT_EQ(bar & 0xffffff, 0u);
    const unsigned long world = XGetPixel(wide, 320 + static_cast<int>(scene.centre[0][0]),
                                          static_cast<int>(scene.centre[0][1]));
    EXPECT_GT((world >> 8) & 255, 150u);
    XDestroyImage(wide);

    // The plain grey background until s is pressed, then dark box and light text.
    int dark, light;
    stripContent(image, &dark, &light);
    EXPECT_EQ(dark + light, 0);
    stripContent(withStatus, &dark, &light);
    EXPECT_GT(dark, 500);
    EXPECT_GT(light, 50);
    XDestroyImage(withStatus);

    // Around each marker's centre: the glowing box of its own world only.
    const struct {
        const char* name;
        bool green;
    } expected[2] = {{"tolv marker, green world", true}, {"second marker, blue world", false}};
    for (int m = 0; m < 2; m++) {
        SCOPED_TRACE(expected[m].name);
        const unsigned long pixel = XGetPixel(image, static_cast<int>(scene.centre[m][0]),
                                              static_cast<int>(scene.centre[m][1]));
        const unsigned r = (pixel >> 16) & 255, g = (pixel >> 8) & 255, b = pixel & 255;
        if (expected[m].green) {
            EXPECT_GT(g, 150u);
            EXPECT_LT(b, 80u);
        } else {
            EXPECT_GT(b, 150u);
            EXPECT_LT(g, 80u);
        }
        EXPECT_LT(r, 80u);
    }
    XDestroyImage(image);
    fs::remove_all(scene.folder);
    removeLeakOptions();
}

}  // namespace

namespace {

// A clip that does not loop: when it ends the viewer says so on standard
// error and keeps running with the last frame on screen.
TEST(ViewerWorlds, EndOfAClipIsToldAndTheViewerStays)
{
    const Scene scene = makeScene();
    const std::string lsan = leakOptions();
    const std::string config = (scene.folder / "once.xml").string();
    std::ofstream(config)
        << "<?xml version=\"1.0\"?>\n<video mode=\"newest\">\n  <source name=\"one frame\">"
           "multifilesrc location="
        << (scene.folder / "still.png").string()
        << " index=0 stop-index=0 loop=false caps=image/png,framerate=30/1 ! pngdec"
           "</source>\n</video>\n";
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(err[1], 2);
        close(err[0]);
        close(err[1]);
        setenv("LSAN_OPTIONS", lsan.c_str(), 1);
        if (chdir(QUORVIX_SOURCE_DIR) == 0)
            execl(QUORVIX_VIEWER, QUORVIX_VIEWER, "--video", config.c_str(),
                  static_cast<char*>(nullptr));
        _exit(127);
    }
    close(err[1]);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    std::string text;
    bool exited = false;
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(30) &&
           text.find("has ended") == std::string::npos) {
        char buffer[256];
        const ssize_t n = read(err[0], buffer, sizeof buffer);
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            exited = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!exited) exited = waitpid(pid, nullptr, WNOHANG) == pid;
    if (!exited) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    close(err[0]);
    EXPECT_NE(
        text.find(
            "quorvix: the video source \"one frame\" has ended; the last frame stays on screen"),
        std::string::npos)
        << text;
    EXPECT_FALSE(exited);
    fs::remove_all(scene.folder);
    removeLeakOptions();
}

}  // namespace
