// The stand-in for the OS/2 kernel answers with OS/2 error numbers, as the real one does, and has their texts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

using Status = uint32_t;

namespace Error {
inline constexpr Status NONE = 0;
inline constexpr Status FILE_NOT_FOUND = 2;
inline constexpr Status PATH_NOT_FOUND = 3;
inline constexpr Status TOO_MANY_FILES = 4;
inline constexpr Status ACCESS_DENIED = 5;
inline constexpr Status BAD_HANDLE = 6;
inline constexpr Status NO_MEMORY = 8;
inline constexpr Status GENERAL_FAILURE = 31;
inline constexpr Status LOCK_VIOLATION = 33;
inline constexpr Status TOO_MANY_LOCKS = 36;
inline constexpr Status NOT_SUPPORTED = 50;
inline constexpr Status BAD_PARAMETER = 87;
inline constexpr Status INTERRUPTED = 95;
inline constexpr Status BROKEN_PIPE = 109;
inline constexpr Status OPEN_FAILED = 110;
inline constexpr Status BUFFER_TOO_SMALL = 111;
inline constexpr Status DISK_FULL = 112;
inline constexpr Status TIMED_OUT = 121;
inline constexpr Status MODULE_NOT_FOUND = 126;
inline constexpr Status ENTRY_NOT_FOUND = 127;
inline constexpr Status SEMAPHORE_NOT_FOUND = 187;
inline constexpr Status NOT_A_PROGRAM = 193;
inline constexpr Status NAME_TOO_LONG = 206;
inline constexpr Status BAD_PIPE = 230;
inline constexpr Status PIPE_BUSY = 231;
inline constexpr Status NO_CLIENT = 233;
inline constexpr Status MORE_DATA = 234;
inline constexpr Status NO_SUCH_PROCESS = 303;
inline constexpr Status MESSAGE_NOT_FOUND = 317;
}  // namespace Error

// The error number that says what an errno value says.
Status status_of(int error);

// The text of an error as the system message file has it: "SYSnnnn: ", a sentence and CR LF. It is not terminated.
Status get_message(Status number, char* buffer, size_t size, size_t* length);

}  // namespace host
