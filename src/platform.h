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

// The most sockets that one net_wait watches.
constexpr int NET_WAIT_MAX = 1025;

// One socket of a wait: whether it waits to write (or else to read), and
// whether it was found ready.
struct NetWaitItem {
    socket_t sock;
    bool writing;
    bool ready;
};

// Prepares the process before anything else runs: the standard streams'
// descriptors kept taken, and failed writes reported rather than signalled.
void process_startup();

// Raises the process's limit on open descriptors where the system allows it,
// so that count more than the process holds now can be held at once: a parent
// that leaks descriptors into us takes none of the sockets' places. A limit
// that cannot be raised is left as it is: running out is handled where it
// happens.
void reserve_descriptors(int count);

// Starts the socket library; false when it cannot be started.
bool net_startup();

// Opens a non-blocking TCP listener on 127.0.0.1 at the port's low 16 bits, with
// address reuse on (exclusive use on Windows), and listens with the system's
// largest backlog, so that a burst of clients waits there rather than failing.
// Where the system copies a listener's options to the sockets it accepts, the
// options that net_accept promises (give_up_ms among them) are set here once.
// NET_INVALID on failure; net_error_text() then names the cause.
socket_t net_listen_loopback(int port, int give_up_ms);

// The local port that the socket is bound to, or -1.
int net_bound_port(socket_t sock);

// Why net_accept gave no connection: none was waiting (or one was given); that
// one connection failed, and the next may be tried at once; the system had no
// descriptor or memory left; or any other failure, which trying again at once
// would only repeat, so accepting must rest.
enum class AcceptFailure { none, connection, exhausted, other };

// Accepts one connection and sets it up: non-blocking, no delay on small
// writes, no signal when the peer has gone, and the system drops data that the
// peer leaves unacknowledged for give_up_ms, even after our close. Where the
// system can (Linux), the last partial segment of what is sent waits for
// net_shutdown_send or net_close, so that it leaves with the end of the
// stream: the caller ends each answer with one of them at once. An option
// that the socket has already taken from the listener is not set again.
// Returns NET_INVALID on failure or when no connection waits, with failure
// saying which. Programs we start inherit none of these sockets. An option
// that the system refuses is reported on standard error, once in the run.
socket_t net_accept(socket_t listener, AcceptFailure &failure, int give_up_ms);

// Forgets which refused options were reported, as at the start of a run: a
// process that runs the layer many times over (the loop tests) hears each
// refusal once a time.
void net_forget_reports();

// What net_recv returns when no bytes are there yet.
constexpr long NET_AGAIN = -2;

// One receive of at most len bytes: the count, 0 when the peer closed,
// NET_AGAIN when nothing has come yet, -1 on error.
long net_recv(socket_t sock, char *buf, std::size_t len);

// One send of at most len bytes: the count, 0 when the socket takes nothing
// now (see net_wait), -1 on failure. With more set, the system may hold the
// bytes back to join them with the next send.
long net_send(socket_t sock, const char *buf, std::size_t len, bool more);

// How many of the bytes handed to the socket its peer has not acknowledged
// yet, queued or on their way; -1 where the system does not tell (Windows),
// and then the bytes sent stand for the bytes taken.
long long net_unacknowledged(socket_t sock);
// A handle on bytes placed with the system by net_place; NET_UNPLACED for none.
constexpr int NET_UNPLACED = -1;

// Places the head and then the body, once, where the system can send them
// from without copying them into the socket for every answer (Linux: a sealed
// memory file, in memory only, in huge pages where the system will gather
// it); they stay there for the rest of the run.
// NET_UNPLACED where the system offers no such way or refuses it: the caller
// then sends from its own memory with net_send.
int net_place(const char *head, std::size_t head_len, const unsigned char *body,
              std::size_t body_len);

// What net_send_placed returns when the system will not send from placed
// bytes after all: the caller sends the same bytes with net_send instead.
constexpr long NET_NOT_PLACEABLE = -3;

// One send of at most len of the placed bytes from offset on: as net_send,
// or NET_NOT_PLACEABLE.
long net_send_placed(socket_t sock, int placed, std::size_t offset, std::size_t len);

// Shuts our sending side, so that the peer sees the end of the answer.
void net_shutdown_send(socket_t sock);

void net_close(socket_t sock);

// Closes the socket with a reset: unsent data is dropped at once instead of
// being sent on for minutes.
void net_abort(socket_t sock);

// Waits up to timeout_ms (-1: no limit) until any of the count sockets (at
// least one) can be read (or written, for those that wait to write) or has
// failed or closed. Sets ready for each; returns how many are ready, 0 on
// time-out, -1 on error.
int net_wait(NetWaitItem *items, int count, int timeout_ms);

// Sleeps for about ms milliseconds.
void sleep_ms(int ms);

// Milliseconds since a fixed point, from a clock that changes of the system
// time do not move.
long long clock_ms();

// The system's own text for the last failed socket call.
const char *net_error_text();

// Asks the system to open the URL in the default browser, without waiting for
// the browser. The opener is detached from our console and our streams; when
// it cannot be run, or fails within a few seconds, failure_line is written to
// standard error instead.
void open_url(const char *url, const char *failure_line);
