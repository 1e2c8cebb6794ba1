// Which of this project's hosts runs a module this xphost cannot: the 32-bit xphost for an
// i386 Mac module, the arm64 one under qemu-user for an arm64 one, the Windows test build
// under wine for a Windows module. Told from the module's first bytes, for the line that
// follows a refusal.
#ifndef XPHOST_OTHER_HOSTS_H
#define XPHOST_OTHER_HOSTS_H

#include <string>

namespace xphost {

// What runs the module at `path` when this host runs none of its code, as one line without
// its end; "" when this host runs its kind and processor (or the file cannot be read).
std::string otherHostFor(const std::string &path);

} // namespace xphost

#endif
