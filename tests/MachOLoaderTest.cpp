// Our Mach-O loader judges a Mac module as the loader of each Mac system would: it refuses,
// with a message that names what is wrong, every module that loader would refuse or that
// would crash the host process on a Mac, loads every module it would load, and never crashes
// on one. Each case of the stages' tables alters the real built module (this host's slice of
// it) in one way and is tried here under every system that runs the slice: refused where its
// rule holds, loaded where it does not. The tables follow the loader's files
// (hostdouble/macho/), a test file each: MachOUniversalTest (the universal file),
// MachOLoadCommandsTest, MachOSegmentsTest and MachOSymbolTablesTest (instantiated as
// LoadCommands), MachOFixupsTest (Fixups), MachOExportTrieTest (Exports) and
// MachOSignatureTest (CodeSignature). This file holds the judge and the tests of the file as a
// whole.
#include "MachOTestModule.h"
#include "AlteredModule.h"
#include "loader/ModuleLoader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

using namespace pbtest::macho;

// Whether a case moved the dyld-info streams out of file order (a stream with too little room
// takes the lazy-bind stream's), which classic dyld's strict checks refuse first. Read where
// the built module has its LC_DYLD_INFO_ONLY.
bool streamsOutOfOrder(const Module &good, const Bytes &broken)
{
    const size_t pos = good.command(kLcDyldInfoOnly).pos;
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, &broken[at], 4);
        return v;
    };
    if (broken.size() < pos + 48 || u32(pos) != kLcDyldInfoOnly)
        return false;
    uint64_t after = 0;
    for (int i = 0; i < 5; i++) {
        const uint32_t offset = u32(pos + 8 + 8 * i), size = u32(pos + 12 + 8 * i);
        if (size == 0)
            continue;
        if (offset < after)
            return true;
        after = uint64_t(offset) + size;
    }
    return false;
}

TEST_P(MachOLoaderJudges, AsEachSystemsLoader)
{
    Module good = Module::built();
    ASSERT_GT(good.bytes.size(), 4096u);
    ASSERT_EQ(loadError(good.bytes), "");
    // Signed again, as the arm64 slice must be: the case's fault is what the loader meets.
    Bytes broken = GetParam().breakIt(good);
    pbtest::resignArm64Slices(&broken);
    const char *message =
        good.arm64() && GetParam().arm64Message ? GetParam().arm64Message : GetParam().message;
    for (const MacSystem &system : host::macho::knownSystems()) {
        if (!system.runs(good.cpu))
            continue;
        SCOPED_TRACE(system.name());
        if (strictClassic(system, good) && streamsOutOfOrder(good, broken)) {
            EXPECT_THAT(loadError(broken, system), HasSubstr("comes before"));
            continue;
        }
        if (GetParam().otherRuleFirst(system, good)) {
            EXPECT_THAT(loadError(broken, system), HasSubstr(GetParam().otherRuleMessage));
            continue;
        }
        if (GetParam().holds(system, good)) {
            EXPECT_THAT(loadError(broken, system), HasSubstr(message));
            continue;
        }
        std::string error;
        auto module =
            pbtest::loadFromBytes(std::string(broken.begin(), broken.end()), &error, &system);
        EXPECT_EQ(error, "");
        if (module && GetParam().whenLoaded)
            GetParam().whenLoaded(good, *module->machoImage());
    }
}

TEST(MachOLoader, ToldFromTheFirstBytesNotTheName)
{
    const unsigned char thin64[] = {0xCF, 0xFA, 0xED, 0xFE}, fat[] = {0xCA, 0xFE, 0xBA, 0xBE},
                        elf[] = {0x7F, 'E', 'L', 'F'};
    EXPECT_TRUE(host::macho::looksLikeMachO(thin64, 4));
    EXPECT_TRUE(host::macho::looksLikeMachO(fat, 4));
    EXPECT_FALSE(host::macho::looksLikeMachO(elf, 4));
    EXPECT_FALSE(host::macho::looksLikeMachO(fat, 3));
}

TEST(MachOLoader, EveryPrefixOfTheModuleIsRefusedNeverACrash)
{
    Bytes good = Module::built().bytes;
    for (size_t size = 0; size < good.size(); size += 997) {
        std::string error;
        auto image =
            host::macho::Image::load(good.data(), size, host::macho::systemForThisHost(), &error);
        EXPECT_TRUE(image == nullptr) << "a " << size << "-byte prefix loaded";
        EXPECT_FALSE(error.empty());
    }
}

TEST(MachOLoader, AFileTooLargeForAnyModuleIsRefusedUnread)
{
    fs::path file = fs::temp_directory_path() / ("pb-huge-" + std::to_string(getpid()) + ".xpl");
    {
        std::ofstream out(file, std::ios::binary);
        out.write("\xCF\xFA\xED\xFE", 4);
    }
    fs::resize_file(file, uintmax_t(8) << 30); // sparse: 8 GiB that take no disk
    std::string error;
    auto module = host::LoadedModule::load(file.string(), &error);
    fs::remove(file);
    EXPECT_EQ(module, nullptr);
    EXPECT_THAT(error, HasSubstr("larger than any plug-in module"));
}

TEST(MachOLoader, AFileThatIsNoRegularFileIsSaidToBeSo)
{
    fs::path fifo = fs::temp_directory_path() / ("pb-fifo-" + std::to_string(getpid()) + ".xpl");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string error;
    auto module = host::LoadedModule::load(fifo.string(), &error);
    fs::remove(fifo);
    EXPECT_EQ(module, nullptr);
    EXPECT_THAT(error, HasSubstr("not a regular file"));
}

} // namespace
