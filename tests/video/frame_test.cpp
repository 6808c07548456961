// Frame hand-out from samples built by hand, for buffer layouts that real
// pipelines here do not produce (padded rows, odd sizes).
#include "video/frame.h"

#include <gst/video/video.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

using ::testing::HasSubstr;

namespace {

// A BGRx sample of width x height whose rows are stride bytes apart; pixel
// (x, y) holds bytes (x, y, 7, 0xEE) and the padding holds 0xAB.
GstSample* makeSample(int width, int height, int stride)
{
    gst_init(nullptr, nullptr);
    size_t size = size_t(stride) * height;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    // Filling the whole buffer first leaves 0xAB in the padding, so a copy that takes padding for
    // pixels shows up as wrong values.
    std::fill(map.data, map.data + size, 0xAB);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = map.data + size_t(y) * stride + x * 4;
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = 7;
            p[3] = 0xEE;
        }
    gst_buffer_unmap(buffer, &map);
    gsize offset[GST_VIDEO_MAX_PLANES] = {0};
    gint strides[GST_VIDEO_MAX_PLANES] = {stride};
    // The row distance travels in this meta. Without it a reader would work it out from the caps,
    // which for BGRx means width * 4, and padded rows would be misread.
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_BGRx, width,
                                   height, 1, offset, strides);
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width",
                                        G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr);
    GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
    // The sample holds its own references to the caps and the buffer, so after these two calls it
    // alone keeps them alive.
    gst_caps_unref(caps);
    gst_buffer_unref(buffer);
    return sample;
}

// Runs the same 5x3 picture through both layouts: 20 bytes per row is exactly 5 pixels of 4 bytes,
// 32 bytes per row leaves 12 bytes of padding.
TEST(VideoFrame, PackedRowsAreHandedOutInPlacePaddedRowsArePacked)
{
    for (int stride : {5 * 4, 5 * 4 + 12}) {
        GstSample* sample = makeSample(5, 3, stride);
        GstMapInfo original;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        gst_buffer_map(buffer, &original, GST_MAP_READ);
        // Only the address is kept, to tell later whether the frame is the buffer itself or a
        // copy. The pixels aren't read through it.
        const uint8_t* source = original.data;
        gst_buffer_unmap(buffer, &original);

        uint8_t* frame = arVideoFrameHold(sample, 5, 3);
        ASSERT_NE(frame, nullptr) << stride;
        EXPECT_EQ(frame == source, stride == 20) << "a copy only when rows are padded";
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x) {
                // The frame is read as packed rows for both strides, since callers get no stride
                // with the pointer.
                const uint8_t* p = frame + (y * 5 + x) * 4;
                EXPECT_EQ(p[0], x);
                EXPECT_EQ(p[1], y);
                EXPECT_EQ(p[2], 7);
            }
        // The first frame is still out here, so even a sample of the right size is refused.
        EXPECT_EQ(arVideoFrameHold(makeSample(5, 3, 20), 5, 3), nullptr)
            << "one frame out at a time";
        EXPECT_EQ(arVideoFrameRelease(), 0);
        // With nothing held any more, a second release reports -1.
        EXPECT_EQ(arVideoFrameRelease(), -1);
    }
    // The hold state lives outside the test, so it is reset to give the next test a fresh start.
    arVideoFrameReset();
}

TEST(VideoFrame, WrongSizeOrNarrowRowsAreNeverHandedOut)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(arVideoFrameHold(makeSample(6, 3, 24), 5, 3), nullptr);
    // The same wrong size again must not add a line, while the new size 5x4 below gets a line of
    // its own.
    EXPECT_EQ(arVideoFrameHold(makeSample(6, 3, 24), 5, 3), nullptr);  // reported once
    EXPECT_EQ(arVideoFrameHold(makeSample(5, 4, 20), 5, 3), nullptr);
    EXPECT_EQ(arVideoFrameHold(makeSample(5, 3, 16), 5, 3), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    // A refused sample must not count as a held frame, or the next good one would be blocked.
    EXPECT_EQ(arVideoFrameHeld(), 0);
    EXPECT_THAT(err, HasSubstr("dropping frames of 6x3, the source was opened at 5x3\n"));
    EXPECT_THAT(err, HasSubstr("dropping frames of 5x4"));
    // The first and the last match are the same place, so the size was reported once. The check
    // above has already proved that it occurs at all.
    EXPECT_EQ(err.find("6x3"), err.rfind("6x3"));
    EXPECT_THAT(err, HasSubstr("narrower"));
    arVideoFrameReset();
}

}  // namespace
