// The Presentation Manager, without a display: one anchor block, one message queue inside the process, and fixed
// tables of system values and device capabilities. Its calls are entries of the system DLLs "pmwin" and "pmgpi".
#pragma once

#include <cstdint>

namespace host::pm {

struct Message {
    uint32_t window;
    uint32_t number;
    uint32_t parameters[2];
    uint32_t time;
    int32_t pointer_x;
    int32_t pointer_y;
};

inline constexpr uint32_t WINDOW_CREATED = 0x01;
inline constexpr uint32_t WINDOW_DESTROYED = 0x02;
inline constexpr uint32_t QUIT = 0x2a;  // also what waiting on an empty queue gives

inline constexpr uint32_t DESKTOP = 1;  // the only window

// An error id has the number in its low half and the severity in its high half.
inline constexpr uint32_t INVALID_WINDOW = 0x1001;
inline constexpr uint32_t INVALID_QUEUE = 0x1002;
inline constexpr uint32_t NO_QUEUE = 0x1036;
inline constexpr uint32_t NOT_A_PM_PROCESS = 0x1051;

// False when there is no such queue, or it is full.
bool post_message(uint32_t queue, const Message& message);

}  // namespace host::pm
