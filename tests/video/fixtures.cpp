/*
 * Makes the material the capture tests feed on: scratch folders, PNG files, media produced by
 * running a pipeline, and configuration files. Files go to paths the caller picks, usually inside
 * a TempDir, which must outlive their use because its destructor deletes them. Failures to create
 * a folder or a PNG throw, while a failed pipeline is returned as false.
 */
#include "fixtures.h"

#include <gst/gst.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

TempDir::TempDir()
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/quorvix-video-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload reports failures without throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void writePngRows(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, so this must come before the calls that write.
    // The branch frees both structs and closes the file before it throws.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        throw std::runtime_error("libpng failed on " + path);
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows are packed: at width 4, row y starts at byte y * 12. The cast comes first so the
    // product is computed in size_t and not in int.
    for (int y = 0; y < height; ++y) png_write_row(png, &rgb[size_t(y) * width * 3]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

bool runPipeline(const std::string& description)
{
    gst_init(nullptr, nullptr);
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &err);
    // gst_parse_launch can return a pipeline together with an error, so either sign counts as
    // failure and a partial pipeline is still released.
    if (!pipeline || err) {
        std::fprintf(stderr, "pipeline: %s\n", err ? err->message : "?");
        g_clear_error(&err);
        if (pipeline) gst_object_unref(pipeline);
        return false;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* msg = gst_bus_timed_pop_filtered(
        bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    // A timeout gives a null message and so counts as a failure.
    bool ok = msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
    if (msg) gst_message_unref(msg);
    gst_object_unref(bus);
    // An element must be back in the NULL state before its last reference is dropped.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok;
}

std::string writeConfig(const TempDir& dir, const std::string& rootAttributes,
                        const std::string& sources)
{
    // Numbers the files config0.xml, config1.xml and so on, so several configurations can share a
    // folder.
    static int count = 0;
    std::string path = dir.file("config" + std::to_string(count++) + ".xml");
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<video " << rootAttributes << ">\n"
                        << sources << "</video>\n";
    return path;
}

std::string bgrxAt(const uint8_t* frame, int width, int x, int y)
{
    // Four bytes per pixel in packed rows: at width 5, pixel (2, 1) starts at byte (1 * 5 + 2) * 4
    // = 28.
    const uint8_t* p = frame + (size_t(y) * width + x) * 4;
    return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
}
