// The host double: our stand-in for the simulator's XPLM and XPWidgets libraries, as the
// tests and the command-line host see it. It implements the twelve host operations the way
// the simulator does and lets a test read what the module asked of the host (the call log,
// menus, draw registrations, widgets, the log) and act as the user and the host would: run a
// frame, choose a menu item, click a box or a button, click a window's close box.
#ifndef HOST_DOUBLE_H
#define HOST_DOUBLE_H

#include "PBHostInterface.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// On Windows the double is two DLLs, like the simulator's: XPLM_64 (the call log, menus,
// drawing, log, system path) and XPWidgets_64 (the widgets).
#if defined(_WIN32)
#if defined(XPLM_64_EXPORTS)
#define HOST_CORE_API __declspec(dllexport)
#else
#define HOST_CORE_API __declspec(dllimport)
#endif
#if defined(XPWidgets_64_EXPORTS)
#define HOST_WIDGETS_API __declspec(dllexport)
#else
#define HOST_WIDGETS_API __declspec(dllimport)
#endif
#else
#define HOST_CORE_API
#define HOST_WIDGETS_API
#endif

namespace host {

// One call the module made into the host, with its arguments as readable text: integers in
// decimal, texts quoted, null as "null", and the host's own objects by name ("menu1", "w3",
// "fn1" for the first callback seen, "ref1" for the first item reference seen).
struct Call {
    std::string op;
    std::vector<std::string> args;
    HOST_CORE_API std::string text() const; // op(arg, arg, ...)
};

// ---- state common to both libraries (XPLM side) ----
// Forgets everything of this half (calls, faults, log, system path, menus, registrations,
// renderer): host::resetDouble() (loader/DoubleReset.h) resets it and every other part.
HOST_CORE_API void reset();
HOST_CORE_API std::vector<Call> calls();            // in order
HOST_CORE_API std::vector<std::string> callTexts(); // calls() as text
HOST_CORE_API void clearCalls();
HOST_CORE_API std::vector<std::string> faults(); // misuse of the host the module committed
HOST_CORE_API std::string logText();             // everything XPLMDebugString was given
// The simulator's folder as XPLMGetSystemPath hands it out. It must fit, with its NUL, the
// buffer plug-ins give (the simulator's own paths always do); a longer one is a fault.
constexpr size_t kSystemPathBuffer = 1024;
HOST_CORE_API void setSystemPath(const std::string &path);

// ---- menus ----
struct MenuItem {
    std::string caption;
    void *itemRef = nullptr;
    XPLMMenuID submenu = nullptr; // set when a menu was created on this item
    const void *origin = nullptr; // the code that appended it
};
struct Menu {
    XPLMMenuID id = nullptr;
    std::string caption;
    XPLMMenuHandler_f handler = nullptr;
    void *menuRef = nullptr;
    std::vector<MenuItem> items;
    const void *origin = nullptr; // the code that created it
};
HOST_CORE_API XPLMMenuID pluginsMenu();
HOST_CORE_API std::optional<Menu> menu(XPLMMenuID id);
// Chooses the item reached by following captions from the Plugins menu, as the user would,
// calling the owning menu's handler. Returns false and says why when the path leads nowhere.
HOST_CORE_API bool chooseMenuItem(const std::vector<std::string> &captions,
                                  std::string *error = nullptr);

// ---- drawing ----
// The host's drawing phases, in the order it draws them each frame.
HOST_CORE_API const std::vector<int> &drawingPhases();
// The legacy 3-D phases (FirstScene to LastScene: Terrain, Airports, Vectors, Objects,
// Airplanes among them), and the Window phase, where plug-ins' floating windows are drawn.
constexpr int kFirstScenePhase = 0, kLastScenePhase = 30, kWindowPhase = 50;
HOST_CORE_API bool isScenePhase(int phase);
// The Modern3D phase (31): the host knows it, so a registration there succeeds, but this
// double draws no 3-D of its own there and never calls it.
constexpr int kModern3DPhase = 31;
// Whether the host has this drawing phase: registering for one it lacks answers 0.
HOST_CORE_API bool isKnownPhase(int phase);
// "Terrain (5)", "phase 7 (7)": a phase as the double's messages name it.
HOST_CORE_API std::string phaseName(int phase);
// The eight phases by the names the SDK gives them (xplm_Phase_Terrain and so on), in the order
// PhaseBlanker's window lists them, in which the host tool and the tests show them too: the
// one table of names and numbers outside the plug-in.
struct NamedPhase {
    const char *name;
    int phase;
};
HOST_CORE_API const std::vector<NamedPhase> &namedPhases();
// The renderer the simulator draws with. OpenGL (the default; X-Plane 11.50 can still run it)
// calls every phase. The modern ones (Vulkan or Metal, from X-Plane 11.50, and X-Plane 12) no
// longer call the scene phases: a callback registered there is never asked (registering still
// succeeds: the SDK answers 0 only for a phase the host does not have, and these it has) and
// the scene is drawn regardless.
enum class Renderer { OpenGL, Modern };
HOST_CORE_API void setRenderer(Renderer renderer); // reset() goes back to OpenGL
HOST_CORE_API Renderer renderer();
struct Frame {
    std::map<int, bool> drawn;      // phase -> drawn this frame
    std::set<int> notCalled;        // phases the renderer drew without their callbacks
    bool pluginWindowsDrawn = true; // the Window phase was drawn, and the plug-ins' windows
    HOST_CORE_API bool isDrawn(int phase) const;
    HOST_CORE_API bool isCalled(int phase) const;
};
// Runs one frame: before-callbacks of each phase the renderer calls (a 0 answer skips the
// phase), then the after-callbacks of the phases drawn.
HOST_CORE_API Frame runFrame();
// Whether the last frame drew the plug-ins' windows (true before any frame). Clicks reach a
// window either way: the SDK says nothing of a window its Window phase did not draw.
HOST_CORE_API bool pluginWindowsDrawn();
struct Registration {
    XPLMDrawCallback_f callback;
    int phase;
    int wantsBefore;
    void *refcon;
    bool operator==(const Registration &o) const
    {
        return callback == o.callback && phase == o.phase && wantsBefore == o.wantsBefore &&
               refcon == o.refcon;
    }
};
// Live draw registrations, oldest first. Each register adds one, an identical repeat too (and
// that is a fault: the host's contract asks for a refcon of its own each time); each unregister
// removes one that matches all four values, and answers 0 when none does.
HOST_CORE_API std::vector<Registration> registrations();

// ---- plug-in modules ----
// The host knows a module by where its code and data lie, [begin, end): what a module
// created (menus, menu items, widgets) is told by the code that asked for it, its callbacks
// by their addresses. Unloading drops all of it (dropModule here, dropModuleWidgets in the
// widget half: the module loader calls both), so no later frame or click calls into code
// that is gone; while a module is disabled the host calls none of its callbacks (its hidden
// phases are drawn again, its menu commands and widget functions are not called).
HOST_CORE_API void dropModule(uintptr_t begin, uintptr_t end);
HOST_CORE_API void setModuleDisabled(uintptr_t begin, uintptr_t end, bool disabled);

// Where the host is inside the plug-in's code: the entry point or kind of callback it called
// and has not yet returned from, innermost first ("XPluginEnable", "a draw callback"), or null
// between calls. Read from a signal handler to say where a crash happened, so it is a plain
// pointer to a static text.
HOST_CORE_API const char *pluginCallName();
// Also keeps a copy of that name in `buffer` (cut to fit, "" between calls) from now on, for a
// process that outlives this one: the host tool's waiting process reads it after a crash or an
// _exit.
HOST_CORE_API void publishPluginCallName(char *buffer, size_t size);
// Marks a call into the plug-in for its lifetime; calls nest (a widget callback inside
// XPluginStart).
class HOST_CORE_API PluginCall {
  public:
    explicit PluginCall(const char *name);
    ~PluginCall();
    PluginCall(const PluginCall &) = delete;
    PluginCall &operator=(const PluginCall &) = delete;

  private:
    const char *outer_;
};

// ---- widgets (XPWidgets side) ----
// Forgets every widget: the widget half's reset (host::resetDouble() calls both halves').
HOST_WIDGETS_API void resetWidgets();
// Drops the widgets a module created or gave a widget function, as dropModule does the rest.
HOST_WIDGETS_API void dropModuleWidgets(uintptr_t begin, uintptr_t end);
struct Widget {
    XPWidgetID id = nullptr;
    int left = 0, top = 0, right = 0, bottom = 0;
    int visible = 0;
    std::string descriptor;
    int isRoot = 0;
    XPWidgetID parent = nullptr;
    XPWidgetClass widgetClass = 0;
    std::map<int, intptr_t> properties;
    std::vector<XPWidgetID> children;
    int functionCount = 0;
    HOST_WIDGETS_API intptr_t property(int id) const; // 0 for one never set
};
HOST_WIDGETS_API std::vector<Widget> liveWidgets(); // in creation order
// The live widgets the screen shows: none when the last frame skipped the Window phase, and
// none of a disabled plug-in's (clicks do not reach those either).
HOST_WIDGETS_API std::vector<Widget> shownWidgets();
HOST_WIDGETS_API std::optional<Widget> widget(XPWidgetID id);
HOST_WIDGETS_API bool isLive(XPWidgetID id);
// Widgets found by what the user sees: the check box standing in the row of a caption, a
// push button by its caption, the live main windows. Null when there is none.
HOST_WIDGETS_API XPWidgetID findCheckBoxInRow(const std::string &caption);
HOST_WIDGETS_API XPWidgetID findButton(const std::string &caption);
HOST_WIDGETS_API std::vector<XPWidgetID> mainWindows();
// The name the call log gives a widget ("w3"), so a test can expect calls on a widget it
// found by what it shows.
HOST_WIDGETS_API std::string widgetName(XPWidgetID id);
// Sends a message as the widget library does: to the widget's functions (newest first),
// then up the parents until one answers 1. Returns that answer (0 when nobody handled it).
HOST_WIDGETS_API int sendMessage(XPWidgetID target, XPWidgetMessage message, intptr_t param1,
                                 intptr_t param2);
// User actions, performed as the standard widgets perform them.
HOST_WIDGETS_API void
clickCheckBox(XPWidgetID box); // state flips, then xpMsg_ButtonStateChanged goes up
HOST_WIDGETS_API void
pressButton(XPWidgetID button); // xpMsg_PushButtonPressed with param1 = the button
HOST_WIDGETS_API void
clickCloseBox(XPWidgetID window); // xpMessage_CloseButtonPushed to the main window

// Message numbers the library itself sends.
enum { xpMsg_Create = 1, xpMsg_Destroy = 2 };

// ---- shared between the two libraries; not for tests ----
namespace detail {
HOST_CORE_API void record(const std::string &op, std::vector<std::string> args);
HOST_CORE_API void fault(const std::string &what);
HOST_CORE_API std::string nameOfFunction(const void *fn);
HOST_CORE_API std::string quoted(const char *text);
HOST_CORE_API bool isCallable(const void *fn); // false for code of a disabled module
inline bool within(const void *p, uintptr_t begin, uintptr_t end)
{
    return reinterpret_cast<uintptr_t>(p) >= begin && reinterpret_cast<uintptr_t>(p) < end;
}
} // namespace detail

} // namespace host

#endif
