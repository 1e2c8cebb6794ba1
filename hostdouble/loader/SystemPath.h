// The simulator's folder as XPLMGetSystemPath hands it to a plug-in, in the legacy form of each
// platform, for whoever plays the simulator (the host tool, the tests' fixture): one place
// that knows the three forms.
#ifndef HOST_SYSTEM_PATH_H
#define HOST_SYSTEM_PATH_H

#include "loader/ModuleLoader.h"

#include <filesystem>
#include <string>

namespace host {

// Linux: the folder as it is, '/' at its end. Windows: in the system's code page, as the "A"
// functions take it, '\' at its end. Mac: the HFS path on the boot volume (our CoreFoundation
// layer's), in Mac Roman, ':' at its end. A character the form cannot hold becomes '?'.
enum class SystemPathForm { Linux, Windows, Mac };

// The form a module of `kind` gets on this host: a Mac module the Mac's, the others this
// platform's own.
SystemPathForm systemPathFormOf(ModuleKind kind);

// `folder` in `form`; *carried, when given, says whether the form held every character of its
// name. The Windows form is built into the Windows host double only, the Mac form into the
// others (no Mac module runs under Windows); the other gives "", not carried.
std::string systemPathOf(const std::filesystem::path &folder, SystemPathForm form,
                         bool *carried = nullptr);

} // namespace host

#endif
