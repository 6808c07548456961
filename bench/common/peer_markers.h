// The binary-marker peers' own marker images, drawn by their own generators,
// for the benchmarks that run them beside our tracker. Each function exists
// only when its library was found at build time (QUORVIX_HAVE_ARUCO,
// QUORVIX_HAVE_APRILTAG). Header only: the benchmarks link the libraries.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#ifdef QUORVIX_HAVE_ARUCO
#include <opencv2/aruco.hpp>
#endif
#ifdef QUORVIX_HAVE_APRILTAG
#include <apriltag/apriltag.h>
#include <apriltag/common/image_u8.h>
#include <apriltag/tag36h11.h>
#endif

namespace peer {

// Which peers this build runs.
#ifdef QUORVIX_HAVE_ARUCO
constexpr bool kHaveAruco = true;
#else
constexpr bool kHaveAruco = false;
#endif
#ifdef QUORVIX_HAVE_APRILTAG
constexpr bool kHaveAprilTag = true;
#else
constexpr bool kHaveAprilTag = false;
#endif

#ifdef QUORVIX_HAVE_ARUCO
// Marker `id` of ArUco's 4x4_50 dictionary: 6 cells with its black border, side pixels wide, grey.
inline cv::Mat arucoImage(int id, int side)
{
    cv::Mat image;
    cv::aruco::drawMarker(cv::aruco::getPredefinedDictionary(cv::aruco::DICT_4X4_50), id, side,
                          image, 1);
    return image;
}
#endif

// A tag36h11 image is 10 cells: a white cell around the 8-cell black square.
constexpr double kTagCells = 10.0, kTagBlackCells = 8.0;

#ifdef QUORVIX_HAVE_APRILTAG
// Tag `id` of tag36h11, one pixel a cell, grey.
inline cv::Mat tagImage(int id)
{
    apriltag_family_t* family = tag36h11_create();
    image_u8_t* tag = apriltag_to_image(family, id);
    const cv::Mat copy =
        cv::Mat(tag->height, tag->width, CV_8UC1, tag->buf, static_cast<size_t>(tag->stride))
            .clone();
    image_u8_destroy(tag);
    tag36h11_destroy(family);
    return copy;
}
#endif

}  // namespace peer
