// The host tool's notes on a settings file, held to the plug-in's own reading: on each file,
// the states the tool's reading predicts are those the loaded module starts with, and the
// notes say what the row says they say (or nothing beyond the file's name).
#include "PluginFixture.h"
#include "SettingsNotes.h"
#include "SettingsReading.h"

#include <algorithm>

using pbtest::PluginTest;

namespace {

class SettingsNotes : public PluginTest {
  protected:
    // The start states, as the window's boxes show them.
    std::vector<intptr_t> moduleStartStates()
    {
        EXPECT_EQ(start(), 1);
        openWindow();
        std::vector<intptr_t> states = boxStates();
        host::clickCloseBox(mainWindow());
        stop();
        return states;
    }
};

struct NotesRow {
    const char *name;
    std::string bytes;
    const char *noted; // a part of one note; null: no note beyond the file's name
};

std::vector<NotesRow> notesRows()
{
    const char *kCarriageReturns = "its lines end in a carriage return alone";
    const char *kShifts = "holds no number: Terrain starts hidden, and each later line moves one "
                          "phase on (line 2 is Airports)";
    return {
        {"the documented example", "1\n1\n1\n1\n1\n0\n0\n1\n", nullptr},
        {"CR LF line ends", "0\r\n1\r\n0\r\n1\r\n", nullptr},
        {"a byte-order mark before the first line",
         "\xEF\xBB\xBF"
         "0\n1\n",
         nullptr},
        {"missing lines keep the default", "0\n", nullptr},
        {"an empty file", "", nullptr},
        {"a NUL ends a line's text", std::string("1\0 0\n0\n", 7), nullptr},
        {"a comment line moves every value on", "# my settings\n1\n0\n", kShifts},
        {"a key=value line holds no number", "1\nPanel=0\n1\n",
         "line 2 'Panel=0' holds no number: Airports starts hidden"},
        {"an empty line", "1\n\n1\n", "line 2 '' holds no number: Airports starts hidden"},
        {"numbers other than 0 and 1", "1\n-1\n99999999999\n",
         "line 3 '99999999999' reads as 2147483647, neither 0 nor 1"},
        {"carriage returns alone, two lines", "0\r1", kCarriageReturns},
        {"carriage returns alone, eight lines", "1\r0\r0\r0\r0\r0\r0\r0\r", kCarriageReturns},
        {"one line ended by a carriage return", "0\r", nullptr},
        {"a long line gives one phase", std::string(300, '#') + "\n0\n", kShifts},
        {"253 spaces then a 1 fit one read", std::string(253, ' ') + "1\n0\n", nullptr},
        {"254 spaces then a 1 do not", std::string(254, ' ') + "1\n0\n", kShifts},
    };
}

TEST_F(SettingsNotes, PredictTheStatesTheModuleStartsWith)
{
    for (const NotesRow &row : notesRows()) {
        SCOPED_TRACE(row.name);
        reload();
        writeSettings(row.bytes);
        const xphost::SettingsReading reading = xphost::readAsThePlugInReads(row.bytes);
        const std::vector<intptr_t> predicted(reading.states.begin(), reading.states.end());
        EXPECT_EQ(moduleStartStates(), predicted);

        std::vector<std::string> notes;
        std::string error;
        ASSERT_TRUE(xphost::settingsNotes(settingsPath(), "the file", &notes, &error)) << error;
        ASSERT_FALSE(notes.empty());
        EXPECT_EQ(notes[0], "settings: the file");
        const std::vector<std::string> said(notes.begin() + 1, notes.end());
        if (row.noted == nullptr)
            EXPECT_TRUE(said.empty()) << ::testing::PrintToString(said);
        else
            EXPECT_TRUE(std::any_of(
                said.begin(), said.end(),
                [&](const std::string &note) { return note.find(row.noted) != std::string::npos; }))
                << "no note says \"" << row.noted << "\": " << ::testing::PrintToString(said);
    }
}

} // namespace
