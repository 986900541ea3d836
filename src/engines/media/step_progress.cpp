#include "engines/media/step_progress.h"

#include <algorithm>

namespace qmr {

StepProgress::StepProgress(ProgressFn report, std::size_t count, int from, int to)
    : report_(std::move(report)), from_(from), to_(to), percents_(count, 0), shown_(from)
{
}

ProgressSpan StepProgress::span(double seconds, std::string text) { return {seconds, 0, 100, std::move(text)}; }

ProgressFn StepProgress::part(std::size_t index)
{
    return [this, index](int percent, const std::string& text) {
        std::lock_guard lock(mutex_);
        percents_.at(index) = std::max(percents_.at(index), std::clamp(percent, 0, 100));
        const int value = value_locked();
        if (value > shown_) {
            shown_ = value;
            if (report_) {
                report_(value, text);
            }
        }
    };
}

void StepProgress::finish(std::size_t index, const std::string& text)
{
    std::lock_guard lock(mutex_);
    percents_.at(index) = 100;
    ++finished_;
    // The finished runs alone: the step's count of them, as it always read.
    const long long count = static_cast<long long>(percents_.size());
    const int done = from_ + static_cast<int>((to_ - from_) * static_cast<long long>(finished_) / count);
    shown_ = std::max(shown_, done);
    if (report_) {
        report_(shown_, text);
    }
}

int StepProgress::value_locked() const
{
    long long sum = 0;
    for (int percent : percents_) {
        sum += percent;
    }
    const long long count = static_cast<long long>(percents_.size());
    const int value = from_ + static_cast<int>((to_ - from_) * sum / (count * 100));
    // Below the value the next finished run will show, so that each finish
    // shows its own count's value, as with one run at a time.
    const long long next = std::min<long long>(static_cast<long long>(finished_) + 1, count);
    const int before_next = from_ + static_cast<int>((to_ - from_) * next / count) - 1;
    return std::min(value, before_next);
}

}  // namespace qmr
