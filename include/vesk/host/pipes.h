// Named pipes, as Unix-domain sockets in a folder that only the user can enter. A pipe handle is a descriptor whose
// number stays the same while clients come and go: between clients it is the listening socket, and on connection the
// accepted socket takes its place. Names begin "\pipe\", with either slash and in either case.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vesk/host/status.h"

namespace host {

// A server may use its end without connecting first. Call this when a read or write has failed: if the descriptor is
// a pipe that is listening, it takes a client (waiting for one, unless the pipe does not block) and says to try again.
// Otherwise errno is left for the caller.
bool attach_pipe_client(int fd);

// Call this before closing a descriptor, so that a pipe's name goes with its last instance. It keeps errno.
void release_pipe(int fd);

namespace PipeAccess {
inline constexpr uint32_t INBOUND = 0;
inline constexpr uint32_t OUTBOUND = 1;
inline constexpr uint32_t DUPLEX = 2;
inline constexpr uint32_t MASK = 0x3;
inline constexpr uint32_t WRITE_THROUGH = 0x4000;
}  // namespace PipeAccess

// The bits of the mode that a pipe is created with, and of a handle's state.
namespace PipeMode {
inline constexpr uint32_t INSTANCES = 0xff;  // how many there may be; all ones for no limit
inline constexpr uint32_t READ_MESSAGES = 0x100;
inline constexpr uint32_t MESSAGE_PIPE = 0x400;
inline constexpr uint32_t SERVER_END = 0x4000;
inline constexpr uint32_t NO_WAIT = 0x8000;
}  // namespace PipeMode

enum class PipeState : uint32_t { disconnected = 1, listening, connected, closing };

struct PipeContents {
    size_t copied;
    size_t in_pipe;
    size_t in_message;
    PipeState state;
};

struct PipeInfo {
    uint32_t out_size;
    uint32_t in_size;
    uint32_t max_instances;
    uint32_t instances;
    char name[256];
};

bool is_pipe_name(const char* name);

// The server's side. Time-outs are in milliseconds.
Status create_pipe(const char* name, int* fd, uint32_t access, uint32_t mode, uint32_t in_size, uint32_t out_size,
                   uint32_t timeout);
Status connect_pipe(int fd);
Status disconnect_pipe(int fd);

// The client's. open_pipe gives a descriptor, or -1 with errno; of the open flags it heeds O_CLOEXEC.
int open_pipe(const char* name, int flags);
Status wait_for_pipe(const char* name, uint32_t timeout);
Status call_pipe(const char* name, const void* request, size_t length, void* reply, size_t size, size_t* received,
                 uint32_t timeout);

// Either side's. Of the state, only NO_WAIT and READ_MESSAGES can be set.
Status query_pipe_state(int fd, uint32_t* state);
Status set_pipe_state(int fd, uint32_t state);
Status peek_pipe(int fd, void* buffer, size_t size, PipeContents* contents);
Status query_pipe_info(int fd, PipeInfo* info);
// The process at the other end, 0 when there is none.
Status query_pipe_peer(int fd, uint32_t* pid);

}  // namespace host
