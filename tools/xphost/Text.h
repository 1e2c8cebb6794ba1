// A user's input as the tool's messages show it: on one line whatever it holds. Paths are
// shown whole, since the part a user needs may be anywhere in them; text a user typed (a
// caption, a script line) is shortened past a readable length, as a 100 kB caption need not
// be echoed.
#ifndef XPHOST_TEXT_H
#define XPHOST_TEXT_H

#include <string>

namespace xphost {

// `text` whole, with each control character escaped: \n, \r, \t, other bytes as \xNN.
std::string shown(const std::string &text);

// `text` as shown() shows it but, past 100 bytes, cut (never inside a UTF-8 character) and
// followed by "... (N bytes)".
std::string shortened(const std::string &text);

} // namespace xphost

#endif
