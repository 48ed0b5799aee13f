// The socket operations of the network transport over Winsock 2.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <mstcpip.h>
#include <windows.h>

#include <climits>
#include <cstring>

#include "serial/network_socket.h"
#include "tavrin.h"

namespace tavrin::serial::net {
namespace {

// Socket is signed and SOCKET unsigned, both of pointer width, so the value survives the round
// trip and kNoSocket (-1) turns into INVALID_SOCKET.
SOCKET handle(Socket socket) {
    return static_cast<SOCKET>(socket);
}

// Winsock needs starting once per process; it is never stopped, like the driver's own state.
bool started() {
    // The static initialiser runs once even when several threads arrive together. Its result is
    // kept, so a failed start is not tried again.
    static const bool ok = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

int connect_code(int error) {
    switch (error) {
        case WSAECONNREFUSED:
            return TAVRIN_SERIAL_REFUSED;
        case WSAETIMEDOUT:
            return TAVRIN_SERIAL_TIMEOUT;
        default:
            return TAVRIN_SERIAL_IO;
    }
}

// A time-out here means that an established connection died, so it counts as lost; in connect_code
// the same error is a plain TIMEOUT.
int transfer_code(int error) {
    switch (error) {
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAENOTCONN:
        case WSAESHUTDOWN:
        case WSAENETRESET:
        case WSAETIMEDOUT:
        case WSAEHOSTUNREACH:
        case WSAENETUNREACH:
        case WSAENETDOWN:
            return TAVRIN_SERIAL_CONNECTION_LOST;
        default:
            return TAVRIN_SERIAL_IO;
    }
}

timeval to_timeval(std::int64_t ns) {
    const std::int64_t us = (ns + 999) / 1000;  // round up: never give up early
    // The cap of a million seconds keeps the seconds within Windows' 32-bit long. A wait cut short
    // by it is resumed by the callers' loops, which look at the deadline again. Example: 1500 ns
    // become 2 us, so the result is 0 s and 2 us.
    const std::int64_t capped = us < 1'000'000'000'000 ? us : 1'000'000'000'000;
    return timeval{static_cast<long>(capped / 1'000'000), static_cast<long>(capped % 1'000'000)};
}

// select() on one socket until the deadline: 1 when it is ready (or failed, in *failed), 0 on
// the deadline, -1 on an error of select itself.
int select_until(SOCKET s, bool for_write, Deadline deadline, bool* failed) {
    *failed = false;
    // select overwrites the sets with its result, so they are filled again on each pass, and the
    // wait is computed from what is left of the time.
    for (;;) {
        fd_set ready;
        fd_set errors;
        FD_ZERO(&ready);
        FD_ZERO(&errors);
        FD_SET(s, &ready);
        FD_SET(s, &errors);
        timeval wait = to_timeval(remaining_ns(deadline));
        const int n =
            ::select(0, for_write ? nullptr : &ready, for_write ? &ready : nullptr, &errors, &wait);
        if (n == SOCKET_ERROR) return -1;
        if (n > 0) {
            *failed = FD_ISSET(s, &errors) != 0;
            return 1;
        }
        // select may return before the deadline, through the cap in to_timeval or an early
        // wake-up; only the clock decides that the time is over.
        if (remaining_ns(deadline) == 0) return 0;
    }
}

// Acknowledge every segment at once: a server that sends small packets under Nagle's rule
// waits for the acknowledgement, which Windows otherwise delays. Keep-alive probes give up on a
// peer that stopped answering (Windows sends its own number of probes). Older systems refuse
// either call without harm.
void set_up_connected(SOCKET s) {
    const BOOL on = TRUE;
    (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    TCP_ACK_FREQUENCY_PARAMETERS every_segment{1};
    // WSAIoctl demands a place for the byte count when the call is not overlapped, although the
    // value is not used here.
    DWORD returned = 0;
    (void)::WSAIoctl(s, SIO_TCP_SET_ACK_FREQUENCY, &every_segment, sizeof every_segment, nullptr, 0,
                     &returned, nullptr, nullptr);
    // On, then the idle time and the probe interval in milliseconds: 5000 and 1000 with the
    // present constants.
    tcp_keepalive keep_alive{1, kKeepAliveIdleSeconds * 1000u, kKeepAliveIntervalSeconds * 1000u};
    (void)::WSAIoctl(s, SIO_KEEPALIVE_VALS, &keep_alive, sizeof keep_alive, nullptr, 0, &returned,
                     nullptr, nullptr);
}

int look_up(const char* host, const char* port, int flags, AddressList* list) {
    // Emptied first, so that a failure below leaves no addresses of an earlier look-up in the
    // list.
    list->count = 0;
    if (!started()) return TAVRIN_SERIAL_IO;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, port, &hints, &found) != 0 || found == nullptr) {
        return TAVRIN_SERIAL_RESOLVE;
    }
    for (const addrinfo* a = found; a != nullptr && list->count < kMaxAddresses; a = a->ai_next) {
        // An address too long for the fixed buffer is skipped without using up a slot; the memcpy
        // below relies on this check.
        if (a->ai_addrlen > sizeof(Address::bytes)) continue;
        Address& to = list->items[list->count++];
        to.family = a->ai_family;
        to.length = static_cast<std::uint32_t>(a->ai_addrlen);
        std::memcpy(to.bytes.data(), a->ai_addr, a->ai_addrlen);
    }
    ::freeaddrinfo(found);
    return list->count > 0 ? 0 : TAVRIN_SERIAL_RESOLVE;
}

}  // namespace

int system_resolve(const char* host, const char* port, AddressList* list) {
    return look_up(host, port, 0, list);
}

int numeric_address(const char* host, const char* port, AddressList* list) {
    return look_up(host, port, AI_NUMERICHOST, list);
}

int start_connect(const Address& address, Socket* out) {
    *out = kNoSocket;
    if (!started()) return TAVRIN_SERIAL_IO;
    const SOCKET s = ::socket(address.family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return TAVRIN_SERIAL_IO;
    // Programs that the host starts do not inherit the connection. A socket is a kernel handle.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long non_blocking = 1;
    int code = 0;
    // The socket must be non-blocking before connect, which would otherwise wait for the peer
    // without regard to any deadline.
    if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
        code = TAVRIN_SERIAL_IO;
    } else if (::connect(s, reinterpret_cast<const sockaddr*>(address.bytes.data()),
                         static_cast<int>(address.length)) != 0) {
        // On a non-blocking socket connect normally reports WSAEWOULDBLOCK: the attempt is under
        // way, and wait_connecting and finish_connect see it through. The error is read at once,
        // before another Winsock call can replace it.
        const int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS) code = connect_code(error);
    }
    // From here the socket has one owner: it is closed on failure, with *out still kNoSocket, or
    // handed to the caller, who must close it.
    if (code != 0) {
        ::closesocket(s);
        return code;
    }
    *out = static_cast<Socket>(s);
    return 0;
}

int wait_connecting(const Socket* sockets, std::size_t count, Deadline deadline,
                    std::size_t* which) {
    const std::size_t n = count < kMaxAddresses ? count : kMaxAddresses;
    for (;;) {
        fd_set done;
        fd_set failed;
        FD_ZERO(&done);
        FD_ZERO(&failed);
        // Winsock reports a successful connect in the write set and a failed one in the exception
        // set, so each socket goes into both. Watching the write set alone would leave a refusal
        // unnoticed until the deadline.
        for (std::size_t i = 0; i < n; ++i) {
            FD_SET(handle(sockets[i]), &done);
            FD_SET(handle(sockets[i]), &failed);
        }
        timeval wait = to_timeval(remaining_ns(deadline));
        const int ready = ::select(0, nullptr, &done, &failed, &wait);
        if (ready == SOCKET_ERROR) return TAVRIN_SERIAL_IO;
        if (ready > 0) {
            // When several attempts have finished, the lowest index is returned. The others stay
            // ready, so a later call reports them.
            for (std::size_t i = 0; i < n; ++i) {
                if (FD_ISSET(handle(sockets[i]), &done) || FD_ISSET(handle(sockets[i]), &failed)) {
                    *which = i;
                    return 0;
                }
            }
        }
        if (remaining_ns(deadline) == 0) return TAVRIN_SERIAL_TIMEOUT;
    }
}

int finish_connect(Socket socket) {
    const SOCKET s = handle(socket);
    int so_error = 0;
    int length = sizeof so_error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &length) != 0) {
        return TAVRIN_SERIAL_IO;
    }
    if (so_error == 0) {
        // A failed connect is reported through the exception set, with SO_ERROR sometimes 0.
        fd_set failed;
        FD_ZERO(&failed);
        FD_SET(s, &failed);
        // A zero time-out makes select look without waiting. A socket found in the exception set
        // is treated as refused, since SO_ERROR gave no reason.
        timeval now{0, 0};
        if (::select(0, nullptr, nullptr, &failed, &now) > 0) so_error = WSAECONNREFUSED;
    }
    if (so_error != 0) return connect_code(so_error);
    set_up_connected(s);
    return 0;
}

int send_some(Socket socket, const std::uint8_t* data, std::size_t count, std::size_t* sent) {
    *sent = 0;
    // Winsock takes lengths as int. A larger count is cut to INT_MAX, and the caller learns from
    // *sent how much went out and sends the rest.
    const int chunk = count < INT_MAX ? static_cast<int>(count) : INT_MAX;
    const int n = ::send(handle(socket), reinterpret_cast<const char*>(data), chunk, 0);
    if (n >= 0) {
        *sent = static_cast<std::size_t>(n);
        return 0;
    }
    const int error = WSAGetLastError();
    // A full send buffer is no error: the result is 0 with *sent still 0, and wait_ready can then
    // wait for room.
    return error == WSAEWOULDBLOCK ? 0 : transfer_code(error);
}

int receive_some(Socket socket, std::uint8_t* buffer, std::size_t capacity, std::size_t* received) {
    *received = 0;
    // A recv of zero bytes could return 0, which below means the end of the stream, so an empty
    // buffer is answered before the call.
    if (capacity == 0) return 0;
    const int chunk = capacity < INT_MAX ? static_cast<int>(capacity) : INT_MAX;
    const int n = ::recv(handle(socket), reinterpret_cast<char*>(buffer), chunk, 0);
    if (n > 0) {
        *received = static_cast<std::size_t>(n);
        return 0;
    }
    // The peer has closed its side in an orderly way. This differs from "nothing has arrived yet",
    // which returns 0 with *received at 0.
    if (n == 0) return TAVRIN_SERIAL_CONNECTION_LOST;
    const int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK ? 0 : transfer_code(error);
}

int wait_ready(Socket socket, bool for_write, Deadline deadline) {
    bool failed = false;
    // With a deadline already past, select_until still asks select once with no wait, so data that
    // is already there is reported and not a time-out.
    const int n = select_until(handle(socket), for_write, deadline, &failed);
    if (n < 0) return TAVRIN_SERIAL_IO;
    // A failed socket is ready too: the next send or receive tells how.
    return n == 0 ? TAVRIN_SERIAL_TIMEOUT : 0;
}

void close_socket(Socket socket) {
    // kNoSocket is ignored, so clean-up code may pass a socket that was not opened. The caller's
    // copy keeps its value and must not be used again.
    if (socket != kNoSocket) ::closesocket(handle(socket));
}

}  // namespace tavrin::serial::net
