// Looking a name up in the export trie, as dyld does.
#include "MachOExportTrie.h"

#include "MachOBytes.h"

#include <cstring>
#include <set>

namespace host::macho {

// Walks from the root at offset 0, following at each node the first edge whose label continues
// `name`; `matched` counts the characters used so far. For "_foo", an edge "_f" and then an edge
// "oo" bring it to 4, and that node's info is the answer. With no edge to follow, the result is a
// default ExportInfo.
ExportInfo lookupExport(const std::string &trie, const std::string &name)
{
    if (trie.empty())
        return ExportInfo{};
    const Bytes bytes{reinterpret_cast<const unsigned char *>(trie.data()), trie.size()};
    const unsigned char *end = bytes.data + bytes.size;
    std::set<size_t> visited = {0};
    size_t node = 0, matched = 0;
    for (;;) {
        const unsigned char *p = bytes.data + node;
        // Reads at `p` and leaves it past the number, seven bits a byte, lowest first: 0x90 0x01
        // gives 0x10 + (1 << 7) = 0x90.
        auto uleb = [&]() {
            uint64_t value = 0;
            for (unsigned shift = 0;; shift += 7) {
                if (p >= end || shift >= 64)
                    // refusal: exports.trie-walk-dyld4
                    fail("a malformed number in the export trie");
                value |= uint64_t(*p & 0x7F) << shift;
                if (!(*p++ & 0x80))
                    return value;
            }
        };
        uint64_t infoSize = uleb();
        // Equality is refused too, because the child count byte must still follow the info.
        if (infoSize >= uint64_t(end - p))
            // refusal: exports.trie-walk-dyld4
            fail("an export trie node runs past the trie");
        const unsigned char *children = p + infoSize;
        if (matched == name.size()) {
            ExportInfo info;
            // The name ends on a node without info, so it is only a prefix of other names.
            if (infoSize == 0)
                return info;
            info.found = true, info.flags = uleb(), info.address = uleb();
            return info;
        }
        p = children;
        unsigned count = *p++;
        bool descended = false;
        for (unsigned c = 0; c < count && !descended; c++) {
            const void *nul = std::memchr(p, 0, size_t(end - p));
            if (nul == nullptr)
                // refusal: exports.trie-walk-dyld4
                fail("an export trie label has no terminating NUL");
            std::string label(reinterpret_cast<const char *>(p));
            p = static_cast<const unsigned char *>(nul) + 1;
            // Read even when the label does not match, since this moves `p` to the next edge.
            uint64_t child = uleb();
            // A label longer than the rest of the name compares unequal.
            if (name.compare(matched, label.size(), label) == 0) {
                if (child == 0 || child >= trie.size())
                    // refusal: exports.trie-walk-dyld4
                    fail("an export trie edge points outside the trie");
                if (!visited.insert(size_t(child)).second)
                    // refusal: exports.trie-walk-dyld4
                    fail("malformed trie child, cycle to node " + hex(child) +
                         " of the export trie");
                matched += label.size(), node = size_t(child), descended = true;
            }
        }
        if (!descended)
            return ExportInfo{};
    }
}

} // namespace host::macho
