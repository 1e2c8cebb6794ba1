// The settings file read as the plug-in reads it, from its bytes: the text of each of the
// first eight lines as the plug-in's number conversion sees it, and the state each phase
// starts with. The host tool's notes on a settings file (SettingsNotes.h) are made from it,
// and the tests hold it to what the loaded module does with the same bytes.
#ifndef XPHOST_SETTINGS_READING_H
#define XPHOST_SETTINGS_READING_H

#include <string>
#include <vector>

namespace xphost {

struct SettingsReading {
    // One for each line read (at most eight): its first 254 bytes, with the line feed when it
    // fits, ended at a NUL, a final carriage return and then a line feed cut off, and on the
    // first line a UTF-8 byte-order mark skipped.
    std::vector<std::string> texts;
    // Each phase's start state: the number atoi finds in its text, held to an int's range (0
    // for none); 1, the default, for a phase whose line is missing.
    std::vector<int> states;
    // Lines end in a carriage return alone (the classic Mac's): no line feed, and a carriage
    // return with something after it. The plug-in reads up to line feeds, so the whole file
    // is its first line.
    bool carriageReturnLineEnds = false;
};

SettingsReading readAsThePlugInReads(const std::string &contents);

// Whether atoi finds digits in the text: after white space and one sign.
bool holdsNumber(const std::string &text);

} // namespace xphost

#endif
