// One reset puts back every part of the host double a session can leave changed: each row
// changes one part as a test or a session would, sees the change, resets, and finds that part
// as the process started it. A part the reset forgets would carry one test's state into the
// next.
#include "HostDouble.h"
#include "loader/DoubleReset.h"

#if !defined(_WIN32)
#include "corefoundation/CoreFoundationLayer.h"

#include "CoreFoundation/CoreFoundation.h"
#endif

#include <gtest/gtest.h>

#include <functional>

namespace {

int drawNothing(XPLMDrawingPhase, int, void *)
{
    return 0;
}

std::string systemPathHandedOut()
{
    char path[host::kSystemPathBuffer] = "unwritten";
    XPLMGetSystemPath(path);
    return path;
}

#if !defined(_WIN32)
bool layerMakesStrings()
{
    CFStringRef made = CFStringCreateWithCString(nullptr, "a", kCFStringEncodingUTF8);
    if (made == nullptr)
        return false;
    CFRelease(made);
    return true;
}
#endif

struct ResetRow {
    const char *part;
    std::function<void()> change;
    std::function<bool()> asStarted;
};

TEST(DoubleReset, PutsEveryPartBackAsTheProcessStartedIt)
{
    const ResetRow rows[] = {
        {"the call log and the log", [] { XPLMDebugString("a line\n"); },
         [] { return host::calls().empty() && host::logText().empty(); }},
        {"the faults", [] { XPLMAppendMenuItem(nullptr, "item", nullptr, 1); },
         [] { return host::faults().empty(); }},
        {"the menus", [] { XPLMAppendMenuItem(XPLMFindPluginsMenu(), "item", nullptr, 1); },
         [] { return host::menu(host::pluginsMenu())->items.empty(); }},
        {"the draw registrations",
         [] { XPLMRegisterDrawCallback(drawNothing, xplm_Phase_Terrain, 1, nullptr); },
         [] { return host::registrations().empty(); }},
        {"the renderer", [] { host::setRenderer(host::Renderer::Modern); },
         [] { return host::renderer() == host::Renderer::OpenGL; }},
        {"the system path", [] { host::setSystemPath("/a/simulator/"); },
         [] { return systemPathHandedOut().empty(); }},
        {"the widgets",
         [] { XPCreateWidget(0, 100, 100, 0, 1, "window", 1, nullptr, xpWidgetClass_MainWindow); },
         [] { return host::liveWidgets().empty(); }},
#if !defined(_WIN32) // the CoreFoundation layer serves Mac code, which the Windows build lacks
        {"the CoreFoundation layer's boot volume", [] { cflayer::setBootVolume("Data"); },
         [] { return cflayer::posixFromHfs("Macintosh HD:X-Plane:") == "/X-Plane"; }},
        {"a failure asked of the CoreFoundation layer",
         [] { cflayer::failAt(cflayer::Step::CreateString); }, layerMakesStrings},
        {"the CoreFoundation objects not released",
         [] { CFStringCreateWithCString(nullptr, "kept", kCFStringEncodingUTF8); },
         [] { return cflayer::liveObjects() == 0; }},
#endif
    };
    for (const ResetRow &row : rows) {
        SCOPED_TRACE(row.part);
        host::resetDouble();
        ASSERT_TRUE(row.asStarted());
        row.change();
        ASSERT_FALSE(row.asStarted()) << "the change changed nothing";
        host::resetDouble();
        EXPECT_TRUE(row.asStarted());
    }
    host::resetDouble();
}

} // namespace
