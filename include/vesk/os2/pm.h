// The Presentation Manager's message queue, shared by counted registrations, and the kernel's timers.
// The queue exists while anybody is registered. Registration and deregistration pair up, with the same flags.
#pragma once

#include "vesk/base.h"
#include "vesk/host/pm.h"

namespace os2 {

namespace Queue {
inline constexpr int SERVE = 0x1;     // this holder serves messages
inline constexpr int NO_MORPH = 0x2;  // the process need not stay a PM process for this holder
}  // namespace Queue

struct PmEntries {
    U32 (*create_anchor)(U32 options);
    U32 (*create_queue)(U32 anchor, I32 size);
    int (*destroy_queue)(U32 queue);
    int (*peek_message)(U32 anchor, host::pm::Message* message, U32 window, U32 first, U32 last, U32 remove);
    int (*get_message)(U32 anchor, host::pm::Message* message, U32 window, U32 first, U32 last);
    U32 (*dispatch_message)(U32 anchor, host::pm::Message* message);
    U32 (*last_error)(U32 anchor);
    int (*cancel_shutdown)(U32 queue, int cancel);
};

}  // namespace os2

VESK_API os2::PmEntries PMWIN_entries;
VESK_API void init_PMWIN_entries();

VESK_API U32 Vesk_hab_GET();
VESK_API U32 Vesk_Register_MQ(int flags);
VESK_API void Vesk_Deregister_MQ(int flags);

// Both give 0 at once when another holder serves and force is 0, and croak on the quit message.
// Dispatches the waiting messages and returns their number.
VESK_API int Vesk_Serve_Messages(int force);
// Dispatches messages, adding them to count, until a window is created (1) or destroyed (-1).
VESK_API int Vesk_Process_Messages(int force, I32* count);

// 1 after the full sleep, 0 when it was interrupted. A sleep below the limit starts its timer at high priority.
VESK_API int async_mssleep(U32 milliseconds, U32 limit);

VESK_API U32 msCounter();
// The address of the kernel's local or global information segment.
VESK_API void* InfoTable(int local);
VESK_API U32 myDosGetInfoSeg(void** global, void** local);
