// The reporting point: described lines by default, redirected on request, and
// the cause of each kind of failure.
#include "base/message.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "camera/camera_param.h"
#include "detect/detect.h"
#include "pattern/table.h"
#include "pose/pose.h"

namespace {

// Creates or overwrites a file in the test folder and returns its path.
std::string scratchFile(const char* name, const std::string& content)
{
    const std::string path = ::testing::TempDir() + name;
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(content.c_str(), f);
    std::fclose(f);
    return path;
}

// The detection calls take no dimensions, so tests set the frame size through the installed
// camera. The other fields make a plain camera with focal length 500.
void installSize(int width, int height)
{
    arCameraParam camera = {};
    camera.width = width;
    camera.height = height;
    camera.matrix[0][0] = camera.matrix[1][1] = 500.0;
    camera.matrix[2][2] = 1.0;
    camera.distortion[3] = 1.0;
    arCameraInstall(&camera);
}

struct Collector {
    std::vector<std::string> lines;
    // Static, so that it fits a plain function pointer; the data pointer given at registration
    // brings the Collector back.
    static void take(const char* text, void* data)
    {
        static_cast<Collector*>(data)->lines.push_back(text);
    }
};

}  // namespace

TEST(Messages, DefaultGoesToStandardOutputAsWritten)
{
    const std::string missing = ::testing::TempDir() + "absent.patt";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(arPatternLoad(missing.c_str()), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\"" + missing + "\" not found!!\n");
}

TEST(Messages, HandlerReceivesEveryLineAndNothingIsPrinted)
{
    Collector got;
    arMessageSetHandler(Collector::take, &got);
    const std::string missing = ::testing::TempDir() + "absent.patt";
    // This file opens but holds only three numbers, so the load fails later than for a missing
    // file and gives the second message.
    const std::string shortFile = scratchFile("short.patt", "1 2 3\n");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(arPatternLoad(missing.c_str()), -1);
    EXPECT_EQ(arPatternLoad(shortFile.c_str()), -1);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // The handler holds a pointer to the local Collector, so it must be removed before the test
    // returns.
    arMessageSetHandler(nullptr, nullptr);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(got.lines, (std::vector<std::string>{"\"" + missing + "\" not found!!\n",
                                                   "Pattern Data read error!!\n"}));
}

TEST(Messages, LastErrorNamesTheCauseOfEachFailure)
{
    Collector quiet;
    arMessageSetHandler(Collector::take, &quiet);
    arMarker* markers = nullptr;
    int count = -1;
    uint8_t pixel[4] = {};
    // A frame dark in every other pixel of every other row: one region each.
    std::vector<uint8_t> speckled(400 * 400 * 4, 255);
    // Rows and columns 1, 3, ... 397 give 199 x 199 = 39601 dark pixels. Bright pixels separate
    // them even diagonally, so none merge. Only the three colour bytes are cleared.
    for (int y = 1; y < 399; y += 2)
        for (int x = 1; x < 399; x += 2) std::fill_n(&speckled[(y * 400 + x) * 4], 3, 0);
    const std::string shortCamera = scratchFile("short.dat", "0123456789");

    // Each cause is read right after its call, as a caller would.
    struct Outcome {
        const char* what;
        double result;
        // A copy, so that later failures cannot change the recorded text.
        std::string cause;
    };
    std::vector<Outcome> outcomes;
    // The call under test is an argument here, so it has finished by the time the body reads
    // arLastError().
    auto record = [&](const char* what, double result) {
        outcomes.push_back({what, result, arLastError()});
    };
    arCameraParam camera;
    double transform[3][4];
    installSize(0, 0);
    record("no frame size", arMarkerDetect(pixel, 100, &markers, &count));
    installSize(320, 240);
    record("no frame", arMarkerDetect(nullptr, 100, &markers, &count));
    // The buffer holds a single pixel, so the size has to be refused before any of the frame is
    // read.
    installSize(9000, 9000);
    record("frame too large", arMarkerDetectPlain(pixel, 100, &markers, &count));
    installSize(400, 400);
    record("too many regions", arMarkerDetect(speckled.data(), 100, &markers, &count));
    record("pattern file not found", arPatternLoad("no/such.patt"));
    record("camera file cannot be opened", arCameraRead("no/such.dat", 1, &camera));
    record("camera file too short", arCameraRead(shortCamera.c_str(), 1, &camera));
    record("no marker", arPoseFromMarker(nullptr, nullptr, 80.0, transform));
    arMessageSetHandler(nullptr, nullptr);
    // Keeps the 400 x 400 size from outlasting this test.
    installSize(320, 240);

    for (const Outcome& o : outcomes) {
        EXPECT_EQ(o.result, -1.0) << o.what;
        // rfind starting at 0 can match only at the front, so a cause may add details after the
        // expected words.
        EXPECT_EQ(o.cause.rfind(o.what, 0), 0u) << o.what << ": got \"" << o.cause << "\"";
    }
}
