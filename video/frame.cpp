// Frame hand-out from appsink samples, without a copy when rows are packed.
#include "video/frame.h"

#include <gst/video/video.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// When held, the frame is in one of two forms: mapped, with sample set and the caller reading the
// buffer itself, or copied, with sample null and the pixels in staging.
struct HeldFrame {
    GstSample* sample;  // reference kept so upstream cannot recycle the buffer
    GstVideoFrame mapped;
    bool isMapped;
    bool held;
};

HeldFrame current;
std::vector<uint8_t> staging;  // packed copy when the buffer's stride is padded
// Size last reported by reject; 0x0 means none, and -1x-1 stands for a sample without usable BGRx
// caps.
int rejectedWidth = 0, rejectedHeight = 0;
// Caps rarely change: parse them once, not on every frame.
GstCaps* knownCaps = nullptr;
GstVideoInfo knownInfo;
bool knownUsable = false;

// Comparing pointers is enough because knownCaps holds a reference, so its address cannot be
// reused by other caps. A failed parse is remembered too.
bool videoInfo(GstCaps* caps, GstVideoInfo* info)
{
    if (caps != knownCaps) {
        gst_caps_replace(&knownCaps, caps);
        knownUsable = caps && gst_video_info_from_caps(&knownInfo, caps);
    }
    if (knownUsable) *info = knownInfo;
    return knownUsable;
}

void reject(int width, int height, int wantWidth, int wantHeight)
{
    if (width == rejectedWidth && height == rejectedHeight) return;
    rejectedWidth = width;
    rejectedHeight = height;
    std::fprintf(stderr, "video: dropping frames of %dx%d, the source was opened at %dx%d\n", width,
                 height, wantWidth, wantHeight);
}

}  // namespace

uint8_t* arVideoFrameHold(GstSample* sample, int width, int height)
{
    if (!sample) return nullptr;
    // Comes before any mapping, since current.mapped and staging still back the pointer handed out
    // earlier.
    if (current.held) {
        gst_sample_unref(sample);
        return nullptr;
    }
    GstVideoInfo info;
    // Caps and buffer are borrowed from the sample and are not released separately.
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!caps || !buffer || !videoInfo(caps, &info) ||
        GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_BGRx) {
        reject(-1, -1, width, height);
        gst_sample_unref(sample);
        return nullptr;
    }
    if (GST_VIDEO_INFO_WIDTH(&info) != width || GST_VIDEO_INFO_HEIGHT(&info) != height) {
        reject(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info), width, height);
        gst_sample_unref(sample);
        return nullptr;
    }
    // gst_video_frame_map honours the buffer's video meta (real stride) and
    // refuses buffers too small for the caps.
    if (!gst_video_frame_map(&current.mapped, &info, buffer, GST_MAP_READ)) {
        std::fprintf(stderr, "video: dropping a frame that cannot be read\n");
        gst_sample_unref(sample);
        return nullptr;
    }
    // A good frame clears the memory, so a later change back to the same wrong size is reported
    // again.
    rejectedWidth = rejectedHeight = 0;
    const size_t row = size_t(width) * 4;
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&current.mapped, 0);
    auto* data = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&current.mapped, 0));
    // The stride is negative for bottom-up rows, hence the signed comparison. At width 640 a row
    // is 2560 bytes: strides of 2560, 2624 and -2560 pass, 2000 does not.
    if (ptrdiff_t(stride) < ptrdiff_t(row) && ptrdiff_t(stride) > -ptrdiff_t(row)) {
        std::fprintf(stderr,
                     "video: dropping a frame with rows of %d bytes, narrower than its width\n",
                     stride);
        // held is not set yet, so arVideoFrameRelease would do nothing and the mapping is undone
        // by hand.
        gst_video_frame_unmap(&current.mapped);
        gst_sample_unref(sample);
        return nullptr;
    }
    current.held = true;
    // The sign is tested first, as a negative stride cast to size_t would become huge.
    if (stride >= 0 && size_t(stride) == row) {
        current.sample = sample;
        current.isMapped = true;
        return data;
    }
    // Padded (or bottom-up) rows: copy into our own packed buffer and let the
    // sample go at once.
    staging.resize(row * size_t(height));
    // The signed product lets y step backwards through memory when the stride is negative, so the
    // copy comes out top row first.
    for (int y = 0; y < height; ++y)
        std::memcpy(staging.data() + row * size_t(y), data + ptrdiff_t(stride) * y, row);
    gst_video_frame_unmap(&current.mapped);
    gst_sample_unref(sample);
    // Nothing is left to unmap or unref, but held stays true so the next frame cannot overwrite
    // staging.
    current.isMapped = false;
    current.sample = nullptr;
    return staging.data();
}

int arVideoFrameRelease()
{
    if (!current.held) return -1;
    if (current.isMapped) gst_video_frame_unmap(&current.mapped);
    if (current.sample) gst_sample_unref(current.sample);
    // Clears held as well, which lets the next arVideoFrameHold proceed and ends the validity of
    // the old pointer.
    current = HeldFrame();
    return 0;
}

int arVideoFrameHeld() { return current.held ? 1 : 0; }

void arVideoFrameReset()
{
    arVideoFrameRelease();
    // Swapping with an empty vector gives the memory back, where clear would keep the capacity.
    std::vector<uint8_t>().swap(staging);
    gst_caps_replace(&knownCaps, nullptr);
    // With knownCaps now null, a stale true would make videoInfo accept null caps as the old
    // format.
    knownUsable = false;
    rejectedWidth = rejectedHeight = 0;
}
