// What the imports of a Mac module bind to in this process, library by library, and the
// system libraries a module may link (MachOImports.cpp); the variadic shims of the aarch64 host
// (MachODarwinArm64.cpp); our dyld_stub_binder (MachOStubBinder.cpp). The rules consult the
// libraries and the variadic imports before anything is mapped; the mapping and the lazy
// binder resolve imports with them.
#ifndef HOST_MACHO_IMPORTS_H
#define HOST_MACHO_IMPORTS_H

#include <cstdint>
#include <string>

namespace host::macho {

// What a Mac module's import resolves to in this process: the simulator's functions to the
// host double, C-library functions to the host's C library, CoreFoundation to our layer, and
// the few libSystem routines Linux lacks (dyld_stub_binder among them) to the loader's own.
// `library` names the install name the import is bound to; null asks for a flat lookup (every
// image), kMainExecutable for the simulator itself. Null for a name it does not know there.
extern const char *const kMainExecutable;
const void *resolveImport(const std::string &name, const char *library);

// Our dyld_stub_binder, for this host's architecture.
const void *dyldStubBinder();

// libSystem's _tlv_bootstrap, to which the linker binds each thread-local descriptor's thunk
// (it stops the process, as the Mac's aborts), and the tlv_get_addr the loader sets in its place
// (MachOThreadLocals.cpp).
const void *tlvBootstrap();
const void *tlvGetAddr();

// Variadic imports, whose arguments Darwin passes otherwise than this host may: true for a C
// function that is variadic and has no shim here (the loader refuses it by name), and the shim
// that takes the place of one that has (null where the host needs none).
bool variadicWithoutShim(const std::string &cName);
const void *darwinVariadic(const std::string &cName);

// The system libraries a module may link, with their compatibility versions.
bool systemLibrary(const std::string &installName, uint32_t *compatibilityVersion);
std::string versionText(uint32_t version); // 0x960000 -> "150.0.0"

} // namespace host::macho

#endif
