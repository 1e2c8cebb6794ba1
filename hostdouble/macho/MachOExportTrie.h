// The export trie of LC_DYLD_INFO, where a module's exported names lead to their addresses.
// Each node holds the export information of the name spelled by the edges from the root to it
// (empty for a node that only branches), then its children: a label and the child's offset.
// For "_XPluginStart" and "_XPluginStop":
//
//     root --"_XPlugin"--> n1 --"St"--> n2 --"art"--> n3 [flags, address of XPluginStart]
//                                         \--"op"---> n4 [flags, address of XPluginStop]
#ifndef HOST_MACHO_EXPORT_TRIE_H
#define HOST_MACHO_EXPORT_TRIE_H

#include <cstdint>
#include <string>

namespace host::macho {

struct ExportInfo {
    bool found = false;
    uint64_t flags = 0, address = 0;
};

// Walks the export trie for one name as dyld walks it: an edge whose label is a prefix of the
// rest of the name (an empty label always is) leads to its child, and a child already on the
// path is a cycle, refused. Every step visits a new node, so the walk ends within the trie.
ExportInfo lookupExport(const std::string &trie, const std::string &name);

} // namespace host::macho

#endif
