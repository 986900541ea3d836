#include "ui/tabs/organizer/picture_loader.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/base/platform.h"
#include "core/logs/debug.h"
#include "engines/organizer/organizer.h"

namespace qmr {

struct PictureLoader::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Request> waiting;
    bool closing = false;
    PictureLoader* target = nullptr;
};

PictureLoader::PictureLoader(int threads, QObject* parent) : QObject(parent), state_(std::make_shared<State>())
{
    state_->target = this;
    for (int i = 0; i < std::max(1, threads); ++i) {
        threads_.push_back(start_thread("QMR-pictures", [state = state_] {
            for (;;) {
                Request request;
                {
                    std::unique_lock lock(state->mutex);
                    state->changed.wait(lock, [&state] { return state->closing || !state->waiting.empty(); });
                    if (state->closing) {
                        return;
                    }
                    request = std::move(state->waiting.front());
                    state->waiting.pop_front();
                }
                const QImage image = read_picture_fitted(platform::path_of_utf8(request.path.toStdString()),
                                                         request.box.width(), request.box.height());
                std::lock_guard lock(state->mutex);
                if (state->target) {
                    QMetaObject::invokeMethod(
                        state->target,
                        [target = state->target, tag = request.tag, path = request.path, image] {
                            emit target->loaded(tag, path, image);
                        },
                        Qt::QueuedConnection);
                }
            }
        }));
    }
}

PictureLoader::~PictureLoader()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
        state_->target = nullptr;
        state_->waiting.clear();
    }
    state_->changed.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void PictureLoader::want(std::vector<Request> requests)
{
    {
        std::lock_guard lock(state_->mutex);
        state_->waiting.assign(std::make_move_iterator(requests.begin()), std::make_move_iterator(requests.end()));
    }
    state_->changed.notify_all();
}

int PictureLoader::waiting() const
{
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->waiting.size());
}

}  // namespace qmr
