#pragma once

// Spreading pixel work over the cores, for the image engine's own units.

#include <exception>
#include <mutex>
#include <utility>

#include <QImage>
#include <opencv2/core.hpp>

#include "core/base/platform.h"

namespace qmr::pixels {

// Runs `part(begin, end)` over pieces of [0, count), spread over the cores.
// A failure inside a piece is caught at the top of the worker that runs it,
// and the first one is raised again here, on the calling thread, so that the
// caller (a job, a headless command) reports it like any other; nothing
// escapes a pool thread, whatever parallel backend OpenCV was built with.
template <typename Part>
void in_parallel(int count, Part&& part)
{
    if (count <= 0) {
        return;
    }
    std::mutex failure_mutex;
    std::exception_ptr failure;
    cv::parallel_for_(cv::Range(0, count), [&](const cv::Range& range) {
        try {
            part(range.start, range.end);
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            if (!failure) {
                failure = std::current_exception();
            }
        }
    });
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Runs `row(y)` for every row, spread over the cores.
template <typename Row>
void for_rows(int rows, Row&& row)
{
    in_parallel(rows, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            row(y);
        }
    });
}

// Runs `band(first_row, end_row)` over bands of `band_rows` rows. The bands
// depend only on the picture, never on the number of cores, so anything made
// per band comes out the same on every machine.
template <typename Band>
void for_bands(int rows, int band_rows, Band&& band)
{
    const int bands = (rows + band_rows - 1) / band_rows;
    in_parallel(bands, [&](int begin, int end) {
        for (int b = begin; b < end; ++b) {
            band(b * band_rows, std::min(rows, (b + 1) * band_rows));
        }
    });
}

// A new RGB888 picture whose memory is backed by large pages where the
// system allows: filling a large picture then costs far fewer page faults.
// Null when there is not enough memory.
inline QImage new_rgb_image(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB888);
    if (!image.isNull()) {
        platform::prefer_large_pages(image.bits(), static_cast<std::size_t>(image.sizeInBytes()));
    }
    return image;
}

}  // namespace qmr::pixels
