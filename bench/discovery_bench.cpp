// Workflow discovery over a tree like a busy ComfyUI folder: 2,000 JSON files
// (100 compatible workflows, the rest ordinary JSON of a few KB) and an
// excluded "models" sub-tree of 10,000 files. It runs on the interface thread
// when the Scenarios tab starts, so it must stay well under a second.

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "core/scenarios/workflows.h"

namespace {

namespace fs = std::filesystem;

fs::path tree()
{
    static const fs::path root = [] {
        const fs::path made = fs::temp_directory_path() / "qmr_discovery_bench";
        if (fs::exists(made / "done")) {
            return made;
        }
        fs::remove_all(made);
        std::ifstream shipped(QMR_SHIPPED_WORKFLOW);
        const std::string workflow((std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
        std::string ordinary = "{\"settings\": {\"items\": [";
        for (int i = 0; i < 120; ++i) {
            ordinary += std::string(i ? "," : "") + "{\"name\": \"item " + std::to_string(i) +
                        "\", \"value\": " + std::to_string(i * 7) + "}";
        }
        ordinary += "]}}";
        for (int i = 0; i < 2000; ++i) {
            const fs::path folder = made / "user" / ("group" + std::to_string(i % 20));
            fs::create_directories(folder);
            std::ofstream(folder / ("flow" + std::to_string(i) + ".json")) << (i % 20 == 0 ? workflow : ordinary);
        }
        for (int i = 0; i < 10000; ++i) {
            const fs::path folder = made / "models" / ("set" + std::to_string(i % 50));
            fs::create_directories(folder);
            std::ofstream(folder / ("m" + std::to_string(i) + ".json")) << ordinary;
        }
        std::ofstream(made / "done") << "1";
        return made;
    }();
    return root;
}

void discover_workflows(benchmark::State& state)
{
    const std::string root = tree().string();
    std::size_t found = 0;
    for (auto _ : state) {
        found = qmr::discover_compatible_workflows({root}).size();
    }
    state.counters["compatible"] = static_cast<double>(found);
}
BENCHMARK(discover_workflows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
