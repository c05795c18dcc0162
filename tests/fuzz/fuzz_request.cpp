// Drives the real request loop in-process with clients over loopback sockets.
// Each input is a script of client actions (connect, send bytes, read, end the
// sending side, reset, close) between rounds of the loop. Then every client
// still there ends its side and reads to the end. Checked: a client that read
// to the end got exactly one answer that its bytes call for, worked out here
// independently of the server (the header alone for HEAD, nothing for no
// request); any other client got the start of one; and once every client has
// gone, the loop holds no connection.
#include "launcher.h"
#include "resources.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// More clients than the table holds, so that the script can fill it.
static const std::size_t CLIENT_MAX = TABLE_MAX + 20;
// Bounds on the rounds the loop gets for the end of a script.
static const int END_ROUNDS = 5000;

struct Client {
    int sock;
    std::string sent;
    std::vector<std::size_t> piece_ends; // where each send ended in sent
    std::string got;
    bool ended;     // the server's end was read: end of file or an error
    bool abandoned; // reset or closed by the script before the end
};

// Stops the run with a message that names the broken promise.
[[noreturn]] static void fail(const char *what, const Client &c) {
    std::fprintf(stderr, "fuzz_request: %s (sent %zu bytes in %zu pieces, got %zu)\n", what,
                 c.sent.size(), c.piece_ends.size(), c.got.size());
    std::abort();
}

// The answer when the server's one receive took these bytes: the name before
// the first zero byte selects the capture, a leading "HEAD " the header alone.
static std::string answer_for(std::string first) {
    if (first.size() > REQUEST_MAX) first.resize(REQUEST_MAX);
    first = first.substr(0, first.find('\0'));
    bool capture = first.find("screenshot.png") != std::string::npos;
    Answer chosen{capture ? "image/png" : "text/html; charset=utf-8",
                  capture ? SCREENSHOT_PNG : INDEX_HTML,
                  capture ? SCREENSHOT_PNG_LEN : INDEX_HTML_LEN};
    // The header's wording is pinned by the unit and HTTP suites.
    char header[256];
    std::string answer(header, format_header(header, sizeof header, chosen));
    if (first.rfind("HEAD ", 0) != 0)
        answer.append(reinterpret_cast<const char *>(chosen.body), chosen.length);
    return answer;
}

// The answers the client may get: its first receive may end where any of its
// sends ended, as the pieces may have arrived together. Nothing for no request,
// or when the table was full and its connection may have made room.
static std::vector<std::string> allowed(const Client &c, bool crowded) {
    std::vector<std::string> answers;
    if (c.sent.empty() || crowded) answers.emplace_back();
    for (std::size_t end : c.piece_ends)
        answers.push_back(answer_for(c.sent.substr(0, end)));
    return answers;
}

// Reads what is there for the client now, at most cap bytes.
static void read_some(Client &c, std::size_t cap) {
    char buf[65536];
    while (!c.ended && !c.abandoned && cap > 0) {
        ssize_t n = recv(c.sock, buf, cap < sizeof buf ? cap : sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            c.ended = true;
            return;
        }
        c.got.append(buf, static_cast<std::size_t>(n));
        cap -= static_cast<std::size_t>(n);
    }
}

// A connected, non-blocking client socket. The handshake is the system's own
// (the backlog has room); libFuzzer's timer signals may interrupt the wait.
static Client connect_client(int port) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    int error = 0;
    if (connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        error = errno;
        pollfd fd{sock, POLLOUT, 0};
        int n = -1;
        while (error == EINPROGRESS && (n = poll(&fd, 1, 5000)) < 0 && errno == EINTR) {
        }
        socklen_t len = sizeof error;
        if (n > 0) getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len);
    }
    if (error != 0) {
        std::fprintf(stderr, "fuzz_request: connect: %s\n", std::strerror(error));
        std::abort();
    }
    return Client{sock, {}, {}, {}, false, false};
}

// Sends what the socket takes of the bytes and records it as one piece.
static void send_piece(Client &c, const std::uint8_t *bytes, std::size_t n) {
    if (c.abandoned || n == 0) return;
    ssize_t sent = send(c.sock, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent <= 0) return;
    c.sent.append(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(sent));
    c.piece_ends.push_back(c.sent.size());
}

// Ends the client's connection early: with a reset, or a plain close.
static void abandon(Client &c, bool reset) {
    if (c.abandoned) return;
    if (reset) {
        linger l{1, 0};
        setsockopt(c.sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(c.sock);
    c.abandoned = true;
}

// The script's input, read one byte at a time; zeros once it is used up.
struct Script {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at;
    bool more() const { return at < size; }
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

// Runs one action of the script.
static void act(Script &s, std::vector<Client> &clients, socket_t listener, int port,
                bool &crowded) {
    std::uint8_t op = s.next() % 8;
    if (op == 0 || clients.empty()) {
        // A round first, so that the backlog never fills and a connect never waits.
        crowded |= serve_step(listener, 0) == TABLE_MAX;
        if (clients.size() < CLIENT_MAX) clients.push_back(connect_client(port));
        return;
    }
    Client &c = clients[s.next() % clients.size()];
    if (op == 1) {
        std::size_t n = s.next() + 1u;
        if (n > s.size - s.at) n = s.size - s.at;
        send_piece(c, s.data + s.at, n);
        s.at += n;
    } else if (op == 2) {
        read_some(c, (s.next() + 1u) * 256u);
    } else if (op == 3 && !c.abandoned) {
        shutdown(c.sock, SHUT_WR);
    } else if (op == 4 || op == 5) {
        abandon(c, op == 4);
    } else {
        for (int i = s.next() % 4; i >= 0; i--)
            crowded |= serve_step(listener, 0) == TABLE_MAX;
    }
}

// Ends every client's side, reads every answer to its end, and checks them.
static void finish(std::vector<Client> &clients, socket_t listener, bool crowded) {
    for (Client &c : clients)
        if (!c.abandoned) shutdown(c.sock, SHUT_WR);
    for (int round = 0;; round++) {
        bool open = false;
        for (Client &c : clients) {
            read_some(c, SIZE_MAX);
            open |= !c.ended && !c.abandoned;
        }
        if (!open) break;
        if (round == END_ROUNDS) fail("a connection never ended", clients[0]);
        crowded |= serve_step(listener, 1) == TABLE_MAX;
    }
    for (Client &c : clients) {
        bool whole = false;
        bool start = false;
        for (const std::string &answer : allowed(c, crowded)) {
            whole |= c.got == answer;
            start |= answer.compare(0, c.got.size(), c.got) == 0 && c.got.size() <= answer.size();
        }
        if (!c.abandoned && !whole) fail("not the whole answer the request calls for", c);
        if (!start) fail("bytes that begin no answer", c);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static socket_t listener = start_listener(0);
    static int port = net_bound_port(listener);
    if (listener == NET_INVALID) std::abort();
    std::vector<Client> clients;
    bool crowded = false;
    Script script{data, size, 0};
    while (script.more())
        act(script, clients, listener, port, crowded);
    finish(clients, listener, crowded);
    for (Client &c : clients)
        if (!c.abandoned) close(c.sock);
    // Every client has gone: the loop must let go of every connection.
    int held = 1;
    for (int round = 0; held > 0 && round < END_ROUNDS; round++)
        held = serve_step(listener, 1);
    if (held > 0) fail("connections held after every client went", Client{});
    return 0;
}
