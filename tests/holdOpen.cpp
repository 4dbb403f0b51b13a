// holdOpen read|write|read-shared|all-shared PATH: opens PATH for reading
// or writing, sharing it with readers only (read-shared: opens it for
// reading, sharing it with readers and writers; all-shared: with readers,
// writers and deleters), says "held" and keeps it open until its input
// closes.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    return 2;
  }
  const bool forWriting = std::wcscmp(argv[1], L"write") == 0;
  const bool sharesAll = std::wcscmp(argv[1], L"all-shared") == 0;
  const bool sharesWriting = sharesAll || std::wcscmp(argv[1], L"read-shared") == 0;
  const DWORD sharing =
      FILE_SHARE_READ | (sharesWriting ? FILE_SHARE_WRITE : 0) | (sharesAll ? FILE_SHARE_DELETE : 0);
  const HANDLE file = CreateFileW(argv[2], forWriting ? GENERIC_WRITE : GENERIC_READ, sharing, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  char rest[64];
  while (std::fread(rest, 1, sizeof rest, stdin) > 0) {
  }
  CloseHandle(file);
  return 0;
}
