// GStreamer pipeline for one configured source, ending in an appsink that
// yields packed BGRx samples. No GMainLoop: the bus is drained on each pull.
#include "video/source.h"

#include <gst/app/gstappsink.h>
#include <gst/base/gstbasesink.h>
#include <gst/video/video.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Largest frame side accepted from any source, the same budget as the picture
// readers (8192 x 8192). Larger frames would take gigabytes per buffer.
const int kMaxSide = 8192;
// The size of the last frame refused during negotiation (0 when none); set
// from the streaming thread.
std::atomic<int> refusedWidth{0}, refusedHeight{0};

const char* const kSinkName = "quorvix_video_sink";
const gint64 kPollNs = 20 * GST_MSECOND;  // granularity of waits that also watch the bus

struct SourceState {
    GstElement* pipeline;
    GstAppSink* sink;
    GstBus* bus;
    GstSample* pending;  // a live source's first frame, handed out first
    arVideoSourceConfig config;
    bool live;
    bool playing;
    bool ended;     // error or end without looping: nothing more will come
    bool clip;      // the description reads a file
    bool finished;  // a clip reached its end without looping
    std::string endReason;
};

SourceState state;
bool initialised = false;
bool quietFailures = false;  // retries of a lost source fail without a word

std::string pipelineText(const arVideoSourceConfig& c)
{
    std::string text = c.description;
    text += " ! videoconvert";
    const arVideoSettings& s = c.settings;
    if (s.flipVertical || s.flipHorizontal) {
        const char* direction = s.flipVertical && s.flipHorizontal ? "180"
                                : s.flipVertical                   ? "vert"
                                                                   : "horiz";
        text += std::string(" ! videoflip video-direction=") + direction + " ! videoconvert";
    }
    text += std::string(" ! appsink name=") + kSinkName + " caps=video/x-raw,format=BGRx";
    return text;
}

// Reason from an error message, one line.
std::string errorText(GstMessage* msg)
{
    GError* err = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(msg, &err, &debug);
    std::string text = err && err->message ? err->message : "unknown error";
    if (msg->src) {
        gchar* element = gst_object_get_name(msg->src);
        if (element) text = std::string(element) + ": " + text;
        g_free(element);
    }
    g_clear_error(&err);
    g_free(debug);
    for (char& ch : text)
        if (ch == '\n' || ch == '\r') ch = ' ';
    return text;
}

// Looks for an error or end-of-stream on the bus during start-up. Returns true
// and fills *why when the source has failed.
bool startupFailed(std::string* why)
{
    while (GstMessage* msg = gst_bus_pop_filtered(
               state.bus, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS))) {
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR)
            *why = errorText(msg);
        else
            *why = "stream ended before its first frame";
        gst_message_unref(msg);
        return true;
    }
    return false;
}

// A source description may only produce frames: an element that writes
// (any sink) or splits the stream to somewhere else (tee) is refused.
bool forbiddenElement(GstElement* element)
{
    if (GST_IS_BASE_SINK(element)) return true;
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory) return false;
    const char* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
    if (klass && std::strstr(klass, "Sink")) return true;
    return std::strcmp(GST_OBJECT_NAME(factory), "tee") == 0;
}

std::string describeElement(GstElement* element)
{
    gchar* name = gst_element_get_name(element);
    GstElementFactory* factory = gst_element_get_factory(element);
    std::string text = std::string("\"") + (name ? name : "?") + "\"";
    if (factory) text += std::string(" (") + GST_OBJECT_NAME(factory) + ")";
    g_free(name);
    return text;
}

// The first element of the parsed description that match accepts, described; "" when none.
template <typename Match>
std::string firstElement(GstElement* pipeline, Match match)
{
    std::string found;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done && found.empty()) {
        switch (gst_iterator_next(it, &item)) {
            case GST_ITERATOR_OK: {
                GstElement* element = GST_ELEMENT(g_value_get_object(&item));
                if (match(element)) found = describeElement(element);
                g_value_reset(&item);
                break;
            }
            case GST_ITERATOR_RESYNC:
                gst_iterator_resync(it);
                break;
            default:
                done = true;
                break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

// The first forbidden element of the parsed description, other than our own sink.
std::string forbiddenIn(GstElement* pipeline, GstElement* ownSink)
{
    return firstElement(pipeline,
                        [ownSink](GstElement* e) { return e != ownSink && forbiddenElement(e); });
}

// A clip read from a file: its end is the end, not a loss to retry.
bool readsFile(GstElement* pipeline)
{
    return !firstElement(pipeline, [](GstElement* e) {
                GstElementFactory* factory = gst_element_get_factory(e);
                return factory && std::string(GST_OBJECT_NAME(factory)) == "filesrc";
            }).empty();
}

// Elements that bins such as decodebin add while running get the same check;
// a forbidden one is kept from ever starting and ends the source.
std::string addedLater;  // the first such element, set from a streaming thread
GMutex addedLaterLock;

void elementAdded(GstBin*, GstBin*, GstElement* element, gpointer)
{
    if (!forbiddenElement(element)) return;
    gst_element_set_locked_state(element, TRUE);
    g_mutex_lock(&addedLaterLock);
    if (addedLater.empty()) addedLater = describeElement(element);
    g_mutex_unlock(&addedLaterLock);
}

std::string takeAddedLater()
{
    g_mutex_lock(&addedLaterLock);
    std::string found = addedLater;
    addedLater.clear();
    g_mutex_unlock(&addedLaterLock);
    return found;
}

const char* const kForbiddenWhy = " is refused: a source description may hold no sink and no tee";

void release()
{
    if (state.pending) gst_sample_unref(state.pending);
    if (state.pipeline) {
        gst_element_set_state(state.pipeline, GST_STATE_NULL);
        gst_object_unref(state.pipeline);
    }
    if (state.sink) gst_object_unref(state.sink);
    if (state.bus) gst_object_unref(state.bus);
    state = SourceState();
}

std::string tooLargeText(int width, int height)
{
    return "frames of " + std::to_string(width) + "x" + std::to_string(height) +
           " pixels: sizes up to " + std::to_string(kMaxSide) + "x" + std::to_string(kMaxSide) +
           " are accepted";
}

// Upstream asks the sink which sizes it takes, naming its own: a fixed size
// over the limit is noted so the failure that follows can name it.
GstPadProbeReturn watchCaps(GstPad*, GstPadProbeInfo* info, gpointer)
{
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    if (query == nullptr || GST_QUERY_TYPE(query) != GST_QUERY_CAPS) return GST_PAD_PROBE_OK;
    GstCaps* filter = nullptr;
    gst_query_parse_caps(query, &filter);
    if (filter == nullptr) return GST_PAD_PROBE_OK;
    for (guint i = 0; i < gst_caps_get_size(filter); i++) {
        const GstStructure* st = gst_caps_get_structure(filter, i);
        int w = 0, h = 0;
        if (gst_structure_get_int(st, "width", &w) && gst_structure_get_int(st, "height", &h) &&
            (w > kMaxSide || h > kMaxSide)) {
            refusedWidth = w;
            refusedHeight = h;
        }
    }
    return GST_PAD_PROBE_OK;
}

int failOpen(std::string why)
{
    if (refusedWidth > 0) why = tooLargeText(refusedWidth, refusedHeight);
    if (!quietFailures)
        std::fprintf(stderr, "video: source \"%s\" failed: %s\n", state.config.name, why.c_str());
    release();
    return -1;
}

// Samples whose caps are not usable raw video are skipped by the caller.
int sampleSize(GstSample* sample, int* width, int* height)
{
    GstVideoInfo info;
    GstCaps* caps = gst_sample_get_caps(sample);
    if (!caps || !gst_video_info_from_caps(&info, caps)) return -1;
    if (GST_VIDEO_INFO_WIDTH(&info) <= 0 || GST_VIDEO_INFO_HEIGHT(&info) <= 0) return -1;
    if (GST_VIDEO_INFO_WIDTH(&info) > kMaxSide || GST_VIDEO_INFO_HEIGHT(&info) > kMaxSide)
        return -1;
    *width = GST_VIDEO_INFO_WIDTH(&info);
    *height = GST_VIDEO_INFO_HEIGHT(&info);
    return 0;
}

void drainBus()
{
    const std::string late = takeAddedLater();
    if (!late.empty() && !state.ended) {
        state.endReason = "element " + late + kForbiddenWhy;
        std::fprintf(stderr, "video: source \"%s\" stopped: %s\n", state.config.name,
                     state.endReason.c_str());
        state.ended = true;
    }
    while (GstMessage* msg = gst_bus_pop(state.bus)) {
        if (!state.ended && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            // A source that grows its frames past the limit while running.
            state.endReason =
                refusedWidth > 0 ? tooLargeText(refusedWidth, refusedHeight) : errorText(msg);
            if (!quietFailures)
                std::fprintf(stderr, "video: source \"%s\" stopped: %s\n", state.config.name,
                             state.endReason.c_str());
            state.ended = true;
        } else if (!state.ended && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
            bool restarted = false;
            if (state.config.settings.loop && !state.live)
                restarted = gst_element_seek_simple(
                    state.pipeline, GST_FORMAT_TIME,
                    GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 0);
            if (state.config.settings.loop && !restarted)
                std::fprintf(stderr, "video: source \"%s\" ended and cannot restart\n",
                             state.config.name);
            if (!restarted) state.endReason = "the stream ended";
            if (!restarted) state.ended = true;
            if (!restarted) state.finished = state.clip;
        }
        gst_message_unref(msg);
    }
}

}  // namespace

int arVideoSourceInit()
{
    if (initialised) return 0;
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
        std::fprintf(stderr, "video: GStreamer cannot start: %s\n",
                     err ? err->message : "unknown error");
        g_clear_error(&err);
        return -1;
    }
    initialised = true;
    return 0;
}

int arVideoSourceOpen(const arVideoSourceConfig* source, int* width, int* height)
{
    release();
    refusedWidth = refusedHeight = 0;
    state.config = *source;
    const arVideoSettings& s = source->settings;

    std::string text = pipelineText(*source);
    GError* err = nullptr;
    GstParseContext* ctx = gst_parse_context_new();
    GstElement* pipeline =
        gst_parse_launch_full(text.c_str(), ctx, GST_PARSE_FLAG_FATAL_ERRORS, &err);
    if (!pipeline) {
        std::string why = err && err->message ? err->message : "cannot build the pipeline";
        gchar** missing = gst_parse_context_get_missing_elements(ctx);
        if (missing && missing[0])
            why = std::string("no element \"") + missing[0] + "\" (plugin not installed?)";
        g_strfreev(missing);
        g_clear_error(&err);
        gst_parse_context_free(ctx);
        return failOpen(why);
    }
    g_clear_error(&err);
    gst_parse_context_free(ctx);
    // The appended tail always makes a bin; anything else is not ours to drive.
    if (!GST_IS_BIN(pipeline)) {
        gst_object_unref(pipeline);
        return failOpen("description yields no pipeline");
    }
    state.pipeline = pipeline;
    state.bus = gst_element_get_bus(pipeline);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), kSinkName);
    if (!sink) return failOpen("description must not name an element " + std::string(kSinkName));
    state.sink = GST_APP_SINK(sink);
    // Sizes over the limit fail in negotiation, before any buffer of that size
    // is allocated upstream.
    if (GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width",
                                            GST_TYPE_INT_RANGE, 1, kMaxSide, "height",
                                            GST_TYPE_INT_RANGE, 1, kMaxSide, nullptr)) {
        g_object_set(sink, "caps", caps, nullptr);
        gst_caps_unref(caps);
    }
    if (GstPad* pad = gst_element_get_static_pad(sink, "sink")) {
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, watchCaps, nullptr, nullptr);
        gst_object_unref(pad);
    }
    const std::string forbidden = forbiddenIn(pipeline, sink);
    if (!forbidden.empty()) return failOpen("element " + forbidden + kForbiddenWhy);
    state.clip = readsFile(pipeline);
    takeAddedLater();
    g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(elementAdded), nullptr);

    // appsink's defaults queue without limit and keep a last sample alive.
    g_object_set(sink, "max-buffers", 1u, "drop", s.mode == AR_VIDEO_NEWEST ? TRUE : FALSE, "sync",
                 s.pacing == AR_VIDEO_REALTIME ? TRUE : FALSE, "enable-last-sample", FALSE,
                 "emit-signals", FALSE, nullptr);

    std::string why;
    GstStateChangeReturn change = gst_element_set_state(pipeline, GST_STATE_PAUSED);
    if (change == GST_STATE_CHANGE_FAILURE) {
        if (!startupFailed(&why)) why = "cannot start the pipeline";
        return failOpen(why);
    }
    state.live = change == GST_STATE_CHANGE_NO_PREROLL;
    if (state.live &&
        gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        if (!startupFailed(&why)) why = "cannot start the pipeline";
        return failOpen(why);
    }

    // Non-live: the preroll sample shows the size and comes again as the first
    // sample once playing. Live: the first sample is kept and handed out first.
    GstSample* first = nullptr;
    gint64 deadline = g_get_monotonic_time() + gint64(s.timeoutMs) * 1000;
    while (!first) {
        first = state.live ? gst_app_sink_try_pull_sample(state.sink, kPollNs)
                           : gst_app_sink_try_pull_preroll(state.sink, kPollNs);
        if (first) break;
        if (startupFailed(&why)) return failOpen(why);
        if (gst_app_sink_is_eos(state.sink)) return failOpen("stream ended before its first frame");
        if (g_get_monotonic_time() >= deadline)
            return failOpen("no frame within " + std::to_string(s.timeoutMs) + " ms");
    }
    const std::string addedForbidden = takeAddedLater();
    if (!addedForbidden.empty()) {
        gst_sample_unref(first);
        return failOpen("element " + addedForbidden + kForbiddenWhy);
    }
    int w = 0, h = 0;
    if (sampleSize(first, &w, &h) != 0) {
        gst_sample_unref(first);
        return failOpen("first frame has no usable size");
    }
    if (state.live)
        state.pending = first;
    else
        gst_sample_unref(first);
    *width = w;
    *height = h;
    return 0;
}

int arVideoSourcePlay(int play)
{
    if (!state.pipeline) return -1;
    if (bool(play) == state.playing) return 0;
    GstStateChangeReturn r =
        gst_element_set_state(state.pipeline, play ? GST_STATE_PLAYING : GST_STATE_PAUSED);
    if (r == GST_STATE_CHANGE_FAILURE) {
        drainBus();
        std::fprintf(stderr, "video: source \"%s\" cannot %s\n", state.config.name,
                     play ? "start" : "stop");
        return -1;
    }
    state.playing = play != 0;
    return 0;
}

GstSample* arVideoSourcePull()
{
    if (!state.pipeline) return nullptr;
    drainBus();
    if (!state.playing) return nullptr;

    if (state.config.settings.mode == AR_VIDEO_EVERY) {
        if (GstSample* first = state.pending) {
            state.pending = nullptr;
            return first;
        }
        if (state.ended) return nullptr;
        GstSample* next = gst_app_sink_try_pull_sample(
            state.sink, gint64(state.config.settings.frameTimeoutMs) * GST_MSECOND);
        if (!next) drainBus();  // an end-of-stream may have stopped the wait
        return next;
    }
    // Newest: take whatever is queued without waiting, keep the last.
    GstSample* newest = state.pending;
    state.pending = nullptr;
    while (GstSample* s = gst_app_sink_try_pull_sample(state.sink, 0)) {
        if (newest) gst_sample_unref(newest);
        newest = s;
    }
    return newest;
}

void arVideoSourceClose() { release(); }

int arVideoSourceEnded()
{
    if (!state.pipeline) return 0;
    drainBus();
    return state.ended ? 1 : 0;
}

const char* arVideoSourceName() { return state.pipeline ? state.config.name : ""; }

int arVideoSourceFinished() { return state.pipeline && state.finished ? 1 : 0; }

const char* arVideoSourceEndReason() { return state.endReason.c_str(); }

void arVideoSourceQuiet(int quiet) { quietFailures = quiet != 0; }
