// POSIX side of the platform layer: BSD sockets and the desktop's URL opener.
#include "platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0 // macOS: SO_NOSIGPIPE is set on each accepted socket instead
#endif
#ifndef MSG_MORE
#define MSG_MORE 0 // Linux only; elsewhere the header leaves as a segment of its own
#endif

#ifdef __APPLE__
static const char URL_OPENER[] = "open";
#else
static const char URL_OPENER[] = "xdg-open";
#endif

const socket_t NET_INVALID = -1;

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

// The soft limit is often 1,024 while the hard one is far higher: only the
// soft one is raised, and only as far as asked.
void reserve_descriptors(int count) {
    rlimit limit{};
    rlim_t wanted = static_cast<rlim_t>(count);
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
    limit.rlim_cur = limit.rlim_max < wanted ? limit.rlim_max : wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
}

bool net_startup() {
    return true;
}

// Keeps the descriptor from the programs we start, above all the browser: an
// inherited listener would hold the port after we end. For systems that
// cannot create sockets that way.
[[maybe_unused]] static void set_cloexec(int fd) {
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Makes calls on the descriptor return at once instead of waiting.
static void set_non_blocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A TCP socket that no started program inherits.
static int cloexec_socket() {
#ifdef SOCK_CLOEXEC
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock >= 0) set_cloexec(sock);
    return sock;
#endif
}

// accept, with the new socket non-blocking and not inherited.
static int accept_cloexec(int listener) {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
    int sock = accept(listener, nullptr, nullptr);
    if (sock >= 0) {
        set_cloexec(sock);
        set_non_blocking(sock);
    }
    return sock;
#endif
}

// Sets an integer socket option; a failure changes nothing worth reporting.
static void set_int_option(int sock, int level, int name, int value) {
    setsockopt(sock, level, name, &value, sizeof value);
}

socket_t net_listen_loopback(int port) {
    int sock = cloexec_socket();
    if (sock < 0) return NET_INVALID;
    set_int_option(sock, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(sock, SOMAXCONN) != 0) {
        int saved = errno;
        close(sock);
        errno = saved;
        return NET_INVALID;
    }
    // Non-blocking, so that the backlog can be emptied until accept finds none.
    set_non_blocking(sock);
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

// Bounds how long the system keeps unacknowledged data, above all for a client
// that stopped reading before we closed: otherwise Linux probes its zero
// window for minutes, holding the whole answer in kernel memory.
static void set_give_up(int sock, int ms) {
#if defined(TCP_USER_TIMEOUT)
    set_int_option(sock, IPPROTO_TCP, TCP_USER_TIMEOUT, ms);
#elif defined(TCP_RXT_CONNDROPTIME)
    set_int_option(sock, IPPROTO_TCP, TCP_RXT_CONNDROPTIME, (ms + 999) / 1000);
#else
    static_cast<void>(sock);
    static_cast<void>(ms);
#endif
}

socket_t net_accept(socket_t listener, bool &exhausted, int give_up_ms) {
    int sock;
    do {
        sock = accept_cloexec(listener);
    } while (sock < 0 && errno == EINTR);
    exhausted = sock < 0 && out_of_resources(errno);
    if (sock < 0) return NET_INVALID;
    set_int_option(sock, IPPROTO_TCP, TCP_NODELAY, 1);
    set_give_up(sock, give_up_ms);
#ifdef SO_NOSIGPIPE
    set_int_option(sock, SOL_SOCKET, SO_NOSIGPIPE, 1);
#endif
    return sock;
}

long net_recv(socket_t sock, char *buf, std::size_t len) {
    ssize_t n;
    do {
        n = recv(sock, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? NET_AGAIN : -1;
    return static_cast<long>(n);
}

long net_send(socket_t sock, const char *buf, std::size_t len, bool more) {
    int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    ssize_t n;
    do {
        n = send(sock, buf, len, flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    return static_cast<long>(n);
}

void net_shutdown_send(socket_t sock) {
    shutdown(sock, SHUT_WR);
}

void net_close(socket_t sock) {
    close(sock);
}

void net_abort(socket_t sock) {
    linger reset{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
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
    } while (n < 0 && errno == EINTR);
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

// Prepares the opener's process: its own session, so that Ctrl-C or a closed
// terminal does not reach the browser it starts; /dev/null for its streams,
// so that its chatter stays out of ours; default signal handling.
static void detach_opener() {
    setsid();
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        for (int fd = 0; fd <= 2; fd++)
            dup2(null_fd, fd);
        if (null_fd > 2) close(null_fd);
    }
    std::signal(SIGPIPE, SIG_DFL);
    std::signal(SIGXFSZ, SIG_DFL);
}

// How long the watcher waits for the opener to fail; one that runs longer
// has started a browser, or is one.
static const int OPENER_WATCH_MS = 5000;

// True when the opener ended within the watch with a failure, or could not
// be started at all (127).
static bool opener_failed(pid_t opener) {
    for (int waited = 0; waited < OPENER_WATCH_MS; waited += 50) {
        int status = 0;
        pid_t done = waitpid(opener, &status, WNOHANG);
        if (done == opener) return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        if (done < 0 && errno != EINTR) return false;
        sleep_ms(50);
    }
    return false;
}

// Runs in the watcher: lets go of every descriptor but standard error, starts
// the opener and reports its failure there.
static void watch_opener(const char *url, const char *failure_line) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    for (int fd = 3; fd < 1024; fd++)
        close(fd); // the listener above all: the port must be free when we end
    pid_t opener = fork();
    if (opener == 0) {
        detach_opener();
        char *const argv[] = {const_cast<char *>(URL_OPENER), const_cast<char *>(url), nullptr};
        execvp(URL_OPENER, argv);
        _exit(127);
    }
    if (opener < 0 || opener_failed(opener)) {
        ssize_t written = write(2, failure_line, std::strlen(failure_line));
        static_cast<void>(written);
    }
}

// Starts the watcher in a grandchild that init adopts, so that neither it nor
// a browser that runs for hours blocks us or leaves a zombie behind.
void open_url(const char *url, const char *failure_line) {
    pid_t child = fork();
    if (child < 0) {
        std::fputs(failure_line, stderr);
        return;
    }
    if (child == 0) {
        if (fork() == 0) watch_opener(url, failure_line);
        _exit(0);
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}
