// The XPLM half of the host double: the call log and fault list shared with the widget half,
// the log, the system path, the plug-ins' modules and the menu model. Drawing, the other half
// of XPLM, is HostDrawing.cpp.
#include "HostDouble.h"
#include "HostState.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace host {

// Keeps everything the host remembers in one State, made on first use and reached by reference
// from here, the drawing code and the widget helpers. Plug-ins come in through the exported
// functions at the end, which log each call; the menu ones then check their arguments and answer
// misuse with a recorded fault and a refusal value. A test reads the results back as copies, and
// chooseMenuItem goes the other way, from captions to the plug-in's handler. Menus are found by
// position, so between resets the list only grows.
State &state()
{
    // Never destroyed: a module unloaded at the program's exit still finds the host to drop
    // its registrations from, whatever order the static objects go in.
    static State &s = *new State;
    return s;
}

namespace {

// Menu IDs are the host's own opaque values: index + 1, never a real address.
XPLMMenuID menuIdFor(size_t index)
{
    return reinterpret_cast<XPLMMenuID>(index + 1);
}

// The pointer goes straight into the menus vector, so it holds only until a menu is added or the
// state is reset; look the ID up again after either.
Menu *findMenu(XPLMMenuID id)
{
    auto index = reinterpret_cast<uintptr_t>(id);
    // Valid IDs run from 1 to the number of menus: with three menus, ID 3 gives menus[2], while
    // null (0) and 4 give nullptr.
    if (index == 0 || index > state().menus.size())
        return nullptr;
    return &state().menus[index - 1];
}

std::string nameOfMenu(XPLMMenuID id)
{
    if (id == nullptr)
        return "null";
    // An ID that fits no menu still gets a printable name, such as "menu?7", so a refused call can
    // be logged.
    if (findMenu(id) == nullptr)
        return "menu?" + std::to_string(reinterpret_cast<uintptr_t>(id));
    return "menu" + std::to_string(reinterpret_cast<uintptr_t>(id));
}

// A pointer the call log names by the order it was first seen in: prefix1, prefix2, ...
std::string internedName(std::vector<const void *> *seen, const void *pointer, const char *prefix)
{
    if (pointer == nullptr)
        return "null";
    auto it = std::find(seen->begin(), seen->end(), pointer);
    // The list is the numbering: a first pointer becomes ref1, a second ref2, and the first seen
    // again is still ref1. Nothing is removed before a reset, which keeps the numbers stable.
    if (it == seen->end()) {
        seen->push_back(pointer);
        // push_back may move the elements, so the old iterator cannot be used for the subtraction
        // below.
        it = seen->end() - 1;
    }
    return prefix + std::to_string(it - seen->begin() + 1);
}

// Item references and menu references share this one list, so the same pointer passed as both
// reads as the same name in the log.
std::string nameOfItemRef(const void *ref)
{
    return internedName(&state().itemRefs, ref, "ref");
}

// A fresh State has no menus at all; this puts the Plugins menu at index 0 before any other can
// take that place, and does nothing once it is there.
void ensurePluginsMenu()
{
    if (state().menus.empty()) {
        Menu plugins;
        plugins.id = menuIdFor(0);
        plugins.caption = "Plugins";
        state().menus.push_back(plugins);
    }
}

} // namespace

std::string Call::text() const
{
    std::string out = op + "(";
    for (size_t i = 0; i < args.size(); i++)
        out += (i ? ", " : "") + args[i];
    return out + ")";
}

namespace detail {
void record(const std::string &op, std::vector<std::string> args)
{
    state().calls.push_back(Call{op, std::move(args)});
}

// Only notes the misuse; the caller must still choose what to answer and return.
void fault(const std::string &what)
{
    state().faults.push_back(what);
}

// The widget half names its callbacks here too, so a function keeps one number across both halves.
std::string nameOfFunction(const void *fn)
{
    return internedName(&state().functions, fn, "fn");
}

std::string quoted(const char *text)
{
    // Without quotation marks, a null pointer stays distinct in the log from the text "null".
    if (text == nullptr)
        return "null";
    return "\"" + std::string(text) + "\"";
}

// Asked before menu handlers, draw callbacks and ordinary widget messages are run: code inside any
// disabled module's address range is not to be entered.
bool isCallable(const void *fn)
{
    for (const auto &range : state().disabledModules)
        if (within(fn, range.first, range.second))
            return false;
    return true;
}
} // namespace detail

void reset()
{
    // Assigns into the same object, so references from state() stay good, but pointers to its
    // menus do not. The plug-in call name and its published buffer live outside State and are
    // kept.
    state() = State{};
    ensurePluginsMenu();
}

std::vector<Call> calls()
{
    return state().calls;
}

std::vector<std::string> callTexts()
{
    std::vector<std::string> out;
    for (const Call &c : state().calls)
        out.push_back(c.text());
    return out;
}

void clearCalls()
{
    state().calls.clear();
}
std::vector<std::string> faults()
{
    return state().faults;
}
std::string logText()
{
    return state().log;
}

namespace {
// Holds the pointer, not a copy of the text, so a name must outlive the call it describes; string
// literals do.
const char *volatile currentPluginCall = nullptr;
char *publishedName = nullptr;
size_t publishedSize = 0;

void setPluginCall(const char *name)
{
    currentPluginCall = name;
    if (publishedName == nullptr)
        return;
    size_t i = 0;
    // Stops one byte early to leave room for the NUL: a 4-byte buffer receives "the" from "the
    // menu handler". A null name leaves an empty string.
    for (; name != nullptr && name[i] != '\0' && i + 1 < publishedSize; i++)
        publishedName[i] = name[i];
    publishedName[i] = '\0';
}
} // namespace
const char *pluginCallName()
{
    return currentPluginCall;
}
void publishPluginCallName(char *buffer, size_t size)
{
    // Size 0 turns publishing off, which guarantees setPluginCall at least one byte for its NUL.
    // The buffer is written at every later change of name, so it must live until another is
    // published.
    publishedName = size > 0 ? buffer : nullptr;
    publishedSize = size;
    setPluginCall(currentPluginCall);
}
// Saves the name in force before replacing it, so calls nest: if a menu handler adds a widget
// callback, the name becomes "a widget callback" and then returns to "the menu handler".
PluginCall::PluginCall(const char *name) : outer_(currentPluginCall)
{
    setPluginCall(name);
}
PluginCall::~PluginCall()
{
    setPluginCall(outer_);
}
void setSystemPath(const std::string &path)
{
    // The simulator's folder paths fit the buffer plug-ins hand it; a session that asks for a
    // longer one is a fault of the session, and the path is never written past the buffer.
    if (path.size() + 1 > kSystemPathBuffer)
        detail::fault("a system path of " + std::to_string(path.size()) +
                      " bytes does not fit, with its NUL, the " +
                      std::to_string(kSystemPathBuffer) + "-byte buffer plug-ins give");
    state().systemPath = path.substr(0, kSystemPathBuffer - 1);
}

// Forgets what the module with code in this address range registered: draw callbacks by their
// function, menus by creator or handler, items by the code that appended them.
void dropModule(uintptr_t begin, uintptr_t end)
{
    using detail::within;
    auto &regs = state().registrations;
    regs.erase(std::remove_if(regs.begin(), regs.end(),
                              [&](const Registration &r) {
                                  return within(reinterpret_cast<const void *>(r.callback), begin,
                                                end);
                              }),
               regs.end());
    // A dropped menu keeps its place (menu IDs are indexes) but has no items and no handler.
    std::vector<XPLMMenuID> dropped;
    for (Menu &m : state().menus)
        if (within(m.origin, begin, end) ||
            within(reinterpret_cast<const void *>(m.handler), begin, end)) {
            m.items.clear();
            m.handler = nullptr;
            m.caption.clear();
            dropped.push_back(m.id);
        }
    // A second pass is needed because an item from another module may open a menu dropped above.
    // Ordinary items have a null submenu and never match, as menu IDs start at 1.
    for (Menu &m : state().menus)
        m.items.erase(std::remove_if(m.items.begin(), m.items.end(),
                                     [&](const MenuItem &item) {
                                         return within(item.origin, begin, end) ||
                                                std::count(dropped.begin(), dropped.end(),
                                                           item.submenu) > 0;
                                     }),
                      m.items.end());
    // Otherwise a module loaded later at the same addresses would count as disabled.
    auto &off = state().disabledModules;
    off.erase(std::remove(off.begin(), off.end(), std::make_pair(begin, end)), off.end());
}

void setModuleDisabled(uintptr_t begin, uintptr_t end, bool disabled)
{
    auto &off = state().disabledModules;
    // Removing the exact range first keeps at most one entry for it, so disabling twice is undone
    // by enabling once.
    off.erase(std::remove(off.begin(), off.end(), std::make_pair(begin, end)), off.end());
    if (disabled)
        off.emplace_back(begin, end);
}

XPLMMenuID pluginsMenu()
{
    ensurePluginsMenu();
    return state().menus[0].id;
}

std::optional<Menu> menu(XPLMMenuID id)
{
    ensurePluginsMenu();
    if (Menu *m = findMenu(id))
        return *m;
    return std::nullopt;
}

// Follows captions down from the Plugins menu: {"Tools", "Options"} finds Tools, enters its
// submenu, then calls that submenu's handler with the reference of Options. True means the handler
// was called; on failure the reason goes to error, if given.
bool chooseMenuItem(const std::vector<std::string> &captions, std::string *error)
{
    ensurePluginsMenu();
    auto fail = [&](const std::string &why) {
        if (error)
            *error = why;
        return false;
    };
    if (captions.empty())
        return fail("empty menu path");
    Menu *current = &state().menus[0];
    std::string walked = current->caption;
    for (size_t i = 0; i < captions.size(); i++) {
        // Among items with equal captions, the first appended wins.
        auto item = std::find_if(current->items.begin(), current->items.end(),
                                 [&](const MenuItem &it) { return it.caption == captions[i]; });
        if (item == current->items.end())
            return fail("no item \"" + captions[i] + "\" in menu \"" + walked + "\"");
        walked += "/" + captions[i];
        if (i + 1 < captions.size()) {
            Menu *next = findMenu(item->submenu);
            if (next == nullptr)
                return fail("\"" + walked + "\" opens no submenu");
            current = next;
            continue;
        }
        // Only the last caption gets this far, and it must name a command.
        if (item->submenu != nullptr)
            return fail("\"" + walked + "\" opens a submenu; it is not a command");
        if (current->handler == nullptr)
            return fail("menu \"" + current->caption + "\" has no handler");
        if (!detail::isCallable(reinterpret_cast<const void *>(current->handler)))
            return fail("\"" + walked + "\" belongs to a disabled plug-in");
        // Copy what the call needs: the handler may append to the menus.
        XPLMMenuHandler_f handler = current->handler;
        void *menuRef = current->menuRef;
        void *itemRef = item->itemRef;
        // Names the running plug-in code until this function returns, when the outer name comes
        // back.
        PluginCall call("the menu handler");
        handler(menuRef, itemRef);
        return true;
    }
    return fail("unreachable");
}

} // namespace host

using host::detail::quoted;
using host::detail::record;

extern "C" {

HOST_CORE_API XPLMMenuID XPLMFindPluginsMenu(void)
{
    record("XPLMFindPluginsMenu", {});
    return host::pluginsMenu();
}

HOST_CORE_API int XPLMAppendMenuItem(XPLMMenuID inMenu, const char *inItemName, void *inItemRef,
                                     int inForceEnglish)
{
    // Logged before the checks, so refused calls appear in the call log as well.
    record("XPLMAppendMenuItem", {host::nameOfMenu(inMenu), quoted(inItemName),
                                  host::nameOfItemRef(inItemRef), std::to_string(inForceEnglish)});
    host::Menu *m = host::findMenu(inMenu);
    if (m == nullptr) {
        host::detail::fault("XPLMAppendMenuItem: no such menu " + host::nameOfMenu(inMenu));
        return -1;
    }
    if (inItemName == nullptr) {
        host::detail::fault("XPLMAppendMenuItem: a null item name for " + host::nameOfMenu(inMenu));
        return -1;
    }
    // The return address lies in the calling module's code, which is how dropModule later knows
    // whose item this is. It has to be read here in the exported function itself; in a helper it
    // would point back into the host.
    m->items.push_back(host::MenuItem{inItemName, inItemRef, nullptr, __builtin_return_address(0)});
    // The zero-based position is what XPLMCreateMenu expects as inParentItem.
    return static_cast<int>(m->items.size() - 1);
}

HOST_CORE_API XPLMMenuID XPLMCreateMenu(const char *inName, XPLMMenuID inParentMenu,
                                        int inParentItem, XPLMMenuHandler_f inHandler,
                                        void *inMenuRef)
{
    record("XPLMCreateMenu",
           {quoted(inName), host::nameOfMenu(inParentMenu), std::to_string(inParentItem),
            host::detail::nameOfFunction(reinterpret_cast<void *>(inHandler)),
            host::nameOfItemRef(inMenuRef)});
    // The host needs a name even for a submenu, whose name it never shows.
    if (inName == nullptr || *inName == '\0') {
        host::detail::fault(std::string("XPLMCreateMenu: ") + (inName ? "an empty" : "a null") +
                            " menu name (a menu needs a name, even a submenu)");
        return nullptr;
    }
    host::Menu *parent = host::findMenu(inParentMenu);
    // A null parent is allowed and makes a menu attached to no item; any other parent must exist
    // and hold the item.
    if (inParentMenu != nullptr && (parent == nullptr || inParentItem < 0 ||
                                    inParentItem >= static_cast<int>(parent->items.size()))) {
        host::detail::fault("XPLMCreateMenu: no item " + std::to_string(inParentItem) + " in " +
                            host::nameOfMenu(inParentMenu));
        return nullptr;
    }
    host::Menu created;
    // Taken before the push, the size is the new menu's index: with only the Plugins menu present,
    // the index is 1 and the ID 2.
    created.id = host::menuIdFor(host::state().menus.size());
    created.caption = inName;
    created.handler = inHandler;
    created.menuRef = inMenuRef;
    created.origin = __builtin_return_address(0);
    host::state().menus.push_back(created);
    // The push above may have moved the menus, so parent serves only as a yes or no here and the
    // menu is looked up afresh.
    if (parent)
        host::findMenu(inParentMenu)->items[inParentItem].submenu = created.id;
    return created.id;
}

HOST_CORE_API void XPLMGetSystemPath(char *outSystemPath)
{
    record("XPLMGetSystemPath", {"buffer"});
    const std::string &path = host::state().systemPath;
    // The extra byte is the NUL. No size is passed in, so the caller's buffer must hold
    // kSystemPathBuffer bytes, the limit setSystemPath cuts the path to.
    std::memcpy(outSystemPath, path.c_str(), path.size() + 1);
}

HOST_CORE_API void XPLMDebugString(const char *inString)
{
    record("XPLMDebugString", {quoted(inString)});
    // A null string is logged as a call but adds nothing to the log text.
    if (inString)
        host::state().log += inString;
}

} // extern "C"
