// The seven capture calls against real GStreamer pipelines: image sequences,
// an encoded clip made from known frames, and the test source.
#include "fixtures.h"
#include "video/video.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Closes the library whatever a test did.
struct VideoSession {
    // Runs on an early return from a failed ASSERT too, so the next test finds the library closed.
    // Tests declare the session after their TempDir, so it is destroyed first and capture ends
    // before the directory object goes.
    ~VideoSession()
    {
        arVideoCapStop();
        arVideoClose();
    }
};

// Waits up to timeoutMs for a frame, as the viewer's loop does.
uint8_t* nextFrame(int timeoutMs = 3000)
{
    // The clock counts microseconds, so 3000 ms becomes 3,000,000. Widening before the
    // multiplication keeps long timeouts from overflowing an int.
    gint64 deadline = g_get_monotonic_time() + gint64(timeoutMs) * 1000;
    while (g_get_monotonic_time() < deadline) {
        // The frame belongs to the library and stays held until the caller hands it back with
        // arVideoCapNext; until then no newer one is given out.
        if (uint8_t* frame = arVideoGetImage()) return frame;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return nullptr;
}

// Both texts go into the XML unescaped, so a description must not contain < or &.
std::string sourceXml(const std::string& name, const std::string& description,
                      const std::string& attributes = "")
{
    return "  <source name=\"" + name + "\" " + attributes + ">" + description + "</source>\n";
}

// The pattern is printf-style, counted from 0. The caps tell the pipeline that the files are PNG
// images at 30 a second, and with loop off the stream ends after the last file.
std::string sequence(const TempDir& dir, const std::string& pattern, bool loop)
{
    return "multifilesrc location=" + dir.file(pattern) +
           " index=0 loop=" + (loop ? "true" : "false") + " caps=image/png,framerate=30/1 ! pngdec";
}

TEST(VideoCapture, EveryFrameModeHandsOutEachClipFrameOnceInOrderAcrossLoops)
{
    // Twelve frames of distinct grey levels, encoded lossy: the level still
    // identifies the frame.
    TempDir dir;
    const int frames = 12;
    for (int i = 0; i < frames; ++i) {
        // Levels run from 20 to 20 + 18 * 11 = 218, which fits a byte and leaves 18 steps between
        // neighbours for the encoder's error.
        uint8_t level = uint8_t(20 + 18 * i);
        char name[32];
        std::snprintf(name, sizeof name, "c%03d.png", i);
        writePng(dir.file(name), 64, 48, [&](int, int) { return Rgb{level, level, level}; });
    }
    // The clip has to be complete on disk before the library opens it below.
    ASSERT_TRUE(runPipeline(sequence(dir, "c%03d.png", false) +
                            " ! videoconvert ! vp8enc deadline=1 ! webmmux ! filesink location=" +
                            dir.file("clip.webm")));

    VideoSession session;
    std::string config = writeConfig(dir, "mode=\"every\" pacing=\"fast\" loop=\"yes\"",
                                     sourceXml("clip", "filesrc location=" + dir.file("clip.webm") +
                                                           " ! matroskademux ! vp8dec"));
    ASSERT_EQ(arVideoOpen(config.c_str()), 0);
    int w = 0, h = 0;
    ASSERT_EQ(arVideoInqSize(&w, &h), 0);
    ASSERT_EQ(w, 64);
    ASSERT_EQ(h, 48);
    EXPECT_EQ(arVideoGetImage(), nullptr) << "nothing before capture starts";
    ASSERT_EQ(arVideoCapStart(), 0);

    std::vector<int> seen;
    // Two and a half passes, 30 frames, cross the seam between loops twice, after frames 12 and
    // 24.
    for (int n = 0; n < frames * 5 / 2; ++n) {
        uint8_t* frame = nextFrame();
        ASSERT_NE(frame, nullptr) << "after " << n << " frames";
        // The middle pixel, row 24 and column 32 of a 64-wide frame with four bytes a pixel.
        const uint8_t* p = frame + (24 * 64 + 32) * 4;
        // Adding half a step rounds to the nearest level. Frame 2 was written as 56, and any
        // decoded value from 47 to 64 gives 2.
        seen.push_back((p[1] - 20 + 9) / 18);
        // In this mode a frame that is not handed back would stop the sequence, as nextFrame would
        // then time out.
        EXPECT_EQ(arVideoCapNext(), 0);
    }
    for (size_t n = 0; n < seen.size(); ++n) ASSERT_EQ(seen[n], int(n % frames)) << "frame " << n;
}

TEST(VideoCapture, KnownColoursLandAsBlueGreenRedAndFlipsMirror)
{
    // Quadrants: top-left red-ish, top-right green-ish, bottom-left blue-ish, bottom-right grey.
    TempDir dir;
    // Within each of the three coloured quadrants the channels differ, so a swap of red and blue
    // shows up; the grey one only checks position.
    const Rgb tl{200, 100, 50}, tr{10, 220, 30}, bl{40, 60, 250}, br{128, 128, 128};
    writePng(dir.file("q000.png"), 8, 6,
             [&](int x, int y) { return y < 3 ? (x < 4 ? tl : tr) : (x < 4 ? bl : br); });
    // Puts a colour in the byte order of the frame, in the text form bgrxAt is compared with: 200,
    // 100, 50 becomes "50,100,200".
    auto bgr = [](Rgb c) {
        return std::to_string(c.b) + "," + std::to_string(c.g) + "," + std::to_string(c.r);
    };

    struct Case {
        const char* flips;
        Rgb topLeft, topRight, bottomLeft, bottomRight;
    };
    // A vertical flip exchanges the top and bottom rows, a horizontal one the left and right
    // columns, and both together swap the diagonals.
    const Case cases[] = {
        {"", tl, tr, bl, br},
        {"flip-vertical=\"yes\"", bl, br, tl, tr},
        {"flip-horizontal=\"yes\"", tr, tl, br, bl},
        {"flip-vertical=\"yes\" flip-horizontal=\"yes\"", br, bl, tr, tl},
    };
    // The session lives inside the loop body, so the library is closed before the next case opens
    // it; a second open without a close is refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flips);
        VideoSession session;
        std::string config =
            writeConfig(dir, c.flips, sourceXml("still", sequence(dir, "q%03d.png", true)));
        ASSERT_EQ(arVideoOpen(config.c_str()), 0);
        ASSERT_EQ(arVideoCapStart(), 0);
        uint8_t* frame = nextFrame();
        ASSERT_NE(frame, nullptr);
        // The four corner pixels of the 8 x 6 picture lie well inside their quadrants, whose
        // borders are at x = 4 and y = 3.
        EXPECT_EQ(bgrxAt(frame, 8, 0, 0), bgr(c.topLeft));
        EXPECT_EQ(bgrxAt(frame, 8, 7, 0), bgr(c.topRight));
        EXPECT_EQ(bgrxAt(frame, 8, 0, 5), bgr(c.bottomLeft));
        EXPECT_EQ(bgrxAt(frame, 8, 7, 5), bgr(c.bottomRight));
    }
}

TEST(VideoCapture, FallsBackPastFailingSourcesAndNamesEach)
{
    TempDir dir;
    // Order matters: four sources that fail in different ways come before the one that works. The
    // valve drops every buffer, so "silent" starts without an error and can fail only by its own
    // 300 ms timeout.
    std::string sources =
        sourceXml("no device", "v4l2src device=/dev/quorvix-no-such-camera") +
        sourceXml("no plugin", "quorvixnosuchsrc") +
        sourceXml("silent", "videotestsrc is-live=true ! valve drop=true", "timeout-ms=\"300\"") +
        sourceXml("missing file", "filesrc location=" + dir.file("absent.webm") + " ! decodebin") +
        sourceXml("test card", "videotestsrc ! video/x-raw,width=40,height=30");
    VideoSession session;
    testing::internal::CaptureStderr();
    ASSERT_EQ(arVideoOpen(writeConfig(dir, "", sources).c_str()), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("source \"no device\" failed: "));
    EXPECT_THAT(err, HasSubstr("/dev/quorvix-no-such-camera"));
    EXPECT_THAT(err, HasSubstr("source \"no plugin\" failed: no element \"quorvixnosuchsrc\""));
    EXPECT_THAT(err, HasSubstr("source \"silent\" failed: no frame within 300 ms\n"));
    EXPECT_THAT(err, HasSubstr("source \"missing file\" failed: "));
    EXPECT_THAT(err, Not(HasSubstr("test card")));
    // One line for each of the four failures and nothing for the source that opened.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4) << err;
    int w = 0, h = 0;
    ASSERT_EQ(arVideoInqSize(&w, &h), 0);
    EXPECT_EQ(w, 40);
    EXPECT_EQ(h, 30);
    // The library must be closed here, or the next open would fail for being already open and not
    // for want of a working source.
    arVideoClose();

    // None working: -1 and a closing line.
    testing::internal::CaptureStderr();
    EXPECT_EQ(arVideoOpen(writeConfig(dir, "", sourceXml("only", "quorvixnosuchsrc")).c_str()), -1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("none of the 1 sources"));
    // After a failed open there is no size to ask for, just as before the first open.
    EXPECT_EQ(arVideoInqSize(&w, &h), -1);
}

// A shared configuration cannot make the viewer write files: sinks and tees
// are refused on the parsed elements, nested bins included, before anything runs.
TEST(VideoCapture, DescriptionsHoldingSinksOrTeesAreRefusedBeforeTheyRun)
{
    TempDir dir;
    // The two filesink descriptions point at this path, and its absence at the end shows that
    // neither ran.
    const std::string written = dir.file("written.raw");
    // The three sink rows also hold a videotestsrc that is not linked to the sink, so a picture
    // source is present and the refusal must come from the sink itself.
    struct Case {
        const char* name;
        std::string description;
        const char* refused;  // element named in the message
    } cases[] = {
        {"file sink", "fakesrc num-buffers=3 ! filesink location=" + written + " videotestsrc",
         "(filesink)"},
        {"nested sink", "( fakesrc ! filesink location=" + written + " ) videotestsrc",
         "(filesink)"},
        {"discarding sink", "fakesrc ! fakesink videotestsrc", "(fakesink)"},
        {"tee", "videotestsrc ! tee name=split", "\"split\" (tee)"},
    };
    std::string sources;
    for (const Case& c : cases) sources += sourceXml(c.name, c.description);
    // The open can succeed only by getting past all four refused sources to this one.
    sources += sourceXml("test card", "videotestsrc ! video/x-raw,width=40,height=30");
    VideoSession session;
    testing::internal::CaptureStderr();
    ASSERT_EQ(arVideoOpen(writeConfig(dir, "", sources).c_str()), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    for (const Case& c : cases)
        EXPECT_THAT(err, HasSubstr(std::string("source \"") + c.name + "\" failed: element "))
            << c.name;
    for (const Case& c : cases) EXPECT_THAT(err, HasSubstr(c.refused)) << c.name;
    EXPECT_THAT(err, HasSubstr(" is refused: a source description may hold no sink and no tee\n"));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4) << err;
    EXPECT_FALSE(std::filesystem::exists(written));
}

// A source that stops (the files behind it run out, then vanish, as a camera
// unplugged) is reported once, tried again quietly at the interval, and
// delivers again when it is back.
TEST(VideoCapture, LostSourceIsTriedAgainAndResumes)
{
    TempDir dir;
    for (int i = 0; i < 3; ++i)
        writePng(dir.file("f" + std::to_string(i) + ".png"), 16, 12, [](int, int) {
            return Rgb{200, 30, 30};
        });
    // With stop-index=2 the stream ends after f0, f1 and f2, which stands in for a camera that
    // goes away. Every new attempt starts again at f0.png.
    const std::string config = writeConfig(
        dir, "mode=\"every\" pacing=\"fast\"",
        sourceXml("camera", "multifilesrc location=" + dir.file("f%d.png") +
                                " index=0 stop-index=2 caps=image/png,framerate=30/1 ! pngdec"));
    VideoSession session;
    // The interval is set before the source is opened and is in milliseconds.
    ASSERT_EQ(arVideoSetRetry(100), 0);
    ASSERT_EQ(arVideoOpen(config.c_str()), 0);
    ASSERT_EQ(arVideoCapStart(), 0);
    testing::internal::CaptureStderr();
    int frames = 0;
    // Stops at a timeout as well, so a source that delivers too little fails the count below and
    // does not loop for ever.
    while (frames < 3 && nextFrame(1000) != nullptr) {
        ++frames;
        arVideoCapNext();
    }
    EXPECT_EQ(frames, 3);
    // Moving the first file away is enough to make each attempt fail, since index=0 makes it the
    // first one read. The 700 ms wait leaves time for several attempts at 100 ms.
    std::filesystem::rename(dir.file("f0.png"), dir.file("away.png"));
    EXPECT_EQ(nextFrame(700), nullptr);  // ended, and several attempts fail meanwhile
    std::filesystem::rename(dir.file("away.png"), dir.file("f0.png"));
    EXPECT_NE(nextFrame(3000), nullptr);
    arVideoCapNext();
    const std::string err = testing::internal::GetCapturedStderr();
    // VideoSession only stops and closes, so the interval is put back by hand.
    arVideoSetRetry(0);
    EXPECT_THAT(
        err,
        HasSubstr(
            "video: source \"camera\" lost (the stream ended); trying it again every 100 ms\n"));
    EXPECT_THAT(err, HasSubstr("video: source \"camera\" delivers frames again\n"));
    // One line for the loss and one for the return; the failed attempts between them must print
    // nothing.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_EQ(arVideoSetRetry(-5), -1);
}

TEST(VideoCapture, ClipThatEndsWithoutLoopingIsNotTriedAgain)
{
    TempDir dir;
    writePng(dir.file("one.png"), 16, 12, [](int, int) { return Rgb{30, 200, 30}; });
    // A filesrc with one image and no loop attribute: the end of this stream is the end of the
    // clip, not a loss. The 400 ms wait below spans eight retry intervals of 50 ms.
    const std::string config =
        writeConfig(dir, "mode=\"every\" pacing=\"fast\"",
                    sourceXml("clip", "filesrc location=" + dir.file("one.png") + " ! pngdec"));
    VideoSession session;
    ASSERT_EQ(arVideoSetRetry(50), 0);
    ASSERT_EQ(arVideoOpen(config.c_str()), 0);
    ASSERT_EQ(arVideoCapStart(), 0);
    testing::internal::CaptureStderr();
    ASSERT_NE(nextFrame(1000), nullptr);
    arVideoCapNext();
    EXPECT_EQ(nextFrame(400), nullptr);  // several retry intervals
    const std::string err = testing::internal::GetCapturedStderr();
    arVideoSetRetry(0);
    EXPECT_THAT(err, Not(HasSubstr("lost")));
}

TEST(VideoCapture, HeldFrameStaysUnchangedWhileNewerFramesArrive)
{
    TempDir dir;
    VideoSession session;
    // No mode is given, so this runs with the default one. The live source makes a frame about
    // every 17 ms, so many arrive during the ten 30 ms pauses below.
    std::string config = writeConfig(
        dir, "",
        sourceXml(
            "ball",
            "videotestsrc is-live=true pattern=ball ! video/x-raw,format=I420,width=64,height=48,framerate=60/1"));
    ASSERT_EQ(arVideoOpen(config.c_str()), 0);
    ASSERT_EQ(arVideoCapStart(), 0);
    uint8_t* held = nextFrame();
    ASSERT_NE(held, nullptr);
    // The bytes are copied because the held frame may be reused once it is handed back; the copy
    // serves for both comparisons, before and after.
    std::vector<uint8_t> copy(held, held + 64 * 48 * 4);
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(arVideoGetImage(), nullptr) << "nothing new while a frame is held";
    }
    EXPECT_EQ(std::memcmp(held, copy.data(), copy.size()), 0);
    ASSERT_EQ(arVideoCapNext(), 0);
    uint8_t* newer = nextFrame();
    ASSERT_NE(newer, nullptr);
    EXPECT_NE(std::memcmp(newer, copy.data(), copy.size()), 0) << "the ball has moved";
}

TEST(VideoCapture, FrameOfAnotherSizeIsNeverHandedOut)
{
    // Five images, the third larger; frame i is coloured (i * 40) in red.
    TempDir dir;
    for (int i = 0; i < 5; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "s%03d.png", i);
        // The source opens at the size of the first image, 8 x 6, so image 2 at 10 x 8 is the one
        // that must be dropped.
        int w = i == 2 ? 10 : 8, h = i == 2 ? 8 : 6;
        writePng(dir.file(name), w, h, [&](int, int) { return Rgb{uint8_t(i * 40), 0, 0}; });
    }
    VideoSession session;
    std::string config = writeConfig(dir, "mode=\"every\" pacing=\"fast\"",
                                     sourceXml("sizes", sequence(dir, "s%03d.png", false)));
    ASSERT_EQ(arVideoOpen(config.c_str()), 0);
    ASSERT_EQ(arVideoCapStart(), 0);
    testing::internal::CaptureStderr();
    std::vector<int> seen;
    while (seen.size() < 4) {
        uint8_t* frame = nextFrame(5000);
        if (!frame) break;
        // Byte 2 of a pixel is red, and PNG is lossless, so the division is exact: 120 / 40 names
        // image 3.
        seen.push_back(frame[2] / 40);
        arVideoCapNext();
    }
    EXPECT_EQ(nextFrame(300), nullptr) << "the sequence has ended";
    std::string err = testing::internal::GetCapturedStderr();
    // The gap at 2 shows that the odd frame was skipped and that the stream went on after it.
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 3, 4}));
    EXPECT_THAT(err, HasSubstr("dropping frames of 10x8, the source was opened at 8x6"));
}

// The count includes the descriptor the directory iterator itself holds, which is the same on each
// call, so two counts can still be compared.
size_t openFileCount()
{
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
         it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind from position 0 matches only at the start of the line. The label is six characters
        // long, and stol skips the blanks after it and stops before the unit.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

TEST(VideoCapture, LifecycleCallsAreSafeAndRepeatedOpenCloseDoesNotGrow)
{
    TempDir dir;
    std::string config = writeConfig(
        dir, "", sourceXml("card", "videotestsrc is-live=true ! video/x-raw,width=64,height=48"));
    int w, h;
    // With nothing open, calls that need a source fail, while stop and close succeed, so clean-up
    // code may call them at any time.
    EXPECT_EQ(arVideoInqSize(&w, &h), -1);
    EXPECT_EQ(arVideoCapStart(), -1);
    EXPECT_EQ(arVideoGetImage(), nullptr);
    EXPECT_EQ(arVideoCapNext(), -1);
    EXPECT_EQ(arVideoCapStop(), 0);
    EXPECT_EQ(arVideoClose(), 0);

    // One full life of the library. An ASSERT that fails in here leaves only the lambda, not the
    // test.
    auto cycle = [&](bool handBack) {
        ASSERT_EQ(arVideoOpen(config.c_str()), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(arVideoOpen(config.c_str()), -1) << "already open";
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("already open"));
        ASSERT_EQ(arVideoCapStart(), 0);
        ASSERT_NE(nextFrame(), nullptr);
        if (handBack) {
            EXPECT_EQ(arVideoCapNext(), 0);
        }
        // Stop, and close below, are each called twice, as a repeat must succeed too. In every
        // other cycle a frame is still held at this point.
        EXPECT_EQ(arVideoCapStop(), 0);
        EXPECT_EQ(arVideoCapStop(), 0);
        EXPECT_EQ(arVideoGetImage(), nullptr);
        EXPECT_EQ(arVideoClose(), 0);  // also releases a frame still held
        EXPECT_EQ(arVideoClose(), 0);
    };
    // Five warm-up cycles let one-time allocations and descriptors settle before the baseline is
    // taken.
    for (int i = 0; i < 5; ++i) cycle(i % 2 == 0);
    size_t fds = openFileCount();
    long rss = residentKiB();
    for (int i = 0; i < 40; ++i) cycle(i % 2 == 0);
    EXPECT_LE(openFileCount(), fds);
    // Under AddressSanitizer or valgrind freed memory stays resident by
    // design; their own leak reports take over there.
#ifndef __SANITIZE_ADDRESS__
    const char* preload = std::getenv("LD_PRELOAD");
    // Valgrind is recognised by its library in LD_PRELOAD, as it leaves no mark at compile time
    // the way AddressSanitizer does.
    if (!preload || !std::strstr(preload, "valgrind")) {
        // The limit allows about 102 KiB a cycle, because resident memory varies even when nothing
        // leaks.
        EXPECT_LT(residentKiB() - rss, 4096) << "KiB grown over 40 open/close cycles";
    }
#endif
    std::printf("open/close x40: %zu -> %zu fds, RSS %ld -> %ld KiB\n", fds, openFileCount(), rss,
                residentKiB());
}

}  // namespace
