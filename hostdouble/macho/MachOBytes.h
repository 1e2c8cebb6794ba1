// What every stage of the Mach-O loader shares: a refusal, carried as one exception type and
// caught once where loading starts; the names messages use; and a bounds-checked view of bytes,
// whose every read says what it was reading when it runs past the end ("truncated: ...").
#ifndef HOST_MACHO_BYTES_H
#define HOST_MACHO_BYTES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace host::macho {

// Every refusal travels as this, caught once where loading starts.
struct Malformed {
    std::string what;
};
[[noreturn]] void fail(const std::string &what);
std::string hex(uint64_t value);
std::string cpuName(uint32_t cpu);
std::string commandName(uint32_t cmd); // "LC_LOAD_DYLIB"

// A bounds-checked view of bytes.
struct Bytes {
    const unsigned char *data = nullptr;
    size_t size = 0;

    void need(uint64_t offset, uint64_t length, const std::string &what) const;
    uint32_t u32(uint64_t offset, const std::string &what) const;
    uint32_t u32be(uint64_t offset, const std::string &what) const;
    uint64_t u64(uint64_t offset, const std::string &what) const;
    Bytes sub(uint64_t offset, uint64_t length, const std::string &what) const;
};

} // namespace host::macho

#endif
