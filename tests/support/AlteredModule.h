// For tests that alter the built Mac module: a copy of it with a name changed, its arm64
// slices signed again (ad hoc, as the linker signed them) so that the loader's signature check
// passes and the alteration itself is what the test sees, and the loading of such bytes.
#ifndef PBTEST_ALTERED_MODULE_H
#define PBTEST_ALTERED_MODULE_H

#include "loader/ModuleLoader.h"

#include <memory>
#include <string>
#include <vector>

namespace pbtest {

// Signs each arm64 slice again; anything it cannot read it leaves as it is.
void resignArm64Slices(std::vector<unsigned char> *file);
void resignArm64Slices(std::string *file);

// The built module (PB_TEST_MODULE) with every occurrence of `from` replaced by `to` (of the
// same length, so nothing moves), signed again; *count receives how many there were.
std::string builtModuleRenaming(const std::string &from, const std::string &to, size_t *count);

// Loads a module from bytes, through a scratch file removed again at once; a Mac module as
// `system`'s loader loads it (null: the suite's system).
std::unique_ptr<host::LoadedModule> loadFromBytes(const std::string &bytes, std::string *error,
                                                  const host::macho::MacSystem *system = nullptr);

} // namespace pbtest

#endif
