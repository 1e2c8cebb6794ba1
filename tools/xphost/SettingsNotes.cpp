// The settings file read as the plug-in reads it: one line for each phase, of which the
// first 254 characters count (with the line feed when it fits); a carriage return and then a
// line feed cut off; a UTF-8 byte-order mark before the first line skipped; the number taken as
// atoi takes it. A missing line leaves its phase drawn.
#include "SettingsNotes.h"

#include "Actions.h"
#include "UserFiles.h"

#include <cctype>
#include <sstream>

namespace xphost {
namespace {

constexpr size_t kReadSize = 254; // the plug-in's 255-byte buffer, less its NUL
constexpr size_t kShownLength = 40;

// True when atoi finds digits: after white space and one sign.
bool holdsNumber(const std::string &text)
{
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        at++;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        at++;
    return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]));
}

std::string shownText(const std::string &text)
{
    std::string out;
    for (char c : text.substr(0, kShownLength))
        out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    return "'" + out + (text.size() > kShownLength ? "...'" : "'");
}

} // namespace

bool settingsNotes(const std::filesystem::path &file, const std::string &shown,
                   std::vector<std::string> *notes, std::string *error)
{
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::status(file, ec))) { // a dangling link too
        *notes = {"settings: " + shown +
                  " is not there, so the plug-in logs that it is not found and starts with every "
                  "phase drawn"};
        return true;
    }
    std::string contents, why;
    if (!readRegularFile(file.string(), "a settings file", kMaxSettingsFile, &contents, &why)) {
        *error = "the settings file " + shown + why;
        return false;
    }
    std::istringstream in(contents);
    *notes = {"settings: " + shown};
    std::string line;
    for (int i = 0; i < 8 && std::getline(in, line); i++) {
        std::string text = (line + (in.eof() ? "" : "\n")).substr(0, kReadSize);
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        if (i == 0 && text.rfind("\xEF\xBB\xBF", 0) == 0)
            text.erase(0, 3);
        if (!holdsNumber(text))
            notes->push_back("settings: line " + std::to_string(i + 1) + " " + shownText(text) +
                             " holds no number: " + kPhaseNames[i].second + " starts hidden");
    }
    return true;
}

} // namespace xphost
