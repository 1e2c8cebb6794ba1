// What PhaseBlanker costs the simulator: a host frame with the plug-in loaded and 0, 1 or 8
// phases hidden against the same frame with no plug-in; load + start + stop against an empty
// plug-in with the same five entry points; and the module's file size against that empty one.
// After the runs, the ratios are printed side by side.
#include "HostDouble.h"
#include "ModuleLoader.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace {

fs::path simulatorFolder()
{
    static fs::path folder = [] {
        fs::path f = fs::temp_directory_path() / "pb-bench-simulator";
        fs::create_directories(f / "Resources/plugins/PhaseBlanker");
        return f;
    }();
    return folder;
}

void writeSettings(int hidden)
{
    std::ofstream ini(simulatorFolder() / "Resources/plugins/PhaseBlanker/PhaseBlanker.ini");
    for (int i = 0; i < 8; i++)
        ini << (i < hidden ? "0\n" : "1\n");
}

void startSession()
{
    host::reset();
    host::setSystemPath(simulatorFolder().string() + "/");
}

void BM_Frame_NoPlugin(benchmark::State &state)
{
    startSession();
    for (auto _ : state)
        benchmark::DoNotOptimize(host::runFrame());
}
BENCHMARK(BM_Frame_NoPlugin);

void BM_Frame_PhaseBlanker(benchmark::State &state)
{
    writeSettings(static_cast<int>(state.range(0)));
    startSession();
    std::string error;
    auto module = host::LoadedModule::load(PB_MODULE, &error);
    if (!module) {
        state.SkipWithError(error.c_str());
        return;
    }
    char name[256], sig[256], desc[256];
    module->entry().start(name, sig, desc);
    state.counters["registrations"] = static_cast<double>(host::registrations().size());
    for (auto _ : state)
        benchmark::DoNotOptimize(host::runFrame());
    module->entry().stop();
}
BENCHMARK(BM_Frame_PhaseBlanker)->ArgName("hidden")->Arg(0)->Arg(1)->Arg(8);

void loadStartStop(benchmark::State &state, const char *path)
{
    writeSettings(0);
    std::string error;
    for (auto _ : state) {
        startSession();
        auto module = host::LoadedModule::load(path, &error);
        if (!module) {
            state.SkipWithError(error.c_str());
            return;
        }
        char name[256], sig[256], desc[256];
        benchmark::DoNotOptimize(module->entry().start(name, sig, desc));
        module->entry().enable();
        module->entry().disable();
        module->entry().stop();
    }
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(path));
}
void BM_LoadStartStop_PhaseBlanker(benchmark::State &state)
{
    loadStartStop(state, PB_MODULE);
}
void BM_LoadStartStop_EmptyPlugin(benchmark::State &state)
{
    loadStartStop(state, PB_EMPTY_MODULE);
}
BENCHMARK(BM_LoadStartStop_PhaseBlanker)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadStartStop_EmptyPlugin)->Unit(benchmark::kMicrosecond);

// Keeps each run's time, to print the ratios after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration)
                nanoseconds[r.benchmark_name()] =
                    r.GetAdjustedRealTime() *
                    (r.time_unit == benchmark::kMicrosecond ? 1000.0 : 1.0);
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> nanoseconds;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto &t = reporter.nanoseconds;
    auto ratio = [&](const std::string &a, const std::string &b) {
        if (t.count(a) && t.count(b) && t[a] > 0 && t[b] > 0)
            printf("  %-42s %6.2fx  (%.0f ns against %.0f ns)\n", a.c_str(), t[a] / t[b], t[a],
                   t[b]);
    };
    printf("\nRatios:\n");
    for (const char *hidden : {"0", "1", "8"})
        ratio(std::string("BM_Frame_PhaseBlanker/hidden:") + hidden, "BM_Frame_NoPlugin");
    ratio("BM_LoadStartStop_PhaseBlanker", "BM_LoadStartStop_EmptyPlugin");
    double size = static_cast<double>(fs::file_size(PB_MODULE));
    double emptySize = static_cast<double>(fs::file_size(PB_EMPTY_MODULE));
    printf("  %-42s %6.2fx  (%.0f bytes against %.0f bytes)\n", "module file size",
           size / emptySize, size, emptySize);
    benchmark::Shutdown();
    return 0;
}
