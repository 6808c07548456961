// ar-track as a user runs it: JSON Lines for image files of two sizes and
// both formats, frames that cannot be read or detected, a video
// configuration, and bad files and options.
#include <cmath>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <nlohmann/json.hpp>
#include <vector>

#include "camera/camera_param.h"
#include "damaged_inputs.h"
#include "tool_support.h"

namespace {

// Feeds rendered frames with known marker poses to the tracking tool and compares its JSON output
// with the truth. SetUpTestSuite draws the pictures once, keeps the true corners and poses in
// truths, and derives the damaged and markerless files from the same buffers. The tests then run
// the tool on those files, parse one JSON object per output line, and hand identified markers to
// checkMarker. Others cover a video configuration, refused input, and the accuracy of the two
// tracking modes. The picture files are shared, so a test must leave them in place for the next
// one.
const std::string kTool = AR_TRACK_BIN;
using nlohmann::json;

// cmyk: four inks as print programs store them (inverted, with Adobe's
// marker), no black ink.
void writeJpeg(const std::string& path, const std::vector<uint8_t>& bgrx, int width, int height,
               bool cmyk = false)
{
    jpeg_compress_struct info;
    jpeg_error_mgr err;
    // The error handler has to be in place before the compressor is created, because creation may
    // already report through it. It must also live as long as info does.
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    jpeg_stdio_dest(&info, f);
    info.image_width = width;
    info.image_height = height;
    const int n = cmyk ? 4 : 3;
    info.input_components = n;
    // jpeg_set_defaults derives the file's colour space and sampling from this field, so it is set
    // first. For CMYK input the defaults also turn on the Adobe marker.
    info.in_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&info);
    // Comes after the defaults, which would otherwise put their own quality back.
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<uint8_t> row(width * n);
    while (info.next_scanline < info.image_height) {
        // The library advances next_scanline itself with each row written, so it serves as both
        // loop counter and row index. Input rows are packed, four bytes a pixel.
        const uint8_t* in = bgrx.data() + static_cast<size_t>(info.next_scanline) * width * 4;
        for (int x = 0; x < width; x++) {
            // Input is blue, green, red, unused; the file wants red first. In the CMYK case the
            // same three bytes stand for inverted cyan, magenta and yellow: a white pixel, 255 in
            // each, means no ink.
            row[x * n] = in[x * 4 + 2];
            row[x * n + 1] = in[x * 4 + 1];
            row[x * n + 2] = in[x * 4];
            // Inverted as well, so 255 is no black at all.
            if (cmyk) row[x * n + 3] = 255;
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&info, &r, 1);
    }
    // Writes out what is still buffered, so it has to precede closing the file.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::fclose(f);
}

// Fixture whose pictures and truths are made once for all its tests. Index 0 of truths belongs to
// big.png, index 1 to small.jpg and its CMYK twin.
class ArTrack : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        arCameraParam camera, small;
        ASSERT_EQ(arCameraRead("Data/camera_para.dat", 1, &camera), 0);
        // The tool gets only the full-size camera file, so the small frame is drawn with the
        // parameters scaled to 320 x 240. Its marker comes out right only if the tool scales them
        // the same way.
        arCameraResize(&camera, 320, 240, &small);
        arSynthPicture* picture = arSynthPictureLoadPng("Data/marker/tolv-picture.png");
        ASSERT_NE(picture, nullptr);
        arSynthOptions options;
        arSynthDefaultOptions(&options);

        // A 640 x 480 PNG and a 320 x 240 JPEG, each with our marker.
        std::vector<uint8_t> frame(640 * 480 * 4);
        arSynthMarker marker = {picture, 80.0, 20.0, {}};
        arSynthMakePose(0.3, -0.2, 0.4, 20.0, -10.0, 450.0, marker.pose);
        // The renderer fills truths[0] with the ideal corners and the pose it drew, which
        // checkMarker later compares with the output.
        ASSERT_EQ(arSynthRender(frame.data(), 640, 480, &camera, &marker, 1, &options, &truths[0]),
                  0);
        ASSERT_EQ(arSynthFrameSavePng(path("big.png").c_str(), frame.data(), 640, 480), 0);
        // Overwrites the pose in the same marker, so the second frame shows another view of it.
        // The first frame is already rendered and saved by now.
        arSynthMakePose(-0.2, 0.4, 2.0, -15.0, 5.0, 400.0, marker.pose);
        std::vector<uint8_t> smallFrame(320 * 240 * 4);
        ASSERT_EQ(
            arSynthRender(smallFrame.data(), 320, 240, &small, &marker, 1, &options, &truths[1]),
            0);
        writeJpeg(path("small.jpg"), smallFrame, 320, 240);
        // Made from the same pixels as small.jpg, so truths[1] holds for both.
        writeJpeg(path("small-cmyk.jpg"), smallFrame, 320, 240, true);
        const std::string jpeg = readText(path("small.jpg"));
        std::FILE* cut = std::fopen(path("cut.jpg").c_str(), "wb");
        // Half the file keeps the header, so a decoder starts normally and runs out of data
        // partway.
        std::fwrite(jpeg.data(), 1, jpeg.size() / 2, cut);
        std::fclose(cut);

        // No marker; a damaged PNG; isolated dark dots, one label each, more
        // than the label table holds.
        ASSERT_EQ(arSynthRender(frame.data(), 640, 480, &camera, nullptr, 0, &options, nullptr), 0);
        ASSERT_EQ(arSynthFrameSavePng(path("blank.png").c_str(), frame.data(), 640, 480), 0);
        const std::string whole = readText(path("big.png"));
        std::FILE* f = std::fopen(path("broken.png").c_str(), "wb");
        std::fwrite(whole.data(), 1, whole.size() / 3, f);
        std::fclose(f);
        for (int y = 0; y < 480; y++)
            for (int x = 0; x < 640; x++) {
                // Dark only where both coordinates are odd, so no two dark pixels touch, not even
                // at a corner. That gives 320 x 240 = 76800 separate dots.
                const uint8_t v = (x % 2 == 1 && y % 2 == 1) ? 0 : 255;
                std::fill_n(frame.data() + (y * 640 + x) * 4, 3, v);
            }
        ASSERT_EQ(arSynthFrameSavePng(path("dots.png").c_str(), frame.data(), 640, 480), 0);
        // The marker refers to this picture, so it is released only after the last frame that
        // shows it.
        arSynthPictureFree(picture);
    }
    static void TearDownTestSuite()
    {
        for (const char* name : {"big.png", "small.jpg", "small-cmyk.jpg", "cut.jpg", "blank.png",
                                 "broken.png", "dots.png"})
            std::remove(path(name).c_str());
    }
    static std::string path(const std::string& name) { return scratchPath(name); }
    // For command lines, where single quotes keep the shell from splitting the path. Comparisons
    // with the JSON source field use path, without quotes.
    static std::string quoted(const std::string& name) { return "'" + path(name) + "'"; }

    static arSynthTruth truths[2];
};
// Static, because SetUpTestSuite runs before any test object exists and the values must outlast
// each of them.
arSynthTruth ArTrack::truths[2];

// The identified marker against the truth it was drawn with.
void checkMarker(const json& m, const arSynthTruth& truth)
{
    // The runs load a single pattern, which gets id 0. A failed assertion leaves only this
    // function, not the calling test.
    ASSERT_EQ(m["patternId"], 0);
    const int d = m["direction"];
    // Checked before use, as the direction goes into the corner index below.
    ASSERT_TRUE(d >= 0 && d < 4);
    EXPECT_GT(m["confidence"].get<double>(), 0.8);
    EXPECT_GT(m["area"].get<int>(), 0);
    for (int k = 0; k < 4; k++) {
        // Model corner k is detected corner (k + 4 - direction) % 4.
        const json& c = m["corners"][(k + 4 - d) % 4];
        // With direction 1, model corner 0 is compared with detected corner 3 and model corner 1
        // with detected corner 0. Adding 4 keeps the index from going negative. Each coordinate
        // may be off by 1.5 pixels.
        EXPECT_NEAR(c[0].get<double>(), truth.ideal[k][0], 1.5) << k;
        EXPECT_NEAR(c[1].get<double>(), truth.ideal[k][1], 1.5) << k;
        const json& l = m["lines"][k];
        // The first two coefficients of a line form a unit normal, so that the line equation gives
        // distances in pixels.
        EXPECT_NEAR(std::hypot(l[0].get<double>(), l[1].get<double>()), 1.0, 1e-9);
    }
    ASSERT_TRUE(m.contains("transform"));
    const json& t = m["transform"];
    for (int r = 0; r < 3; r++) {
        // The allowance grows with the marker's distance: at a depth of 450 each translation
        // component may be off by 13.5. Rotation entries have a fixed allowance of 0.03.
        EXPECT_NEAR(t[r][3].get<double>(), truth.pose[r][3], 0.03 * truth.pose[2][3]) << r;
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(t[r][c].get<double>(), truth.pose[r][c], 0.03) << r << c;
    }
    EXPECT_LT(m["error"].get<double>(), 1.0);
}

// Mixes good and bad files in one run, with good ones after bad ones, so stopping at the first
// failure would show as missing lines.
TEST_F(ArTrack, OneLinePerFrameAndTheRunGoesOnPastBadFrames)
{
    const ToolRun run = runTool(
        kTool, "--camera Data/camera_para.dat --pattern Data/patt.tolv --plain " +
                   quoted("big.png") + " " + quoted("broken.png") + " " + quoted("small.jpg") +
                   " " + quoted("dots.png") + " " + quoted("blank.png") + " " + quoted("cut.jpg"));
    EXPECT_EQ(run.status, 1);  // three frames failed
    const std::vector<std::string> lines = splitLines(run.out);
    // The checks below index six frames, so a wrong count has to end the test here.
    ASSERT_EQ(lines.size(), 6u) << run.out;
    std::vector<json> frames;
    for (const std::string& line : lines) frames.push_back(json::parse(line));
    // Numbers follow the position on the command line; a frame that fails still uses up its
    // number.
    for (int i = 0; i < 6; i++) EXPECT_EQ(frames[i]["frame"], i);

    EXPECT_EQ(frames[0]["source"], path("big.png"));
    EXPECT_EQ(frames[0]["width"], 640);
    EXPECT_EQ(frames[0]["height"], 480);
    ASSERT_EQ(frames[0]["markers"].size(), 1u);
    {
        SCOPED_TRACE("PNG, 640 x 480");
        // The scoped trace adds its text to failures reported inside checkMarker, which would
        // otherwise not tell which picture was meant.
        checkMarker(frames[0]["markers"][0], truths[0]);
    }

    EXPECT_TRUE(frames[1].contains("error"));
    EXPECT_FALSE(frames[1].contains("markers"));
    // The failure is told twice: in the frame's JSON for programs, and by file name on standard
    // error for people.
    EXPECT_NE(run.err.find("broken.png"), std::string::npos) << run.err;

    EXPECT_EQ(frames[2]["width"], 320);
    ASSERT_EQ(frames[2]["markers"].size(), 1u);
    {
        SCOPED_TRACE("JPEG, 320 x 240, camera resized");
        // Drawn with the scaled camera, so matching corners and pose also show that the camera was
        // resized for this frame.
        checkMarker(frames[2]["markers"][0], truths[1]);
    }

    // This picture decodes well; the error comes from the detector, which runs out of labels.
    EXPECT_NE(frames[3]["error"].get<std::string>().find("detection failed"), std::string::npos);
    EXPECT_EQ(frames[3]["markers"].size(), 0u);
    EXPECT_EQ(frames[4]["markers"].size(), 0u);
    // Finding no marker is a valid result, so the blank frame must not be among the three
    // failures.
    EXPECT_FALSE(frames[4].contains("error"));

    // A cut-off JPEG decodes with grey filler and only a warning; it must not pass as a frame.
    EXPECT_FALSE(frames[5].contains("markers"));
    EXPECT_NE(frames[5]["error"].get<std::string>().find("damaged JPEG"), std::string::npos);
}

// A CMYK JPEG (as print programs save) is a picture like any other.
TEST_F(ArTrack, CmykJpegIsTrackedLikeItsRgbTwin)
{
    const ToolRun run =
        runTool(kTool, "--camera Data/camera_para.dat --pattern Data/patt.tolv --plain " +
                           quoted("small-cmyk.jpg"));
    ASSERT_EQ(run.status, 0) << run.err;
    // at(0) throws when there is no output line, which fails the test instead of reading past an
    // empty vector.
    const json frame = json::parse(splitLines(run.out).at(0));
    ASSERT_EQ(frame["markers"].size(), 1u) << run.out;
    checkMarker(frame["markers"][0], truths[1]);
}

// Pictures given one by one are unrelated: a blank picture after a marker
// picture shows no marker. With --sequence the viewer's history holds a
// marker that drops out for two frames.
TEST_F(ArTrack, PicturesStandAloneUnlessASequence)
{
    // Leaves out --plain, unlike the runs above, so that --sequence is the only thing that differs
    // between the two passes.
    const std::string args = "--camera Data/camera_para.dat --pattern Data/patt.tolv " +
                             quoted("big.png") + " " + quoted("blank.png") + " " +
                             quoted("blank.png") + " " + quoted("blank.png");
    for (const bool sequence : {false, true}) {
        SCOPED_TRACE(sequence ? "sequence" : "unrelated");
        // Rows are picked by the bool: false takes row 0, true row 1. With history the marker of
        // frame 0 is still reported in blank frames 1 and 2 and is gone in frame 3.
        const int expected[2][4] = {{1, 0, 0, 0}, {1, 1, 1, 0}};
        const ToolRun run = runTool(kTool, (sequence ? "--sequence " : "") + args);
        // Blank pictures do not count as failures, so the status stays 0.
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<std::string> lines = splitLines(run.out);
        ASSERT_EQ(lines.size(), 4u);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(json::parse(lines[i])["markers"].size(), size_t(expected[sequence][i])) << i;
    }
}

TEST_F(ArTrack, VideoConfigurationGivesEveryFrame)
{
    const std::string config = path("clip.xml");
    std::FILE* f = std::fopen(config.c_str(), "w");
    std::fputs(
        "<video mode=\"every\" pacing=\"fast\">\n"
        "  <source name=\"demo\">filesrc location=Data/demo/marker-demo.webm ! matroskademux ! vp8dec</source>\n"
        "</video>\n",
        f);
    std::fclose(f);
    const ToolRun run =
        runTool(kTool, "--camera Data/camera_para.dat --pattern Data/patt.tolv --video '" + config +
                           "' --frames 4");
    // Removed before the assertions, since a failed one returns early and would leave the file
    // behind.
    std::remove(config.c_str());
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = splitLines(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    int identified = 0;
    for (int i = 0; i < 4; i++) {
        const json frame = json::parse(lines[i]);
        EXPECT_EQ(frame["frame"], i);
        // Video frames carry the path of the configuration as their source, not the clip it names.
        EXPECT_EQ(frame["source"], config);
        // Counts a marker only if it was both recognised and given a pose.
        for (const json& m : frame["markers"])
            if (m["patternId"] == 0 && m.contains("transform")) identified++;
    }
    // Three out of four leaves room for one miss.
    EXPECT_GE(identified, 3);  // the demo clip shows our marker throughout
}

TEST_F(ArTrack, BadFilesAndOptionsAreRefusedWithAMessage)
{
    const std::string shortCamera = path("short.dat");
    std::FILE* f = std::fopen(shortCamera.c_str(), "wb");
    // Ten bytes are too few for a camera record.
    std::fwrite("0123456789", 1, 10, f);
    std::fclose(f);
    const std::string image = quoted("big.png");
    // Pictures declaring 65500 x 65500 pixels: refused from the header, before
    // decoding would claim gigabytes.
    writeBytes(path("huge.png"), pictureHeader(true, 65500, 65500));
    // 65500 is also libjpeg's usual limit for a side, so the library itself may accept this header
    // and the refusal has to come from the size check.
    writeBytes(path("huge.jpg"), pictureHeader(false, 65500, 65500));
    ASSERT_TRUE(
        writeDamagedCamera(path("nan.dat"), [](arCameraParam& c) { c.matrix[0][0] = NAN; }));
    ASSERT_TRUE(writeDamagedCamera(path("flat.dat"), [](arCameraParam& c) {
        // A zero third row makes the 3 x 3 part singular, so it cannot be split into intrinsics
        // and rotation. All values stay finite, so the check for NaN does not catch it first.
        c.matrix[2][0] = c.matrix[2][1] = c.matrix[2][2] = 0;
    }));
    // 8192 x 8192 is 67108864. The declared size is about 4.29 billion pixels, some 64 times as
    // many.
    const char* const kTooLarge =
        "picture of 65500x65500 pixels: sizes from 1x1 up to 67108864 pixels (8192 x 8192) are accepted";
    // Finite but absurd, so this has to be caught by its effect on the frame's corners. The next
    // file does the same for the distortion centre.
    ASSERT_TRUE(
        writeDamagedCamera(path("bent.dat"), [](arCameraParam& c) { c.distortion[2] = 1e12; }));
    ASSERT_TRUE(
        writeDamagedCamera(path("far.dat"), [](arCameraParam& c) { c.distortion[0] = 1e300; }));
    ASSERT_TRUE(writeDamagedPattern(path("300.patt"), "300"));
    ASSERT_TRUE(writeDamagedPattern(path("minus.patt"), "-5"));
    // Opening a FIFO for reading normally blocks until someone writes to it. No one does here, so
    // a tool that simply opened it would hang the test.
    ASSERT_TRUE(makeFifo(path("fifo")));
    // The source is asked for just two buffers, so the pipeline would end by itself if the size
    // were let through.
    writeBytes(path("wide.xml"),
               captureConfig("videotestsrc num-buffers=2 ! video/x-raw,width=30000,height=30000"));
    const std::string fifo = quoted("fifo");
    const struct {
        const char* name;
        std::string args;
        // As a rule of this table, 2 means the command line itself is wrong and 1 that a file or
        // its content was refused. Messages are matched as substrings, so the wording around them
        // may change.
        int status;
        const char* says;
    } cases[] = {
        {"no camera", "--pattern Data/patt.tolv " + image, 2, "--camera is required"},
        {"no pattern", "--camera Data/camera_para.dat " + image, 2, "--pattern"},
        {"no input", "--camera Data/camera_para.dat --pattern Data/patt.tolv", 2, "either --video"},
        {"both inputs",
         "--camera Data/camera_para.dat --pattern Data/patt.tolv --video x.xml " + image, 2,
         "either --video"},
        {"bad width", "--camera Data/camera_para.dat --pattern Data/patt.tolv --width -80 " + image,
         2, "--width"},
        {"bad threshold",
         "--camera Data/camera_para.dat --pattern Data/patt.tolv --threshold 300 " + image, 2,
         "--threshold"},
        {"unknown option", "--camera Data/camera_para.dat --pattern Data/patt.tolv --fast " + image,
         2, "unknown option"},
        {"missing camera file", "--camera Data/none.dat --pattern Data/patt.tolv " + image, 1,
         "camera file"},
        {"short camera file", "--camera '" + shortCamera + "' --pattern Data/patt.tolv " + image, 1,
         "camera file"},
        {"camera file with NaN",
         "--camera " + quoted("nan.dat") + " --pattern Data/patt.tolv " + image, 1,
         "is unusable: camera matrix value [0][0] is not a finite number"},
        {"camera matrix singular",
         "--camera " + quoted("flat.dat") + " --pattern Data/patt.tolv " + image, 1,
         "is unusable: camera matrix cannot be decomposed"},
        {"PNG declaring a huge size",
         "--camera Data/camera_para.dat --pattern Data/patt.tolv " + quoted("huge.png"), 1,
         kTooLarge},
        {"JPEG declaring a huge size",
         "--camera Data/camera_para.dat --pattern Data/patt.tolv " + quoted("huge.jpg"), 1,
         kTooLarge},
        {"sequence with video",
         "--camera Data/camera_para.dat --pattern Data/patt.tolv --sequence --video x.xml", 2,
         "--sequence applies to image files only"},
        {"missing pattern file", "--camera Data/camera_para.dat --pattern Data/none.patt " + image,
         1, "not found!!"},
        {"pattern file that is not one",
         "--camera Data/camera_para.dat --pattern Data/camera_para.dat " + image, 1,
         "Pattern Data read error!!"},
        {"missing video configuration",
         "--camera Data/camera_para.dat --pattern Data/patt.tolv --video none.xml", 1, "none.xml"},
        // Values no real camera or pattern file holds.
        {"distortion factor 1e12",
         "--camera " + quoted("bent.dat") + " --pattern Data/patt.tolv " + image, 1,
         "is unusable: distortion factor 1e+12 moves the frame's corners"},
        {"distortion centre 1e300",
         "--camera " + quoted("far.dat") + " --pattern Data/patt.tolv " + image, 1,
         "is unusable: distortion centre (1e+300, 240.6) lies far outside the 640x480 frame"},
        {"pattern value 300",
         "--camera Data/camera_para.dat --pattern " + quoted("300.patt") + " " + image, 1,
         "300.patt: value 1 is \"300\", not a whole number in 0..255"},
        {"pattern value -5",
         "--camera Data/camera_para.dat --pattern " + quoted("minus.patt") + " " + image, 1,
         "minus.patt: value 1 is \"-5\", not a whole number in 0..255"},
        // A FIFO in place of each input file: refused at once, never waited on.
        {"FIFO as camera", "--camera " + fifo + " --pattern Data/patt.tolv " + image, 1,
         "camera file cannot be opened: not a regular file (a pipe)"},
        {"FIFO as pattern", "--camera Data/camera_para.dat --pattern " + fifo + " " + image, 1,
         "pattern file refused: not a regular file (a pipe)"},
        {"FIFO as video configuration",
         "--camera Data/camera_para.dat --pattern Data/patt.tolv --video " + fifo, 1,
         "fifo: not a regular file (a pipe)"},
        // Frames beyond the picture readers' budget never reach the tracker.
        {"capture of 30000 x 30000",
         "--camera Data/camera_para.dat --pattern Data/patt.tolv --video " + quoted("wide.xml"), 1,
         "frames of 30000x30000 pixels: sizes up to 8192x8192 are accepted"},
        {"negative width",
         "--camera Data/camera_para.dat --pattern Data/patt.tolv --width -5 " + image, 2,
         "--width must be a number in (0, 1e+06], not \"-5\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = runTool(kTool, c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // The two cases with "huge" in their name are skipped, because there the picture is itself
        // a frame and its failure may appear as a JSON line. The name decides this, so renaming a
        // case can change what is checked. Everything else fails before the first frame and must
        // print nothing.
        if (c.status == 2 || std::string(c.name).find("huge") == std::string::npos) {
            EXPECT_EQ(run.out, "");  // standard output carries JSON only
        }
    }
    // Only this test's own files go; big.png belongs to the fixture.
    std::remove(shortCamera.c_str());
    for (const char* name : {"huge.png", "huge.jpg", "nan.dat", "flat.dat", "bent.dat", "far.dat",
                             "300.patt", "minus.patt", "fifo", "wide.xml"})
        std::remove(path(name).c_str());

    // Help has to work without the camera, pattern and input that are otherwise required.
    const ToolRun help = runTool(kTool, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: ar-track"), std::string::npos);
}

}  // namespace

// ar-track tracks in the precise mode unless --described asks for the library's
// described behaviour, whose corners sit inside the printed edge.
TEST_F(ArTrack, PreciseByDefaultDescribedOnRequest)
{
    const std::string args =
        "--camera Data/camera_para.dat --pattern Data/patt.tolv --plain " + quoted("big.png");
    // Indexed by the mode: 0 for the default run, 1 for the one with --described.
    double mean[2] = {0, 0};
    for (int described = 0; described < 2; described++) {
        const ToolRun run = runTool(kTool, (described ? "--described " : "") + args);
        ASSERT_EQ(run.status, 0) << run.err;
        const json frame = json::parse(splitLines(run.out).at(0));
        ASSERT_EQ(frame["markers"].size(), 1u);
        const json& m = frame["markers"][0];
        ASSERT_EQ(m["patternId"], 0);
        const int d = m["direction"];
        for (int k = 0; k < 4; k++) {
            // Undoes the marker's quarter turn as checkMarker does, so that each corner is
            // measured against its own true position.
            const json& c = m["corners"][(k + 4 - d) % 4];
            // Adds a quarter of each corner's distance, which makes the sum the mean of four.
            // Distances of 0.2, 0.4, 0.4 and 0.6 pixels would give 0.4.
            mean[described] += std::hypot(c[0].get<double>() - truths[0].ideal[k][0],
                                          c[1].get<double>() - truths[0].ideal[k][1]) /
                               4;
        }
    }
    EXPECT_LT(mean[0], 0.1);
    // A lower bound on the error: it shows that the option really changes the mode, which a run
    // ignoring it would not pass.
    EXPECT_GT(mean[1], 0.3);
}
