// The end-to-end fixture: scratch simulator folders, module loading and the lookups of
// widgets by what they show.
#include "PluginFixture.h"

#include "ScratchFolder.h"

#include "loader/DoubleReset.h"
#include "loader/SystemPath.h"

#if PB_TEST_MAC_FLAVOUR
#include "corefoundation/CoreFoundationLayer.h"
#endif

#include <fstream>

#ifndef PB_TEST_MODULE
#error "PB_TEST_MODULE must name the module the tests load"
#endif

namespace fs = std::filesystem;

namespace pbtest {

const std::vector<PhaseRow> &kPhaseRows = host::namedPhases();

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

std::string PluginTest::systemPathOf(const fs::path &folder, bool *carried)
{
    const host::SystemPathForm form = isMacFlavour() ? host::SystemPathForm::Mac
                                      : isWindows()  ? host::SystemPathForm::Windows
                                                     : host::SystemPathForm::Linux;
    return host::systemPathOf(folder, form, carried);
}

void PluginTest::SetUp()
{
    host::resetDouble();
    folder_ = makeScratchFolder("pbtest");
    host::setSystemPath(systemPathOf(folder_));
    loadModule();
}

// A failed ASSERT leaves only this function. During SetUp, googletest then skips the test's body
// but still runs TearDown.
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
    // Unloaded before the faults are read, so that a fault caused by unloading also fails the
    // test.
    module_.reset();
    std::vector<std::string> faults = host::faults();
    EXPECT_TRUE(faults.empty()) << "host faults:\n" << ::testing::PrintToString(faults);
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

// The buffers start empty, so a plug-in that leaves one alone yields an empty string. The texts
// are kept in name_, signature_ and description_ for the test to compare.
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

// Replaces any earlier file. Binary mode keeps the bytes as given, so line endings are not
// translated on Windows.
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

// The expectation is not fatal: with no window the caller gets null, with several the first one,
// and the test is marked failed either way.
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
        auto box = host::widget(checkBoxOf(row.name));
        states.push_back(box ? box->property(xpProperty_ButtonState) : -999);
    }
    return states;
}

// Keeps the order of the calls and drops all other host calls. The second argument of either call
// is the phase.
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

// Lists the phases marked as not drawn, in the order frame.drawn holds them; a frame that skipped
// nothing gives an empty list.
std::vector<int> PluginTest::skippedPhases(const host::Frame &frame)
{
    std::vector<int> out;
    for (const auto &[phase, drawn] : frame.drawn)
        if (!drawn)
            out.push_back(phase);
    return out;
}

} // namespace pbtest
