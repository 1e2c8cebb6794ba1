// Variadic imports on the aarch64 host, where Darwin's arm64 convention (every variadic
// argument in an 8-byte stack slot) is not Linux's: the shim of each variadic import the
// modules use hands all the arguments on, whatever their kinds; a variadic import without a
// shim is refused at load by its name, never called the wrong way. On the x86 hosts both
// systems share one convention and no shim is needed.
#include "AlteredModule.h"
#include "macho/MachOLoader.h"
#include "loader/ModuleLoader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

using ::testing::HasSubstr;

namespace {

const char *const kLibSystem = "/usr/lib/libSystem.B.dylib";

#if defined(__aarch64__)
// Calls fn(out, size, format, ...) as Darwin code calls it: the three named arguments in
// x0-x2, the variadic ones copied into 8-byte slots from sp up.
extern "C" int pbtest_call_darwin_variadic(const void *fn, char *out, size_t size,
                                           const char *format, const uint64_t *slots, size_t count);
asm(R"(
    .text
    .p2align 4
    .type pbtest_call_darwin_variadic, %function
pbtest_call_darwin_variadic:
    stp x29, x30, [sp, #-16]!
    mov x29, sp
    add x9, x5, #1
    and x9, x9, #-2
    lsl x9, x9, #3
    sub sp, sp, x9
    mov x10, #0
1:  cmp x10, x5
    b.ge 2f
    ldr x11, [x4, x10, lsl #3]
    str x11, [sp, x10, lsl #3]
    add x10, x10, #1
    b 1b
2:  mov x16, x0
    mov x0, x1
    mov x1, x2
    mov x2, x3
    blr x16
    mov sp, x29
    ldp x29, x30, [sp], #16
    ret
    .size pbtest_call_darwin_variadic, .-pbtest_call_darwin_variadic
)");

uint64_t slot(double d)
{
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

TEST(DarwinVariadic, TheSnprintfShimHandsOnEveryArgument)
{
    const void *shim = host::macho::resolveImport("_snprintf", kLibSystem);
    ASSERT_NE(shim, nullptr);
    const char *format = "%d|%ld|%s|%c|%.3f|%x|%u|%lld|%s|%d|%g";
    const char *abc = "abc", *xyz = "xyz";
    const uint64_t slots[] = {uint64_t(int64_t(-7)),
                              uint64_t(1234567890123L),
                              reinterpret_cast<uint64_t>(abc),
                              'Z',
                              slot(2.5),
                              0xbeef,
                              42,
                              uint64_t(-9000000000LL),
                              reinterpret_cast<uint64_t>(xyz),
                              99,
                              slot(-0.125)};
    char got[128] = "", want[128] = "";
    int length = pbtest_call_darwin_variadic(shim, got, sizeof got, format, slots,
                                             sizeof slots / sizeof slots[0]);
    int wantLength = std::snprintf(want, sizeof want, format, -7, 1234567890123L, abc, 'Z', 2.5,
                                   0xbeefu, 42u, -9000000000LL, xyz, 99, -0.125);
    EXPECT_STREQ(got, want);
    EXPECT_EQ(length, wantLength);
    // Cut short as snprintf cuts: the size is kept, the length is the whole text's.
    char small[8] = "";
    EXPECT_EQ(pbtest_call_darwin_variadic(shim, small, sizeof small, format, slots, 11),
              wantLength);
    EXPECT_STREQ(small, std::string(want, 7).c_str());
}

TEST(DarwinVariadic, AVariadicImportWithoutAShimIsRefusedAtLoad)
{
    // memchr renamed printf, in every slice.
    size_t renamed = 0;
    std::string bytes = pbtest::builtModuleRenaming(std::string("_memchr\0", 8),
                                                    std::string("_printf\0", 8), &renamed);
    ASSERT_GT(renamed, 0u);
    std::string error;
    EXPECT_EQ(pbtest::loadFromBytes(bytes, &error), nullptr);
    EXPECT_THAT(error, HasSubstr("import _printf is variadic"));
}
#else
TEST(DarwinVariadic, TheX86HostsNeedNoShim)
{
    // The same convention on both systems: the C library's own function, and nothing refused.
    EXPECT_EQ(host::macho::resolveImport("_snprintf", kLibSystem),
              reinterpret_cast<const void *>(&std::snprintf));
    EXPECT_FALSE(host::macho::variadicWithoutShim("printf"));
}
#endif

} // namespace
