// The host tool's notes on a settings file (SettingsNotes.h), made from the plug-in's reading
// of it (SettingsReading.h).
#include "SettingsNotes.h"

#include "HostDouble.h"
#include "SettingsReading.h"
#include "UserFiles.h"

#include <cctype>
#include <cstdio>

namespace xphost {
namespace {

constexpr size_t kShownLength = 40;

// The length of the UTF-8 character that starts at text[at], or 0 when none does.
size_t utf8Length(const std::string &text, size_t at)
{
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    const size_t length = lead >= 0xC2 && lead < 0xE0   ? 2
                          : lead >= 0xE0 && lead < 0xF0 ? 3
                          : lead >= 0xF0 && lead < 0xF5 ? 4
                                                        : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    for (size_t k = 1; k < length; k++)
        if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80)
            return 0;
    return length;
}

// The line as a user would write it: UTF-8 as itself, a carriage return as \r, a tab as \t,
// any other control byte or byte outside UTF-8 as \xNN; cut after 40 characters.
std::string shownText(const std::string &text)
{
    std::string out;
    size_t at = 0, characters = 0;
    for (; at < text.size() && characters < kShownLength; characters++) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (size_t length = c >= 0x80 ? utf8Length(text, at) : 0) {
            out += text.substr(at, length);
            at += length;
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
        out += c == '\r'         ? "\\r"
               : c == '\t'       ? "\\t"
               : std::isprint(c) ? std::string(1, char(c))
                                 : escaped;
        at++;
    }
    return "'" + out + (at < text.size() ? "...'" : "'");
}

// A line meant as a comment, or left blank, which a user takes for no line at all.
bool looksLikeNoLine(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    return first == std::string::npos || text[first] == '#' || text[first] == ';' ||
           text.compare(first, 2, "//") == 0;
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
    const SettingsReading reading = readAsThePlugInReads(contents);
    const std::vector<std::string> &texts = reading.texts;
    *notes = {"settings: " + shown};
    if (reading.carriageReturnLineEnds)
        notes->push_back("settings: its lines end in a carriage return alone (the classic Mac's "
                         "line ends), and the plug-in reads up to line feeds: the whole file is "
                         "its first line, so only Terrain gets a number and every other phase "
                         "starts drawn; save it with LF or CR LF line ends");
    for (size_t i = 0; i < texts.size(); i++) {
        if (holdsNumber(texts[i])) {
            // Neither drawn nor hidden: the plug-in leaves that phase's registration alone.
            const int value = reading.states[i];
            if (value != 0 && value != 1)
                notes->push_back("settings: line " + std::to_string(i + 1) + " " +
                                 shownText(texts[i]) + " reads as " + std::to_string(value) +
                                 ", neither 0 nor 1: the plug-in leaves " +
                                 host::namedPhases()[i].name +
                                 "'s registration as it is, so it starts drawn");
            continue;
        }
        std::string note = "settings: line " + std::to_string(i + 1) + " " + shownText(texts[i]) +
                           " holds no number: " + host::namedPhases()[i].name + " starts hidden";
        // Read as a phase of its own, it gives each line after it the phase after the one the
        // user meant.
        if (looksLikeNoLine(texts[i]) && i + 1 < texts.size())
            note += std::string(", and each later line moves one phase on (line ") +
                    std::to_string(i + 2) + " is " + host::namedPhases()[i + 1].name + ")";
        notes->push_back(note);
    }
    return true;
}

} // namespace xphost
