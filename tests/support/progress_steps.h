#pragma once

// Progress as a run reports it, for tests that follow the bar: an ffmpeg
// that reports its status often, so that runs on tiny clips move the bar
// while they run as long runs do, and the reports split into those made
// while a run goes and those that end a step.

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <QStandardPaths>

#include "core/config/paths.h"
#include "temp_root.h"

namespace qmr::test {

// Puts an ffmpeg in the application's tool folder (looked up first) that
// runs the installed one with a status line every 10 ms instead of every
// half second.
inline void ffmpeg_reporting_often()
{
    const std::string real = QStandardPaths::findExecutable("ffmpeg").toStdString();
    ASSERT_FALSE(real.empty()) << "no ffmpeg on the PATH";
    write_text(layout().FFMPEG_PATH, "#!/bin/sh\nexec '" + real + "' -stats_period 0.01 \"$@\"\n");
    std::filesystem::permissions(layout().FFMPEG_PATH, std::filesystem::perms::owner_all);
}

struct ProgressReport {
    int value;
    std::string text;
};

// Every report a run made, from any of its threads.
class ProgressLog {
public:
    void add(int value, const std::string& text)
    {
        std::lock_guard lock(mutex_);
        reports_.push_back({value, text});
    }
    std::vector<ProgressReport> reports() const
    {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // "value text" of every report whose text is none of `running_texts`
    // (nor starts with one): the ends of the steps, which come the same way
    // in every run, while the reports made during a run depend on how fast
    // it goes.
    std::vector<std::string> steps(const std::vector<std::string>& running_texts) const
    {
        std::vector<std::string> found;
        for (const ProgressReport& report : reports()) {
            const bool running = std::any_of(running_texts.begin(), running_texts.end(),
                                             [&](const std::string& t) { return report.text.rfind(t, 0) == 0; });
            if (!running) {
                found.push_back(std::to_string(report.value) + " " + report.text);
            }
        }
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::vector<ProgressReport> reports_;
};

// The bar never goes back, and its texts are never a command line (the
// log keeps those).
inline void expect_forward_and_plain(const std::vector<ProgressReport>& reports)
{
    for (std::size_t i = 0; i < reports.size(); ++i) {
        if (i > 0) {
            EXPECT_GE(reports[i].value, reports[i - 1].value) << reports[i].value << " " << reports[i].text;
        }
        EXPECT_EQ(reports[i].text.find("ffmpeg"), std::string::npos) << reports[i].text;
        EXPECT_EQ(reports[i].text.find(" -"), std::string::npos) << reports[i].text;
    }
}

// How many reports have `text`; each lies strictly inside its step's share
// of the bar, from `from` to `to`.
inline int reports_inside(const std::vector<ProgressReport>& reports, const std::string& text, int from, int to)
{
    int count = 0;
    for (const ProgressReport& report : reports) {
        if (report.text == text) {
            EXPECT_GT(report.value, from) << text;
            EXPECT_LT(report.value, to) << text;
            ++count;
        }
    }
    return count;
}

}  // namespace qmr::test
