// A user's input as the tool's messages show it: on one line and of a readable length,
// however long or odd the input was (a 1 MB script line, a 100 kB caption).
#ifndef XPHOST_TEXT_H
#define XPHOST_TEXT_H

#include <string>

namespace xphost {

// `text` with control characters shown as '?' and, past 100 bytes, cut (never inside a UTF-8
// character) and followed by "... (N bytes)".
std::string shown(const std::string &text);

} // namespace xphost

#endif
