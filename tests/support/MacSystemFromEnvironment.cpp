// The Mac system a Mac suite's loads play, from PB_TEST_MAC_SYSTEM ("10.6", "26"): the suite
// runs once under the oldest and once under the newest system that runs its slice, so that
// whatever the loader's generation changes is tried both ways. Unset: the newest.
#include "macho/MachOLoader.h"

#include <cstdio>
#include <cstdlib>

namespace {

const bool chosen = [] {
    const char *text = std::getenv("PB_TEST_MAC_SYSTEM");
    if (text == nullptr || *text == '\0')
        return false;
    host::macho::MacSystem system;
    if (!host::macho::parseMacSystem(text, &system)) {
        std::fprintf(stderr, "PB_TEST_MAC_SYSTEM=%s is no system the loader knows (%s)\n", text,
                     host::macho::knownSystemList().c_str());
        std::exit(2);
    }
    host::macho::playSystem(&system);
    return true;
}();

} // namespace
