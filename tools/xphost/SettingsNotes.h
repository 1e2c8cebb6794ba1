// What the host tool tells the user about the settings file before the plug-in reads it:
// where the plug-in looks and whether a file is there and, for one that is, each of the first
// eight lines (as the plug-in reads them) that holds no number, with what the plug-in makes of
// it: a "# comment" or "Panel=0" line holds no number and hides its phase, and a comment line
// also moves every later value one phase on; each that holds a number other than 0 and 1,
// which leaves its phase's registration as it is; and line ends of a carriage return alone,
// which make the whole file one line. The notes change nothing the plug-in does.
#ifndef XPHOST_SETTINGS_NOTES_H
#define XPHOST_SETTINGS_NOTES_H

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace xphost {

// The largest settings file the tool reads: far beyond eight lines of a number each.
constexpr size_t kMaxSettingsFile = 16u << 20;

// The lines to print, each beginning "settings: "; `shown` is how the file is named to the
// user (the path inside a scratch folder means nothing to them). False, with *error set, for a
// settings file that is there but is no regular file or cannot be read: the plug-in would wait
// on a FIFO, and could not read the file either.
bool settingsNotes(const std::filesystem::path &file, const std::string &shown,
                   std::vector<std::string> *notes, std::string *error);

} // namespace xphost

#endif
