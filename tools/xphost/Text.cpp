/*
 * Escapes control bytes one at a time, and cuts long text before escaping it, so that no escape is
 * split.
 */
#include "Text.h"

#include <cstdio>

namespace xphost {

std::string shown(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would compare as negative and be escaped.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : escaped;
    }
    return out;
}

std::string shortened(const std::string &text)
{
    constexpr size_t kShownBytes = 100;
    if (text.size() <= kShownBytes)
        return shown(text);
    size_t keep = kShownBytes;
    // With a two-byte character at bytes 99 and 100, text[100] is a continuation byte, so keep
    // drops to 99.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
        keep--; // back to the start of the character that would be cut
    return shown(text.substr(0, keep)) + "... (" + std::to_string(text.size()) + " bytes)";
}

} // namespace xphost
