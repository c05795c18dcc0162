// A client that reads slowly or not at all, as a stalling client would: its
// receive window is made small before it connects, so that an answer backs up
// into the server at once. Node cannot set these socket options.
//
// Run as: slow_reader PORT PATH BYTES_PER_SECOND SECONDS
// It sends "GET PATH", prints "sent" once the request is out, then reads at
// most BYTES_PER_SECOND each second (0: never) for at most SECONDS, and prints
// "ended MS BYTES HOW": the time since the request, the bytes read, and
// reset, eof or held (still open when its time was up).
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

static long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A socket with a small receive window, connected to 127.0.0.1:port.
static int connect_small(int port) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    int rcvbuf = 2048;
    int mss = 536;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    setsockopt(sock, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return sock;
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

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fputs("usage: slow_reader PORT PATH BYTES_PER_SECOND SECONDS\n", stderr);
        return 2;
    }
    int sock = connect_small(std::atoi(argv[1]));
    long rate = std::atol(argv[3]);
    long long limit = std::atoll(argv[4]) * 1000;
    char request[512];
    int len = std::snprintf(request, sizeof request, "GET %s HTTP/1.1\r\n\r\n", argv[2]);
    send(sock, request, static_cast<std::size_t>(len), 0);
    long long start = now_ms();
    std::printf("sent\n");
    std::fflush(stdout);
    const char *how = "held";
    long total = 0;
    long long next_read = start + 1000;
    while (std::strcmp(how, "held") == 0 && now_ms() - start < limit) {
        // Without reading, a reset still shows as an error on the socket.
        pollfd fd{sock, 0, 0};
        poll(&fd, 1, 100);
        if (fd.revents & POLLERR) how = "reset";
        if (rate > 0 && now_ms() >= next_read) {
            next_read += 1000;
            long n = read_some(sock, rate, &how);
            if (n > 0) total += n;
        }
    }
    std::printf("ended %lld %ld %s\n", now_ms() - start, total, how);
    close(sock);
    return 0;
}
