// Encode Merge on 8 clips of 3 s at 720p (branded first clip, crossfades,
// music): the pipeline with one normalising encode at a time against the same
// ffmpeg commands run by hand one after the other (its probing and
// verification must cost less than it gains by branding the first clip
// beside the other encodes and joining as soon as the last clip is written:
// goal at most 1.0x), and the pipeline with its encodes side by side, one per
// core (same commands, so the same bytes). Run it under `taskset -c 2,3` for
// the two cores of the machines it is made for.
//
// Each round runs the three in turn so that a change in the machine's load
// hits them alike; the counters are the medians over the rounds (argument:
// the number of rounds).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <QProcess>
#include <QStringList>

#include "core/base/platform.h"
#include "engines/encode_merge/encode_merge.h"
#include "engines/media/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int CLIPS = 8;

fs::path work_dir()
{
    static const fs::path dir = [] {
        const fs::path made = fs::temp_directory_path() / "qmr_merge_bench";
        fs::remove_all(made);
        fs::create_directories(made / "clips");
        fs::create_directories(made / "kit");
        for (int i = 1; i <= CLIPS; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "clip_%02d.mp4", i);
            qmr::run_process(qmr::ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i",
                                               "testsrc2=size=1280x720:rate=30", "-f", "lavfi", "-i",
                                               "sine=frequency=" + std::to_string(200 + 50 * i) + ":sample_rate=48000",
                                               "-t", 3, "-pix_fmt", "yuv420p", "-c:a", "aac", made / "clips" / name}));
        }
        // The built-in logo as the build lays it out, else a stand-in of its size.
        const fs::path built =
            qmr::platform::executable_path().parent_path() / "QMR resources" / "assets" / "overlays" / "larkmoor.png";
        if (fs::exists(built)) {
            fs::copy_file(built, made / "kit" / "larkmoor.png");
        } else {
            qmr::run_process(
                qmr::ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "color=c=orange:s=1000x400,format=rgba",
                                  "-frames:v", 1, made / "kit" / "larkmoor.png"}));
        }
        qmr::run_process(
            qmr::ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i",
                              "sine=frequency=330:sample_rate=44100:duration=9", "-c:a", "aac", made / "music.m4a"}));
        return made;
    }();
    return dir;
}

qmr::MergeJob bench_job(int parallel)
{
    const fs::path dir = work_dir();
    qmr::MergeJob job;
    job.source_folder = dir / "clips";
    job.title = "Bench: Tom's day";
    job.width = 1280;
    job.height = 720;
    job.fps = 24;
    job.cross_x = 10;
    job.audio_path = (dir / "music.m4a").string();
    job.brand = "larkmoor";
    job.overlays_dir = dir / "kit";
    job.scenario_runs_dir = dir / "runs";
    job.parallel_encodes = parallel;
    return job;
}

// Splits a "Running: " line back into its arguments: those with a blank
// are in double quotes (none of this run's arguments holds a double quote).
std::vector<std::string> arguments_of(const std::string& line)
{
    std::vector<std::string> args;
    const std::string text = line.substr(std::string("Running: ").size());
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == '"') {
            const std::size_t end = text.find("\" ", at + 1);
            const std::size_t stop = end == std::string::npos ? text.size() - 1 : end;
            args.push_back(text.substr(at + 1, stop - at - 1));
            at = stop + 2;
        } else {
            const std::size_t end = text.find(' ', at);
            const std::size_t stop = end == std::string::npos ? text.size() : end;
            args.push_back(text.substr(at, stop - at));
            at = stop + 1;
        }
    }
    return args;
}

struct Run {
    double seconds = 0;
    std::vector<std::vector<std::string>> commands;
};

Run run_pipeline(int parallel)
{
    qmr::CancelFlag cancel;
    Run run;
    std::mutex mutex;
    const qmr::JobContext context{cancel,
                                  [&](const std::string& line) {
                                      if (line.rfind("Running: ", 0) == 0) {
                                          std::lock_guard lock(mutex);
                                          run.commands.push_back(arguments_of(line));
                                      }
                                  },
                                  [](int, const std::string&) {}};
    const auto started = Clock::now();
    qmr::run_encode_merge(bench_job(parallel), context);
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return run;
}

// A result left in the folder would be the next run's ninth clip.
void set_result_aside()
{
    const fs::path clips = work_dir() / "clips";
    fs::rename(clips / "Bench_Tom's_day.mp4", work_dir() / "result.mp4");
}

// A working name "{name}.{process}-{n}.part" without its token: the file's
// own name, which the run moves it to at the end.
fs::path final_name(const std::string& written)
{
    const std::size_t part = written.rfind(".part");
    const std::size_t token = part == std::string::npos ? std::string::npos : written.rfind('.', part - 1);
    return token == std::string::npos ? fs::path(written) : fs::path(written.substr(0, token));
}

// The commands as a person would type them, one after the other, and then
// what the run does with their files: each moved to its own name, the
// silent merge removed.
double run_by_hand(const std::vector<std::vector<std::string>>& commands)
{
    const fs::path silent = work_dir() / "clips" / "Bench_Tom's_day.noaudio.mp4";
    const auto started = Clock::now();
    std::vector<std::string> written;
    for (const auto& command : commands) {
        QStringList arguments;
        for (std::size_t i = 1; i < command.size(); ++i) {
            arguments << QString::fromStdString(command[i]);
        }
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(QString::fromStdString(command[0]), arguments);
        if (!process.waitForFinished(-1) || process.exitCode() != 0) {
            throw std::runtime_error("by hand: " + command[0] + " failed");
        }
        written.push_back(command.back());
    }
    for (const std::string& file : written) {
        if (final_name(file) != fs::path(file) && fs::exists(file)) {
            fs::rename(file, final_name(file));
        }
    }
    fs::remove(silent);
    return std::chrono::duration<double>(Clock::now() - started).count();
}

std::map<std::string, std::string> output_bytes()
{
    std::map<std::string, std::string> files;
    // What the runs write: the encoded folder with the branded clip, and the
    // result (set aside; the sources lie directly in the folder).
    const fs::path clips = work_dir() / "clips";
    std::ifstream result(work_dir() / "result.mp4", std::ios::binary);
    files["result"] = std::string(std::istreambuf_iterator<char>(result), std::istreambuf_iterator<char>());
    for (const auto& entry : fs::recursive_directory_iterator(clips)) {
        const bool source =
            entry.path().parent_path() == clips && entry.path().filename().string().rfind("clip_", 0) == 0;
        if (entry.is_regular_file() && !source) {
            std::ifstream in(entry.path(), std::ios::binary);
            files[fs::relative(entry.path(), clips).string()] =
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return files;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void encode_merge_8_clips_720p(benchmark::State& state)
{
    const int rounds = static_cast<int>(state.range(0));
    work_dir();
    // One run to learn the commands (and warm the file cache).
    const Run learned = run_pipeline(1);
    set_result_aside();
    const auto serial_bytes = output_bytes();
    std::vector<double> by_hand;
    std::vector<double> serial;
    std::vector<double> parallel;
    bool same_bytes = true;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            by_hand.push_back(run_by_hand(learned.commands));
            set_result_aside();
            serial.push_back(run_pipeline(1).seconds);
            set_result_aside();
            parallel.push_back(run_pipeline(0).seconds);
            set_result_aside();
            same_bytes = same_bytes && output_bytes() == serial_bytes;
            std::fprintf(stderr, "round %d: by hand %.2f s, pipeline %.2f s, side by side %.2f s\n", round + 1,
                         by_hand.back(), serial.back(), parallel.back());
        }
        state.SetIterationTime(median(parallel));
    }
    state.counters["commands"] = static_cast<double>(learned.commands.size());
    state.counters["by_hand_s"] = median(by_hand);
    state.counters["pipeline_s"] = median(serial);
    state.counters["overhead_pct"] = (median(serial) / median(by_hand) - 1) * 100;
    state.counters["side_by_side_s"] = median(parallel);
    state.counters["side_by_side_vs_hand"] = median(parallel) / median(by_hand);
    state.counters["pipeline_vs_hand"] = median(serial) / median(by_hand);
    state.counters["speed_up"] = median(serial) / median(parallel);
    // On a shared machine a round that others slow down is slow for all
    // three runs of it: the ratio within each round, and the fastest runs,
    // are the steadier figures.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < serial.size(); ++i) {
        ratios.push_back(serial[i] / by_hand[i]);
    }
    state.counters["pipeline_vs_hand_by_round"] = median(ratios);
    state.counters["pipeline_vs_hand_fastest"] =
        *std::min_element(serial.begin(), serial.end()) / *std::min_element(by_hand.begin(), by_hand.end());
    state.counters["cores"] = std::thread::hardware_concurrency();
    state.counters["same_bytes"] = same_bytes ? 1 : 0;
}
BENCHMARK(encode_merge_8_clips_720p)->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
