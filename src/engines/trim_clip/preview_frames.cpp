#include "engines/trim_clip/preview_frames.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "core/base/platform.h"
#include "core/logs/debug.h"
#include "engines/media/process.h"
#include "engines/trim_clip/trim_clip.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// Frames decoded around a frame that is not there yet: a few behind for a
// step back, more ahead because stepping forward is the common case.
constexpr int MISS_BEHIND = 3;
constexpr int MISS_AHEAD = 12;
// Frames kept decoded ahead of and behind the position while idle, and how
// many one background run decodes. Every run seeks from the key frame
// before it, so longer runs waste less decoding.
constexpr int KEEP_AHEAD = 36;
constexpr int KEEP_BEHIND = 16;
constexpr int PREFETCH_RUN = 24;
// Frames further away than this from the position are let go.
constexpr int KEEP_SPAN_AHEAD = KEEP_AHEAD + PREFETCH_RUN;
constexpr int KEEP_SPAN_BEHIND = KEEP_BEHIND + PREFETCH_RUN;

std::atomic<unsigned> window_files{0};

int even_at_least_two(double value) { return std::max(2, static_cast<int>(value) / 2 * 2); }

}  // namespace

QSize fit_frame_size(QSize frame, QSize box)
{
    if (frame.width() <= 0 || frame.height() <= 0) {
        frame = QSize(16, 9);
    }
    box = box.expandedTo(QSize(2, 2));
    const double scale =
        std::min(static_cast<double>(box.width()) / frame.width(), static_cast<double>(box.height()) / frame.height());
    return {even_at_least_two(frame.width() * scale), even_at_least_two(frame.height() * scale)};
}

std::vector<std::string> frame_window_args(const fs::path& video, double fps, long long first, int count, QSize size,
                                           const fs::path& output)
{
    const double seek = std::max(0.0, (static_cast<double>(first) - 0.5) / std::max(0.001, fps));
    return ffmpeg_args(
        {"-v",
         "error",
         "-nostdin",
         "-y",
         "-ss",
         six_decimals(seek),
         "-i",
         video,
         "-an",
         "-sn",
         "-dn",
         "-frames:v",
         count,
         "-vf",
         "scale=" + std::to_string(size.width()) + ":" + std::to_string(size.height()) + ":flags=bilinear",
         "-fps_mode",
         "passthrough",
         "-pix_fmt",
         "rgb24",
         "-f",
         "rawvideo",
         output});
}

std::vector<QImage> read_frame_window(const fs::path& video, double fps, long long first, int count, QSize size,
                                      const CancelFlag* cancel)
{
    const fs::path output = platform::path_of_utf8(
        QDir(QDir::tempPath())
            .filePath(QStringLiteral("qmr_trim_frames_%1_%2.rgb")
                          .arg(QString::number(QCoreApplication::applicationPid()), QString::number(window_files++)))
            .toStdString());
    RunOptions options;
    options.cancel = cancel;
    options.timeout_seconds = 120;
    std::vector<QImage> frames;
    try {
        run_process(frame_window_args(video, fps, first, count, size, output), options);
    } catch (...) {
        std::error_code ignored;
        fs::remove(output, ignored);
        throw;
    }
    QFile file(QString::fromStdString(platform::utf8_of(output)));
    if (file.open(QIODevice::ReadOnly)) {
        const qsizetype line = static_cast<qsizetype>(size.width()) * 3;
        const qsizetype frame_bytes = line * size.height();
        for (int i = 0; i < count; ++i) {
            const QByteArray bytes = file.read(frame_bytes);
            if (bytes.size() < frame_bytes) {
                break;
            }
            QImage image(size, QImage::Format_RGB888);
            for (int y = 0; y < size.height(); ++y) {
                std::memcpy(image.scanLine(y), bytes.constData() + y * line, static_cast<std::size_t>(line));
            }
            frames.push_back(std::move(image));
        }
        file.close();
    }
    std::error_code ignored;
    fs::remove(output, ignored);
    return frames;
}

struct PreviewFrames::Shared {
    Delivery deliver;
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;

    fs::path video;
    double fps = 25.0;
    long long last = -1;
    QSize size;
    unsigned generation = 0;

    // Every frame of a decoded run has an entry: its picture, the last
    // picture before it when the video ended early, or a null picture when
    // the run failed.
    std::map<long long, QImage> kept;
    std::optional<long long> wanted;
    bool delivered = true;

    CancelFlag run_cancel;
    bool running = false;
    long long run_first = 0;
    long long run_last = -1;
    std::atomic<int> runs{0};

    std::thread worker;

    struct Plan {
        enum Kind { none, deliver, decode } kind = none;
        long long first = 0;
        long long last = 0;
        QImage image;
        long long frame = 0;
    };

    // The first frame at or after `from` (or at or before, going back) that
    // is not kept, within the limit; -1 when all are.
    long long missing_ahead(long long from, long long to) const
    {
        for (long long q = from; q <= to; ++q) {
            if (!kept.count(q)) {
                return q;
            }
        }
        return -1;
    }

    long long missing_behind(long long from, long long to) const
    {
        for (long long q = from; q >= to; --q) {
            if (!kept.count(q)) {
                return q;
            }
        }
        return -1;
    }

    Plan next_plan() const
    {
        Plan plan;
        if (!wanted || last < 0) {
            return plan;
        }
        const long long p = *wanted;
        if (!delivered) {
            if (const auto found = kept.find(p); found != kept.end()) {
                plan.kind = Plan::deliver;
                plan.frame = p;
                plan.image = found->second;
                return plan;
            }
            plan.kind = Plan::decode;
            plan.first = std::max(0LL, p - MISS_BEHIND);
            plan.last = std::min(last, p + MISS_AHEAD);
            return plan;
        }
        if (const long long q = missing_ahead(p + 1, std::min(last, p + KEEP_AHEAD)); q >= 0) {
            plan.kind = Plan::decode;
            plan.first = q;
            plan.last = std::min(last, q + PREFETCH_RUN - 1);
            return plan;
        }
        if (const long long q = missing_behind(p - 1, std::max(0LL, p - KEEP_BEHIND)); q >= 0) {
            plan.kind = Plan::decode;
            plan.first = std::max({0LL, q - PREFETCH_RUN + 1, p - KEEP_BEHIND});
            plan.last = q;
            return plan;
        }
        return plan;
    }

    void let_go_of_far_frames()
    {
        if (!wanted) {
            return;
        }
        const long long low = *wanted - KEEP_SPAN_BEHIND;
        const long long high = *wanted + KEEP_SPAN_AHEAD;
        for (auto it = kept.begin(); it != kept.end();) {
            it = (it->first < low || it->first > high) ? kept.erase(it) : std::next(it);
        }
    }

    void run()
    {
        platform::set_current_thread_name("QMR-preview_frames");
        for (;;) {
            try {
                if (!step()) {
                    return;
                }
            } catch (const std::exception& failure) {
                record_uncaught_failure(current_failure_source(), failure.what());
            } catch (...) {
                record_uncaught_failure(current_failure_source(), "unknown failure");
            }
        }
    }

    // One delivery or one decoding run; false when stopping.
    bool step()
    {
        std::unique_lock lock(mutex);
        Plan plan;
        changed.wait(lock, [&] {
            if (stopping) {
                return true;
            }
            plan = next_plan();
            return plan.kind != Plan::none;
        });
        if (stopping) {
            return false;
        }
        if (plan.kind == Plan::deliver) {
            delivered = true;
            const unsigned video_number = generation;
            lock.unlock();
            deliver(video_number, plan.frame, plan.image);
            return true;
        }
        running = true;
        run_first = plan.first;
        run_last = plan.last;
        run_cancel.clear();
        const unsigned run_generation = generation;
        const fs::path source = video;
        const double rate = fps;
        const QSize frame_size = size;
        lock.unlock();

        std::vector<QImage> frames;
        bool failed = false;
        try {
            frames = read_frame_window(source, rate, plan.first, static_cast<int>(plan.last - plan.first + 1),
                                       frame_size, &run_cancel);
        } catch (const std::exception&) {
            failed = !run_cancel.is_set();
        }
        ++runs;

        lock.lock();
        running = false;
        if (run_generation != generation || (!failed && frames.empty() && run_cancel.is_set())) {
            return true;
        }
        for (long long q = plan.first; q <= plan.last; ++q) {
            const std::size_t index = static_cast<std::size_t>(q - plan.first);
            if (index < frames.size()) {
                kept[q] = frames[index];
            } else {
                // The video ended before this frame (its length is an
                // estimate); the last frame stands in, or nothing.
                kept[q] = frames.empty() ? QImage() : frames.back();
            }
        }
        let_go_of_far_frames();
        return true;
    }
};

PreviewFrames::PreviewFrames(Delivery deliver) : shared_(std::make_shared<Shared>())
{
    shared_->deliver = std::move(deliver);
    shared_->worker = std::thread([shared = shared_.get()] { shared->run(); });
}

PreviewFrames::~PreviewFrames()
{
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        shared_->run_cancel.set();
    }
    shared_->changed.notify_all();
    shared_->worker.join();
}

unsigned PreviewFrames::open(const fs::path& video, double fps, long long last_frame, QSize frame_size)
{
    unsigned number = 0;
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->generation;
        shared_->video = video;
        shared_->fps = fps;
        shared_->last = std::max(0LL, last_frame);
        shared_->size = frame_size;
        shared_->kept.clear();
        shared_->wanted.reset();
        shared_->delivered = true;
        shared_->run_cancel.set();
        number = shared_->generation;
    }
    shared_->changed.notify_all();
    return number;
}

void PreviewFrames::close()
{
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->generation;
        shared_->last = -1;
        shared_->kept.clear();
        shared_->wanted.reset();
        shared_->delivered = true;
        shared_->run_cancel.set();
    }
    shared_->changed.notify_all();
}

std::optional<QImage> PreviewFrames::request(long long frame)
{
    std::optional<QImage> ready;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->last < 0) {
            return std::nullopt;
        }
        frame = std::clamp(frame, 0LL, shared_->last);
        shared_->wanted = frame;
        if (const auto found = shared_->kept.find(frame); found != shared_->kept.end()) {
            shared_->delivered = true;
            ready = found->second;
        } else {
            shared_->delivered = false;
            // A run that will not bring this frame only delays it.
            if (shared_->running && (frame < shared_->run_first || frame > shared_->run_last)) {
                shared_->run_cancel.set();
            }
        }
    }
    // The worker also moves its window along with the position.
    shared_->changed.notify_all();
    return ready;
}

int PreviewFrames::kept_frames() const
{
    std::lock_guard lock(shared_->mutex);
    return static_cast<int>(shared_->kept.size());
}

int PreviewFrames::decode_runs() const { return shared_->runs.load(); }

}  // namespace qmr
