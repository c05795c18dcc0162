// Feeds random request bytes to the server's own connection handling, over a
// socket pair, and checks that the answer is exactly the one the bytes call
// for: header and body, whole (the header alone for HEAD), or nothing at all
// for an empty request.
#include "launcher.h"
#include "resources.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// What the server's one receive takes.
static const std::size_t REQUEST_MAX = 2047;
// Larger inputs would not fit the socket pair's buffer before the answer starts.
static const std::size_t INPUT_MAX = 65536;

// Stops the run with a message that names the broken promise.
static void fail(const char *what, std::size_t got, std::size_t wanted) {
    std::fprintf(stderr, "fuzz_request: %s (got %zu bytes, wanted %zu)\n", what, got, wanted);
    std::abort();
}

// The answer for these request bytes, worked out independently of the server:
// the first receive, up to its first zero byte, names the capture or not.
static std::string expected_answer(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return std::string();
    std::string first(reinterpret_cast<const char *>(data),
                      size < REQUEST_MAX ? size : REQUEST_MAX);
    first = first.substr(0, first.find('\0'));
    bool capture = first.find("screenshot.png") != std::string::npos;
    const unsigned char *body = capture ? SCREENSHOT_PNG : INDEX_HTML;
    std::size_t length = capture ? SCREENSHOT_PNG_LEN : INDEX_HTML_LEN;
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: ";
    answer += capture ? "image/png" : "text/html; charset=utf-8";
    answer += "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    // A HEAD request gets the header alone.
    if (first.rfind("HEAD ", 0) != 0) answer.append(reinterpret_cast<const char *>(body), length);
    return answer;
}

// Reads the client's end until the server closes it.
static void drain(int sock, std::string *out) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n <= 0) return;
        out->append(buf, static_cast<std::size_t>(n));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > INPUT_MAX) return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) fail("no socket pair", 0, 0);
    int client = pair[0];
    // The whole request is there before the server's receive, then the client's end.
    if (size > 0 && send(client, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
        fail("request not written", 0, size);
    shutdown(client, SHUT_WR);
    std::string got;
    std::thread reader(drain, client, &got);
    if (answer_connection(pair[1])) net_shutdown_send(pair[1]);
    net_close(pair[1]);
    reader.join();
    close(client);
    std::string wanted = expected_answer(data, size);
    if (got.size() != wanted.size()) fail("answer of the wrong length", got.size(), wanted.size());
    if (got != wanted) fail("answer with the wrong bytes", got.size(), wanted.size());
    return 0;
}
