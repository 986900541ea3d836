// Settings and command result costs that every headless command pays.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "core/config/paths.h"

#include "core/commands/execute.h"
#include "core/commands/registry.h"
#include "core/config/json_io.h"
#include "core/config/settings.h"

namespace {

void settings_load_defaults_file(benchmark::State& state)
{
    const std::string text = qmr::to_json_text(qmr::settings_defaults()) + "\n";
    for (auto _ : state) {
        benchmark::DoNotOptimize(qmr::settings_from_text(text));
    }
}
BENCHMARK(settings_load_defaults_file);

void schema_result_text(benchmark::State& state)
{
    for (auto _ : state) {
        qmr::CommandResult result = qmr::CommandResult::ok("commands", "schema", "Command schema returned.");
        result.data = qmr::command_schema_json();
        benchmark::DoNotOptimize(result.to_json());
    }
}
BENCHMARK(schema_result_text);

// One keystroke in a path field: the value changes and the settings are
// saved, at once (window:0, as the commands save) or as the window saves
// (window:1, the interface thread's share). Reported per keystroke; a hundred of them must
// cost the interface thread at most 100 ms in all.
void settings_save_per_keystroke(benchmark::State& state)
{
    const std::filesystem::path root = std::filesystem::temp_directory_path() / "qmr_settings_bench";
    std::filesystem::remove_all(root);
    ::setenv("QMR_APP_ROOT", root.c_str(), 1);
    qmr::reload_layout_for_tests();
    qmr::SettingsStore settings(qmr::layout().SETTINGS_PATH);
    // 1: as the window saves, the disk work on the store's own thread.
    if (state.range(0) == 1) {
        settings.save_in_background_from_this_thread({});
    }
    std::string typed = "/home/someone/renders/";
    for (auto _ : state) {
        typed.push_back(static_cast<char>('a' + typed.size() % 26));
        if (typed.size() > 200) {
            typed.resize(22);
        }
        settings.set("encode_merge", "source_folder", typed);
    }
    // Outside the timed loop: the writes still to land are not the interface
    // thread's time.
    settings.flush();
    state.counters["per_100_keystrokes_ms"] = benchmark::Counter(
        static_cast<double>(state.iterations()) / 1e5, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    std::filesystem::remove_all(root);
}
BENCHMARK(settings_save_per_keystroke)->ArgName("window")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
