// Reading the capture configuration: settings inheritance and the faults
// that must end in -1 with one clear line.
#include "fixtures.h"
#include "video/config.h"
#include "video/video.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using ::testing::HasSubstr;

namespace {

// Root attributes are the defaults for each source, and an attribute on a source replaces the root
// value for that source alone. The root has loop="yes": "cam" says no and ends at 0, while the
// second source doesn't mention it and ends at 1.
TEST(VideoConfig, RootSettingsAreDefaultsAndSourcesOverrideThem)
{
    TempDir dir;
    // The source text is deliberately untidy: an XML comment between elements, line breaks inside
    // the description and a dangling "!" at its end.
    std::string path =
        writeConfig(dir, "mode=\"every\" loop=\"yes\" timeout-ms=\"250\"",
                    "  <!-- first -->\n"
                    "  <source name=\"cam\" flip-vertical=\"true\" loop=\"no\">\n"
                    "    v4l2src device=/dev/video0\n      ! video/x-raw !\n  </source>\n"
                    "  <source pacing=\"fast\" frame-timeout-ms=\"7\">videotestsrc</source>\n");
    arVideoConfig config;
    ASSERT_EQ(arVideoConfigRead(path.c_str(), &config), 0);
    ASSERT_EQ(config.sourceCount, 2);

    const arVideoSourceConfig& cam = config.sources[0];
    EXPECT_STREQ(cam.name, "cam");
    // Each line break turns into one space and inner spaces stay, so the break plus six spaces of
    // indent gives the seven spaces before "!". The ends are trimmed and the dangling "!" is
    // dropped.
    EXPECT_STREQ(cam.description, "v4l2src device=/dev/video0       ! video/x-raw");
    EXPECT_EQ(cam.settings.mode, AR_VIDEO_EVERY);
    EXPECT_EQ(cam.settings.loop, 0);
    EXPECT_EQ(cam.settings.flipVertical, 1);
    // Set neither on the root nor on the source, so this checks the built-in default.
    EXPECT_EQ(cam.settings.flipHorizontal, 0);
    EXPECT_EQ(cam.settings.timeoutMs, 250);

    const arVideoSourceConfig& second = config.sources[1];
    // A source without a name is called after its position counted from 1, so index 1 becomes
    // "source 2".
    EXPECT_STREQ(second.name, "source 2");
    EXPECT_EQ(second.settings.loop, 1);
    EXPECT_EQ(second.settings.flipVertical, 0);  // an override stays with its source
    EXPECT_EQ(second.settings.pacing, AR_VIDEO_FAST);
    EXPECT_EQ(second.settings.frameTimeoutMs, 7);
    EXPECT_EQ(second.settings.timeoutMs, 250);
}

// Reads the real file from the source tree, so changing its sources, their order or their settings
// means changing this test too.
TEST(VideoConfig, ShippedFileTriesTheCameraThenTheDemoClip)
{
    arVideoConfig config;
    ASSERT_EQ(arVideoConfigRead(QUORVIX_SOURCE_DIR "/Data/WDM_camera_flipV.xml", &config), 0);
    ASSERT_EQ(config.sourceCount, 3);
    EXPECT_THAT(config.sources[0].description,
                HasSubstr("v4l2src device=/dev/video0 ! video/x-raw"));
    EXPECT_THAT(config.sources[1].description, HasSubstr("image/jpeg"));
    EXPECT_THAT(config.sources[2].description, HasSubstr("location=Data/demo/marker-demo.webm"));
    for (int i = 0; i < config.sourceCount; ++i) {
        const arVideoSourceConfig& s = config.sources[i];
        // A sum of 0 checks both flips at once.
        EXPECT_EQ(s.settings.flipVertical + s.settings.flipHorizontal, 0) << s.name;
        EXPECT_EQ(s.settings.mode, AR_VIDEO_NEWEST) << s.name;
        EXPECT_EQ(s.settings.pacing, AR_VIDEO_REALTIME) << s.name;
    }
    EXPECT_EQ(config.sources[2].settings.loop, 1);
}

// One table drives the faults: each row gives a file content and a piece of the message it must
// cause. Where the row names a line, as with the attribute after the first line break, the
// reported line number is checked as well.
TEST(VideoConfig, FaultsGiveOneLineAndMinusOne)
{
    struct Case {
        const char* content;  // null: file missing
        const char* expected;
    };
    // Null and "" are different cases: null leaves no file at all, while "" makes an empty file,
    // which opens but isn't XML.
    const Case cases[] = {
        {nullptr, "cannot open: No such file or directory"},
        {"<video><source>videotestsrc</video>", "line 1: malformed XML"},
        {"", "malformed XML"},
        {"<camera><source>videotestsrc</source></camera>", "root element must be <video>"},
        {"<video>\n<source flip-verticle=\"yes\">videotestsrc</source></video>",
         "line 2: unknown attribute \"flip-verticle\" on <source>"},
        {"<video mode=\"latest\"><source>videotestsrc</source></video>",
         "mode must be \"newest\" or \"every\""},
        {"<video timeout-ms=\"-5\"><source>videotestsrc</source></video>",
         "timeout-ms must be a whole number"},
        {"<video loop=\"maybe\"><source>videotestsrc</source></video>", "loop must be yes or no"},
        {"<video><!-- nothing --></video>", "no <source> element"},
        {"<video><source name=\"empty\">  ! </source></video>",
         "source \"empty\" has no description"},
        {"<video><camera/></video>", "unknown element <camera>"},
        {"<video><source>a<b/></source></video>", "holds only its description"},
        {"<video>stray<source>videotestsrc</source></video>", "text outside"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::string path = dir.file("bad.xml");
        // The cases share one file name, so the previous content has to go first; otherwise a null
        // case placed later in the table would read the file of the case before it.
        std::remove(path.c_str());
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read.
        if (c.content) std::ofstream(path) << c.content;
        arVideoConfig config;
        testing::internal::CaptureStderr();
        int result = arVideoConfigRead(path.c_str(), &config);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, -1) << c.expected;
        // After a failure the count must read 0, so a caller that loops over the sources finds
        // none.
        EXPECT_EQ(config.sourceCount, 0) << c.expected;
        EXPECT_THAT(err, HasSubstr(c.expected));
        EXPECT_THAT(err, HasSubstr(path));
        // Exactly one line break means one message, with no follow-up line from a second fault.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

// Covers a file cut off before its closing tag and a file that doesn't exist. The open must report
// the path, and the size query must then fail because no source was opened.
TEST(VideoConfig, OpenFailsOnABadFileWithoutOpeningAnything)
{
    TempDir dir;
    std::string broken = dir.file("broken.xml");
    std::ofstream(broken) << "<video><source>videotestsrc</source>";
    for (const std::string& path : {broken, dir.file("absent.xml")}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(arVideoOpen(path.c_str()), -1);
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("video: " + path));
        int w, h;
        EXPECT_EQ(arVideoInqSize(&w, &h), -1);
    }
    // A null configuration is refused by the return value; its output isn't captured or checked.
    EXPECT_EQ(arVideoOpen(nullptr), -1);
}

}  // namespace
