// sharecap-test-window.exe: windows of known colours and titles for the tests of sharecap.exe
// under wine, and a launcher that makes the program under test its child.
//
//   sharecap-test-window.exe [--window LOOK]... [--child LOOK]... [-- PROGRAM ARGUMENT...]
//   LOOK: X,Y,WIDTH,HEIGHT,RRGGBB,TITLE
//
// Shows each window (a popup of one colour at that place and size; \uXXXX in a title is that
// UTF-16 unit), and each --child window from a child process of its own (a descendant of this
// one, kept until this one ends). Without a program it writes "READY" and a line feed to standard
// output once they are shown and keeps them until its standard input ends. With one, it starts the
// program with its own standard streams, keeps the windows while the program runs and ends with its
// status.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Look {
  int x = 0, y = 0, width = 0, height = 0;
  COLORREF colour = 0;
  std::wstring title;
};

std::wstring unescape(const std::wstring& text) {
  std::wstring out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, L"\\u") == 0 && i + 6 <= text.size()) {
      out += static_cast<wchar_t>(std::wcstoul(text.substr(i + 2, 4).c_str(), nullptr, 16));
      i += 5;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool parse(const std::wstring& text, Look& look) {
  unsigned rgb = 0;
  int consumed = 0;
  if (std::swscanf(text.c_str(), L"%d,%d,%d,%d,%x,%n", &look.x, &look.y, &look.width, &look.height,
                   &rgb, &consumed) < 5 ||
      consumed == 0) {
    return false;
  }
  look.colour = RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
  look.title = unescape(text.substr(static_cast<std::size_t>(consumed)));
  return true;
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_PAINT) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    auto brush = reinterpret_cast<HBRUSH>(GetWindowLongPtrW(window, GWLP_USERDATA));
    RECT all;
    GetClientRect(window, &all);
    FillRect(dc, &all, brush);
    EndPaint(window, &paint);
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

HWND show(const Look& look) {
  HWND window = CreateWindowExW(0, L"SharecapTestWindow", look.title.c_str(), WS_POPUP, look.x,
                                look.y, look.width, look.height, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) return nullptr;
  SetWindowLongPtrW(window, GWLP_USERDATA,
                    reinterpret_cast<LONG_PTR>(CreateSolidBrush(look.colour)));
  ShowWindow(window, SW_SHOWNOACTIVATE);
  UpdateWindow(window);
  return window;
}

// Serves the windows' messages until `process` ends (or, without one, until the thread that
// waits for the end of standard input posts WM_QUIT).
void serve(HANDLE process) {
  for (;;) {
    const DWORD woken = MsgWaitForMultipleObjects(process != nullptr ? 1 : 0, &process, FALSE,
                                                  INFINITE, QS_ALLINPUT);
    if (process != nullptr && woken == WAIT_OBJECT_0) return;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) return;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}

// Starts this program again with `--window look` and waits until its window shows. The child
// ends when its standard input does, that is with this process.
bool startChild(const std::wstring& look) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE inRead, inWrite, outRead, outWrite;
  if (!CreatePipe(&inRead, &inWrite, &inherit, 0) ||
      !CreatePipe(&outRead, &outWrite, &inherit, 0)) {
    return false;
  }
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring line = std::wstring(L"\"") + self + L"\" --window \"" + look + L"\"";
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &started)) {
    return false;
  }
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  CloseHandle(inRead);
  CloseHandle(outWrite);
  char ready[6];
  DWORD read = 0;
  return ReadFile(outRead, ready, sizeof ready, &read, nullptr) && read > 0;
}

std::wstring quoted(const std::wstring& argument) {
  std::wstring out = L"\"";
  for (wchar_t c : argument) {
    if (c == L'"') out += L'\\';
    out += c;
  }
  return out + L"\"";
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<Look> looks;
  std::vector<std::wstring> children;
  std::wstring program;
  for (int i = 1; i < count; ++i) {
    const std::wstring argument = argv[i];
    if (argument == L"--window" && i + 1 < count) {
      Look look;
      if (!parse(argv[++i], look)) return 2;
      looks.push_back(look);
    } else if (argument == L"--child" && i + 1 < count) {
      children.push_back(argv[++i]);
    } else if (argument == L"--") {
      for (int j = i + 1; j < count; ++j) program += (j > i + 1 ? L" " : L"") + quoted(argv[j]);
      break;
    } else {
      return 2;
    }
  }
  WNDCLASSW type{};
  type.lpfnWndProc = windowProcedure;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = L"SharecapTestWindow";
  type.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  RegisterClassW(&type);
  for (const Look& look : looks) {
    if (show(look) == nullptr) return 2;
  }
  GdiFlush();
  for (const std::wstring& child : children) {
    if (!startChild(child)) return 2;
  }
  if (program.empty()) {
    std::printf("READY\n");
    std::fflush(stdout);
    const DWORD thread = GetCurrentThreadId();
    std::thread([thread] {
      char buffer[256];
      DWORD read = 0;
      while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &read, nullptr) &&
             read > 0) {
      }
      PostThreadMessageW(thread, WM_QUIT, 0, 0);
    }).detach();
    serve(nullptr);
    return 0;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, program.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &started)) {
    return 127;
  }
  CloseHandle(started.hThread);
  serve(started.hProcess);
  DWORD status = 1;
  GetExitCodeProcess(started.hProcess, &status);
  return static_cast<int>(status);
}
