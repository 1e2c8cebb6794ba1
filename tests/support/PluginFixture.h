// The fixture every end-to-end test stands on: a fresh host session with its own scratch
// simulator folder, the real built module freshly loaded into it, and the helpers a test
// needs to drive it as the simulator and the user would.
#ifndef PLUGIN_FIXTURE_H
#define PLUGIN_FIXTURE_H

#include "HostDouble.h"
#include "loader/ModuleLoader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pbtest {

// The eight phases in the plug-in's row order, each by its label and the host's drawing phase
// (the host double's table).
using PhaseRow = host::NamedPhase;
extern const std::vector<PhaseRow> &kPhaseRows;

// Which build of the plug-in this test program drives; it decides the form of the system
// path the host hands out (a Mac-flavour module gets an HFS path).
bool isMacFlavour();
bool isWindows();

class PluginTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Calls XPluginStart with 256-byte buffers, as the host does.
    int start();
    void stop();
    // The entry points, each called as the host marks it (ModuleLoader.h).
    host::LoadedModule &entry() { return *module_; }
    // Unloads and loads the module again, for tests that run many sessions in one process.
    void reload();
    // The module as the host holds it, and its unloading (what it registered goes with it).
    host::LoadedModule &module() { return *module_; }
    void unload() { module_.reset(); }
    // Replaces the module with another build of it (a test's altered copy), freshly loaded.
    void loadInstead(const std::string &path);

    // The simulator's folder and the settings file inside it.
    std::filesystem::path simulatorFolder() const { return folder_; }
    // A folder as this build's simulator hands it out in XPLMGetSystemPath (host::systemPathOf
    // in the form of this build: a Mac-flavour module gets the Mac's). *carried, when given,
    // says whether that form held every character of the folder's name.
    static std::string systemPathOf(const std::filesystem::path &folder, bool *carried = nullptr);
    std::filesystem::path settingsPath() const;
    void writeSettings(const std::string &bytes);

    // Control window helpers: widgets found by what the user sees, not by creation order.
    void openWindow();
    XPWidgetID mainWindow() const;
    XPWidgetID checkBoxOf(const std::string &label) const;
    XPWidgetID buttonLabelled(const std::string &caption) const;
    std::vector<intptr_t> boxStates() const;

    // Draw-callback calls among the host calls, as "register 5" / "unregister 25".
    static std::vector<std::string> drawCalls(const std::vector<host::Call> &calls);
    // The phases (drawing-phase values) a frame skipped.
    static std::vector<int> skippedPhases(const host::Frame &frame);

    std::string name_, signature_, description_;

  private:
    std::filesystem::path folder_;
    std::unique_ptr<host::LoadedModule> module_;
    void loadModule(const std::string &path = PB_TEST_MODULE);
};

} // namespace pbtest

#endif
