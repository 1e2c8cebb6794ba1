// What PhaseBlanker costs the simulator: a host frame with the plug-in loaded and 0, 1 or 8
// phases hidden against the same frame with no plug-in; load + start + stop against an empty
// plug-in with the same five entry points, the two timed in turn; and the module's file size
// against that empty one.
// After the runs, the ratios are printed side by side.
#include "HostDouble.h"
#include "loader/DoubleReset.h"
#include "loader/ModuleLoader.h"
#include "ScratchFolder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace {

// The scratch simulator folder of the whole run, made fresh for it (so two runs at once
// each have their own, and nothing someone else made is taken for it) and removed when the
// program ends.
fs::path simulatorFolder()
{
    static const struct Scratch {
        fs::path folder;
        ~Scratch()
        {
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
    } scratch{[] {
        fs::path f = pbtest::makeScratchFolder("pb-bench-simulator");
        fs::create_directories(f / "Resources/plugins/PhaseBlanker");
        return f;
    }()};
    return scratch.folder;
}

// Every benchmark runs this many times; the figures and the ratios are the medians, which a
// busy machine moves far less than a single run.
constexpr int kRepetitions = 9;

void writeSettings(int hidden)
{
    std::ofstream ini(simulatorFolder() / "Resources/plugins/PhaseBlanker/PhaseBlanker.ini");
    for (int i = 0; i < 8; i++)
        ini << (i < hidden ? "0\n" : "1\n");
}

void startSession()
{
    host::resetDouble();
    host::setSystemPath(simulatorFolder().string() + "/");
}

void BM_Frame_NoPlugin(benchmark::State &state)
{
    startSession();
    for (auto _ : state)
        benchmark::DoNotOptimize(host::runFrame());
}
BENCHMARK(BM_Frame_NoPlugin)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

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
    module->start(name, sig, desc);
    state.counters["registrations"] = static_cast<double>(host::registrations().size());
    for (auto _ : state)
        benchmark::DoNotOptimize(host::runFrame());
    module->stop();
}
BENCHMARK(BM_Frame_PhaseBlanker)
    ->ArgName("hidden")
    ->Arg(0)
    ->Arg(1)
    ->Arg(8)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// One load + start + enable + disable + stop of the module at `path`, in a fresh session; its
// wall-clock time in seconds, or a negative one when the module does not load.
double timeLoadStartStop(const char *path, std::string *error)
{
    startSession();
    const auto begin = std::chrono::steady_clock::now();
    auto module = host::LoadedModule::load(path, error);
    if (!module)
        return -1;
    char name[256], sig[256], desc[256];
    benchmark::DoNotOptimize(module->start(name, sig, desc));
    module->enable();
    module->disable();
    module->stop();
    module.reset();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// PhaseBlanker's load + start + stop against the empty plug-in's, timed in turn within every
// iteration (which one goes first alternating), so that whatever else the machine does
// weighs on both alike; the iteration's time is the pair's. `ratio` is PhaseBlanker's total
// over the empty plug-in's.
void BM_LoadStartStop_AgainstEmptyPlugin(benchmark::State &state)
{
    writeSettings(0);
    std::string error;
    double plugin = 0, empty = 0;
    bool pluginFirst = true;
    for (auto _ : state) {
        const char *first = pluginFirst ? PB_MODULE : PB_EMPTY_MODULE;
        const char *second = pluginFirst ? PB_EMPTY_MODULE : PB_MODULE;
        const double a = timeLoadStartStop(first, &error);
        const double b = a < 0 ? -1 : timeLoadStartStop(second, &error);
        if (b < 0) {
            state.SkipWithError(error.c_str());
            return;
        }
        (pluginFirst ? plugin : empty) += a;
        (pluginFirst ? empty : plugin) += b;
        pluginFirst = !pluginFirst;
        state.SetIterationTime(a + b);
    }
    if (empty > 0)
        state.counters["ratio"] = plugin / empty;
    state.counters["plugin_us"] =
        benchmark::Counter(plugin * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["empty_us"] =
        benchmark::Counter(empty * 1e6, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LoadStartStop_AgainstEmptyPlugin)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// Keeps each benchmark's median time, to print the ratios after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Colours only on a terminal, so that a table kept in a file reads plainly.
    RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                const std::string name = withoutRepeats(r.run_name.str());
                nanoseconds[name] = r.GetAdjustedRealTime() *
                                    (r.time_unit == benchmark::kMicrosecond ? 1000.0 : 1.0);
                if (auto ratio = r.counters.find("ratio"); ratio != r.counters.end())
                    ratios[name] = ratio->second.value;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> nanoseconds;
    std::map<std::string, double> ratios; // the median of a benchmark's own `ratio` counter

  private:
    static std::string withoutRepeats(const std::string &name) // "BM_x/repeats:9" -> "BM_x"
    {
        return name.substr(0, name.find("/repeats:"));
    }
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
    printf("\nRatios of the medians:\n");
    for (const char *hidden : {"0", "1", "8"})
        ratio(std::string("BM_Frame_PhaseBlanker/hidden:") + hidden, "BM_Frame_NoPlugin");
    for (const auto &[name, value] : reporter.ratios)
        printf("  %-42s %6.2fx  (the median of its repetitions' ratios)\n", name.c_str(), value);
    double size = static_cast<double>(fs::file_size(PB_MODULE));
    double emptySize = static_cast<double>(fs::file_size(PB_EMPTY_MODULE));
    printf("  %-42s %6.2fx  (%.0f bytes against %.0f bytes)\n", "module file size",
           size / emptySize, size, emptySize);
    benchmark::Shutdown();
    return 0;
}
