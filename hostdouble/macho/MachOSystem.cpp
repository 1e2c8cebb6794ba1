// The Mac systems, their loader generations and the architectures each runs.
#include "MachOSystem.h"

#include "MachOBytes.h"
#include "MachOFormat.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace host::macho {
namespace {

// Holds the one system chosen for the whole process, empty until playSystem sets it.
// systemForThisHost reads it first and falls back to the newest entry of knownSystems that runs
// the host's architecture. playedSystem hands out a pointer into it, so a later playSystem changes
// what that pointer sees.
std::optional<MacSystem> &played()
{
    static std::optional<MacSystem> system;
    return system;
}

} // namespace

std::string versionName(uint32_t version)
{
    return std::to_string(version >> 16) + "." + std::to_string(version >> 8 & 0xFF) +
           (version & 0xFF ? "." + std::to_string(version & 0xFF) : "");
}

uint32_t sdkEpoch(uint32_t sdk, const MacSystem &system)
{
    const unsigned major = sdk >> 16, minor = sdk >> 8 & 0xFF;
    uint16_t year;
    bool spring;
    if (sdk < macosVersion(11)) {
        // yearForTenMinorVersion (mach_o/Platform.cpp, dyld-1284.13 on): 10.x is 2004 + x, and
        // from 10.x.4 the spring before it (so 10.15.4 is spring 2018). The subtraction wraps
        // for an SDK below 10 (0 too), whose year lands far past every policy's.
        year = uint16_t(2004 + ((sdk - 0x000A0000u) >> 8));
        spring = (sdk & 0xFF) >= 4;
        if (spring)
            --year;
    } else {
        // yearForMajorVersion: 2009 + major, the spring after it from minor 3 (to 13) or 4;
        // from dyld-1323.3 (wasAlignedIn2025) 26 on are 2000 + major - 1, and 16 to 25, which
        // no release had, no later than 2026.
        year = uint16_t(2009 + major);
        if (system.atLeast(26))
            year = major >= 26 ? uint16_t(2000 + major - 1) : std::min<uint16_t>(year, 2026);
        spring = minor >= (major <= 13 ? 3u : 4u);
        if (spring)
            ++year;
    }
    return spring ? springEpoch(year) : fallEpoch(year);
}

std::string epochName(uint32_t epoch)
{
    return (epoch % 10 ? "fall " : "spring ") + std::to_string(epoch / 10);
}

// Thresholds are tested oldest first, so 11 gives Dyld2, 14.4 gives Dyld4, and 15.4 and 26 give
// Dyld4Strict. Image::bindLazily compares the result with >=, so the enumerators must stay in age
// order.
Generation MacSystem::generation() const
{
    // getPlatformDefaultClosureMode (dyld-732.8 to dyld-852.2) gives a third-party program
    // dyld 3 only as prebuilt closures, which a plug-in's dlopen never has.
    if (!atLeast(12))
        return Generation::Dyld2;
    // makeJustInTimeLoaderDisk (dyld/JustInTimeLoader.cpp) calls Header::valid on each image
    // it maps from dyld-1284.13 (macOS 15.4) on; dyld-1245.1 (15.3) does not.
    if (!atLeast(15, 4))
        return Generation::Dyld4;
    return Generation::Dyld4Strict;
}

uint32_t MacSystem::simulatorSdk() const
{
    // Zero means no SDK was set; the default then follows the architecture of this build, not the
    // system's version.
    if (simulatorSdkVersion)
        return simulatorSdkVersion;
    switch (hostCpu()) {
    case CPU_TYPE_I386: return macosVersion(10, 11);
    case CPU_TYPE_ARM64: return macosVersion(11);
    default: return macosVersion(10, 15);
    }
}

std::string MacSystem::description() const
{
    return name() + " (a simulator of SDK " + versionName(simulatorSdk()) +
           // From 13 every Intel Mac is one: named only where it is the user's choice.
           (haswell && !atLeast(13) ? ", on a Haswell-class Mac)" : ")");
}

std::string MacSystem::name() const
{
    // The major number sits above bit 16 and the minor in the next eight bits, so 0x000A0F00 reads
    // as 10 and 15.
    const unsigned major = version >> 16, minor = version >> 8 & 0xFF;
    if (major == 10)
        return std::string(minor < 8    ? "Mac OS X 10."
                           : minor < 12 ? "OS X 10."
                                        : "macOS 10.") +
               std::to_string(minor);
    return "macOS " + std::to_string(major) + (minor ? "." + std::to_string(minor) : "");
}

std::string MacSystem::number() const
{
    const unsigned major = version >> 16, minor = version >> 8 & 0xFF;
    return std::to_string(major) + (major == 10 || minor ? "." + std::to_string(minor) : "");
}

bool MacSystem::runs(uint32_t cputype) const
{
    switch (cputype) {
    case CPU_TYPE_I386: return !atLeast(10, 15);
    case CPU_TYPE_X86_64: return true;
    case CPU_TYPE_ARM64: return atLeast(11);
    default: return false;
    }
}

const std::vector<MacSystem> &knownSystems()
{
    static const std::vector<MacSystem> systems = [] {
        std::vector<MacSystem> out;
        for (unsigned minor = 6; minor <= 15; minor++)
            out.push_back(MacSystem{macosVersion(10, minor)});
        for (unsigned major = 11; major <= 15; major++)
            out.push_back(MacSystem{macosVersion(major)});
        // 14.4 chooses an arm64e slice for any program again; 15.4 judges headers; 15.5
        // ignores an old x86_64 module's signature again.
        out.insert(out.end() - 1, MacSystem{macosVersion(14, 4)});
        out.push_back(MacSystem{macosVersion(15, 4)});
        out.push_back(MacSystem{macosVersion(15, 5)});
        out.push_back(MacSystem{macosVersion(26)});
        return out;
    }();
    return systems;
}

bool parseMacSystem(const std::string &text, MacSystem *out)
{
    for (const MacSystem &s : knownSystems()) {
        if (text == s.number()) {
            *out = s;
            return true;
        }
    }
    return false;
}

std::string knownSystemList()
{
    return "10.6 to 10.15, 11 to 15, 14.4, 15.4, 15.5, 26";
}

bool parseSdkVersion(const std::string &text, uint32_t *out)
{
    // "X.Y", or a bare major version ("11"), as the SDKs from 11 on are named.
    unsigned major = 0, minor = 0;
    char dot = 0, tail = 0;
    const int read = std::sscanf(text.c_str(), "%2u%c%2u%c", &major, &dot, &minor, &tail);
    if (!(read == 1 || (read == 3 && dot == '.')) ||
        text.find_first_not_of("0123456789.") != std::string::npos ||
        macosVersion(major, minor) < macosVersion(10, 6))
        return false;
    *out = macosVersion(major, minor);
    return true;
}

MacSystem newestSystemFor(uint32_t cputype)
{
    // With no match, as for a CPU type of 0, the default-constructed system is returned.
    MacSystem newest;
    for (const MacSystem &s : knownSystems())
        if (s.runs(cputype))
            newest = s;
    return newest;
}

MacSystem oldestSystemFor(uint32_t cputype)
{
    for (const MacSystem &s : knownSystems())
        if (s.runs(cputype))
            return s;
    return MacSystem{};
}

void playSystem(const MacSystem *system)
{
    played() = system ? std::optional<MacSystem>(*system) : std::nullopt;
}

uint32_t hostCpu()
{
#if defined(__x86_64__)
    return CPU_TYPE_X86_64;
#elif defined(__i386__)
    return CPU_TYPE_I386;
#elif defined(__aarch64__)
    return CPU_TYPE_ARM64;
#else
    return 0;
#endif
}

std::string hostCpuName()
{
    return cpuName(hostCpu());
}

MacSystem systemForThisHost()
{
    return played() ? *played() : newestSystemFor(hostCpu());
}

} // namespace host::macho
