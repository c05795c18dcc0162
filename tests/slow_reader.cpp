// A client that reads slowly or not at all, as a stalling client would: its
// receive window is made small before it connects, so that an answer backs up
// into the server at once. Node cannot set these socket options.
//
// Run as: slow_reader PORT PATH BYTES_PER_SECOND SECONDS [MSS [ASK_AFTER_MS]]
// It connects with the segment size MSS (536 unless given), sends "GET PATH"
// ASK_AFTER_MS after the connection (at once unless given), prints "sent" once
// the request is out, then reads at
// BYTES_PER_SECOND (0: never), a little every 10 ms and never ahead of that
// rate, for at most SECONDS, and prints
// "ended MS BYTES HOW": the time since the request, the bytes read, and
// reset, eof or held (still open when its time was up).
//
// Or as: slow_reader crowd PORT PATH COUNT SECONDS EARLY_MS [MSS]
// A crowd of COUNT such clients that never read, each connecting again as
// soon as the server ends its connection, for SECONDS: it prints "ready" once
// all COUNT have sent their request and, at the end, "crowd CONNECTS ENDS
// EARLY": EARLY counts the ends that came sooner than EARLY_MS after their
// connection was made.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#ifndef POLLRDHUP
#define POLLRDHUP 0 // Linux only; elsewhere only a reset ends a crowd's client
#endif
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0 // macOS has none: main ignores SIGPIPE, so a reset peer fails the send
#endif

// The most clients of a crowd.
static const int CROWD_MAX = 4000;

// Raises the soft limit on descriptors to the hard one, for a crowd larger
// than the usual 1,024.
static void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

static long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The segment size of the clients, 536 unless the command line sets it: the
// larger it is, the more of an answer the server's system queues for a
// client that reads nothing through its small window.
static int mss = 536;

// A socket with a small receive window and segment size, connected to
// 127.0.0.1:port within about a second; -1 when that failed.
static int try_connect_small(int port) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) return -1;
    int rcvbuf = 2048;
    timeval give_up{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    setsockopt(sock, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &give_up, sizeof give_up);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

static int connect_small(int port) {
    int sock = try_connect_small(port);
    if (sock < 0) {
        std::perror("connect");
        std::exit(1);
    }
    return sock;
}

// Sends "GET path"; false when it could not.
static bool send_request(int sock, const char *path) {
    char request[512];
    int len = std::snprintf(request, sizeof request, "GET %s HTTP/1.1\r\n\r\n", path);
    return send(sock, request, static_cast<std::size_t>(len), MSG_NOSIGNAL) == len;
}

// Reads up to budget bytes that are there now; the count, or -1 at the
// connection's end (how then says which end).
static long read_some(int sock, long budget, const char **how) {
    static char buf[65536];
    long total = 0;
    while (total < budget) {
        std::size_t want = static_cast<std::size_t>(budget - total);
        ssize_t n = recv(sock, buf, want < sizeof buf ? want : sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            total += n;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        *how = n == 0 ? "eof" : "reset";
        return total > 0 ? total : -1;
    }
    return total;
}

// One client of the crowd: a connection that has asked and never reads.
// Connects again when it has none, noting when; the count of connections
// made so far.
static long long renew(pollfd &fd, long long &since, int port, const char *path,
                       long long connects) {
    since = now_ms();
    fd.fd = try_connect_small(port);
    if (fd.fd < 0) return connects;
    if (!send_request(fd.fd, path)) {
        close(fd.fd);
        fd.fd = -1;
    }
    return connects + 1;
}

// The crowd: count clients that never read and come back as soon as the
// server ends them, for at most seconds. Both bounded, for a test's sake.
static int crowd(int port, const char *path, int count, long long seconds, long long early_ms) {
    static pollfd fds[CROWD_MAX];
    static long long since[CROWD_MAX];
    if (count < 1 || count > CROWD_MAX || seconds < 1 || seconds > 120 || early_ms < 0) {
        std::fprintf(stderr, "crowd: 1 to %d clients, 1 to 120 seconds, EARLY_MS from 0\n",
                     CROWD_MAX);
        return 2;
    }
    raise_descriptor_limit();
    long long connects = 0;
    long long ends = 0;
    long long early = 0;
    long long deadline = now_ms() + seconds * 1000;
    for (int i = 0; i < count; i++) {
        fds[i] = pollfd{-1, POLLRDHUP, 0};
        connects = renew(fds[i], since[i], port, path, connects);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (now_ms() < deadline) {
        poll(fds, static_cast<nfds_t>(count), 100);
        for (int i = 0; i < count && now_ms() < deadline; i++) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLERR | POLLHUP | POLLRDHUP)) == 0) continue;
            if (fds[i].fd >= 0) {
                close(fds[i].fd);
                ends++;
                if (now_ms() - since[i] < early_ms) early++;
            }
            fds[i].revents = 0;
            connects = renew(fds[i], since[i], port, path, connects);
        }
    }
    std::printf("crowd %lld %lld %lld\n", connects, ends, early);
    return 0;
}

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN); // where there is no MSG_NOSIGNAL
    bool crowded = argc >= 2 && std::strcmp(argv[1], "crowd") == 0;
    if (crowded && (argc == 7 || argc == 8)) {
        if (argc == 8) mss = std::atoi(argv[7]);
        return crowd(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atoll(argv[5]),
                     std::atoll(argv[6]));
    }
    if (crowded || argc < 5 || argc > 7) {
        std::fputs("usage: slow_reader PORT PATH BYTES_PER_SECOND SECONDS [MSS [ASK_AFTER_MS]]\n"
                   "       slow_reader crowd PORT PATH COUNT SECONDS EARLY_MS [MSS]\n",
                   stderr);
        return 2;
    }
    if (argc >= 6) mss = std::atoi(argv[5]);
    int sock = connect_small(std::atoi(argv[1]));
    long rate = std::atol(argv[3]);
    long long limit = std::atoll(argv[4]) * 1000;
    if (argc == 7) {
        long ask_after = std::atol(argv[6]);
        timespec pause{ask_after / 1000, ask_after % 1000 * 1000000};
        nanosleep(&pause, nullptr);
    }
    send_request(sock, argv[2]);
    long long start = now_ms();
    std::printf("sent\n");
    std::fflush(stdout);
    const char *how = "held";
    long total = 0;
    while (std::strcmp(how, "held") == 0 && now_ms() - start < limit) {
        // Without reading, a reset still shows as an error on the socket.
        pollfd fd{sock, 0, 0};
        poll(&fd, 1, 10);
        if (fd.revents & POLLERR) how = "reset";
        // What the rate allows by now, less what has been read.
        long budget = static_cast<long>(rate * (now_ms() - start) / 1000) - total;
        if (rate > 0 && budget > 0) {
            long n = read_some(sock, budget, &how);
            if (n > 0) total += n;
        }
    }
    std::printf("ended %lld %ld %s\n", now_ms() - start, total, how);
    close(sock);
    return 0;
}
