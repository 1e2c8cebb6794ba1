// The three legacy forms of the simulator's folder.
#include "SystemPath.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include "corefoundation/CoreFoundationLayer.h"
#endif

namespace host {

// Picks a path form from the module kind and renders a folder in it. The platform is settled at
// compile time, so a Windows build ignores the kind. Lost characters are reported through a flag,
// not as an error.
SystemPathForm systemPathFormOf(ModuleKind kind)
{
#if defined(_WIN32)
    (void)kind;
    return SystemPathForm::Windows;
#else
    return kind == ModuleKind::MachO ? SystemPathForm::Mac : SystemPathForm::Linux;
#endif
}

std::string systemPathOf(const std::filesystem::path &folder, SystemPathForm form, bool *carried)
{
    bool all = true;
    std::string path;
    switch (form) {
    case SystemPathForm::Linux:
        path = folder.string();
        if (path.empty() || path.back() != '/')
            path += '/';
        break;
    case SystemPathForm::Windows: {
#if defined(_WIN32)
        const std::wstring wide = folder.wstring();
        BOOL lost = FALSE;
        // With length -1 the size counts the closing NUL. WC_NO_BEST_FIT_CHARS keeps Windows from
        // swapping in a lookalike letter without setting lost.
        int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, nullptr, 0,
                                       "?", &lost);
        // At least one byte, so that dropping the NUL below cannot underflow when the size comes
        // back 0.
        path.assign(size > 0 ? size_t(size) : 1, '\0');
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, path.data(), size, "?",
                            &lost);
        path.resize(path.size() - 1);
        path += "\\";
        all = !lost;
#else
        all = false; // a code page is Windows' own
#endif
        break;
    }
    case SystemPathForm::Mac:
#if defined(_WIN32)
        all = false;
#else
        path = cflayer::hfsFolderFromPosix(folder.u8string(), &all);
#endif
        break;
    }
    if (carried)
        *carried = all;
    return path;
}

} // namespace host
