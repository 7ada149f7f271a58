// The OS/2 kernel and runtime-library calls that the OS/2 layer makes, on Linux. Those that return a Status answer
// with an OS/2 error number; the others follow the C library, with -1 and errno.
#pragma once

#include <sys/stat.h>
#include <cstddef>
#include <cstdint>

#include "vesk/host/status.h"

namespace host {

inline constexpr uint32_t FOREVER = UINT32_MAX;  // as a time-out in milliseconds

// The process

namespace ProcessType {
inline constexpr int FULL_SCREEN = 0;
inline constexpr int WINDOWED = 2;
inline constexpr int PM = 3;
}  // namespace ProcessType

struct ProcessBlock {
    int type;
};

struct ThreadBlock {
    uint8_t priority_level;
    uint8_t priority_class;
    uint32_t must_complete_depth;
};

Status get_info_blocks(ThreadBlock** thread, ProcessBlock** process);

[[noreturn]] void exit_process(int status);

inline constexpr unsigned FP_EXCEPTION_MASKS = 0x3f;
// Sets the bits of the x87 control word that are under the mask, and returns the word as it was.
unsigned control87(unsigned bits, unsigned mask);

// Priorities. OS/2 gives each thread a class and a level of 0 to 31 within it; a priority word holds the class in its
// high byte and the level in the low one. A process's priority is remembered for every process that this one has given
// one, and Linux's nice value follows it as closely as its 40 steps allow. Once the nice value no longer is the one
// that the word maps to, someone else has changed it, and the word is read from the nice value instead.

namespace PriorityClass {
inline constexpr uint8_t UNCHANGED = 0;
inline constexpr uint8_t IDLE = 1;
inline constexpr uint8_t REGULAR = 2;
inline constexpr uint8_t TIME_CRITICAL = 3;
inline constexpr uint8_t FOREGROUND_SERVER = 4;
}  // namespace PriorityClass

// From the least urgent to the most. Every level of a class is more urgent than every level of the one before.
inline constexpr uint8_t CLASSES_BY_URGENCY[] = {PriorityClass::IDLE, PriorityClass::REGULAR,
                                                 PriorityClass::FOREGROUND_SERVER, PriorityClass::TIME_CRITICAL};
inline constexpr int PRIORITY_LEVELS = 32;
inline constexpr int PRIORITY_WORD_SHIFT = 8;
inline constexpr uint16_t PRIORITY_LEVEL_MASK = 0xff;

enum class PriorityScope { process, process_tree };

Status query_process_priority(int pid, uint16_t* word);
// A pid of 0 is this process. A new class starts at level 0, and the delta then moves the level within it.
Status set_process_priority(PriorityScope scope, uint8_t priority_class, int level_delta, int pid);
// A new class starts at level 0.
Status set_thread_priority(uint8_t priority_class, int level_delta);
Status enter_must_complete();
Status exit_must_complete();

Status query_system_state(uint32_t entities, uint32_t pid, void* buffer, size_t size);

// The system

namespace SystemInfo {
inline constexpr uint32_t BOOT_DRIVE = 5;
inline constexpr uint32_t PROCESSORS = 26;
}  // namespace SystemInfo

// The values numbered first to last. An unknown number is a bad parameter.
Status query_system_info(uint32_t first, uint32_t last, uint32_t* values, size_t size);

struct Version {
    uint32_t major, minor, revision;
};
Version system_version();

struct GlobalInfoSegment {
    uint32_t seconds;
    uint32_t milliseconds;  // since boot
};

struct LocalInfoSegment {
    uint32_t pid;
    uint32_t parent_pid;
};

// The segments never move. No clock interrupt keeps them current: this call does.
Status get_info_segments(GlobalInfoSegment** global, LocalInfoSegment** local);

namespace Popups {
inline constexpr uint32_t ENABLE_HARD_ERRORS = 0x1;
inline constexpr uint32_t DISABLE_EXCEPTIONS = 0x2;
}  // namespace Popups

Status set_error_popups(uint32_t flags);
Status suppress_popups(bool suppress, char log_drive);
Status beep(uint32_t frequency, uint32_t milliseconds);

// Semaphores and timers. Only a timer posts a semaphore, and there are no named ones.

struct EventSemaphore;

Status create_event_semaphore(EventSemaphore** semaphore);
Status open_event_semaphore(const char* name, EventSemaphore** semaphore);
Status close_event_semaphore(EventSemaphore* semaphore);
Status start_timer(uint32_t milliseconds, EventSemaphore* semaphore);
Status wait_event_semaphore(EventSemaphore* semaphore);

uint64_t monotonic_milliseconds();

// Programs

namespace SpawnMode {
inline constexpr int WAIT = 0;
inline constexpr int NO_WAIT = 1;
inline constexpr int OVERLAY = 2;
inline constexpr int SESSION = 4;
inline constexpr int PM = 6;
inline constexpr int MASK = 0x7;
}  // namespace SpawnMode

namespace AppType {
inline constexpr uint32_t NOT_GIVEN = 0;
inline constexpr uint32_t FULL_SCREEN = 1;
inline constexpr uint32_t WINDOWED = 2;
inline constexpr uint32_t PM = 3;
inline constexpr uint32_t MASK = 0x7;
}  // namespace AppType

// Looks the name up as execvp would. Only an ELF file is a program.
Status query_app_type(const char* name, uint32_t* type);

// The child's pid, or in the mode WAIT its wait status. An overlay is an exec.
int spawnv(int mode, const char* path, const char* const* argv);
int spawnvp(int mode, const char* name, const char* const* argv);

// No program can be given arguments of more bytes than this.
size_t argument_limit();

// Files and drives

namespace Attribute {
inline constexpr int READ_ONLY = 0x01;
inline constexpr int HIDDEN = 0x02;
inline constexpr int SYSTEM = 0x04;
inline constexpr int ARCHIVE = 0x20;
}  // namespace Attribute

// Files have no attributes of their own. READ_ONLY stands for the owner's write permission; the others are not kept.
inline int attributes_of(const struct ::stat& status) { return status.st_mode & S_IWUSR ? 0 : Attribute::READ_ONLY; }
int query_attributes(const char* path);
int set_attributes(const char* path, int attributes);

Status query_is_file(int fd, bool* is_file);
// A private copy, closed on exec, which never fills the place of a standard descriptor that is closed.
int duplicate_privately(int fd);
// Locks cover the whole file.
Status lock_file(int fd, bool shared, bool wait);
Status unlock_file(int fd);

namespace Copy {
inline constexpr uint32_t REPLACE = 0x1;
inline constexpr uint32_t APPEND = 0x2;
}  // namespace Copy

Status copy_file(const char* source, const char* target, uint32_t flags);

namespace OpenFlag {
inline constexpr uint32_t OPEN_IF_EXISTS = 0x01;
inline constexpr uint32_t REPLACE_IF_EXISTS = 0x02;
inline constexpr uint32_t CREATE_IF_NEW = 0x10;
}  // namespace OpenFlag

Status open_file(const char* path, uint32_t* handle, uint32_t* action, uint32_t size, uint32_t attributes,
                 uint32_t flags, uint32_t mode, const void* extended_attributes);
Status adjust_handle_limit(int32_t delta, uint32_t* limit);

// There is one drive.
inline char current_drive() { return 'C'; }
int change_drive(char letter);

bool has_drive(const char* path);
bool is_rooted(const char* path);    // a slash comes first, or right after the drive
bool is_relative(const char* path);  // neither a drive nor a leading slash

// Makes a path absolute from its text alone, with forward slashes and without "." and "..". 0, or -1 with errno.
int absolute_path(char* buffer, size_t size, const char* path);

}  // namespace host
