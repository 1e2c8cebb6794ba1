// Lazy binding of a Mac module's imports, as dyld does it: the module's lazy pointers start
// out at its own stub-helper entries, so the first call of an import runs the module's stub,
// its stub-helper entry (which pushes the entry's offset in the lazy-bind stream) and the
// helper's header (which pushes the address of the module's cache word), then jumps through
// the non-lazy pointer bound to dyld_stub_binder. Ours, below, finds on the stack
// [cache word address][lazy-bind offset][return address into the module], keeps the argument
// registers, calls the fast lazy binder, drops its two words and jumps to the import, which
// returns straight to the module. Later calls go through the bound pointer. (arm64 pushes the
// two words the other way round.) Like dyld's, ours saves the registers with aligned stores,
// so it first checks the stack is aligned as a call leaves it: where the Mac's binder would
// fault, ours stops the process with one message naming the import.
#include "MachOLoader.h"

#include "MachODecode.h"
#include "MachOFormat.h"
#include "MachORuleTable.h"
#include "MachORules.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace host::macho {
namespace {

// dyld stops the process when a lazy bind fails at an import's first call; so do we, with its
// one line, rather than jump to nothing. quick_exit runs what the host registered for it (the
// host tool notes that the end is said), and no destructor of objects the module's code may
// still be using.
[[noreturn]] void stopProcess(const std::string &line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::quick_exit(EXIT_FAILURE);
}

[[noreturn]] void lazyBindFailed(const std::string &what)
{
    stopProcess("dyld: lazy symbol binding failed: " + what);
}

} // namespace

std::vector<Image *> &Image::loaded()
{
    // Never destroyed, like the host's own state: an image unloaded at exit still takes
    // itself out.
    static auto &images = *new std::vector<Image *>;
    return images;
}

bool Image::writableAt(uintptr_t address) const
{
    if (address < begin() || address >= end())
        return false;
    const uint64_t vmaddr = low_ + (address - begin());
    for (const Segment &s : layout_->segments)
        if (vmaddr >= s.vmaddr && vmaddr - s.vmaddr < s.vmsize)
            return (s.initprot & VM_PROT_WRITE) != 0;
    return false;
}

uintptr_t Image::bindLazily(uint32_t offset)
{
    try {
        // dyld 4 bound every lazy pointer it could at load: only a missing import's first
        // call still comes here, and it stops the process.
        const Bytes stream = lazyStream();
        if (ruleHolds(Rule::LazyBindsAtLoad, system_, layout_->sdk))
            stopProcess(
                "dyld: missing lazy symbol called: " +
                decodeLazyBindEntry(stream, offset, layout_->pointerSize, LazyReader::AtLoad)
                    .symbol);
        // Classic dyld binds on, entry after entry, until one is followed by its DONE (not
        // where the simulator makes it strict), and the call goes to the last one bound.
        const bool onToDone = !ruleHolds(Rule::LazyBindOneEntryOnly, system_, layout_->sdk);
        for (uint32_t at = offset;;) {
            uint32_t next = 0;
            const uintptr_t target = bindLazyEntry(decodeLazyBindEntry(
                stream, at, layout_->pointerSize, LazyReader::FirstCall, &next));
            if (!onToDone || (next < stream.size && stream.data[next] == BIND_OPCODE_DONE))
                return target;
            if (next >= stream.size) {
                if (ruleHolds(Rule::LazyBindPastTheEndRefused, system_, layout_->sdk))
                    fail("bad lazy bind info: the entry at " + hex(at) +
                         " runs to the stream's end without its DONE");
                return target;
            }
            at = next;
        }
    } catch (const Malformed &m) {
        lazyBindFailed(m.what);
    }
}

uintptr_t Image::bindLazyEntry(const Fixup &entry)
{
    std::vector<bool> opened(layout_->segments.size(), false);
    checkFixup(*layout_, entry, system_, &opened);
    if (std::find(opened.begin(), opened.end(), true) != opened.end())
        // refusal: fixups.lazy-pointer-in-text
        fail("the lazy pointer of " + entry.symbol + " lies in the module's text");
    uintptr_t target = resolve(entry);
    if (target == 0)
        // refusal: binding.missing-weak-import-called
        fail("weak import " + entry.symbol + " is missing, and the module calls it");
    write(entry, target);
    lazyBinds_.push_back(entry.symbol);
    return target;
}

Image *Image::owning(uintptr_t *cacheWord)
{
    const auto word = reinterpret_cast<uintptr_t>(cacheWord);
    Image *image = nullptr;
    for (Image *candidate : loaded())
        if (word >= candidate->begin() && word < candidate->end())
            image = candidate;
    if (image == nullptr)
        lazyBindFailed("dyld_stub_binder was given a cache word outside every loaded Mac module");
    return image;
}

uintptr_t Image::fastLazyBind(uintptr_t *cacheWord, uint32_t offset)
{
    const auto word = reinterpret_cast<uintptr_t>(cacheWord);
    Image *image = owning(cacheWord);
    if (word % sizeof(uintptr_t) || !image->writableAt(word))
        lazyBindFailed("the stub helper's cache word lies in read-only memory or off its slot");
    if (*cacheWord == 0)
        *cacheWord = reinterpret_cast<uintptr_t>(image);
    else if (*cacheWord != reinterpret_cast<uintptr_t>(image))
        lazyBindFailed("the stub helper's cache word holds something other than its image");
    return image->bindLazily(offset);
}

void Image::misalignedStubCall(uintptr_t *cacheWord, uint32_t offset)
{
    std::string import = "an import";
    try {
        const Image *image = owning(cacheWord);
        import = decodeLazyBindEntry(image->lazyStream(), offset, image->layout_->pointerSize,
                                     LazyReader::FirstCall)
                     .symbol;
    } catch (const Malformed &) {
    }
    stopProcess("host double: the first call of " + import +
                " reached dyld_stub_binder with a stack not 16-byte aligned; dyld's binder "
                "saves registers with aligned stores, so on a Mac the module faults there");
}

} // namespace host::macho

// Called by the assembly below; C linkage so that they have plain names there.
extern "C" __attribute__((visibility("hidden"), used)) uintptr_t
pbFastLazyBind(uintptr_t *cacheWord, uintptr_t offset) noexcept
{
    // The helper pushes the offset as a 32-bit immediate; x86_64 sign-extends it on the stack.
    return host::macho::Image::fastLazyBind(cacheWord, static_cast<uint32_t>(offset));
}

extern "C" __attribute__((visibility("hidden"), used, noreturn)) void
pbMisalignedStubCall(uintptr_t *cacheWord, uintptr_t offset) noexcept
{
    host::macho::Image::misalignedStubCall(cacheWord, static_cast<uint32_t>(offset));
}

#if defined(__x86_64__)
// x86_64: keeps rdi, rsi, rdx, rcx, r8, r9, rax (the variadic register count) and xmm0-xmm7.
// On entry rsp is 8 past a 16-byte boundary, as at any call's first instruction (the module
// called the stub, and the helper pushed two words); after pushing rbp it is on one, and
// after taking 192 bytes the stores below are aligned, as dyld's are, and so is the call.
asm(R"(
    .text
    .p2align 4
    .globl pb_dyld_stub_binder
    .hidden pb_dyld_stub_binder
    .type pb_dyld_stub_binder, @function
pb_dyld_stub_binder:
    pushq %rbp
    movq %rsp, %rbp
    testq $15, %rsp
    jnz 1f
    subq $192, %rsp
    movq %rdi, 0(%rsp)
    movq %rsi, 8(%rsp)
    movq %rdx, 16(%rsp)
    movq %rcx, 24(%rsp)
    movq %r8, 32(%rsp)
    movq %r9, 40(%rsp)
    movq %rax, 48(%rsp)
    movdqa %xmm0, 64(%rsp)
    movdqa %xmm1, 80(%rsp)
    movdqa %xmm2, 96(%rsp)
    movdqa %xmm3, 112(%rsp)
    movdqa %xmm4, 128(%rsp)
    movdqa %xmm5, 144(%rsp)
    movdqa %xmm6, 160(%rsp)
    movdqa %xmm7, 176(%rsp)
    movq 8(%rbp), %rdi
    movq 16(%rbp), %rsi
    call pbFastLazyBind
    movq %rax, %r11
    movq 0(%rsp), %rdi
    movq 8(%rsp), %rsi
    movq 16(%rsp), %rdx
    movq 24(%rsp), %rcx
    movq 32(%rsp), %r8
    movq 40(%rsp), %r9
    movq 48(%rsp), %rax
    movdqa 64(%rsp), %xmm0
    movdqa 80(%rsp), %xmm1
    movdqa 96(%rsp), %xmm2
    movdqa 112(%rsp), %xmm3
    movdqa 128(%rsp), %xmm4
    movdqa 144(%rsp), %xmm5
    movdqa 160(%rsp), %xmm6
    movdqa 176(%rsp), %xmm7
    movq %rbp, %rsp
    popq %rbp
    addq $16, %rsp
    jmpq *%r11
1:  movq 8(%rbp), %rdi
    movq 16(%rbp), %rsi
    andq $-16, %rsp
    call pbMisalignedStubCall
    .size pb_dyld_stub_binder, .-pb_dyld_stub_binder
)");
#elif defined(__i386__)
// i386: keeps eax, ecx, edx and xmm0-xmm3, as dyld's does. On entry esp is 4 past a 16-byte
// boundary (the module's aligned call, then the helper's two words); after pushing ebp and
// taking 96 bytes the xmm stores are aligned and so is the call. The import's address
// replaces the lazy-bind offset on the stack, so that after the cache word is dropped a ret
// jumps to it with the module's return address on top, as if the module had called it.
asm(R"(
    .text
    .p2align 4
    .globl pb_dyld_stub_binder
    .hidden pb_dyld_stub_binder
    .type pb_dyld_stub_binder, @function
pb_dyld_stub_binder:
    pushl %ebp
    movl %esp, %ebp
    testl $15, %esp
    jnz 1f
    subl $96, %esp
    movl %eax, 80(%esp)
    movl %ecx, 84(%esp)
    movl %edx, 88(%esp)
    movdqa %xmm0, 16(%esp)
    movdqa %xmm1, 32(%esp)
    movdqa %xmm2, 48(%esp)
    movdqa %xmm3, 64(%esp)
    movl 4(%ebp), %eax
    movl %eax, 0(%esp)
    movl 8(%ebp), %eax
    movl %eax, 4(%esp)
    call pbFastLazyBind
    movl %eax, 8(%ebp)
    movdqa 16(%esp), %xmm0
    movdqa 32(%esp), %xmm1
    movdqa 48(%esp), %xmm2
    movdqa 64(%esp), %xmm3
    movl 80(%esp), %eax
    movl 84(%esp), %ecx
    movl 88(%esp), %edx
    movl %ebp, %esp
    popl %ebp
    addl $4, %esp
    ret
1:  movl 4(%ebp), %eax
    movl 8(%ebp), %ecx
    andl $-16, %esp
    subl $8, %esp
    pushl %ecx
    pushl %eax
    call pbMisalignedStubCall
    .size pb_dyld_stub_binder, .-pb_dyld_stub_binder
)");
#elif defined(__aarch64__)
// arm64: the helper leaves [sp] = the lazy-bind offset and [sp + 8] = the cache word address
// (the other way round from x86_64). Keeps x0-x8 (x8: the indirect-result register) and
// q0-q7, and x29/x30, whose x30 still returns into the module; drops the two words and
// branches to the import through x16, as dyld's does. The processor itself faults on a
// misaligned sp, on a Mac as here, so there is nothing to check. (Darwin reserves x18 for the
// system; nothing here or in the host double relies on it.)
asm(R"(
    .text
    .p2align 4
    .globl pb_dyld_stub_binder
    .hidden pb_dyld_stub_binder
    .type pb_dyld_stub_binder, %function
pb_dyld_stub_binder:
    stp x29, x30, [sp, #-16]!
    mov x29, sp
    sub sp, sp, #208
    stp x0, x1, [sp, #0]
    stp x2, x3, [sp, #16]
    stp x4, x5, [sp, #32]
    stp x6, x7, [sp, #48]
    str x8, [sp, #64]
    stp q0, q1, [sp, #80]
    stp q2, q3, [sp, #112]
    stp q4, q5, [sp, #144]
    stp q6, q7, [sp, #176]
    ldr x0, [x29, #24]
    ldr x1, [x29, #16]
    bl pbFastLazyBind
    mov x16, x0
    ldp x0, x1, [sp, #0]
    ldp x2, x3, [sp, #16]
    ldp x4, x5, [sp, #32]
    ldp x6, x7, [sp, #48]
    ldr x8, [sp, #64]
    ldp q0, q1, [sp, #80]
    ldp q2, q3, [sp, #112]
    ldp q4, q5, [sp, #144]
    ldp q6, q7, [sp, #176]
    mov sp, x29
    ldp x29, x30, [sp], #16
    add sp, sp, #16
    br x16
    .size pb_dyld_stub_binder, .-pb_dyld_stub_binder
)");
#endif

#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
extern "C" void pb_dyld_stub_binder();
#endif

const void *host::macho::dyldStubBinder()
{
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
    return reinterpret_cast<const void *>(&pb_dyld_stub_binder);
#else
    return nullptr;
#endif
}
