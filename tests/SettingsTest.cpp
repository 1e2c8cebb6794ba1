// The settings file as start reads it: one table of file contents against the eight start
// states, what the states do to drawing and to the window, and what bad files and bad paths
// give. The same cases run against every build (Linux, Windows under wine, Mac flavour).
#include "PluginFixture.h"

#include <climits>
#include <fstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#endif

using pbtest::kPhaseRows;
using pbtest::PluginTest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

const char kNotFound[] = "PhaseBlankerXXX.xpl, Error - PhaseBlanker.ini file not found\n";
const char kTooLong[] = "PhaseBlankerXXX - PluginDatFile path too long\n";

class SettingsFile : public PluginTest {
  protected:
    // The start states, as the window's boxes show them.
    std::vector<intptr_t> startStates()
    {
        openWindow();
        std::vector<intptr_t> states = boxStates();
        host::clickCloseBox(mainWindow());
        return states;
    }
};

struct ReadCase {
    const char *name;
    std::string bytes;
    std::vector<intptr_t> states;
};

std::vector<ReadCase> readCases()
{
    const std::string longTail(300, 'x');
    return {
        {"the documented example", "1\n1\n1\n1\n1\n0\n0\n1\n", {1, 1, 1, 1, 1, 0, 0, 1}},
        {"the shipped default file",
         "1 Terrain\n1 Airports\n1 Vectors\n1 Airplanes\n1 Objects\n1 Panel\n1 Gauges\n1 Window\n",
         {1, 1, 1, 1, 1, 1, 1, 1}},
        {"CR LF line ends", "0\r\n1\r\n0\r\n1\r\n0\r\n1\r\n0\r\n1\r\n", {0, 1, 0, 1, 0, 1, 0, 1}},
        {"space, sign and trailing words",
         " 0\n+1\n-1\n0 words\n\t1\n1x\n2\n 7 9\n",
         {0, 1, -1, 0, 1, 1, 2, 7}},
        {"empty and wordy lines give 0", "\n1\nhello\n1\n \n1\n-\n1\n", {0, 1, 0, 1, 0, 1, 0, 1}},
        {"a ninth line is ignored", "1\n1\n1\n1\n1\n1\n1\n1\n0\n0\n", {1, 1, 1, 1, 1, 1, 1, 1}},
        {"beyond 32 bits saturates",
         "2147483647\n2147483648\n-2147483648\n-2147483649\n99999999999999999999999\n"
         "-99999999999999999999999\n00000000000000000000000000001\n0\n",
         {INT_MAX, INT_MAX, INT_MIN, INT_MIN, INT_MAX, INT_MIN, 1, 0}},
        {"missing lines keep the default", "0\n0\n", {0, 0, 1, 1, 1, 1, 1, 1}},
        {"an empty file keeps every default", "", {1, 1, 1, 1, 1, 1, 1, 1}},
        {"no line feed after the last line", "0\n0\n0", {0, 0, 0, 1, 1, 1, 1, 1}},
        {"a long line gives one phase", "0" + longTail + "\n0\n", {0, 0, 1, 1, 1, 1, 1, 1}},
        {"a long line does not shift later lines",
         "1" + longTail + "\n0\n1\n0\n",
         {1, 0, 1, 0, 1, 1, 1, 1}},
        {"253 characters fit one read",
         "0" + std::string(252, ' ') + "\n0\n",
         {0, 0, 1, 1, 1, 1, 1, 1}},
        {"254 characters before the line feed",
         "1" + std::string(253, 'y') + "\n0\n",
         {1, 0, 1, 1, 1, 1, 1, 1}},
        // Only the first 254 characters of a line count: the 1 is the 254th, then the 255th.
        {"253 spaces then a 1 read as 1",
         std::string(253, ' ') + "1\n0\n",
         {1, 0, 1, 1, 1, 1, 1, 1}},
        {"254 spaces then a 1 read as 0",
         std::string(254, ' ') + "1\n0\n",
         {0, 0, 1, 1, 1, 1, 1, 1}},
        {"NUL bytes end a line's text",
         std::string("1\0"
                     "0\n\0\n0\n",
                     8),
         {1, 0, 0, 1, 1, 1, 1, 1}},
        {"a UTF-8 byte-order mark before the first line",
         "\xEF\xBB\xBF"
         "1\n0\n1\n1\n1\n1\n1\n0\n",
         {1, 0, 1, 1, 1, 1, 1, 0}},
        {"a byte-order mark only at the very start",
         "1\n\xEF\xBB\xBF"
         "1\n",
         {1, 0, 1, 1, 1, 1, 1, 1}},
        {"binary bytes",
         std::string("\xff\xfe\x01\n\x80"
                     "1\n",
                     7),
         {0, 0, 1, 1, 1, 1, 1, 1}},
    };
}

TEST_F(SettingsFile, FileContentsGiveTheStartStates)
{
    for (const ReadCase &c : readCases()) {
        SCOPED_TRACE(c.name);
        reload();
        writeSettings(c.bytes);
        ASSERT_EQ(start(), 1);
        EXPECT_EQ(host::logText(), "");
        EXPECT_THAT(startStates(), ElementsAreArray(c.states));
        stop();
    }
}

TEST_F(SettingsFile, StartAppliesTheStatesAndTheFrameHidesPanelAndGauges)
{
    writeSettings("1\n1\n1\n1\n1\n0\n0\n1\n");
    start();
    EXPECT_THAT(drawCalls(host::calls()),
                ElementsAre("unregister 5", "unregister 10", "unregister 15", "unregister 25",
                            "unregister 20", "unregister 40", "register 40", "unregister 45",
                            "register 45", "unregister 50"));
    EXPECT_THAT(skippedPhases(host::runFrame()), ElementsAre(40, 45));
}

TEST_F(SettingsFile, StateTwoLeavesItsPhaseAloneUntilTheUserChangesTheBox)
{
    writeSettings("0\n2\n1\n1\n1\n1\n1\n1\n");
    start();
    std::vector<std::string> startCalls = drawCalls(host::calls());
    EXPECT_EQ(startCalls.size(), 8u) << "Terrain's unregister and register, six unregisters";
    EXPECT_EQ(std::count(startCalls.begin(), startCalls.end(), "unregister 10") +
                  std::count(startCalls.begin(), startCalls.end(), "register 10"),
              0);

    openWindow();
    EXPECT_EQ(host::widget(checkBoxOf("Airports"))->property(xpProperty_ButtonState), 2);
    host::clearCalls();
    host::clickCheckBox(checkBoxOf("Terrain"));
    EXPECT_THAT(drawCalls(host::calls()),
                ElementsAre("unregister 5", "unregister 15", "unregister 25", "unregister 20",
                            "unregister 40", "unregister 45", "unregister 50"));

    // The user's click turns the 2 into a clear box: the phase is hidden from then on.
    host::clearCalls();
    host::clickCheckBox(checkBoxOf("Airports"));
    EXPECT_EQ(host::widget(checkBoxOf("Airports"))->property(xpProperty_ButtonState), 0);
    EXPECT_THAT(skippedPhases(host::runFrame()), ElementsAre(10));
}

TEST_F(SettingsFile, MissingFileLogsOnceAndKeepsEveryPhaseDrawn)
{
    start();
    EXPECT_EQ(host::logText(), kNotFound);
    EXPECT_THAT(drawCalls(host::calls()),
                ElementsAre("unregister 5", "unregister 10", "unregister 15", "unregister 25",
                            "unregister 20", "unregister 40", "unregister 45", "unregister 50"));
}

#if !defined(_WIN32)
int openDescriptors()
{
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            count++;
        closedir(dir);
    }
    return count;
}
#endif

TEST_F(SettingsFile, FileIsClosedAfterStart)
{
    writeSettings("0\n1\n");
#if defined(_WIN32)
    start();
    // Windows refuses to delete a file that is still open.
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::remove(settingsPath(), ec)) << ec.message();
#else
    int before = openDescriptors();
    start();
    EXPECT_EQ(openDescriptors(), before);
#endif
}

TEST_F(SettingsFile, SystemPathTooLongForThePathBufferLogsAndKeepsDefaults)
{
    // The folder, the relative path and the NUL must fit in 1024 bytes together.
    const size_t relative = std::string("Resources/plugins/PhaseBlanker/PhaseBlanker.ini").size();
    for (size_t length : {1024 - relative - 1, 1024 - relative, size_t(1023)}) {
        SCOPED_TRACE(length);
        reload();
        host::setSystemPath(std::string(length - 1, 'p') + (pbtest::isWindows() ? "\\" : "/"));
        ASSERT_EQ(start(), 1);
        bool fits = length + relative + 1 <= 1024;
        if (fits) {
            EXPECT_EQ(host::logText().find(kTooLong), std::string::npos);
        } else {
            EXPECT_EQ(host::logText(), kTooLong);
        }
        EXPECT_EQ(drawCalls(host::calls()).size(), 8u);
        EXPECT_THAT(host::registrations(), IsEmpty());
    }
}

TEST_F(SettingsFile, ADirectoryOrAHugeLineIsReadSafely)
{
    std::filesystem::create_directories(settingsPath());
    ASSERT_EQ(start(), 1);
    EXPECT_TRUE(host::logText().empty() || host::logText() == kNotFound) << host::logText();
    EXPECT_THAT(host::registrations(), IsEmpty());
    std::filesystem::remove(settingsPath());

    reload();
    writeSettings("0" + std::string(4 << 20, '9') + "x\n0\n");
    ASSERT_EQ(start(), 1);
    EXPECT_THAT(startStates(), ElementsAre(INT_MAX, 0, 1, 1, 1, 1, 1, 1));
}

// Folder names outside ASCII in the simulator's path. The Linux module opens the bytes as they
// are (UTF-8). The Windows one gets the path in the code page and opens it through the code
// page: a name the code page holds is found, another is not. A Mac one gets the legacy HFS
// path in Mac Roman and opens its POSIX form in UTF-8, as the Mac's file systems name files: a
// name Mac Roman holds is found, another cannot even reach the plug-in.
TEST_F(SettingsFile, FolderNamesAreFoundWhereTheSimulatorsPathCanCarryThem)
{
    struct Name {
        const char *what, *utf8;
        bool cp1252, macRoman;
    };
    const Name names[] = {
        {"ASCII", "X-Plane 12", true, true},
        {"Latin-1", "J\xC3\xBCrgen \xC3\xA9t\xC3\xA9", true, true},
        // Beyond Latin-1, at places of their own in each table: Mac Roman 0xDB and 0xAA,
        // code page 1252 0x80 and 0x99.
        {"the euro and trade mark signs", "\xE2\x82\xAC 5 Sim\xE2\x84\xA2", true, true},
        {"a letter Mac Roman lacks", "\xC5\xA0\xC3\xA1rka", true, false},
        {"CJK", "\xE6\x9D\xB1\xE4\xBA\xAC", false, false},
    };
#if defined(_WIN32)
    if (GetACP() != 1252)
        GTEST_SKIP() << "the code page is " << GetACP() << ", not 1252";
#endif
    for (const Name &name : names) {
        SCOPED_TRACE(name.what);
        reload();
        const std::filesystem::path folder = simulatorFolder() / std::filesystem::u8path(name.utf8);
        std::filesystem::create_directories(folder / "Resources/plugins/PhaseBlanker");
        std::ofstream(folder / "Resources/plugins/PhaseBlanker/PhaseBlanker.ini") << "0\n";
        bool carried = false;
        host::setSystemPath(systemPathOf(folder, &carried));
        const bool found = pbtest::isMacFlavour() ? name.macRoman
                           : pbtest::isWindows()  ? name.cp1252
                                                  : true;
        EXPECT_EQ(carried, found);
        ASSERT_EQ(start(), 1);
        EXPECT_EQ(host::logText(), found ? "" : kNotFound);
        EXPECT_THAT(skippedPhases(host::runFrame()),
                    found ? std::vector<int>{5} : std::vector<int>{});
    }
}

TEST_F(SettingsFile, EndOfFileByteEndsTheDataOnlyOnWindows)
{
    writeSettings("0\n0\n\x1a"
                  "0\n0\n");
    start();
    if (pbtest::isWindows()) {
        EXPECT_THAT(startStates(), ElementsAre(0, 0, 1, 1, 1, 1, 1, 1));
    } else {
        EXPECT_THAT(startStates(), ElementsAre(0, 0, 0, 0, 1, 1, 1, 1));
    }
}

} // namespace
