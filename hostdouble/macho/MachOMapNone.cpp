// The Windows host double's stand-in for the mapping stage: Mac modules run in the Linux host
// double only, so no image is ever made here, and the two members the module loader names
// need no more than this.
#include "MachODecode.h"
#include "MachOLoader.h"

namespace host::macho {

Image::~Image() = default;

void *Image::findExport(const std::string &, std::string *) const
{
    return nullptr;
}

} // namespace host::macho
