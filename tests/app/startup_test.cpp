// Start-up failures of the built viewer: run in a scratch folder holding only
// some of the Data/ files, each missing file prints its line on standard
// output and ends the process with status -1 (255).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/display/gl_harness.h"

namespace fs = std::filesystem;

namespace {

const fs::path kData = fs::path(QUORVIX_SOURCE_DIR) / "Data";

// A source that needs no device or file.
const char* kTestSourceConfig =
    "<?xml version=\"1.0\"?>\n"
    "<video mode=\"newest\">\n"
    "  <source name=\"test pattern\" timeout-ms=\"5000\">\n"
    "    videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1\n"
    "  </source>\n"
    "</video>\n";

struct ViewerRun {
    std::string out;
    int status;
};

ViewerRun runViewer(const fs::path& folder)
{
    const std::string command =
        "cd '" + folder.string() + "' && exec '" QUORVIX_VIEWER "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ViewerRun run{"", -1};
    if (pipe == nullptr) return run;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

struct Case {
    const char* name;
    bool config, camera, pattern;
    const char* out;
};

const Case kCases[] = {
    {"NoVideoSource", false, false, false, "ビデオデバイスのエラー"},
    {"NoCameraFile", true, false, false, "カメラパラメータの読み込みに失敗しました\n"},
    {"NoPatternFile", true, true, false,
     "\"Data/patt.tolv\" not found!!\nパターンファイルの読み込みに失敗しました\n"},
    {"NoSceneDescription", true, true, true,
     "VRMLの読み込み中...VRMLファイルの読み込みに失敗しました\n"},
};

class Startup : public ::testing::TestWithParam<Case> {};

TEST_P(Startup, MissingFilePrintsItsLineAndEndsWithMinusOne)
{
    const Case& c = GetParam();
    const fs::path folder =
        fs::temp_directory_path() / ("quorvix-startup-" + std::to_string(getpid()) + "-" + c.name);
    fs::remove_all(folder);
    fs::create_directories(folder / "Data");
    if (c.config) std::ofstream(folder / "Data/WDM_camera_flipV.xml") << kTestSourceConfig;
    if (c.camera) fs::copy_file(kData / "camera_para.dat", folder / "Data/camera_para.dat");
    if (c.pattern) fs::copy_file(kData / "patt.tolv", folder / "Data/patt.tolv");

    holdDisplay();  // the viewer needs the X server up while it starts
    const ViewerRun run = runViewer(folder);
    fs::remove_all(folder);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.status, 255);
}

INSTANTIATE_TEST_SUITE_P(App, Startup, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
