// launchWide PROGRAM [ARG...]: runs PROGRAM with the arguments and exits with
// its status. "\uXXXX" in an argument stands for that one UTF-16 unit, so a
// test can pass names that no UTF-8 command line carries, a lone surrogate
// among them. Arguments are quoted whole; they may not hold quotes.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::wstring unescape(const wchar_t* text) {
  std::wstring units;
  for (; *text != 0; ++text) {
    if (text[0] == L'\\' && text[1] == L'u' && std::wcslen(text) >= 6) {
      units += static_cast<wchar_t>(std::wcstoul(std::wstring(text + 2, 4).c_str(), nullptr, 16));
      text += 5;
    } else {
      units += *text;
    }
  }
  return units;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring line;
  for (int i = 1; i < argc; ++i) {
    line += (i > 1 ? L" \"" : L"\"") + unescape(argv[i]) + L"\"";
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (argc < 2 ||
      !CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    return 255;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 255;
  GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}
