// Fuzz target: arbitrary bytes as the settings file, read by start in both the Linux module
// and the Mac-flavour module. Each start must return 1, log nothing (the file is there),
// leave no host fault and no CoreFoundation object behind, and give every phase the state a
// small independent model of the reading rules gives for the same bytes, and the state the
// host tool's reading (tools/xphost/SettingsReading.h), which its notes are made from, predicts.
#include "corefoundation/CoreFoundationLayer.h"
#include "HostDouble.h"
#include "loader/DoubleReset.h"
#include "loader/ModuleLoader.h"
#include "ScratchFolder.h"
#include "SettingsReading.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *const kLabels[8] = {"Terrain", "Airports", "Vectors", "Airplanes",
                                "Objects", "Panel",    "Gauges",  "Window"};

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "fuzz_settings: %s\n", what);
        abort();
    }
}

// The reading rules, written again from their description: eight lines at most, each read
// up to 254 bytes with the rest of an overlong line dropped, a final CR then LF cut, the
// text ending at a NUL, and the number read like atoi held to 32 bits.
std::vector<long long> modelStates(const std::string &bytes)
{
    std::vector<long long> states(8, 1);
    size_t pos = 0;
    for (int i = 0; i < 8 && pos < bytes.size(); i++) {
        std::string line;
        while (pos < bytes.size() && line.size() < 254) {
            char c = bytes[pos++];
            line += c;
            if (c == '\n')
                break;
        }
        if (line.size() == 254 && line.back() != '\n') {
            while (pos < bytes.size() && bytes[pos] != '\n')
                pos++;
            if (pos < bytes.size())
                pos++;
        }
        line = line.substr(0, line.find('\0'));
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        if (i == 0 && line.rfind("\xEF\xBB\xBF", 0) == 0) // a UTF-8 byte-order mark
            line.erase(0, 3);
        size_t k = 0;
        while (k < line.size() && (line[k] == ' ' || (line[k] >= '\t' && line[k] <= '\r')))
            k++;
        bool negative = false;
        if (k < line.size() && (line[k] == '+' || line[k] == '-'))
            negative = line[k++] == '-';
        long long value = 0;
        for (; k < line.size() && line[k] >= '0' && line[k] <= '9'; k++)
            value = std::min<long long>(value * 10 + (line[k] - '0'), 1LL << 32);
        value = negative ? -value : value;
        states[i] = std::max<long long>(std::min<long long>(value, 2147483647LL), -2147483648LL);
    }
    return states;
}

// The scratch simulator folder of the whole run, removed when the fuzzer exits.
fs::path scratchFolder()
{
    static const struct Scratch {
        fs::path folder;
        ~Scratch()
        {
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
    } scratch{[] {
        fs::path folder = pbtest::makeScratchFolder("pbfuzz");
        fs::create_directories(folder / "Resources/plugins/PhaseBlanker");
        return folder;
    }()};
    return scratch.folder;
}

// Each module is loaded once and started anew for every input, in a fresh host session:
// libFuzzer cannot follow an instrumented module that is unloaded, and start sets every
// global the plug-in reads (stop has already cleared the window flag).
host::LoadedModule &moduleAt(const char *path)
{
    static std::vector<std::pair<std::string, std::unique_ptr<host::LoadedModule>>> loaded;
    for (auto &[p, m] : loaded)
        if (p == path)
            return *m;
    std::string error;
    auto module = host::LoadedModule::load(path, &error);
    check(module != nullptr, error.c_str());
    loaded.emplace_back(path, std::move(module));
    return *loaded.back().second;
}

void runModule(const char *module, const std::string &systemPath,
               const std::vector<long long> &expected, const std::vector<int> &predicted)
{
    host::resetDouble();
    host::setSystemPath(systemPath);
    host::LoadedModule &plugin = moduleAt(module);
    std::string error;
    char name[256], sig[256], desc[256];
    check(plugin.start(name, sig, desc) == 1, "start did not return 1");
    check(host::logText().empty(), "start logged a line though the file is there");
    check(host::chooseMenuItem({"PhaseBlanker", "PhaseBlanker"}, &error), error.c_str());
    for (int i = 0; i < 8; i++) {
        XPWidgetID box = host::findCheckBoxInRow(kLabels[i]);
        check(box != nullptr, "a row has no check box");
        const intptr_t state = host::widget(box)->property(xpProperty_ButtonState);
        check(state == expected[i], "a phase's state differs from the reading rules");
        check(state == predicted[i], "a phase's state differs from the host tool's prediction");
    }
    plugin.stop();
    check(host::faults().empty(), "host fault");
    check(cflayer::liveObjects() == 0, "CoreFoundation objects left behind");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string bytes(reinterpret_cast<const char *>(data), size);
    fs::path folder = scratchFolder();
    {
        std::ofstream out(folder / "Resources/plugins/PhaseBlanker/PhaseBlanker.ini",
                          std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::vector<long long> expected = modelStates(bytes);
    // What the host tool's notes on this file take the plug-in to make of it.
    std::vector<int> predicted = xphost::readAsThePlugInReads(bytes).states;

    runModule(PB_LINUX_MODULE, folder.string() + "/", expected, predicted);
    std::string hfs = "Macintosh HD";
    for (char c : folder.string())
        hfs += c == '/' ? ':' : c;
    runModule(PB_MAC_FLAVOUR_MODULE, hfs + ":", expected, predicted);
    return 0;
}
