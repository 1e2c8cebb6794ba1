// The check the Mac's kernel makes of arm64 code as it pages it in: the module carries a code
// signature (an ad-hoc one is enough) at the end of __LINKEDIT, whose superblob holds one or
// more code directories; the best-ranked one by hash type (SHA-384, then SHA-256, its
// truncated form, then SHA-1) must be well-formed, hash every page of the file before the
// signature in 4 KiB or 16 KiB pages, and match each page. A module changed after signing is
// killed on a Mac the moment its code runs; here it is refused at load.
#include "MachOCodeSignature.h"

#include "MachOHashes.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace host::macho {
namespace {

constexpr uint32_t CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0, CSMAGIC_CODEDIRECTORY = 0xFADE0C02;
constexpr uint32_t CSSLOT_CODEDIRECTORY = 0, CSSLOT_ALTERNATE_CODEDIRECTORIES = 0x1000,
                   CSSLOT_ALTERNATE_CODEDIRECTORY_MAX = 5, CSSLOT_LAST_SPECIAL = 7;
constexpr uint64_t kCodeDirectoryHeader = 44; // up to and with the page size and spare2

// How the kernel ranks a code directory by its hash type: higher is better, 0 unknown.
int hashRank(uint8_t hashType)
{
    switch (hashType) {
    case CS_HASHTYPE_SHA384: return 4;
    case CS_HASHTYPE_SHA256: return 3;
    case CS_HASHTYPE_SHA256_TRUNCATED: return 2;
    case CS_HASHTYPE_SHA1: return 1;
    default: return 0;
    }
}

struct Blob {
    uint32_t type;
    Bytes bytes;
};

// The superblob's index: its count and length within the signature, each blob inside it.
std::vector<Blob> superblob(Bytes signature)
{
    if (signature.u32be(0, "the code signature") != CSMAGIC_EMBEDDED_SIGNATURE)
        fail("the code signature is no embedded signature");
    const uint32_t length = signature.u32be(4, "the code signature");
    const uint32_t count = signature.u32be(8, "the code signature");
    if (length < 12 || length > signature.size || count > (length - 12) / 8)
        fail("the code signature's superblob has a length of " + std::to_string(length) +
             " and a count of " + std::to_string(count) + ", which do not fit its " +
             std::to_string(signature.size) + " bytes");
    const Bytes whole = signature.sub(0, length, "the code signature");
    std::vector<Blob> blobs;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t type = whole.u32be(12 + 8 * uint64_t(i), "the code signature's index");
        const uint32_t offset = whole.u32be(16 + 8 * uint64_t(i), "the code signature's index");
        if (offset < 12 + 8 * uint64_t(count))
            fail("a code signature blob overlaps the superblob's index");
        const uint32_t size = whole.u32be(offset + 4, "a code signature blob");
        if (size < 8)
            fail("a code signature blob is shorter than its own header");
        blobs.push_back(Blob{type, whole.sub(offset, size, "a code signature blob")});
    }
    return blobs;
}

// The best-ranked code directory of the superblob.
Bytes bestCodeDirectory(const std::vector<Blob> &blobs)
{
    const Bytes *best = nullptr;
    int bestRank = 0;
    for (const Blob &b : blobs) {
        const bool slot =
            b.type == CSSLOT_CODEDIRECTORY ||
            (b.type >= CSSLOT_ALTERNATE_CODEDIRECTORIES &&
             b.type < CSSLOT_ALTERNATE_CODEDIRECTORIES + CSSLOT_ALTERNATE_CODEDIRECTORY_MAX);
        if (!slot || b.bytes.u32be(0, "a code directory") != CSMAGIC_CODEDIRECTORY)
            continue;
        b.bytes.need(0, kCodeDirectoryHeader, "the code directory");
        const int rank = hashRank(b.bytes.data[37]);
        if (rank > bestRank)
            best = &b.bytes, bestRank = rank;
    }
    if (best == nullptr)
        fail("the code signature has no code directory of a hash type the Mac knows");
    return *best;
}

} // namespace

void checkCodeSignature(const LoadCommands &image, const Segment &linkedit)
{
    const Range sig = image.codeSignature;
    if (sig.size == 0)
        fail("the arm64 module has no code signature, and the Mac runs no unsigned arm64 code");
    if (sig.offset < linkedit.fileoff ||
        uint64_t(sig.offset) + sig.size != linkedit.fileoff + linkedit.filesize)
        fail("the code signature does not lie at the end of __LINKEDIT");
    const std::vector<Blob> blobs =
        superblob(image.file.sub(sig.offset, sig.size, "the code signature"));
    const Bytes cd = bestCodeDirectory(blobs);
    const uint32_t hashOffset = cd.u32be(16, "the code directory");
    const uint32_t identOffset = cd.u32be(20, "the code directory");
    const uint32_t specialSlots = cd.u32be(24, "the code directory");
    const uint32_t slots = cd.u32be(28, "the code directory");
    const uint32_t codeLimit = cd.u32be(32, "the code directory");
    const uint8_t size = cd.data[36], type = cd.data[37], pageShift = cd.data[39];
    if (size != hashSize(type))
        fail("the code directory's hashes are " + std::to_string(size) +
             " bytes, not the size of its hash type " + std::to_string(type));
    if (pageShift != 12 && pageShift != 14)
        fail("the code directory's pages are 2^" + std::to_string(pageShift) +
             " bytes; the Mac's kernel takes 4 KiB or 16 KiB pages only");
    if (identOffset < kCodeDirectoryHeader || identOffset >= cd.size ||
        std::memchr(cd.data + identOffset, 0, cd.size - identOffset) == nullptr)
        fail("the code directory's identifier lies outside it or has no terminating NUL");
    if (hashOffset < kCodeDirectoryHeader + uint64_t(specialSlots) * size ||
        hashOffset + uint64_t(slots) * size > cd.size)
        fail("the code directory's hash slots lie outside it");
    const uint64_t page = uint64_t(1) << pageShift;
    if (codeLimit != sig.offset || slots != (codeLimit + page - 1) / page)
        fail("the code signature does not cover the whole module before it");
    unsigned char hash[48];
    // The special slots, counted down from the code slots, hash the blobs of their types.
    for (const Blob &b : blobs)
        if (b.type >= 1 && b.type <= CSSLOT_LAST_SPECIAL && b.type <= specialSlots) {
            digest(type, b.bytes, hash);
            if (std::memcmp(hash, cd.data + hashOffset - uint64_t(b.type) * size, size) != 0)
                fail("the code signature's special slot " + std::to_string(b.type) +
                     " does not match its blob");
        }
    for (uint32_t i = 0; i < slots; i++) {
        uint64_t start = i * page, length = std::min<uint64_t>(page, codeLimit - start);
        digest(type, image.file.sub(start, length, "a signed page"), hash);
        if (std::memcmp(hash, cd.data + hashOffset + uint64_t(i) * size, size) != 0)
            fail("page " + std::to_string(i) +
                 " of the arm64 code does not match its code signature: the module was changed "
                 "after "
                 "it was signed");
    }
}

} // namespace host::macho
