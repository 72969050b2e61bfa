// Fills the PlatformApi table with the Linux services that need no window: memory, files,
// work queues and threads, sleep, clock, local time, the native dialogs and opening files
// with the default application. Start-up and the tests share it; the message-box and
// clipboard slots (26-28, 31-32) belong to the window code and are left null here.
#pragma once

#include "platforms/src/halvo_platform.h"

// Slots 3-25, 29, 30 and 37, plus the path separator. Dialog slots are left untouched.
void linux_fill_platform_api(PlatformApi* api);
// Runs `which zenity`, then `which kdialog`, and fills the four dialog slots from the first
// family found, or clears them. Returns the family's tool name, or null.
const char* linux_discover_dialogs(PlatformApi* api);

u64 linux_milliseconds(void);
DateTime linux_local_time(void);
void linux_sleep(u32 milliseconds);
