/*
 * Checks how camera records are stored on disk, scaled to another image size and installed as the
 * current camera. The file tests write sample records into a scratch folder made for each test,
 * then compare raw bytes or read the records back. Two builders supply single and pair records
 * whose entries are mostly distinct, so a swapped field shows up. Comparisons are mostly exact, by
 * memcmp or equality, because storing a double or scaling it by a power of two loses nothing. The
 * last test reads the shipped data file by a relative path, so the working directory must be the
 * project root.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "camera/camera_param.h"
#include "math/transform.h"

namespace {

// Gives each test its own folder. Files meant for it must be named through path(), because
// TearDown deletes just the recorded names and rmdir fails on a folder that still holds something.
class CameraFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this must be a writable array, not a pointer to a
        // literal.
        char pattern[] = "/tmp/quorvix-camera-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        for (const std::string& f : created_) std::remove(f.c_str());
        rmdir(dir_.c_str());
    }
    // Records the name before the file exists. A name that never becomes a file does no harm, as
    // the failed remove is ignored. The string is returned by value, so it stays valid when
    // created_ grows.
    std::string path(const std::string& name)
    {
        created_.push_back(dir_ + "/" + name);
        return created_.back();
    }
    static std::vector<uint8_t> bytes(const std::string& file)
    {
        // Binary mode and istreambuf_iterator keep every byte, whitespace included. A file that
        // cannot be opened gives an empty vector.
        std::ifstream in(file, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    static void writeBytes(const std::string& file, const std::vector<uint8_t>& data)
    {
        // Opening truncates an existing file, which lets a test replace a record with a shortened
        // copy. The stream closes on return, so the bytes are there for the next read.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
    }
    static bool exists(const std::string& file) { return access(file.c_str(), F_OK) == 0; }

    std::string dir_;
    std::vector<std::string> created_;
};

// The seed shifts the matrix entries, so two records differ: with seed 1, matrix[1][2] is 1 + 4 +
// 2 + 0.125 = 7.125. matrix[0][0] stays at 700.0 because the byte test spells out its encoding.
arCameraParam sampleRecord(double seed)
{
    arCameraParam r;
    r.width = 640;
    r.height = 480;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++) r.matrix[i][j] = seed + i * 4 + j + 0.125;
    r.matrix[0][0] = 700.0;
    r.distortion[0] = 318.5;
    r.distortion[1] = 241.2;
    r.distortion[2] = -12.75;
    r.distortion[3] = 1.0 + seed / 1000.0;
    return r;
}

TEST_F(CameraFile, WritesBigEndianAndReadsBackIdentically)
{
    const arCameraParam records[2] = {sampleRecord(1.0), sampleRecord(-3.0)};
    const std::string file = path("two.dat");
    ASSERT_EQ(arCameraWrite(file.c_str(), 2, records), 0);

    const std::vector<uint8_t> data = bytes(file);
    ASSERT_EQ(data.size(), 2u * AR_CAMERA_RECORD_BYTES);
    const std::vector<uint8_t> head(data.begin(), data.begin() + 16);
    // 640, 480, then 700.0 as an IEEE double, most significant byte first.
    EXPECT_EQ(head, (std::vector<uint8_t>{0x00, 0x00, 0x02, 0x80, 0x00, 0x00, 0x01, 0xE0, 0x40,
                                          0x85, 0xE0, 0x00, 0x00, 0x00, 0x00, 0x00}));

    arCameraParam back[2];
    ASSERT_EQ(arCameraRead(file.c_str(), 2, back), 0);
    EXPECT_EQ(std::memcmp(back, records, sizeof records), 0);
}

TEST_F(CameraFile, ReadsOnlyTheRecordsAskedFor)
{
    const arCameraParam records[2] = {sampleRecord(1.0), sampleRecord(2.0)};
    const std::string file = path("two.dat");
    ASSERT_EQ(arCameraWrite(file.c_str(), 2, records), 0);

    arCameraParam back[2];
    // Fills the second slot with a known byte, so a read of one record that runs on into it is
    // caught.
    std::memset(&back[1], 0x5A, sizeof back[1]);
    ASSERT_EQ(arCameraRead(file.c_str(), 1, back), 0);
    EXPECT_EQ(std::memcmp(&back[0], &records[0], sizeof back[0]), 0);
    for (size_t i = 0; i < sizeof back[1]; i++)
        ASSERT_EQ(reinterpret_cast<const uint8_t*>(&back[1])[i], 0x5A) << "byte " << i;
}

TEST_F(CameraFile, ShortFilesAndBadCountsFail)
{
    const arCameraParam record = sampleRecord(0.0);
    const std::string one = path("one.dat");
    ASSERT_EQ(arCameraWrite(one.c_str(), 1, &record), 0);
    std::vector<uint8_t> data = bytes(one);

    const std::string shortFile = path("short.dat");
    writeBytes(shortFile, std::vector<uint8_t>(data.begin(), data.end() - 1));  // 135 bytes
    arCameraParam back[2];
    EXPECT_EQ(arCameraRead(shortFile.c_str(), 1, back), -1);
    EXPECT_EQ(arCameraRead(one.c_str(), 2, back), -1);  // second record missing
    EXPECT_EQ(arCameraRead(path("missing.dat").c_str(), 1, back), -1);

    // A count of zero must be refused before the file is opened for writing, hence the check that
    // nothing was created.
    const std::string never = path("never.dat");
    EXPECT_EQ(arCameraWrite(never.c_str(), 0, &record), -1);
    EXPECT_EQ(arCameraRead(never.c_str(), 0, back), -1);
    EXPECT_FALSE(exists(never));
    EXPECT_EQ(arCameraWrite((dir_ + "/no/such/dir.dat").c_str(), 1, &record), -1);
}

arCameraPairParam samplePair()
{
    arCameraPairParam p;
    p.width = 640;
    p.height = 480;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++) {
            p.firstMatrix[i][j] = 1.5 * i + j;
            p.secondMatrix[i][j] = -2.5 * i + j;
        }
    const double q[4] = {0.1, 0.2, 0.3, 0.927};
    const double t[3] = {-120.0, 2.0, 5.0};
    // The four values have a squared length of 0.999329, so they are divided by its root to make a
    // unit quaternion, which gives a true rotation.
    double n = 0.0;
    for (double v : q) n += v * v;
    const double unit[4] = {q[0] / std::sqrt(n), q[1] / std::sqrt(n), q[2] / std::sqrt(n),
                            q[3] / std::sqrt(n)};
    arTransformFromQuaternion(unit, t, p.firstToSecond);
    for (int i = 0; i < 4; i++) {
        p.firstDistortion[i] = 300.0 + i;
        p.secondDistortion[i] = 200.0 - i;
    }
    return p;
}

TEST_F(CameraFile, PairRecordRoundTripsIn360Bytes)
{
    const arCameraPairParam pair = samplePair();
    const std::string file = path("pair.dat");
    ASSERT_EQ(arCameraPairWrite(file.c_str(), &pair), 0);
    std::vector<uint8_t> data = bytes(file);
    ASSERT_EQ(data.size(), static_cast<size_t>(AR_CAMERA_PAIR_RECORD_BYTES));
    // The low byte of the width: 640 is 0x00000280, most significant byte first.
    EXPECT_EQ(data[3], 0x80);

    arCameraPairParam back;
    ASSERT_EQ(arCameraPairRead(file.c_str(), &back), 0);
    EXPECT_EQ(std::memcmp(&back, &pair, sizeof pair), 0);

    data.pop_back();
    writeBytes(file, data);
    EXPECT_EQ(arCameraPairRead(file.c_str(), &back), -1);
}

TEST(CameraResize, ScalesBothAxesByTheWidthRatio)
{
    const arCameraParam source = sampleRecord(5.0);
    arCameraParam half;
    // The ratio is 320 / 640 = 0.5. The first two matrix rows and the distortion centre halve, the
    // third row stays, and distortion[2] is divided by the ratio squared: -12.75 becomes -51.
    ASSERT_EQ(arCameraResize(&source, 320, 240, &half), 0);
    EXPECT_EQ(half.width, 320);
    EXPECT_EQ(half.height, 240);
    for (int j = 0; j < 4; j++) {
        EXPECT_EQ(half.matrix[0][j], source.matrix[0][j] / 2);
        EXPECT_EQ(half.matrix[1][j], source.matrix[1][j] / 2);
        EXPECT_EQ(half.matrix[2][j], source.matrix[2][j]);
    }
    EXPECT_EQ(half.distortion[0], source.distortion[0] / 2);
    EXPECT_EQ(half.distortion[1], source.distortion[1] / 2);
    EXPECT_EQ(half.distortion[2], source.distortion[2] * 4);
    EXPECT_EQ(half.distortion[3], source.distortion[3]);

    // Same width, other height: nothing but the height changes.
    arCameraParam same;
    ASSERT_EQ(arCameraResize(&source, 640, 360, &same), 0);
    EXPECT_EQ(same.height, 360);
    // Putting the height back lets one memcmp cover all the other fields.
    same.height = source.height;
    EXPECT_EQ(std::memcmp(&same, &source, sizeof same), 0);
}

TEST(CameraResize, PairKeepsTheRigidTransform)
{
    const arCameraPairParam source = samplePair();
    arCameraPairParam dest;
    // The ratio is 2 here, so secondDistortion[2] goes from 198 to 49.5. The transform between the
    // cameras does not depend on image size and must stay bit for bit the same.
    ASSERT_EQ(arCameraPairResize(&source, 1280, 960, &dest), 0);
    EXPECT_EQ(dest.width, 1280);
    EXPECT_EQ(dest.secondMatrix[1][3], source.secondMatrix[1][3] * 2);
    EXPECT_EQ(dest.firstMatrix[2][1], source.firstMatrix[2][1]);
    EXPECT_EQ(dest.secondDistortion[2], source.secondDistortion[2] / 4);
    EXPECT_EQ(std::memcmp(dest.firstToSecond, source.firstToSecond, sizeof dest.firstToSecond), 0);
}

TEST(CameraInstall, SingleAndPairSetTheCurrentCamera)
{
    const arCameraParam record = sampleRecord(1.0);
    ASSERT_EQ(arCameraInstall(&record), 0);
    EXPECT_EQ(arFrameWidth, 640);
    EXPECT_EQ(arFrameHeight, 480);
    EXPECT_EQ(std::memcmp(&arCurrentCamera, &record, sizeof record), 0);

    arCameraPairParam pair = samplePair();
    // A size unlike the single camera's 640 x 480 shows that the pair install sets the frame size
    // itself.
    pair.width = 320;
    pair.height = 200;
    ASSERT_EQ(arCameraPairInstall(&pair), 0);
    EXPECT_EQ(arFrameWidth, 320);
    EXPECT_EQ(arFrameHeight, 200);
    EXPECT_EQ(std::memcmp(&arCurrentCamera, &record, sizeof record), 0);  // untouched
    EXPECT_EQ(std::memcmp(&arCurrentCameraPair, &pair, sizeof pair), 0);
    double product[3][4];
    // Installing the pair also derives arSecondToFirst; multiplied by the forward transform it
    // must give the identity, within rounding.
    arTransformMultiply(pair.firstToSecond, arSecondToFirst, product);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++) EXPECT_NEAR(product[i][j], i == j ? 1.0 : 0.0, 1e-12);
}

TEST(CameraDataFile, ShipsOneWebcamRecordInTheFormPoseEstimationAssumes)
{
    // Room for two records, since the second call asks for two.
    arCameraParam camera[2];
    ASSERT_EQ(arCameraRead("Data/camera_para.dat", 1, camera), 0);
    EXPECT_EQ(arCameraRead("Data/camera_para.dat", 2, camera), -1);  // exactly one record
    EXPECT_EQ(camera[0].width, 640);
    EXPECT_EQ(camera[0].height, 480);
    const double(&m)[3][4] = camera[0].matrix;
    // Equal focal scales, no skew and a last row of 0 0 1 0; only the image centre, m[0][2] and
    // m[1][2], is left free.
    EXPECT_EQ(m[0][0], m[1][1]);
    for (double zero : {m[0][1], m[0][3], m[1][0], m[1][3], m[2][0], m[2][1], m[2][3]})
        EXPECT_EQ(zero, 0.0);
    EXPECT_EQ(m[2][2], 1.0);
    EXPECT_GT(camera[0].distortion[2], 0.0);
}

}  // namespace
