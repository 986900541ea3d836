#include "engines/trim_clip/preview_frames.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/logs/debug.h"
#include "engines/base/qt_paths.h"
#include "engines/media/process.h"
#include "engines/trim_clip/trim_clip.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// A frame that is not there yet is decoded from just before it, so that it
// comes soon, and the run goes on to fill the frames ahead as they come.
constexpr int MISS_BEHIND = 2;
// Frames kept ahead of and behind the position, and how many one background
// run decodes. Every run seeks from the key frame before it, so longer runs
// waste less decoding.
constexpr int KEEP_AHEAD = 96;
constexpr int KEEP_BEHIND = 48;
constexpr int RUN_LENGTH = 96;
// The run that fetches the last frame ahead of time also brings the two
// before it.
constexpr int END_RUN_LENGTH = 3;
// Frames are kept as JPEG pictures (some 100 KB at the preview size) up to
// this many bytes; the ones farthest from the position go first, never
// those it keeps around itself.
constexpr qsizetype MAX_KEPT_BYTES = 64 * 1024 * 1024;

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
        {"-v", "error", "-nostdin", "-y", "-ss", six_decimals(seek), "-i", video, "-an", "-sn", "-dn", "-frames:v",
         count, "-vf",
         "scale=" + std::to_string(size.width()) + ":" + std::to_string(size.height()) + ":flags=bilinear", "-fps_mode",
         "passthrough", "-pix_fmt", "yuvj420p", "-c:v", "mjpeg", "-q:v", "2",
         // Each picture reaches the file as soon as it is made.
         "-flush_packets", "1", "-f", "image2pipe", output});
}

QImage decode_frame(const QByteArray& jpeg) { return jpeg.isEmpty() ? QImage() : QImage::fromData(jpeg, "JPG"); }

void stream_frame_window(const fs::path& video, double fps, long long first, int count, QSize size,
                         const CancelFlag* cancel, const FrameSink& on_frame)
{
    const fs::path output = path_of(
        QDir(QDir::tempPath())
            .filePath(QStringLiteral("qmr_trim_frames_%1_%2.rgb")
                          .arg(QString::number(QCoreApplication::applicationPid()), QString::number(window_files++))));
    // ffmpeg runs on a helper thread; this one takes each picture from the
    // growing file as soon as it is whole (ffmpeg's JPEG pictures end with
    // the end-of-image marker, which their data never holds otherwise).
    std::atomic<bool> ended{false};
    std::exception_ptr failure;
    CancelFlag stop;
    const auto cancelled = [&] { return stop.is_set() || (cancel && cancel->is_set()); };
    CancelFlag either;
    std::thread runner([&] {
        RunOptions options;
        options.cancel = &either;
        options.timeout_seconds = 120;
        try {
            run_process(frame_window_args(video, fps, first, count, size, output), options);
        } catch (...) {
            failure = std::current_exception();
        }
        ended = true;
    });
    QFile file(qt_path(output));
    QByteArray pending;
    qint64 read_until = 0;
    qsizetype search_from = 0;
    int taken = 0;
    const auto take_whole_frames = [&] {
        if (!file.isOpen() && !file.open(QIODevice::ReadOnly)) {
            return;
        }
        const qint64 size_now = file.size();
        if (size_now > read_until && file.seek(read_until)) {
            const QByteArray more = file.read(size_now - read_until);
            read_until += more.size();
            pending += more;
        }
        while (taken < count) {
            const qsizetype end_marker = pending.indexOf(QByteArrayView("\xFF\xD9", 2), search_from);
            if (end_marker < 0) {
                search_from = std::max<qsizetype>(0, pending.size() - 1);
                return;
            }
            const QByteArray picture = pending.left(end_marker + 2);
            pending.remove(0, end_marker + 2);
            search_from = 0;
            if (!on_frame(taken++, picture)) {
                stop.set();
                return;
            }
        }
    };
    try {
        while (!ended) {
            if (cancelled()) {
                either.set();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
            if (!either.is_set()) {
                take_whole_frames();
            }
        }
        runner.join();
    } catch (...) {
        either.set();
        runner.join();
        std::error_code ignored;
        fs::remove(output, ignored);
        throw;
    }
    if (!failure && !cancelled()) {
        take_whole_frames();
    }
    file.close();
    std::error_code ignored;
    fs::remove(output, ignored);
    if (failure && !stop.is_set()) {
        std::rethrow_exception(failure);
    }
}

std::vector<QImage> read_frame_window(const fs::path& video, double fps, long long first, int count, QSize size,
                                      const CancelFlag* cancel)
{
    std::vector<QImage> frames;
    stream_frame_window(video, fps, first, count, size, cancel, [&frames](int, const QByteArray& picture) {
        frames.push_back(decode_frame(picture));
        return true;
    });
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

    // Every frame of a decoded run has an entry: its JPEG picture, the last
    // picture before it when the video ended early, or nothing when the run
    // failed.
    std::map<long long, QByteArray> kept;
    qsizetype kept_bytes = 0;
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
        QByteArray picture;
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
                plan.picture = found->second;
                return plan;
            }
            plan.kind = Plan::decode;
            plan.first = std::max(0LL, p - MISS_BEHIND);
            plan.last = std::min(last, p + KEEP_AHEAD);
            return plan;
        }
        if (const long long q = missing_ahead(p + 1, std::min(last, p + KEEP_AHEAD)); q >= 0) {
            plan.kind = Plan::decode;
            plan.first = q;
            plan.last = std::min(last, q + RUN_LENGTH - 1);
            return plan;
        }
        if (const long long q = missing_behind(p - 1, std::max(0LL, p - KEEP_BEHIND)); q >= 0) {
            plan.kind = Plan::decode;
            // A whole run below the gap: stepping back goes on past it.
            plan.first = std::max(0LL, q - RUN_LENGTH + 1);
            plan.last = q;
            return plan;
        }
        // Then the first and the last frame, which "<<" and ">>" jump to: the
        // last one may lie far past a key frame, and its run takes long.
        for (const long long end : {0LL, last}) {
            if (!kept.count(end)) {
                plan.kind = Plan::decode;
                plan.first = std::max(0LL, end - END_RUN_LENGTH + 1);
                plan.last = end;
                return plan;
            }
        }
        return plan;
    }

    bool is_end(long long frame) const { return frame == 0 || frame == last; }

    void keep_frame(long long frame, const QByteArray& picture)
    {
        if (const auto found = kept.find(frame); found != kept.end()) {
            kept_bytes -= found->second.size();
        }
        kept[frame] = picture;
        kept_bytes += picture.size();
    }

    void let_go(std::map<long long, QByteArray>::iterator entry)
    {
        kept_bytes -= entry->second.size();
        kept.erase(entry);
    }

    void let_go_of_far_frames()
    {
        if (!wanted) {
            return;
        }
        const long long p = *wanted;
        // The first and the last frame stay, whatever else goes.
        const auto lowest_spare = [this] {
            auto entry = kept.begin();
            while (entry != kept.end() && is_end(entry->first)) {
                ++entry;
            }
            return entry;
        };
        const auto highest_spare = [this] {
            auto entry = kept.end();
            while (entry != kept.begin()) {
                if (!is_end(std::prev(entry)->first)) {
                    return std::prev(entry);
                }
                --entry;
            }
            return kept.end();
        };
        while (kept_bytes > MAX_KEPT_BYTES) {
            const auto low = lowest_spare();
            const auto high = highest_spare();
            if (low == kept.end()) {
                break;
            }
            const bool low_is_spare = low->first < p - KEEP_BEHIND;
            const bool high_is_spare = high->first > p + KEEP_AHEAD;
            if (low_is_spare && (!high_is_spare || p - low->first >= high->first - p)) {
                let_go(low);
            } else if (high_is_spare) {
                let_go(high);
            } else {
                break;
            }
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
            deliver(video_number, plan.frame, decode_frame(plan.picture));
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

        // Each frame is kept as it comes, and handed over at once when it is
        // the one asked for.
        long long next = plan.first;
        QByteArray last_picture;
        const auto keep = [&](int, const QByteArray& picture) {
            std::unique_lock hold(mutex);
            if (run_generation != generation) {
                return false;
            }
            keep_frame(next, picture);
            last_picture = picture;
            const bool hand_over = !delivered && wanted && *wanted == next;
            ++next;
            let_go_of_far_frames();
            if (hand_over) {
                delivered = true;
                hold.unlock();
                deliver(run_generation, next - 1, decode_frame(picture));
            }
            return true;
        };
        bool failed = false;
        try {
            stream_frame_window(source, rate, plan.first, static_cast<int>(plan.last - plan.first + 1), frame_size,
                                &run_cancel, keep);
        } catch (const std::exception&) {
            failed = !run_cancel.is_set();
        }
        ++runs;

        lock.lock();
        running = false;
        if (run_generation != generation || (!failed && run_cancel.is_set())) {
            return true;
        }
        // What the run did not bring: past the end of the video (its length
        // is an estimate) the last frame stands in; after a failure, nothing.
        for (long long q = next; q <= plan.last; ++q) {
            keep_frame(q, failed ? QByteArray() : last_picture);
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
        shared_->kept_bytes = 0;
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
        shared_->kept_bytes = 0;
        shared_->wanted.reset();
        shared_->delivered = true;
        shared_->run_cancel.set();
    }
    shared_->changed.notify_all();
}

std::optional<QImage> PreviewFrames::request(long long frame)
{
    std::optional<QByteArray> ready;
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
    if (!ready) {
        return std::nullopt;
    }
    return decode_frame(*ready);
}

int PreviewFrames::kept_frames() const
{
    std::lock_guard lock(shared_->mutex);
    return static_cast<int>(shared_->kept.size());
}

int PreviewFrames::decode_runs() const { return shared_->runs.load(); }

}  // namespace qmr
