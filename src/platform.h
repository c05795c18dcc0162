// The thin layer under the launcher: everything that differs between operating
// systems. POSIX lives in platform_posix.cpp, Windows in platform_win32.cpp, and
// CMake builds exactly one of them. Nothing above this header needs an #ifdef.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
using socket_t = std::uintptr_t; // the width of Winsock's SOCKET
#else
using socket_t = int;
#endif

// The value that no real socket has.
extern const socket_t NET_INVALID;

// Most sockets that net_wait watches in one call.
constexpr int NET_WAIT_MAX = 256;

// One socket of a wait: whether it waits to write (else to read), and whether
// it was found ready.
struct NetWaitItem {
    socket_t sock;
    bool writing;
    bool ready;
};

// Readies the process before anything else runs: the standard streams taken,
// and no death by signal for writes that fail.
void process_startup();

// Starts the socket library; false when it cannot be started.
bool net_startup();

// Opens a non-blocking TCP listener on 127.0.0.1 at the port's low 16 bits, with
// address reuse on (exclusive use on Windows), and listens with the system's
// largest backlog, so that a burst of clients waits there rather than failing.
// NET_INVALID on failure; net_error_text() then names the cause.
socket_t net_listen_loopback(int port);

// The local port that the socket is bound to, or -1.
int net_bound_port(socket_t sock);

// Accepts one connection and readies it for answering: non-blocking, no delay
// on small writes, no signal on a peer that went away, and the system gives up
// on data that the peer leaves unacknowledged for give_up_ms, even after our
// close. NET_INVALID on failure, or when no connection is waiting; exhausted
// is then set when the system had no descriptor or memory left for it.
// Every socket made here is kept from the programs that we start.
socket_t net_accept(socket_t listener, bool &exhausted, int give_up_ms);

// What net_recv returns when no bytes are there yet.
constexpr long NET_AGAIN = -2;

// One receive of at most len bytes: the count, 0 when the peer closed,
// NET_AGAIN when nothing has come yet, -1 on error.
long net_recv(socket_t sock, char *buf, std::size_t len);

// One send of at most len bytes: the count; 0 when the socket cannot take
// more for now (see net_wait); -1 on failure. With more set, the
// system may hold the bytes back to join them with the next send.
long net_send(socket_t sock, const char *buf, std::size_t len, bool more);

// Ends our sending side, so that the peer reads the end of the answer.
void net_shutdown_send(socket_t sock);

void net_close(socket_t sock);

// Closes the socket with a reset: what it still holds is thrown away at once
// instead of being sent on for minutes.
void net_abort(socket_t sock);

// Waits up to timeout_ms (-1: no limit) until any of the count sockets (at
// least one) can be read (or written, for those that wait to write) or has
// failed or closed. Sets ready for each; returns how many are ready, 0 on
// time-out, -1 on error.
int net_wait(NetWaitItem *items, int count, int timeout_ms);

// Sleeps for about ms milliseconds.
void sleep_ms(int ms);

// Milliseconds from a fixed point of this process's life, counted by a clock
// that no change of the system time moves.
long long clock_ms();

// The system's own text for the last failed socket call.
const char *net_error_text();

// Asks the system to open the URL in the default browser, without waiting for
// the browser. The opener is detached from our console and our streams; when
// it cannot be run, or fails within a few seconds, failure_line is written to
// standard error instead.
void open_url(const char *url, const char *failure_line);
