// Settings and command result costs that every headless command pays.

#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
