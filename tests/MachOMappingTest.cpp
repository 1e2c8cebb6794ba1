// The mapping: each segment mapped with its initial protection, before the fix-ups and after.
#include "MachOTestModule.h"
#include "AlteredModule.h"
#include "loader/ModuleLoader.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using namespace pbtest::macho;

// The protection /proc/self/maps shows for the pages [address, address + size): "r-x", or
// "mixed" when they differ.
std::string mappedProtection(uintptr_t address, size_t size)
{
    std::ifstream maps("/proc/self/maps");
    std::string line, found;
    while (std::getline(maps, line)) {
        unsigned long long begin = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &begin, &end, perms) != 3 ||
            end <= address || begin >= address + size)
            continue;
        const std::string these(perms, 3);
        found = found.empty() || found == these ? these : "mixed";
    }
    return found.empty() ? "unmapped" : found;
}

std::string protectionText(uint32_t prot)
{
    return std::string(prot & 1 ? "r" : "-") + (prot & 2 ? "w" : "-") + (prot & 4 ? "x" : "-");
}

// What the maps showed at the start of the fix-up pass, by segment.
std::vector<std::string> duringFixups;

void recordProtections(const host::macho::Image &image)
{
    for (const auto &s : image.mappedSegments())
        duringFixups.push_back(s.name + " " + mappedProtection(s.address, s.size));
}

// Loads the module (the built one when `bytes` is empty) and holds its segments' protections
// to their initial ones, during the fix-ups and after.
void checkMappedProtections(const std::string &bytes)
{
    duringFixups.clear();
    host::macho::Image::setFixupPassObserver(recordProtections);
    std::string error;
    auto module = bytes.empty() ? host::LoadedModule::load(PB_TEST_MODULE, &error)
                                : pbtest::loadFromBytes(bytes, &error);
    host::macho::Image::setFixupPassObserver(nullptr);
    ASSERT_TRUE(module) << error;
    const bool i386 = Module::built().cpu == 7;
    std::vector<std::string> during, after, want, wantDuring;
    for (const auto &s : module->machoImage()->mappedSegments()) {
        after.push_back(s.name + " " + mappedProtection(s.address, s.size));
        want.push_back(s.name + " " + protectionText(s.initprot));
        // Only an i386 module's __TEXT is opened for its text rebases, and only then.
        const bool opened = i386 && s.name == "__TEXT";
        wantDuring.push_back(s.name + " " + protectionText(s.initprot | (opened ? 2 : 0)));
    }
    EXPECT_EQ(duringFixups, wantDuring) << "while the fix-ups are applied";
    EXPECT_EQ(after, want) << "once loaded";
}

TEST(MachOLoader, EachSegmentIsMappedWithItsInitialProtection)
{
    // As built, and with every segment's maximum protection widened to rwx: the 64-bit
    // modules are built with the two equal, so only the widened copy tells them apart there.
    Module widened = Module::built();
    for (const Module::Command &c : widened.commands)
        if (c.cmd == kLcSegment || c.cmd == kLcSegment64)
            widened.put32(c.pos + (widened.is64 ? 56 : 40), 7);
    Bytes widenedBytes = widened.bytes;
    pbtest::resignArm64Slices(&widenedBytes);
    for (bool widen : {false, true}) {
        SCOPED_TRACE(widen ? "maximum protections widened" : "as built");
        checkMappedProtections(widen ? std::string(widenedBytes.begin(), widenedBytes.end())
                                     : std::string());
    }
}

} // namespace
