// The settings file read as the plug-in reads it (SettingsReading.h): one read of up to 254
// bytes for each phase, the rest of a longer line dropped with its line feed, as the plug-in's
// line reading does.
#include "SettingsReading.h"

#include <cctype>
#include <climits>
#include <cstdlib>

namespace xphost {
namespace {

constexpr size_t kReadSize = 254; // the plug-in's 255-byte read, less its NUL
constexpr int kPhases = 8;

// The number atoi finds there, held to an int's range as the plug-in's conversion holds it.
int numberRead(const std::string &text)
{
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

} // namespace

bool holdsNumber(const std::string &text)
{
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        at++;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        at++;
    return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]));
}

SettingsReading readAsThePlugInReads(const std::string &contents)
{
    SettingsReading reading;
    reading.states.assign(kPhases, 1);
    size_t at = 0;
    for (int i = 0; i < kPhases && at < contents.size(); i++) {
        const size_t lineFeed = contents.find('\n', at);
        const size_t lineEnd = lineFeed == std::string::npos ? contents.size() : lineFeed + 1;
        std::string text = contents.substr(at, std::min(lineEnd - at, kReadSize));
        at = lineEnd; // the rest of a longer line is dropped, up to its line feed
        text = text.substr(0, text.find('\0'));
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        if (i == 0 && text.rfind("\xEF\xBB\xBF", 0) == 0)
            text.erase(0, 3);
        reading.states[i] = holdsNumber(text) ? numberRead(text) : 0;
        reading.texts.push_back(text);
    }
    const size_t cr = contents.find('\r');
    reading.carriageReturnLineEnds = contents.find('\n') == std::string::npos &&
                                     cr != std::string::npos && cr + 1 < contents.size();
    return reading;
}

} // namespace xphost
