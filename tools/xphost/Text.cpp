#include "Text.h"

namespace xphost {

std::string shown(const std::string &text)
{
    constexpr size_t kShownBytes = 100;
    size_t keep = text.size();
    if (keep > kShownBytes) {
        keep = kShownBytes;
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
            keep--; // back to the start of the character that would be cut
    }
    std::string out = text.substr(0, keep);
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    if (keep < text.size())
        out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

} // namespace xphost
