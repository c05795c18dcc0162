// The launcher's logic, callable in-process by main, the unit tests and the fuzzers.
#pragma once

#include "platform.h"

#include <cstddef>

// The most bytes of a request that its one receive takes.
constexpr std::size_t REQUEST_MAX = 2047;
// The most connections held at once: a burst of a thousand clients fits
// whole, so that none of them is cut for room however late its request comes
// within the idle bound. With the listener they fit in one wait.
constexpr int TABLE_MAX = 1024;
// The most newcomers one round takes in. A burst of them comes in over several
// rounds, and the answers already on their way are sent between them: taking
// a thousand at once, on a system where each socket call is slow, held those
// answers back for seconds, and the make-room rule then found them behind
// their pace through no fault of their clients.
constexpr int ACCEPT_BATCH = 64;
// Descriptors the process may hold beside the table and those it holds at
// start-up: the listener, and room for what the system or the opener's start
// takes.
constexpr int DESCRIPTORS_BESIDE = 16;

// The request loop's bounds in milliseconds, each counted from the start of
// its phase: waiting for the request, sending the answer, lingering after it.
constexpr long IDLE_MS = 10000;
constexpr long SEND_MS = 10000;
constexpr long LINGER_MS = 1000;
// Most bytes read away from a client while lingering.
constexpr long long LINGER_BYTES = 1048576;
// With the table full, a silent or lingering connection makes room once it is
// this old. An answer on its way makes room only once it has fallen behind the
// pace that would end it within SEND_MS: one that keeps that pace is never cut.
constexpr long MAKE_ROOM_MS = 250;
// The pace is judged by what the client has taken, where the system tells
// (what was sent less what the socket still holds), not by what the system
// queued for it: a client that never reads can have hundreds of kilobytes
// queued, and would look on pace for seconds. An honest reader's
// acknowledgements come in bursts; judged against the pace this long ago, its
// jitter is not taken for falling behind.
constexpr long PACE_GRACE_MS = 1000;
// How long accepting rests when the system has no descriptor left and no
// connection can make room; any close of ours ends the rest.
constexpr long ACCEPT_REST_MS = 100;
// How long the loop backs off after a wait that failed.
constexpr long WAIT_RETRY_MS = 10;

// The settings of one run. Text fields point at constant defaults or at argument
// texts, which live as long as the process; nothing here is owned or freed.
struct RunSettings {
    const char *theme = "github-dark";
    const char *skin = "";
    const char *geometry = "1600x1100";
    int fullscreen = 0;
    int port = 9329;
    bool open_browser = true;
    bool quiet = false;
};

// What parse_options decided: serve, or end the run with exit_code.
struct Outcome {
    bool serve;
    int exit_code;
};

// One of the two fixed answers.
struct Answer {
    const char *content_type;
    const unsigned char *body;
    std::size_t length;
};

bool valid_theme(const char *value);
bool valid_skin(const char *value);
void list_themes();
void list_skins();

Outcome parse_options(int argc, char **argv, RunSettings &settings);
int export_screenshot(const char *path, const char *theme);

// Picks the answer for a received request, a zero-terminated text.
Answer choose_answer(const char *request);
// Formats the response header for the answer; returns its length.
std::size_t format_header(char *out, std::size_t cap, const Answer &answer);
// Sends only what of the range the socket takes now, never waiting for it to
// take more: the caller sends the rest once the socket is writable again.
// Returns the count sent, or -1 on failure. With more set, the system may join
// these bytes with the next ones in one segment.
long long send_now(socket_t sock, const void *data, std::size_t length, bool more = false);

socket_t start_listener(int port);

// A connection's phase: waiting for its request, sending its answer, or
// lingering after it to read what the client still sends before the close,
// where the request did not come whole.
enum class Phase { reading, sending, lingering };

// One connection. Its phase's bound counts from phase_start; progress does
// not restart it.
struct Conn {
    socket_t sock;
    Phase phase;
    long long phase_start;
    char header[256];
    std::size_t header_len;
    const unsigned char *body;
    std::size_t body_len; // 0 for an answer to HEAD
    std::size_t sent;     // of the header, then of the body
    int placed;           // the answer as placed with the system, or NET_UNPLACED
    long long drained;    // bytes read away while lingering
    bool whole_request;   // came whole, and its answer has not waited: close at its end
    bool request_waiting; // found waiting by make-room since the last wait
};

// The request loop's state: the connections in arrival order, the end of
// the accept rest after the system ran out of descriptors, and the two
// answers, header and body, as placed with the system in the first round
// (NET_UNPLACED where they are sent from memory): the page's, then the
// capture's.
struct Server {
    Conn conns[TABLE_MAX];
    int count;
    long long resting_until;
    bool answers_placed;
    int placed[2];
};

// One round of the request loop: a wait of at most max_wait_ms (-1: until the
// next bound), then each connection moved on and newcomers accepted. Returns
// the number of connections held.
int serve_step(Server &server, socket_t listener, int max_wait_ms);
// The request loop, round after round: each request gets the page or the
// capture (the header alone for "HEAD "), and no client blocks another.
void serve_forever(socket_t listener);

void format_launch_url(char *out, std::size_t cap, const RunSettings &settings);
void print_banner(const RunSettings &settings, const char *url);
void open_in_browser(const char *url);

// The whole run: options, listener, banner, browser, serving. Returns the exit code.
int launcher_main(int argc, char **argv);
