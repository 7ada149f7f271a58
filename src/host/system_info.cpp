// What the kernel tells about the system, from Linux where it has the figure, and the controls of a screen and a
// speaker that are not there.
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "host/kernel.h"

namespace host {

Version system_version() {
    Version version = {};
    utsname system;
    if (uname(&system) == 0) sscanf(system.release, "%u.%u.%u", &version.major, &version.minor, &version.revision);
    return version;
}

// Figures too large for a word read as the largest positive one.
static uint32_t capped(uint64_t figure) { return std::min<uint64_t>(figure, INT32_MAX); }

Status query_system_info(uint32_t first, uint32_t last, uint32_t* values, size_t size) {
    constexpr uint32_t ADDRESS_SPACE_MEGABYTES = 4096;
    struct sysinfo memory = {};
    sysinfo(&memory);
    auto bytes = [&](uint64_t units) { return capped(units * memory.mem_unit); };
    Version version = system_version();
    uint64_t now = time(nullptr);

    const uint32_t table[] = {
        PATH_MAX,
        1,  // text sessions
        1,  // PM sessions
        0,  // DOS sessions
        static_cast<uint32_t>(current_drive() - 'A' + 1),
        1,    // priorities vary dynamically
        1,    // longest wait for the processor, in seconds
        1,    // shortest time slice, in milliseconds
        100,  // longest
        capped(sysconf(_SC_PAGESIZE)),
        version.major,
        version.minor,
        version.revision,
        static_cast<uint32_t>(monotonic_milliseconds()),
        static_cast<uint32_t>(now),
        static_cast<uint32_t>(now >> 32),
        bytes(memory.totalram),
        bytes(memory.totalram - memory.freeram),
        bytes(uint64_t{memory.freeram} + memory.freeswap),
        bytes(memory.freeram),                  // private memory to be had
        bytes(memory.freeram),                  // shared
        capped(10'000 / sysconf(_SC_CLK_TCK)),  // the clock's interval, in tenths of a millisecond
        NAME_MAX,
        0,  // the full-screen session in the foreground
        capped(getpid()),
        capped(sysconf(_SC_NPROCESSORS_ONLN)),
        0,  // private high memory
        0,  // shared high memory
        capped(sysconf(_SC_CHILD_MAX)),
        ADDRESS_SPACE_MEGABYTES,
        0,  // no video BIOS
    };
    if (first < 1 || first > last || last > std::size(table)) return Error::BAD_PARAMETER;
    if ((last - first + 1) * sizeof *values > size) return Error::BUFFER_TOO_SMALL;
    std::copy(table + first - 1, table + last, values);
    return Error::NONE;
}

Status get_info_segments(GlobalInfoSegment** global, LocalInfoSegment** local) {
    static GlobalInfoSegment global_segment;
    static LocalInfoSegment local_segment;
    global_segment = {static_cast<uint32_t>(time(nullptr)), static_cast<uint32_t>(monotonic_milliseconds())};
    local_segment = {static_cast<uint32_t>(getpid()), static_cast<uint32_t>(getppid())};
    *global = &global_segment;
    *local = &local_segment;
    return Error::NONE;
}

Status set_error_popups(uint32_t) { return Error::NONE; }

Status suppress_popups(bool, char) { return Error::NONE; }

Status beep(uint32_t, uint32_t) { return Error::NONE; }

}  // namespace host
