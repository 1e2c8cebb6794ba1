// The end-to-end fixture: scratch simulator folders, module loading and the lookups of
// widgets by what they show.
#include "PluginFixture.h"

#include "loader/DoubleReset.h"

#if PB_TEST_MAC_FLAVOUR
#include "corefoundation/CoreFoundationLayer.h"
#endif

#include <atomic>
#include <fstream>
#include <random>

#if defined(_WIN32)
#include <windows.h>
#endif

#ifndef PB_TEST_MODULE
#error "PB_TEST_MODULE must name the module the tests load"
#endif

namespace fs = std::filesystem;

namespace pbtest {

const PhaseRow kPhaseRows[8] = {{"Terrain", 5},    {"Airports", 10}, {"Vectors", 15},
                                {"Airplanes", 25}, {"Objects", 20},  {"Panel", 40},
                                {"Gauges", 45},    {"Window", 50}};

bool isMacFlavour()
{
#if PB_TEST_MAC_FLAVOUR
    return true;
#else
    return false;
#endif
}

bool isWindows()
{
#if defined(_WIN32)
    return true;
#else
    return false;
#endif
}

namespace {

fs::path makeScratchFolder()
{
    static std::atomic<int> count{0};
    std::random_device rd;
    fs::path base = fs::temp_directory_path();
    for (;;) {
        fs::path candidate =
            base / ("pbtest-" + std::to_string(rd()) + "-" + std::to_string(count++));
        std::error_code ec;
        if (fs::create_directory(candidate, ec))
            return candidate;
    }
}

} // namespace

std::string PluginTest::systemPathOf(const fs::path &folder, bool *carried)
{
    bool all = true;
#if PB_TEST_MAC_FLAVOUR
    std::string path = cflayer::hfsFolderFromPosix(folder.u8string(), &all);
#elif defined(_WIN32)
    // The legacy path of a Windows simulator is in the code page, as the "A" functions take it.
    const std::wstring wide = folder.wstring();
    BOOL lost = FALSE;
    int size =
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, nullptr, 0, "?", &lost);
    std::string path(size > 0 ? size_t(size) : 1, '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, path.data(), size, "?",
                        &lost);
    path.resize(path.size() - 1);
    path += "\\";
    all = !lost;
#else
    std::string path = folder.string() + "/";
#endif
    if (carried)
        *carried = all;
    return path;
}

void PluginTest::SetUp()
{
    host::resetDouble();
    folder_ = makeScratchFolder();
    host::setSystemPath(systemPathOf(folder_));
    loadModule();
}

void PluginTest::loadModule(const std::string &path)
{
    std::string error;
    module_ = host::LoadedModule::load(path, &error);
    ASSERT_TRUE(module_) << error;
}

void PluginTest::loadInstead(const std::string &path)
{
    module_.reset();
    host::resetDouble();
    host::setSystemPath(systemPathOf(folder_));
    loadModule(path);
}

void PluginTest::reload()
{
    module_.reset();
    host::resetDouble();
    host::setSystemPath(systemPathOf(folder_));
    loadModule();
}

void PluginTest::TearDown()
{
    module_.reset();
    std::vector<std::string> faults = host::faults();
    EXPECT_TRUE(faults.empty()) << "host faults:\n" << ::testing::PrintToString(faults);
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

int PluginTest::start()
{
    char name[256] = "", sig[256] = "", desc[256] = "";
    int result = entry().start(name, sig, desc);
    name_ = name;
    signature_ = sig;
    description_ = desc;
    return result;
}

void PluginTest::stop()
{
    entry().stop();
}

fs::path PluginTest::settingsPath() const
{
    return folder_ / "Resources" / "plugins" / "PhaseBlanker" / "PhaseBlanker.ini";
}

void PluginTest::writeSettings(const std::string &bytes)
{
    fs::create_directories(settingsPath().parent_path());
    std::ofstream out(settingsPath(), std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.good()) << "cannot write " << settingsPath();
}

void PluginTest::openWindow()
{
    std::string error;
    ASSERT_TRUE(host::chooseMenuItem({"PhaseBlanker", "PhaseBlanker"}, &error)) << error;
}

XPWidgetID PluginTest::mainWindow() const
{
    std::vector<XPWidgetID> windows = host::mainWindows();
    EXPECT_EQ(windows.size(), 1u) << "want exactly one main window";
    return windows.empty() ? nullptr : windows.front();
}

XPWidgetID PluginTest::checkBoxOf(const std::string &label) const
{
    XPWidgetID box = host::findCheckBoxInRow(label);
    EXPECT_NE(box, nullptr) << "no check box in the row of \"" << label << "\"";
    return box;
}

XPWidgetID PluginTest::buttonLabelled(const std::string &caption) const
{
    XPWidgetID button = host::findButton(caption);
    EXPECT_NE(button, nullptr) << "no button \"" << caption << "\"";
    return button;
}

std::vector<intptr_t> PluginTest::boxStates() const
{
    std::vector<intptr_t> states;
    for (const PhaseRow &row : kPhaseRows) {
        auto box = host::widget(checkBoxOf(row.label));
        states.push_back(box ? box->property(xpProperty_ButtonState) : -999);
    }
    return states;
}

std::vector<std::string> PluginTest::drawCalls(const std::vector<host::Call> &calls)
{
    std::vector<std::string> out;
    for (const host::Call &c : calls) {
        if (c.op == "XPLMRegisterDrawCallback")
            out.push_back("register " + c.args[1]);
        else if (c.op == "XPLMUnregisterDrawCallback")
            out.push_back("unregister " + c.args[1]);
    }
    return out;
}

std::vector<int> PluginTest::skippedPhases(const host::Frame &frame)
{
    std::vector<int> out;
    for (const auto &[phase, drawn] : frame.drawn)
        if (!drawn)
            out.push_back(phase);
    return out;
}

} // namespace pbtest
