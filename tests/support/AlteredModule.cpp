// Altered modules: a name changed, every page hash of each arm64 slice's code directory
// recomputed over the slice's bytes as they are now (with the directory's own hash type and
// page size), and loading from bytes.
#include "AlteredModule.h"

#include "macho/MachOLoader.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace pbtest {
namespace {

// Fat headers and code signature blobs are big-endian, whatever the slice's own byte order.
uint32_t be32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// memcpy allows an unaligned p. The value is taken in the byte order of the machine running the
// test, which therefore has to be little-endian.
uint32_t le32(const unsigned char *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The slice at [base, base + size) of the file; false when it cannot be read so far.
bool resignSlice(unsigned char *file, size_t base, size_t size)
{
    unsigned char *s = file + base;
    // Only a 64-bit Mach-O header with the arm64 CPU type goes on; a slice for another processor
    // is left untouched.
    if (size < 32 || le32(s) != 0xFEEDFACF || le32(s + 4) != 0x0100000C)
        return false;
    // Load commands follow the 32-byte header, and the header's field at byte 20 gives their total
    // size.
    size_t pos = 32, end = 32 + size_t(le32(s + 20));
    for (uint32_t i = 0, n = le32(s + 16); i < n && end <= size && pos + 8 <= end; i++) {
        uint32_t cmd = le32(s + pos), cmdsize = le32(s + pos + 4);
        if (cmd == 0x1D && cmdsize >= 16) { // LC_CODE_SIGNATURE
            size_t sig = le32(s + pos + 8), sigSize = le32(s + pos + 12);
            if (sig + sigSize > size || sigSize < 20 || be32(s + sig + 8) == 0)
                return false;
            // The signature starts with a 12-byte header (magic, length, count), then index
            // entries of type and offset, so the first entry's offset stands at byte 16. It counts
            // from the signature's start, not the slice's.
            size_t cd = sig + be32(s + sig + 16); // the first blob: the code directory
            if (cd + 40 > size || be32(s + cd) != 0xFADE0C02)
                return false;
            size_t hashes = cd + be32(s + cd + 16), limit = be32(s + cd + 32);
            // The page size is stored as a power of two: 12 means 4096 bytes, 14 means 16384. The
            // mask keeps the shift below 32.
            size_t page = size_t(1) << (s[cd + 39] & 31), slots = be32(s + cd + 28);
            const uint8_t type = s[cd + 37];
            const size_t digest = host::macho::hashSize(type);
            if (digest == 0 || hashes + digest * slots > size || limit > size)
                return false;
            // The last page may be short: with a limit of 10000 and 4096-byte pages, the three
            // hashes cover 4096, 4096 and 1808 bytes.
            for (size_t k = 0; k < slots && k * page < limit; k++)
                host::macho::codeHash(type, s + k * page, std::min(page, limit - k * page),
                                      s + hashes + digest * k);
            return true;
        }
        // A command is at least its own 8-byte head; a size of 0 would keep the walk on the same
        // spot.
        if (cmdsize < 8)
            return false;
        pos += cmdsize;
    }
    return false;
}

void resign(unsigned char *file, size_t size)
{
    // A fat file has an 8-byte header and then 20-byte entries, with offset and length at bytes 8
    // and 12 of each. The second entry's are thus read at 36 and 40. Any other file is taken as
    // one slice.
    if (size >= 8 && be32(file) == 0xCAFEBABE) {
        for (uint32_t i = 0, n = be32(file + 4); i < n && 8 + 20 * (i + 1) <= size; i++) {
            size_t offset = be32(file + 16 + 20 * i), length = be32(file + 20 + 20 * i);
            if (offset + length <= size)
                resignSlice(file, offset, length);
        }
    } else {
        resignSlice(file, 0, size);
    }
}

} // namespace

void resignArm64Slices(std::vector<unsigned char> *file)
{
    resign(file->data(), file->size());
}

void resignArm64Slices(std::string *file)
{
    resign(reinterpret_cast<unsigned char *>(file->data()), file->size());
}

std::string builtModuleRenaming(const std::string &from, const std::string &to, size_t *count)
{
    std::ifstream in(PB_TEST_MODULE, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    *count = 0;
    // Each search begins at the front again, so the loop ends only if a replacement removes its
    // match: `from` must not be empty and `to` must not contain it.
    for (size_t at; (at = bytes.find(from)) != std::string::npos; ++*count)
        bytes.replace(at, from.size(), to);
    resignArm64Slices(&bytes);
    return bytes;
}

std::unique_ptr<host::LoadedModule> loadFromBytes(const std::string &bytes, std::string *error,
                                                  const host::macho::MacSystem *system)
{
    static std::atomic<int> files{0};
    std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("pb-altered-" + std::to_string(getpid()) + "-" + std::to_string(files++) + ".xpl");
    std::ofstream(file, std::ios::binary) << bytes;
    auto module = host::LoadedModule::load(file.string(), error, host::LoadOptions{system, {}});
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return module;
}

} // namespace pbtest
