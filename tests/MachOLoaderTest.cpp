// Our Mach-O loader refuses, with a message that names what is wrong, every Mac module it
// cannot load exactly as the Mac's loader would, and never crashes on one: each case below
// breaks the real built module in one way.
#include "MachOLoader.h"
#include "ModuleLoader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes moduleBytes()
{
    std::ifstream in(PB_TEST_MODULE, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the first occurrence of a text in the bytes; the case fails when it is absent.
Bytes replaced(Bytes bytes, const std::string &from, const std::string &to)
{
    auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    EXPECT_NE(at, bytes.end()) << from << " is not in the module";
    if (at != bytes.end())
        std::copy(to.begin(), to.end(), at);
    return bytes;
}

std::string loadError(const Bytes &bytes)
{
    fs::path file = fs::temp_directory_path() / ("pb-macho-" + std::to_string(getpid()) + ".xpl");
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::string error;
    auto module = host::LoadedModule::load(file.string(), &error);
    fs::remove(file);
    return module ? "" : error;
}

struct Broken {
    const char *name;
    std::function<Bytes(Bytes)> breakIt;
    const char *message;
};

class MachOLoaderRefuses : public ::testing::TestWithParam<Broken> {};

TEST_P(MachOLoaderRefuses, NamingWhatIsWrong)
{
    Bytes good = moduleBytes();
    ASSERT_FALSE(good.empty());
    ASSERT_EQ(loadError(good), "");
    EXPECT_THAT(loadError(GetParam().breakIt(good)), HasSubstr(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MachOLoaderRefuses,
    ::testing::Values(
        Broken{"TruncatedHeader", [](Bytes b) { return Bytes(b.begin(), b.begin() + 20); },
               "truncated"},
        Broken{"TruncatedSegments", [](Bytes b) { return Bytes(b.begin(), b.begin() + 6000); },
               "truncated"},
        Broken{"ImportTheHostLacks",
               [](Bytes b) { return replaced(b, std::string("_strtol\0", 8), "_strtoX"); },
               "cannot bind import _strtoX"},
        Broken{"MissingEntryPoint",
               [](Bytes b) { return replaced(b, std::string("Enable\0", 7), "Enablf"); },
               "missing entry point XPluginEnable"},
        Broken{"NoSliceForThisHost",
               [](Bytes b) {
                   // The universal header's first slice (x86_64) relabelled as a PowerPC one;
                   // a thin module relabelled outright.
                   size_t at = b[0] == 0xCA ? 8 : 4;
                   const unsigned char ppc[4] = {0, 0, 0, 18};
                   const unsigned char ppcLe[4] = {18, 0, 0, 0};
                   std::memcpy(&b[at], b[0] == 0xCA ? ppc : ppcLe, 4);
                   return b;
               },
               "cpu type 18"},
        Broken{"BadLoadCommandSize",
               [](Bytes b) {
                   size_t slice = 0;
                   if (b[0] == 0xCA) // the first slice's offset, big-endian
                       slice =
                           size_t(b[16]) << 24 | size_t(b[17]) << 16 | size_t(b[18]) << 8 | b[19];
                   size_t firstCommand = slice + (b[slice] == 0xCF ? 32 : 28);
                   std::memset(&b[firstCommand + 4], 0xFF, 4);
                   return b;
               },
               "bad size"}),
    [](const ::testing::TestParamInfo<Broken> &info) { return std::string(info.param.name); });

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
    Bytes good = moduleBytes();
    for (size_t size = 0; size < good.size(); size += 997) {
        std::string error;
        auto image = host::macho::Image::load(good.data(), size, &error);
        EXPECT_TRUE(image == nullptr) << "a " << size << "-byte prefix loaded";
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
