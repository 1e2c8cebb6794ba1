// A loaded module's thread-local variables, set up as the system's loader sets them up once
// the image is bound and before its initializers run. A module compiled with thread-local
// variables reaches each through a descriptor {thunk, key, offset} in an
// S_THREAD_LOCAL_VARIABLES section: it calls the thunk with the descriptor and gets the
// variable's address in this thread's copy of the image's template (its S_THREAD_LOCAL_REGULAR
// and S_THREAD_LOCAL_ZEROFILL sections). The linker binds each thunk to libSystem's
// __tlv_bootstrap, which aborts; the loader replaces it with tlv_get_addr and sets the image's
// key, for an image flagged MH_HAS_TLV_DESCRIPTORS only (classic dyld's tlv_load_notification,
// dyld 4's setUpTLVs). 10.6's libSystem has no __tlv_bootstrap, so there the module is refused
// as its symbol not found. A descriptor the loader leaves unset still calls __tlv_bootstrap:
// ours stops the process, as the Mac's abort() does, at the first access and not before.
//
// Our tlv_get_addr keeps every register but the result's, as the compiler expects of the
// thunk, and hands out each thread's copy of an image's template at that thread's first access,
// as the Mac's does (copied from the mapped template then, freed when the thread ends).
#include "MachOLoader.h"

#include "MachODecode.h"
#include "MachOFormat.h"
#include "MachORuleTable.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace host::macho {
namespace {

// Where each key's template lies, by key (1 on: 0 is no key); `outside` when part of it lies
// outside the image, where the Mac would read it at the first access.
struct Template {
    const unsigned char *start;
    size_t size;
    bool outside;
};
std::mutex templatesLock;
std::vector<Template> &templates()
{
    static std::vector<Template> all;
    return all;
}

// This thread's copies, by key; freed when the thread ends, as the Mac's pthread key's
// destructor frees them.
struct ThreadCopies {
    std::map<uintptr_t, unsigned char *> byKey;
    ~ThreadCopies()
    {
        for (auto &[key, copy] : byKey)
            std::free(copy);
    }
};
thread_local ThreadCopies copies;

struct Descriptor {
    uintptr_t thunk, key, offset;
};

} // namespace
} // namespace host::macho

using host::macho::Descriptor;

// The thunk's slow part, called by pb_tlv_get_addr with every other register saved.
extern "C" __attribute__((visibility("hidden"), used)) void *
pbThreadLocalAddress(const Descriptor *descriptor) noexcept
{
    using namespace host::macho;
    Template t{nullptr, 0, false};
    {
        std::lock_guard<std::mutex> hold(templatesLock);
        if (descriptor->key > 0 && descriptor->key <= templates().size())
            t = templates()[descriptor->key - 1];
    }
    // What the Mac gets wrong only at this access: memory past this thread's copy, or a
    // template read outside the image. Stopped here, never overrun.
    if (t.outside || descriptor->offset >= t.size) {
        std::fputs(t.outside ? "host double: a Mac module's thread-local template lies outside "
                               "the module: its loader would read it there at this first "
                               "access, and most likely crash\n"
                             : "host double: a Mac module's thread-local variable lies past "
                               "its image's template: its loader would hand out memory past "
                               "this thread's copy\n",
                   stderr);
        std::abort();
    }
    unsigned char *&copy = copies.byKey[descriptor->key];
    if (copy == nullptr) {
        copy = static_cast<unsigned char *>(std::malloc(t.size));
        if (copy == nullptr) {
            std::fputs("host double: no memory for a Mac module's thread-local variables\n",
                       stderr);
            std::abort();
        }
        std::memcpy(copy, t.start, t.size);
    }
    return copy + descriptor->offset;
}

// libSystem's _tlv_bootstrap, which a descriptor calls, as tlv_get_addr is called, when the
// loader never set it up.
extern "C" [[noreturn]] void *pbTlvBootstrap(const uintptr_t * /*descriptor*/) noexcept
{
    std::fputs("host double: a Mac module read a thread-local variable whose descriptor its "
               "loader never set up (the module is not flagged MH_HAS_TLV_DESCRIPTORS, or the "
               "set-up stopped short), so it called _tlv_bootstrap, which aborts\n",
               stderr);
    std::abort();
}

#if defined(__x86_64__)
// x86_64: the descriptor in rdi, the address returned in rax; every other register kept
// (rdi, rsi, rdx, rcx, r8-r11, xmm0-xmm15 saved around the call).
asm(R"(
    .text
    .p2align 4
    .globl pb_tlv_get_addr
    .hidden pb_tlv_get_addr
    .type pb_tlv_get_addr, @function
pb_tlv_get_addr:
    pushq %rbp
    movq %rsp, %rbp
    andq $-16, %rsp
    subq $320, %rsp
    movq %rdi, 0(%rsp)
    movq %rsi, 8(%rsp)
    movq %rdx, 16(%rsp)
    movq %rcx, 24(%rsp)
    movq %r8, 32(%rsp)
    movq %r9, 40(%rsp)
    movq %r10, 48(%rsp)
    movq %r11, 56(%rsp)
    movdqa %xmm0, 64(%rsp)
    movdqa %xmm1, 80(%rsp)
    movdqa %xmm2, 96(%rsp)
    movdqa %xmm3, 112(%rsp)
    movdqa %xmm4, 128(%rsp)
    movdqa %xmm5, 144(%rsp)
    movdqa %xmm6, 160(%rsp)
    movdqa %xmm7, 176(%rsp)
    movdqa %xmm8, 192(%rsp)
    movdqa %xmm9, 208(%rsp)
    movdqa %xmm10, 224(%rsp)
    movdqa %xmm11, 240(%rsp)
    movdqa %xmm12, 256(%rsp)
    movdqa %xmm13, 272(%rsp)
    movdqa %xmm14, 288(%rsp)
    movdqa %xmm15, 304(%rsp)
    call pbThreadLocalAddress
    movq 0(%rsp), %rdi
    movq 8(%rsp), %rsi
    movq 16(%rsp), %rdx
    movq 24(%rsp), %rcx
    movq 32(%rsp), %r8
    movq 40(%rsp), %r9
    movq 48(%rsp), %r10
    movq 56(%rsp), %r11
    movdqa 64(%rsp), %xmm0
    movdqa 80(%rsp), %xmm1
    movdqa 96(%rsp), %xmm2
    movdqa 112(%rsp), %xmm3
    movdqa 128(%rsp), %xmm4
    movdqa 144(%rsp), %xmm5
    movdqa 160(%rsp), %xmm6
    movdqa 176(%rsp), %xmm7
    movdqa 192(%rsp), %xmm8
    movdqa 208(%rsp), %xmm9
    movdqa 224(%rsp), %xmm10
    movdqa 240(%rsp), %xmm11
    movdqa 256(%rsp), %xmm12
    movdqa 272(%rsp), %xmm13
    movdqa 288(%rsp), %xmm14
    movdqa 304(%rsp), %xmm15
    movq %rbp, %rsp
    popq %rbp
    ret
    .size pb_tlv_get_addr, .-pb_tlv_get_addr
)");
#elif defined(__i386__)
// i386: the descriptor in eax, the address returned in eax; ecx, edx and xmm0-xmm7 kept.
asm(R"(
    .text
    .p2align 4
    .globl pb_tlv_get_addr
    .hidden pb_tlv_get_addr
    .type pb_tlv_get_addr, @function
pb_tlv_get_addr:
    pushl %ebp
    movl %esp, %ebp
    andl $-16, %esp
    subl $160, %esp
    movl %ecx, 144(%esp)
    movl %edx, 148(%esp)
    movdqa %xmm0, 16(%esp)
    movdqa %xmm1, 32(%esp)
    movdqa %xmm2, 48(%esp)
    movdqa %xmm3, 64(%esp)
    movdqa %xmm4, 80(%esp)
    movdqa %xmm5, 96(%esp)
    movdqa %xmm6, 112(%esp)
    movdqa %xmm7, 128(%esp)
    movl %eax, 0(%esp)
    call pbThreadLocalAddress
    movl 144(%esp), %ecx
    movl 148(%esp), %edx
    movdqa 16(%esp), %xmm0
    movdqa 32(%esp), %xmm1
    movdqa 48(%esp), %xmm2
    movdqa 64(%esp), %xmm3
    movdqa 80(%esp), %xmm4
    movdqa 96(%esp), %xmm5
    movdqa 112(%esp), %xmm6
    movdqa 128(%esp), %xmm7
    movl %ebp, %esp
    popl %ebp
    ret
    .size pb_tlv_get_addr, .-pb_tlv_get_addr
)");
#elif defined(__aarch64__)
// arm64: the descriptor in x0, the address returned in x0; x1-x17, x29, x30 and q0-q31 kept.
asm(R"(
    .text
    .p2align 4
    .globl pb_tlv_get_addr
    .hidden pb_tlv_get_addr
    .type pb_tlv_get_addr, %function
pb_tlv_get_addr:
    stp x29, x30, [sp, #-16]!
    mov x29, sp
    sub sp, sp, #656
    stp x1, x2, [sp, #0]
    stp x3, x4, [sp, #16]
    stp x5, x6, [sp, #32]
    stp x7, x8, [sp, #48]
    stp x9, x10, [sp, #64]
    stp x11, x12, [sp, #80]
    stp x13, x14, [sp, #96]
    stp x15, x16, [sp, #112]
    str x17, [sp, #128]
    add x16, sp, #144
    stp q0, q1, [x16, #0]
    stp q2, q3, [x16, #32]
    stp q4, q5, [x16, #64]
    stp q6, q7, [x16, #96]
    stp q8, q9, [x16, #128]
    stp q10, q11, [x16, #160]
    stp q12, q13, [x16, #192]
    stp q14, q15, [x16, #224]
    stp q16, q17, [x16, #256]
    stp q18, q19, [x16, #288]
    stp q20, q21, [x16, #320]
    stp q22, q23, [x16, #352]
    stp q24, q25, [x16, #384]
    stp q26, q27, [x16, #416]
    stp q28, q29, [x16, #448]
    stp q30, q31, [x16, #480]
    bl pbThreadLocalAddress
    add x16, sp, #144
    ldp q0, q1, [x16, #0]
    ldp q2, q3, [x16, #32]
    ldp q4, q5, [x16, #64]
    ldp q6, q7, [x16, #96]
    ldp q8, q9, [x16, #128]
    ldp q10, q11, [x16, #160]
    ldp q12, q13, [x16, #192]
    ldp q14, q15, [x16, #224]
    ldp q16, q17, [x16, #256]
    ldp q18, q19, [x16, #288]
    ldp q20, q21, [x16, #320]
    ldp q22, q23, [x16, #352]
    ldp q24, q25, [x16, #384]
    ldp q26, q27, [x16, #416]
    ldp q28, q29, [x16, #448]
    ldp q30, q31, [x16, #480]
    ldp x1, x2, [sp, #0]
    ldp x3, x4, [sp, #16]
    ldp x5, x6, [sp, #32]
    ldp x7, x8, [sp, #48]
    ldp x9, x10, [sp, #64]
    ldp x11, x12, [sp, #80]
    ldp x13, x14, [sp, #96]
    ldp x15, x16, [sp, #112]
    ldr x17, [sp, #128]
    mov sp, x29
    ldp x29, x30, [sp], #16
    ret
    .size pb_tlv_get_addr, .-pb_tlv_get_addr
)");
#endif

#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
extern "C" void pb_tlv_get_addr();
#endif

namespace host::macho {

const void *tlvBootstrap()
{
    return reinterpret_cast<const void *>(&pbTlvBootstrap);
}

const void *tlvGetAddr()
{
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
    return reinterpret_cast<const void *>(&pb_tlv_get_addr);
#else
    return nullptr;
#endif
}

// Each S_THREAD_LOCAL_VARIABLES section in command order, each descriptor's thunk and key set
// (its offset left), one key for the image; its template found as the Mac's loader finds it:
// from the first S_THREAD_LOCAL_REGULAR or S_THREAD_LOCAL_ZEROFILL section to the end of the
// last. A write the Mac would fault at (outside the image, or into memory not writable) is
// refused, never made.
void Image::setUpThreadLocals()
{
    const LoadCommands &l = *layout_;
    if (!(l.flags & MH_HAS_TLV_DESCRIPTORS) ||
        !ruleHolds(Rule::ThreadLocalVariablesKnown, system_, l.sdk))
        return;
    const std::string who = system_.name() + "'s loader";
    const bool partialWritten = ruleHolds(Rule::ThreadLocalPartialDescriptor, system_, l.sdk);
    const bool checked = ruleHolds(Rule::ThreadLocalSetUpChecked, system_, l.sdk);
    const unsigned width = l.pointerSize;
    const uint64_t size = 3 * width; // {thunk, key, offset}

    Template found{nullptr, 0, false};
    uint64_t first = 0;
    for (const Segment &s : l.segmentCommands)
        for (const Section &section : s.sections) {
            const uint32_t type = section.flags & SECTION_TYPE;
            if (type != S_THREAD_LOCAL_REGULAR && type != S_THREAD_LOCAL_ZEROFILL)
                continue;
            if (found.start == nullptr)
                found.start = at(section.addr), first = section.addr;
            found.size = size_t(section.addr + section.size - first);
        }
    found.outside = found.size && (!inImage(first) || !inImage(first + found.size - 1));
    uintptr_t key = 0;
    auto write = [&](uint64_t vmaddr, uintptr_t value, const std::string &what) {
        const uintptr_t where = uintptr_t(at(vmaddr));
        const bool inside = inImage(vmaddr) && inImage(vmaddr + width - 1);
        if (!inside || !writableAt(where) || !writableAt(where + width - 1)) {
            // refusal: thread-locals.descriptor-not-writable
            fail(what + " lies " +
                 (inside ? "in memory that is not writable" : "outside the module") + ": " + who +
                 " writes its thread-local descriptors there, and the simulator would crash");
        }
        std::memcpy(reinterpret_cast<void *>(where), &value, width);
    };
    for (const Segment &s : l.segmentCommands)
        for (const Section &section : s.sections) {
            if ((section.flags & SECTION_TYPE) != S_THREAD_LOCAL_VARIABLES)
                continue;
            // "is not a multiple of": the section's thunks are left, the error dropped.
            if (checked && section.size % size)
                continue;
            uint64_t count = section.size / size;
            if (partialWritten && section.size % size)
                count++; // its thunk and key written past the section's end
            if (count == 0)
                continue;
            if (key == 0) {
                std::lock_guard<std::mutex> hold(templatesLock);
                templates().push_back(found);
                key = templates().size();
            }
            const std::string name = "section " + s.name + "," + section.name;
            for (uint64_t j = 0; j < count; j++) {
                const uint64_t d = section.addr + j * size;
                if (checked) {
                    uint64_t offset = 0;
                    if (inImage(d + 2 * width) && inImage(d + 3 * width - 1))
                        std::memcpy(&offset, at(d + 2 * width), width);
                    if (offset > found.size)
                        break; // "malformed thread-local": it and the rest are left
                }
                const std::string which = name + "'s descriptor " + std::to_string(j);
                write(d, uintptr_t(tlvGetAddr()), which);
                write(d + width, key, which);
            }
        }
}

} // namespace host::macho
