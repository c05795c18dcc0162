// POSIX side of the platform layer: BSD sockets, the clock and the process's
// start-up. The desktop's URL opener lives in opener_posix.cpp.
#include "platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#endif

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0 // macOS: SO_NOSIGPIPE is set on each accepted socket instead
#endif
#ifndef MSG_MORE
#define MSG_MORE 0 // Linux only; elsewhere the header leaves as a segment of its own
#endif

const socket_t NET_INVALID = -1;

// True when a system call failed only because a signal interrupted it, so that
// it is simply made again: every retry of the layer asks here.
static bool interrupted(long long result) {
    return result < 0 && errno == EINTR;
}

// Keeps descriptors 0 to 2 taken, so that no socket of ours becomes a
// standard stream, and turns the signals for a closed pipe or a full disk into
// failed writes: a banner nobody reads must not end the server, and a
// truncated capture must be reported.
void process_startup() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDWR);
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

// The most descriptor numbers tried one by one where no directory lists them.
static const int PROBE_MAX = 65536;

// How many descriptors the directory lists, less the one reading it; -1
// without the directory.
static int listed_descriptors(const char *path) {
    DIR *dir = opendir(path);
    if (!dir) return -1;
    int count = 0;
    while (dirent *entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count - 1;
}

// How many descriptors the process holds: those that /proc (Linux) or
// /dev/fd (macOS) lists, or else those below the soft limit that answer.
static int open_descriptors(rlim_t soft) {
    int count = listed_descriptors("/proc/self/fd");
    if (count < 0) count = listed_descriptors("/dev/fd");
    if (count >= 0) return count;
    int top = soft < static_cast<rlim_t>(PROBE_MAX) ? static_cast<int>(soft) : PROBE_MAX;
    count = 0;
    for (int fd = 0; fd < top; fd++)
        count += fcntl(fd, F_GETFD) != -1;
    return count;
}

// The soft limit is often 1,024 while the hard one is far higher: only the
// soft one is raised, and only as far as asked. The system gives each new
// descriptor the lowest free number, so those already open take numbers
// below the limit that the sockets would have.
void reserve_descriptors(int count) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    rlim_t wanted =
        static_cast<rlim_t>(count) + static_cast<rlim_t>(open_descriptors(limit.rlim_cur));
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = limit.rlim_max < wanted ? limit.rlim_max : wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
}

bool net_startup() {
    return true;
}

// Keeps the descriptor from the programs we start, above all the browser: an
// inherited listener would hold the port after we end. For systems that
// cannot create sockets that way; false when the system refused.
[[maybe_unused]] static bool set_not_inherited(int fd) {
    int flags = fcntl(fd, F_GETFD);
    return flags != -1 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != -1;
}

// Makes calls on the descriptor return at once instead of waiting; false when
// the system refused, and a socket that could block the loop must not serve.
static bool set_non_blocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

// Closes the descriptor, keeping errno as the failure before it left it.
static void close_keeping_error(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

// A TCP socket that no started program inherits, or -1.
static int uninherited_socket() {
#ifdef SOCK_CLOEXEC
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock >= 0 && !set_not_inherited(sock)) {
        close_keeping_error(sock);
        return -1;
    }
    return sock;
#endif
}

// accept, with the new socket non-blocking and not inherited. A socket that
// cannot be made non-blocking is closed: it would block the loop.
static int accept_uninherited(int listener) {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
    int sock = accept(listener, nullptr, nullptr);
    if (sock >= 0) {
        // No program is started while we serve, so an inherited connection
        // cannot happen; a refusal here costs nothing.
        static_cast<void>(set_not_inherited(sock));
        if (!set_non_blocking(sock)) {
            close_keeping_error(sock);
            return -1;
        }
    }
    return sock;
#endif
}

// Sets an integer socket option; false when the system refused it.
static bool set_int_option(int sock, int level, int name, int value) {
    return setsockopt(sock, level, name, &value, sizeof value) == 0;
}

// Which options' refusals have been reported in this run.
static struct {
    bool nodelay;
    bool cork;
    bool give_up;
    bool nosigpipe;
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
    std::fprintf(stderr, "%s: %s\n", option, std::strerror(errno));
}

// Sets an option that each connection relies on, reporting a refusal once.
static void set_conn_option(int sock, int level, int name, int value, const char *option,
                            bool &reported) {
    if (!set_int_option(sock, level, name, value)) report_refused(option, reported);
}

// Whether accepted sockets carry an option from the listener, as Linux's do.
// The first socket accepted from a new listener is asked: a system that does
// not copy it, or refused it on the listener, has it set on every socket.
enum class Inherited { unknown, yes, no };

// One option that each connection relies on: its level, name, value and the
// name that a refusal report gives, with what is known of its inheritance.
struct ConnOption {
    int level;
    int name;
    int value;
    const char *text;
    bool &reported;
    Inherited inherited;
};

// True when the socket has the option on with the value (any for a flag).
static bool has_option(int sock, const ConnOption &option) {
    int got = 0;
    socklen_t len = sizeof got;
    if (getsockopt(sock, option.level, option.name, &got, &len) != 0) return false;
    return option.value == 1 ? got != 0 : got == option.value;
}

// Sets the option on an accepted socket unless sockets are known to take it
// from the listener.
static void set_accepted_option(int sock, ConnOption &option) {
    if (option.inherited == Inherited::unknown)
        option.inherited = has_option(sock, option) ? Inherited::yes : Inherited::no;
    if (option.inherited == Inherited::no)
        set_conn_option(sock, option.level, option.name, option.value, option.text,
                        option.reported);
}

// No delay on small writes: the page's last segment must not wait for an
// acknowledgement.
static ConnOption no_delay{
    IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY", refusals_reported.nodelay, Inherited::unknown};

#if defined(TCP_CORK)
// Holds an answer's last, partial segment back until our close or shutdown,
// which follow its last byte at once, so that the end of the stream leaves
// with it: one segment fewer per connection for both ends to handle. Full
// segments still leave as they are sent. Linux only: macOS's TCP_NOPUSH is
// not the same promise.
static ConnOption cork{IPPROTO_TCP,       TCP_CORK, 1, "TCP_CORK", refusals_reported.cork,
                       Inherited::unknown};
#endif

// Bounds how long the system keeps unacknowledged data, above all for a client
// that stopped reading before we closed: otherwise Linux probes its zero
// window for minutes, holding the whole answer in kernel memory. The price:
// an honest reader that pauses longer, or reads through a small window so
// slowly that the window stays shut that long, is reset too. We pay it with
// the same bound as the send phase, so that an answer that the loop would cut
// on a system with small buffers is not kept alive by Linux's large ones. Its
// value is set with the listener.
#if defined(TCP_USER_TIMEOUT)
static ConnOption give_up{IPPROTO_TCP,        TCP_USER_TIMEOUT,          0,
                          "TCP_USER_TIMEOUT", refusals_reported.give_up, Inherited::unknown};
#elif defined(TCP_RXT_CONNDROPTIME)
static ConnOption give_up{
    IPPROTO_TCP,       TCP_RXT_CONNDROPTIME, 0, "TCP_RXT_CONNDROPTIME", refusals_reported.give_up,
    Inherited::unknown};
#endif

// The options that each connection relies on, in the order they are set.
static ConnOption *const CONN_OPTIONS[] = {
    &no_delay,
#if defined(TCP_CORK)
    &cork,
#endif
#if defined(TCP_USER_TIMEOUT) || defined(TCP_RXT_CONNDROPTIME)
    &give_up,
#endif
};

// Sets each connection's options on the listener, for the accepted sockets to
// take, and learns afresh whether they do.
static void set_listener_options(int sock, int give_up_ms) {
#if defined(TCP_USER_TIMEOUT)
    give_up.value = give_up_ms;
#elif defined(TCP_RXT_CONNDROPTIME)
    give_up.value = (give_up_ms + 999) / 1000;
#else
    static_cast<void>(give_up_ms);
#endif
    for (ConnOption *option : CONN_OPTIONS) {
        option->inherited = Inherited::unknown;
        set_conn_option(sock, option->level, option->name, option->value, option->text,
                        option->reported);
    }
}

socket_t net_listen_loopback(int port, int give_up_ms) {
    int sock = uninherited_socket();
    if (sock < 0) return NET_INVALID;
    // Refused reuse only matters while the port's last connections wait out
    // their close; then the bind fails and says so.
    set_int_option(sock, SOL_SOCKET, SO_REUSEADDR, 1);
    set_listener_options(sock, give_up_ms);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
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
    socklen_t len = sizeof addr;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return -1;
    return ntohs(addr.sin_port);
}

// True for the errors of a system that has no descriptor or memory left.
static bool out_of_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// True for the errors that end only the connection being accepted: it was
// aborted or reset, or failed in the network, before we took it (Linux hands
// such errors of the new socket to accept), or a firewall refused it.
static bool one_connection(int error) {
    switch (error) {
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
#ifdef ENONET
    case ENONET:
#endif
        return true;
    default:
        return false;
    }
}

// What a failed accept's errno says of the listener.
static AcceptFailure accept_failure(int error) {
    if (error == EAGAIN || error == EWOULDBLOCK) return AcceptFailure::none;
    if (one_connection(error)) return AcceptFailure::connection;
    return out_of_resources(error) ? AcceptFailure::exhausted : AcceptFailure::other;
}

// The give-up bound was set with the listener, and is the same for each socket.
socket_t net_accept(socket_t listener, AcceptFailure &failure, int /*give_up_ms*/) {
    int sock;
    do {
        sock = accept_uninherited(listener);
    } while (interrupted(sock));
    failure = sock < 0 ? accept_failure(errno) : AcceptFailure::none;
    if (sock < 0) return NET_INVALID;
    for (ConnOption *option : CONN_OPTIONS)
        set_accepted_option(sock, *option);
#ifdef SO_NOSIGPIPE
    set_conn_option(sock, SOL_SOCKET, SO_NOSIGPIPE, 1, "SO_NOSIGPIPE", refusals_reported.nosigpipe);
#endif
    return sock;
}

long net_recv(socket_t sock, char *buf, std::size_t len) {
    ssize_t n;
    do {
        n = recv(sock, buf, len, 0);
    } while (interrupted(n));
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? NET_AGAIN : -1;
    return static_cast<long>(n);
}

long net_send(socket_t sock, const char *buf, std::size_t len, bool more) {
    int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    ssize_t n;
    do {
        n = send(sock, buf, len, flags);
    } while (interrupted(n));
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    return static_cast<long>(n);
}

// Linux counts what the socket holds unacknowledged in SIOCOUTQ, macOS in
// SO_NWRITE, FreeBSD in FIONWRITE: data stays in a TCP send buffer until the
// peer acknowledges it.
long long net_unacknowledged(socket_t sock) {
    int held = -1;
#if defined(SIOCOUTQ)
    if (ioctl(sock, SIOCOUTQ, &held) != 0) return -1;
#elif defined(SO_NWRITE)
    socklen_t len = sizeof held;
    if (getsockopt(sock, SOL_SOCKET, SO_NWRITE, &held, &len) != 0) return -1;
#elif defined(FIONWRITE)
    if (ioctl(sock, FIONWRITE, &held) != 0) return -1;
#else
    static_cast<void>(sock);
#endif
    return held;
}

// Writes the whole range to the descriptor; false when the system took less.
[[maybe_unused]] static bool write_all(int fd, const void *data, std::size_t len) {
    const char *bytes = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, bytes, len);
        if (interrupted(n)) continue;
        if (n <= 0) return false;
        bytes += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

#ifdef __linux__
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25 // Linux 6.1; older C libraries do not name it
#endif

// The huge page that shared memory can gather 512 small pages into on x86-64
// and on arm64 with 4 KB pages; elsewhere no collapse happens, which costs
// only the speed.
static const std::size_t HUGE_PAGE = 2u << 20;

// Asks the system to hold the memory file in huge pages rather than 4 KB
// ones: every send from it otherwise looks up and references one page per
// 4 KB, the largest part of what a send costs beyond the connection itself.
// The system's setting for shared memory is mostly "never", which leaves new
// files in small pages; an explicit collapse is honoured all the same unless
// the setting is "deny". The collapse works on a mapping aligned as the
// file's offsets are, so a reservation one huge page larger than the file is
// mapped over; both go at once. Best effort: a file left in small pages
// serves the same bytes, as before Linux 6.1.
static void gather_into_huge_pages(int fd, std::size_t len) {
    std::size_t span = (len + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void *reserved = mmap(nullptr, span + HUGE_PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) return;
    std::size_t past = reinterpret_cast<std::uintptr_t>(reserved) % HUGE_PAGE;
    char *aligned = static_cast<char *>(reserved) + (past ? HUGE_PAGE - past : 0);
    if (mmap(aligned, span, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED)
        madvise(aligned, span, MADV_COLLAPSE);
    munmap(reserved, span + HUGE_PAGE);
}
#endif

// A memory file that nobody can change once it is sealed, so that what the
// socket is sent from stays the answer; nothing reaches the disk. Kernels
// before 3.17 have no memory files, and the answers are then sent by copy.
int net_place(const char *head, std::size_t head_len, const unsigned char *body,
              std::size_t body_len) {
#if defined(__linux__) && defined(MFD_ALLOW_SEALING) && defined(F_ADD_SEALS)
    int fd = memfd_create("torviq-pellmoor", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return NET_UNPLACED;
    bool written = write_all(fd, head, head_len) && write_all(fd, body, body_len);
    if (written) gather_into_huge_pages(fd, head_len + body_len);
    if (!written ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        close(fd);
        return NET_UNPLACED;
    }
    return fd;
#else
    static_cast<void>(head);
    static_cast<void>(head_len);
    static_cast<void>(body);
    static_cast<void>(body_len);
    return NET_UNPLACED;
#endif
}

// sendfile takes the pages of the memory file into the socket as they are.
// It cannot be told MSG_NOSIGNAL: process_startup ignores SIGPIPE. A system
// that refuses to send from the file (an older kernel, a filter on the call),
// or a file that gives nothing, leaves the sending to net_send.
long net_send_placed(socket_t sock, int placed, std::size_t offset, std::size_t len) {
#ifdef __linux__
    off_t at = static_cast<off_t>(offset);
    ssize_t n;
    do {
        n = sendfile(sock, placed, &at, len);
    } while (interrupted(n));
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n == 0 || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
        return NET_NOT_PLACEABLE;
    return -1;
#else
    static_cast<void>(sock);
    static_cast<void>(placed);
    static_cast<void>(offset);
    static_cast<void>(len);
    return NET_NOT_PLACEABLE;
#endif
}

void net_shutdown_send(socket_t sock) {
    shutdown(sock, SHUT_WR);
}

void net_close(socket_t sock) {
    close(sock);
}

void net_abort(socket_t sock) {
    linger reset{1, 0};
    if (setsockopt(sock, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) != 0)
        report_refused("SO_LINGER", refusals_reported.linger);
    close(sock);
}

int net_wait(NetWaitItem *items, int count, int timeout_ms) {
    pollfd fds[NET_WAIT_MAX];
    if (count > NET_WAIT_MAX) count = NET_WAIT_MAX;
    for (int i = 0; i < count; i++)
        fds[i] = pollfd{items[i].sock, static_cast<short>(items[i].writing ? POLLOUT : POLLIN), 0};
    int n;
    do {
        n = poll(fds, static_cast<nfds_t>(count), timeout_ms);
    } while (interrupted(n));
    for (int i = 0; i < count; i++)
        items[i].ready = n > 0 && fds[i].revents != 0;
    return n;
}

void sleep_ms(int ms) {
    timespec span{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
    nanosleep(&span, nullptr);
}

long long clock_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

const char *net_error_text() {
    return std::strerror(errno);
}
