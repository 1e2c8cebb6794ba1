// For tests that alter a Mac module: signs its arm64 slices again (ad hoc, as the linker
// signed them), so that the loader's signature check passes and the alteration itself is what
// the test sees. Anything it cannot read it leaves as it is.
#ifndef PBTEST_MACHO_SIGNING_H
#define PBTEST_MACHO_SIGNING_H

#include <string>
#include <vector>

namespace pbtest {

void resignArm64Slices(std::vector<unsigned char> *file);
void resignArm64Slices(std::string *file);

} // namespace pbtest

#endif
