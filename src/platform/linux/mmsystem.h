// timeGetTime and friends live in windows.h here; this header keeps
// `#include <mmsystem.h>` working as it does on Windows.
#include <windows.h>
