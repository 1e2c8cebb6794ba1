// The Mac systems whose loaders our Mach-O loader plays, by generation. The Mac's loader has
// changed its rules over the years: a module is judged by the loader of the system that loads
// it, and, for the rules a newer loader added for newer modules only, by the SDK the module
// records. A system is named by its version as the user knows it ("10.6", "11", "15.4", "26").
#ifndef HOST_MACHO_SYSTEM_H
#define HOST_MACHO_SYSTEM_H

#include <cstdint>
#include <string>
#include <vector>

namespace host::macho {

// A version as Mach-O records one: 0x000A0F00 is 10.15, 0x000B0000 is 11.0.
constexpr uint32_t macosVersion(unsigned major, unsigned minor = 0)
{
    return major << 16 | minor << 8;
}

// A version as text, its major and minor numbers, and a patch one: "10.15", "11.0", "10.15.4".
std::string versionName(uint32_t version);

// The loader that dlopen() runs for a third-party application such as the simulator. 10.15
// and 11 ship dyld 3 too, but serve only the system's own programs with it.
enum class Generation {
    Dyld2,       // Mac OS X 10.6 to macOS 11 (10.14 the last to run i386 code, 11 the first arm64)
    Dyld4,       // macOS 12 to 15.3
    Dyld4Strict, // macOS 15.4 on: dyld 4 that judges each image's header by its policy
};

struct MacSystem {
    uint32_t version = 0;
    // The SDK the simulator's executable was built with, which switches some of classic dyld's
    // checks on; 0: the one its simulators had for this host's architecture (see simulatorSdk).
    uint32_t simulatorSdkVersion = 0;
    // An Intel Mac whose processor runs x86_64h code (Haswell and later): its loader prefers
    // a universal file's x86_64h slice and, from 10.10, judges a slice's subtype by that.
    // Every Intel Mac that runs 13 or later is one, whatever this says (MachOUniversal.cpp).
    bool haswell = false;

    Generation generation() const;
    // The 32-bit simulators were built before SDK 10.12. For the 64-bit ones the SDK is our
    // choice: 10.15 for x86_64, and 11, the first SDK with arm64, for arm64.
    uint32_t simulatorSdk() const;
    std::string name() const;   // "Mac OS X 10.6", "macOS 11", "macOS 15.4", "macOS 26"
    std::string number() const; // as the user names it: "10.6", "11", "15.4", "26"
    // The name with the simulator's SDK, and the processor when it is a Haswell-class one:
    // "macOS 11 (a simulator of SDK 10.15)", "macOS 12 (a simulator of SDK 10.15, on a
    // Haswell-class Mac)"; the processor is named before 13 only.
    std::string description() const;
    bool runs(uint32_t cputype) const;
    bool atLeast(unsigned major, unsigned minor = 0) const
    {
        return version >= macosVersion(major, minor);
    }
};

// The release season dyld 4's header policy compares (mach_o/Platform.h, Epoch: `_value =
// year*10 + (spring ? 0 : 5)`): a policy holds for a module whose SDK's epoch is at least its.
constexpr uint32_t fallEpoch(unsigned year)
{
    return year * 10 + 5;
}
constexpr uint32_t springEpoch(unsigned year)
{
    return year * 10;
}
// The epoch of a module's SDK as the system's loader reckons it (Platform::epoch).
uint32_t sdkEpoch(uint32_t sdk, const MacSystem &system);
// An epoch as text: "fall 2019", "spring 2018".
std::string epochName(uint32_t epoch);

// Every system the loader can play, oldest first: 10.6 to 10.15, 11 to 15, 14.4, 15.4, 15.5, 26. A
// point release is a system of its own where the Mac's loader changed within a major release.
const std::vector<MacSystem> &knownSystems();
// "10.14", "15.4" or "26" into a known system; false for anything else.
bool parseMacSystem(const std::string &text, MacSystem *out);
std::string knownSystemList(); // "10.6 to 10.15, 11 to 15, 14.4, 15.4, 15.5, 26"
// "10.11" or "14.2" into a version for simulatorSdkVersion; false for anything else.
bool parseSdkVersion(const std::string &text, uint32_t *out);
MacSystem newestSystemFor(uint32_t cputype);
MacSystem oldestSystemFor(uint32_t cputype);

// The system the host double plays when a load names none (LoadOptions, loader/): the newest
// one that runs this host's slice unless a suite chose another for all its loads, once, as
// it starts. A load that plays another system names it.
void playSystem(const MacSystem *system); // null: back to the newest
// The suite's system, or the newest one that runs this host's slice.
MacSystem systemForThisHost();
uint32_t hostCpu();        // the CPU type of the slice this host runs, 0 for none
std::string hostCpuName(); // "x86_64", "i386", "arm64"

} // namespace host::macho

#endif
