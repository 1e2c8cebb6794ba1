// The export trie, in which the loader finds the module's entry points.
#include "MachOTestModule.h"
#include "AlteredModule.h"

#include <gtest/gtest.h>

namespace {

using namespace pbtest::macho;

// An export trie with the one name, at the given address and flags.
Bytes trieWith(const std::string &name, uint8_t flags, uint64_t address)
{
    Bytes info = cat({{flags}, uleb(address)});
    Bytes root = cat({{0, 1}, Bytes(name.begin(), name.end()), {0}});
    uint64_t child = root.size() + 1;
    return cat({root, uleb(child), {uint8_t(info.size())}, info, {0}});
}

const std::vector<Broken> exportCases = {
    {"MissingEntryPoint",
     [](Module m) { return m.replace(std::string("Enable\0", 7), "Enablf").bytes; },
     "missing entry point XPluginEnable"},
    {"EntryPointInData",
     [](Module m) {
         return m.overwriteStream(4, trieWith("_XPluginStart", 0, m.segmentField(kData, 0))).bytes;
     },
     "entry point XPluginStart is exported inside __DATA, which is not code"},
    {"EntryPointInLinkEdit",
     [](Module m) {
         return m.overwriteStream(4, trieWith("_XPluginStart", 0, m.segmentField(kLinkedit, 0)))
             .bytes;
     },
     "exported inside __LINKEDIT"},
    {"EntryPointThreadLocal",
     [](Module m) { return m.overwriteStream(4, trieWith("_XPluginStart", 1, 0x1000)).bytes; },
     "exported as a thread-local variable"},
    {"EntryPointAbsolute",
     [](Module m) { return m.overwriteStream(4, trieWith("_XPluginStart", 2, 0x1000)).bytes; },
     "exported as an absolute address"},
    {"TrieWithACycle",
     [](Module m) {
         // The root's edge "_X" leads to node 7, whose edge "P" leads to node 7 again.
         return m.overwriteStream(4, {0, 1, '_', 'X', 0, 7, 0, 0, 1, 'P', 0, 7, 0}).bytes;
     },
     "malformed trie child, cycle"},
    {"TrieOfEmptyEdges",
     [](Module m) {
         // Empty labels match any rest of a name: the root's leads to node 4, whose 40 empty
         // edges each lead back to it, a cycle too (however many there are).
         Bytes trie = {0, 1, 0, 4, 0, 40};
         for (int i = 0; i < 40; i++)
             trie = cat({trie, {0, 4}});
         return m.overwriteStream(4, trie).bytes;
     },
     "malformed trie child, cycle"},
};

INSTANTIATE_TEST_SUITE_P(Exports, MachOLoaderJudges, ::testing::ValuesIn(exportCases), caseName);

TEST(MachOLoader, AWeakDefinitionExportIsAPlainEntryPoint)
{
    Module m = Module::built();
    size_t info = m.exportNode("_XPluginStart");
    ASSERT_EQ(m.bytes[info + 1], 0x00) << "XPluginStart is a plain export";
    m.bytes[info + 1] = 0x04; // EXPORT_SYMBOL_FLAGS_WEAK_DEFINITION
    pbtest::resignArm64Slices(&m.bytes);
    EXPECT_EQ(loadError(m.bytes), "");
}

} // namespace
