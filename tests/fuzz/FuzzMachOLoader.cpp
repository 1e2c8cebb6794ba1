// Fuzz target: arbitrary bytes as a Mac module handed to our Mach-O loader, which reads
// whatever file a user gives the host tool. Every input must be loaded or refused with a
// message, never crash, and a loaded image must unmap cleanly. The seeds are the built Mac
// modules, so mutations reach deep into the load commands and fix-up streams.
#include "macho/MachOLoader.h"

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    std::string error;
    // A mutated module's initializers are judged as the Mac judges them, but its code never
    // runs here.
    host::macho::Image::setInitializersCalled(false);
    auto image = host::macho::Image::load(data, size, host::macho::systemForThisHost(), &error);
    if (image == nullptr && error.empty()) {
        std::fputs("fuzz_macho: a refusal without a message\n", stderr);
        std::abort();
    }
    if (image != nullptr && image->findExport("_XPluginStart") != nullptr &&
        (image->findExport("_XPluginStart") < reinterpret_cast<void *>(image->begin()) ||
         image->findExport("_XPluginStart") >= reinterpret_cast<void *>(image->end()))) {
        std::fputs("fuzz_macho: an entry point outside the mapped module\n", stderr);
        std::abort();
    }
    return 0;
}
