// Room for a socket's address, or an option, that the kernel fills in. Options are asked for in 256 bytes.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <string_view>

struct SocketReply {
    char bytes[260];
    socklen_t length = 256;

    sockaddr* address() { return reinterpret_cast<sockaddr*>(bytes); }
    std::string_view text() const { return {bytes, std::min<size_t>(length, sizeof bytes)}; }
};
