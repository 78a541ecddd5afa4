/*
 * Lists monitors, visible top-level windows and process names through Win32 enumeration and joins
 * them into the shareable content. The enumeration callbacks get the result vector through their
 * LPARAM and append to it, so the lists keep the system's order. queryContent() matches windows to
 * names by process id and derives each window's layer from its class and style. No state is kept
 * between calls: each query asks the system afresh, so two queries in a row can differ.
 */
#include "platform/win/content_query.h"

#include <dwmapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "base/name_hash.h"
#include "platform/win/text.h"
#include "platform/win/win_handles.h"

namespace sharecap::platform::win {

namespace {

BOOL CALLBACK addMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM context) {
  auto& monitors = *reinterpret_cast<std::vector<Monitor>*>(context);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  // A monitor whose details cannot be read is skipped. The callback still returns TRUE, since
  // FALSE would end the enumeration and lose the monitors after it.
  if (!GetMonitorInfoW(monitor, &info)) return TRUE;
  const RECT& r = info.rcMonitor;
  // RECT's right and bottom edges are exclusive, so left 1920 and right 3840 give a width of 1920.
  // Monitors left of or above the primary one have negative coordinates.
  monitors.push_back(Monitor{base::nameHash(toUtf8(info.szDevice)),
                             {r.left, r.top, r.right - r.left, r.bottom - r.top}});
  return TRUE;
}

// True when DWM hides the window from view (a window of another virtual desktop, a suspended
// application's). Where DWM cannot tell (wine), nothing is cloaked.
bool isCloaked(HWND window) {
  DWORD cloaked = 0;
  return SUCCEEDED(DwmGetWindowAttribute(window, DWMWA_CLOAKED, &cloaked, sizeof cloaked)) &&
         cloaked != 0;
}

base::PixelRect frameOf(HWND window) {
  RECT r{};
  if (FAILED(DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &r, sizeof r))) {
    GetWindowRect(window, &r);
  }
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

// GetWindowText reads another process's window title without sending it a message, so a window
// that hangs cannot hold the listing up (GetWindowTextLength may send one); the buffer grows
// until the title fits.
std::string textOf(HWND window) {
  for (int size = 256; size <= 65536; size *= 4) {
    std::wstring text(static_cast<std::size_t>(size), L'\0');
    const int read = GetWindowTextW(window, text.data(), size);
    // A title that does not fit is cut to size - 1 characters, so a full buffer may hold a cut
    // title. Reading 255 characters into 256 tries again with 1024, and so on up to 65536; a title
    // that fills even that buffer gives an empty string.
    if (read < size - 1) {
      text.resize(static_cast<std::size_t>(std::max(read, 0)));
      return toUtf8(text);
    }
  }
  return {};
}

std::string classOf(HWND window) {
  wchar_t name[256];
  const int length = GetClassNameW(window, name, 256);
  return length > 0 ? toUtf8(std::wstring_view(name, static_cast<std::size_t>(length))) : "";
}

BOOL CALLBACK addWindow(HWND window, LPARAM context) {
  auto& windows = *reinterpret_cast<std::vector<TopWindow>*>(context);
  if (!IsWindowVisible(window) || IsIconic(window) || isCloaked(window)) return TRUE;
  TopWindow w;
  w.id = windowId(window);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  w.processId = process;
  w.rect = frameOf(window);
  w.title = textOf(window);
  w.className = classOf(window);
  w.toolWindow = (GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0;
  windows.push_back(std::move(w));
  return TRUE;
}

// Every process's image name (its executable's file name), from one snapshot.
std::map<std::uint32_t, std::string> imageNames() {
  std::map<std::uint32_t, std::string> names;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  // This call reports failure as INVALID_HANDLE_VALUE, not null. The map then stays empty and
  // queryContent() gives the applications empty names instead of dropping them.
  if (snapshot == INVALID_HANDLE_VALUE) return names;
  UniqueHandle owned(snapshot);
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    names[entry.th32ProcessID] = toUtf8(entry.szExeFile);
  }
  return names;
}

bool isDesktopWindow(const TopWindow& window) {
  return window.id == windowId(GetShellWindow()) || window.className == "Progman" ||
         window.className == "WorkerW";
}

// The order of the tests matters: a taskbar that also has the tool window style gets the dock
// layer 20, not the floating layer 3, because its class is checked first.
std::int64_t layerOf(const TopWindow& window) {
  if (isDesktopWindow(window)) return kLayerDesktop;
  if (window.className == "Shell_TrayWnd" || window.className == "Shell_SecondaryTrayWnd") {
    return kLayerDock;
  }
  return window.toolWindow ? kLayerFloating : kLayerNormal;
}

}  // namespace

std::vector<Monitor> queryMonitors() {
  std::vector<Monitor> monitors;
  EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&monitors));
  return monitors;
}

std::vector<TopWindow> queryTopWindows() {
  std::vector<TopWindow> windows;
  // EnumWindows goes through the top-level windows from the top of the z-order down, which gives
  // the topmost-first order that callers rely on.
  EnumWindows(addWindow, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

ShareableContent queryContent(bool excludingDesktopWindows) {
  ShareableContent content;
  for (const Monitor& monitor : queryMonitors()) {
    content.displays.push_back(Display{monitor.id, monitor.rect.width, monitor.rect.height});
  }
  // The names are read before the windows, so a process that starts in between can own a listed
  // window and still have no name here; its application then gets an empty one.
  const auto names = imageNames();
  std::vector<std::uint32_t> owners;
  for (const TopWindow& window : queryTopWindows()) {
    if (excludingDesktopWindows && isDesktopWindow(window)) continue;
    Window w;
    w.windowID = window.id;
    if (!window.title.empty()) w.title = window.title;
    w.frame = Rect{static_cast<double>(window.rect.x), static_cast<double>(window.rect.y),
                   static_cast<double>(window.rect.width), static_cast<double>(window.rect.height)};
    w.windowLayer = layerOf(window);
    const auto name = names.find(window.processId);
    w.owningApplication = RunningApplication{static_cast<std::int32_t>(window.processId),
                                             name == names.end() ? "" : name->second};
    // Lists each process once, at the place of its topmost listed window: windows of processes 7,
    // 9 and 7 give the applications 7 and 9. A process whose windows were all skipped above does
    // not appear.
    if (std::find(owners.begin(), owners.end(), window.processId) == owners.end()) {
      owners.push_back(window.processId);
      content.applications.push_back(*w.owningApplication);
    }
    content.windows.push_back(std::move(w));
  }
  return content;
}

void usePhysicalPixels() {
  // Looked up, since older systems (and wine) may not have it.
  using SetContext = BOOL(WINAPI*)(HANDLE);
  HMODULE user = GetModuleHandleW(L"user32.dll");
  auto set = user != nullptr ? reinterpret_cast<SetContext>(reinterpret_cast<void*>(
                                   GetProcAddress(user, "SetProcessDpiAwarenessContext")))
                             : nullptr;
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 is the handle value -4.
  if (set != nullptr && set(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-4)))) return;
  // Reached when the newer function is missing or refuses. This call makes the process aware of
  // one system-wide scale only, so coordinates on a monitor with a different scale may still be
  // virtualised.
  SetProcessDPIAware();
}

}  // namespace sharecap::platform::win
