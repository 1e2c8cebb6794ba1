// Where Darwin's arm64 calling convention and Linux's part, for Mac code run in the aarch64
// host double: variadic arguments. Darwin passes every variadic argument on the stack, each in
// an 8-byte slot, where Linux passes the first ones in registers; so a variadic import bound
// straight to the C library would read garbage. Each variadic import the modules use gets a
// shim that hands the C library's va_list form of it the stack slots as they are; one without
// a shim is refused at load. The rest of the convention crosses our interface unchanged (Darwin
// also reserves x18 and makes plain char signed, but no value of either crosses it: the
// interface passes texts as bytes and keeps x18 out of it).
#include "MachOImports.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>

namespace host::macho {

bool variadicWithoutShim(const std::string &name)
{
    // The C library's variadic functions, by their C names.
    static const std::set<std::string> variadic = {
        "printf", "fprintf", "sprintf", "snprintf", "asprintf", "dprintf", "scanf",
        "fscanf", "sscanf",  "open",    "openat",   "fcntl",    "ioctl",   "execl",
        "execle", "execlp",  "syslog",  "err",      "errx",     "warn",    "warnx"};
#if defined(__aarch64__)
    static const std::set<std::string> shimmed = {"snprintf"};
    return variadic.count(name) && !shimmed.count(name);
#else
    (void)variadic, (void)name; // x86_64 and i386: the same convention on both systems
    return false;
#endif
}

} // namespace host::macho

#if defined(__aarch64__)
// snprintf called the Darwin way: out, size and format in x0-x2, the variadic arguments in
// 8-byte stack slots from sp up. The assembly passes the slots' address on as a fourth
// argument; pbDarwinSnprintf makes of it a va_list whose register save areas are empty, so
// that vsnprintf takes every argument from the slots, in order. (Darwin's long double is a
// double: a %Lf would not read right, and the modules use none.)
extern "C" __attribute__((visibility("hidden"), used)) int
pbDarwinSnprintf(char *out, size_t size, const char *format, void *slots)
{
    // The AAPCS64 va_list: the next stack argument, the tops of the general and vector
    // register save areas, and the (negative) offsets into them; offsets of 0 mean none left.
    struct {
        void *stack, *generalTop, *vectorTop;
        int generalOffset, vectorOffset;
    } list = {slots, nullptr, nullptr, 0, 0};
    va_list arguments;
    static_assert(sizeof arguments == sizeof list, "the AAPCS64 va_list");
    std::memcpy(&arguments, &list, sizeof list);
    return std::vsnprintf(out, size, format, arguments);
}

asm(R"(
    .text
    .p2align 4
    .globl pb_darwin_snprintf
    .hidden pb_darwin_snprintf
    .type pb_darwin_snprintf, %function
pb_darwin_snprintf:
    mov x3, sp
    b pbDarwinSnprintf
    .size pb_darwin_snprintf, .-pb_darwin_snprintf
)");
extern "C" int pb_darwin_snprintf(char *, size_t, const char *, ...);

const void *host::macho::darwinVariadic(const std::string &name)
{
    return name == "snprintf" ? reinterpret_cast<const void *>(&pb_darwin_snprintf) : nullptr;
}
#else
const void *host::macho::darwinVariadic(const std::string &)
{
    return nullptr;
}
#endif
