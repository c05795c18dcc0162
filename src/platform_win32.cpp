// Windows side of the platform layer: Winsock 2.2 and the command processor's start.
#include "platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#ifndef TCP_MAXRT
#define TCP_MAXRT 5 // ws2ipdef.h of the Windows SDK; mingw-w64's headers lack it
#endif

const socket_t NET_INVALID = INVALID_SOCKET;

// Windows has no signals for a closed pipe or a full disk, and no descriptor
// numbers a socket could take over.
void process_startup() {}

// Windows sets no per-process limit on sockets below its memory.
void reserve_descriptors(int /*count*/) {}

bool net_startup() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

// Sets an integer socket option; false when the system refused it.
static bool set_int_option(SOCKET sock, int level, int name, int value) {
    return setsockopt(sock, level, name, reinterpret_cast<const char *>(&value), sizeof value) == 0;
}

// Which options' refusals have been reported in this run.
static struct {
    bool exclusive;
    bool nodelay;
    bool maxrt;
    bool linger;
} refusals_reported;

void net_forget_reports() {
    refusals_reported = {};
}

// Writes "option: the system's text" on standard error the first time the
// system refuses that option in this run: the user learns what the server
// goes without, and a refusal on every connection does not flood the stream.
static void report_refused(const char *option, bool &reported) {
    if (reported) return;
    reported = true;
    std::fprintf(stderr, "%s: %s\n", option, net_error_text());
}

// Sets an option that the server relies on, reporting a refusal once.
static void set_conn_option(SOCKET sock, int level, int name, int value, const char *option,
                            bool &reported) {
    if (!set_int_option(sock, level, name, value)) report_refused(option, reported);
}

// Winsock takes lengths as int; a larger range is handled in several calls.
static int clamp_length(std::size_t len) {
    return len > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
}

// Keeps the socket from the programs we start, where it could not be created
// that way: the command processor that opens the browser must not hold the
// port or a connection open after we end. False when the system refused.
static bool set_not_inherited(SOCKET sock) {
    return SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0) != 0;
}

// A TCP socket that no started program inherits. Systems before Windows 7 SP1
// refuse the flag; there the handle is changed after creation, which layered
// providers (anti-virus, firewalls) can make fail, and then there is no socket.
static SOCKET uninherited_socket() {
    SOCKET sock = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (sock != INVALID_SOCKET || WSAGetLastError() != WSAEINVAL) return sock;
    sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock != INVALID_SOCKET && !set_not_inherited(sock)) {
        int saved = WSAGetLastError();
        closesocket(sock);
        WSASetLastError(saved);
        return INVALID_SOCKET;
    }
    return sock;
}

// Makes calls on the socket return at once instead of waiting; false when the
// system refused, and a socket that could block the loop must not serve.
static bool set_non_blocking(SOCKET sock) {
    u_long non_blocking = 1;
    return ioctlsocket(sock, FIONBIO, &non_blocking) == 0;
}

// Closes the socket, keeping the last error as the failure before it left it.
static void close_keeping_error(SOCKET sock) {
    int saved = WSAGetLastError();
    closesocket(sock);
    WSASetLastError(saved);
}

// Each accepted socket gets its options in net_accept: wine does not copy
// them from the listener, and Windows does not promise to.
socket_t net_listen_loopback(int port, int /*give_up_ms*/) {
    SOCKET sock = uninherited_socket();
    if (sock == INVALID_SOCKET) return NET_INVALID;
    // SO_REUSEADDR would let a second program bind a port that is in use here,
    // and the two would split the connections; exclusive use refuses that.
    // Without it the page is still served, so a refusal is reported, not fatal.
    set_conn_option(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1, "SO_EXCLUSIVEADDRUSE",
                    refusals_reported.exclusive);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Non-blocking, so that the backlog can be emptied until accept finds none;
    // a listener that could block the loop in accept is a failure to listen.
    if (bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(sock, SOMAXCONN) != 0 || !set_non_blocking(sock)) {
        close_keeping_error(sock);
        return NET_INVALID;
    }
    return sock;
}

int net_bound_port(socket_t sock) {
    sockaddr_in addr{};
    int len = sizeof addr;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return -1;
    return ntohs(addr.sin_port);
}

// What a failed accept's error says of the listener: the peer gave up before
// we took its connection, or the system has no socket or buffer left, or
// anything else (wine, for one, answers WSAEINVAL when its server has no
// descriptor left), which trying again at once would only repeat.
static AcceptFailure accept_failure(int error) {
    if (error == WSAEWOULDBLOCK) return AcceptFailure::none;
    if (error == WSAECONNRESET) return AcceptFailure::connection;
    if (error == WSAEMFILE || error == WSAENOBUFS) return AcceptFailure::exhausted;
    return AcceptFailure::other;
}

socket_t net_accept(socket_t listener, AcceptFailure &failure, int give_up_ms) {
    SOCKET sock = accept(listener, nullptr, nullptr);
    failure = sock == INVALID_SOCKET ? accept_failure(WSAGetLastError()) : AcceptFailure::none;
    if (sock == INVALID_SOCKET) return NET_INVALID;
    // accept takes no flag against inheritance, so the handle is changed here.
    // Should that fail, the connection is still served: no program is started
    // while we serve, so nothing can inherit it.
    static_cast<void>(set_not_inherited(sock));
    if (!set_non_blocking(sock)) {
        close_keeping_error(sock);
        failure = AcceptFailure::connection;
        return NET_INVALID;
    }
    set_conn_option(sock, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY", refusals_reported.nodelay);
    // The nearest to a bound on unacknowledged data: the retransmission
    // time-out, in whole seconds, with the same price for a paused or very
    // slow reader as on POSIX. Wine refuses it; orphans then live on for as
    // long as the system retransmits, and the report says so.
    set_conn_option(sock, IPPROTO_TCP, TCP_MAXRT, (give_up_ms + 999) / 1000, "TCP_MAXRT",
                    refusals_reported.maxrt);
    return sock;
}

long net_recv(socket_t sock, char *buf, std::size_t len) {
    int n = recv(sock, buf, clamp_length(len), 0);
    if (n == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK ? NET_AGAIN : -1;
    return n;
}

long net_send(socket_t sock, const char *buf, std::size_t len, bool /*more*/) {
    int n = send(sock, buf, clamp_length(len), 0);
    if (n == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
    return n;
}

// Winsock has no such count. SIO_TCP_INFO (Windows 10 1703 on) would give
// one only by arithmetic on its counts of bytes out, sent again and in
// flight, which none of the systems this program is tested on can check: the
// bytes sent stand for the bytes taken.
long long net_unacknowledged(socket_t /*sock*/) {
    return -1;
}

// TransmitFile, Windows' send without a copy, takes a file handle, which the
// answers would have to be written to disk to have, and on a non-blocking
// socket it reports no partial progress: the loop's send bound and pace could
// not be kept. The answers are sent from memory.
int net_place(const char * /*head*/, std::size_t /*head_len*/, const unsigned char * /*body*/,
              std::size_t /*body_len*/) {
    return NET_UNPLACED;
}

long net_send_placed(socket_t /*sock*/, int /*placed*/, std::size_t /*offset*/,
                     std::size_t /*len*/) {
    return NET_NOT_PLACEABLE;
}

void net_shutdown_send(socket_t sock) {
    shutdown(sock, SD_SEND);
}

void net_close(socket_t sock) {
    closesocket(sock);
}

void net_abort(socket_t sock) {
    linger reset{};
    reset.l_onoff = 1;
    reset.l_linger = 0;
    if (setsockopt(sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&reset),
                   sizeof reset) != 0)
        report_refused("SO_LINGER", refusals_reported.linger);
    closesocket(sock);
}

int net_wait(NetWaitItem *items, int count, int timeout_ms) {
    WSAPOLLFD fds[NET_WAIT_MAX];
    if (count > NET_WAIT_MAX) count = NET_WAIT_MAX;
    for (int i = 0; i < count; i++) {
        fds[i].fd = items[i].sock;
        fds[i].events = items[i].writing ? POLLWRNORM : POLLRDNORM;
        fds[i].revents = 0;
    }
    int n = WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
    for (int i = 0; i < count; i++)
        items[i].ready = n > 0 && fds[i].revents != 0;
    return n < 0 ? -1 : n;
}

void sleep_ms(int ms) {
    Sleep(static_cast<DWORD>(ms));
}

// The tick count, unlike the system time, only ever moves forward.
long long clock_ms() {
    return static_cast<long long>(GetTickCount64());
}

// The system's message for the last socket error, without the line break that
// FormatMessage ends it with.
const char *net_error_text() {
    static char text[512];
    DWORD code = static_cast<DWORD>(WSAGetLastError());
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    if (n == 0) {
        std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(code));
        return text;
    }
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n'))
        text[--n] = '\0';
    return text;
}

// start returns as soon as the browser is asked; the quotes keep the query's &
// from ending the command.
void open_url(const char *url, const char *failure_line) {
    char command[512];
    std::snprintf(command, sizeof command, "start \"\" \"%s\"", url);
    if (std::system(command) != 0) std::fputs(failure_line, stderr);
}
