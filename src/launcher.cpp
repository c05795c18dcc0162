// torviq-pellmoor: serves the embedded player page on 127.0.0.1 and opens it.
#include "launcher.h"

#include "resources.h"
#include "texts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// The build passes the project() version in CMakeLists.txt as PELLMOOR_VERSION.
static const char VERSION[] = "pellmoor " PELLMOOR_VERSION " (TORVIQ player-599, 599/600)";

// ---- catalogues ----

// The character at i of text framed by a blank on either side, text being
// len characters long.
static char framed_at(const char *text, std::size_t len, std::size_t i) {
    return i == 0 || i == len + 1 ? ' ' : text[i - 1];
}

// True when " value " occurs in " list ": one name, or neighbours joined by
// blanks. Compared in place, framing blanks and all, so that a list or a value
// of any length is searched whole.
static bool whole_word(const char *list, const char *value) {
    std::size_t list_len = std::strlen(list);
    std::size_t value_len = std::strlen(value);
    if (value_len > list_len) return false;
    for (std::size_t at = 0; at + value_len <= list_len; at++) {
        std::size_t i = 0;
        while (i < value_len + 2 &&
               framed_at(list, list_len, at + i) == framed_at(value, value_len, i))
            i++;
        if (i == value_len + 2) return true;
    }
    return false;
}

bool valid_theme(const char *value) {
    return whole_word(THEME_NAMES, value);
}

bool valid_skin(const char *value) {
    return whole_word(SKIN_NAMES, value);
}

void list_themes() {
    std::printf("%s\n", THEME_NAMES);
}

void list_skins() {
    char names[sizeof SKIN_NAMES];
    std::memcpy(names, SKIN_NAMES, sizeof names);
    for (char &c : names)
        if (c == ' ') c = '\n';
    names[sizeof names - 2] = '\0'; // the line break that the trailing blank became
    std::printf("%s\n", names);
}

// ---- options ----

// The value of an "--opt=" form, or null when arg is not of that form.
static const char *rest_of(const char *arg, const char *form) {
    std::size_t n = std::strlen(form);
    return std::strncmp(arg, form, n) == 0 ? arg + n : nullptr;
}

// Converts the text as atoi does, but saturates instead of overflowing.
static long convert_port(const char *text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        text++;
    bool negative = *text == '-';
    if (*text == '+' || *text == '-') text++;
    long value = 0;
    for (; *text >= '0' && *text <= '9'; text++)
        if (value <= 65535) value = value * 10 + (*text - '0');
    return negative ? -value : value;
}

// Stores the port, or reports a value that no listener can use.
static bool take_port(const char *text, RunSettings &settings) {
    long value = convert_port(text);
    if (value < 0 || value > 65535) {
        std::fprintf(stderr, "invalid port %s\n", text);
        return false;
    }
    settings.port = static_cast<int>(value);
    return true;
}

// Tests and stores a theme value.
static bool take_theme(const char *value, RunSettings &settings) {
    if (!valid_theme(value)) {
        std::fprintf(stderr, INVALID_THEME, value, THEME_NAMES);
        return false;
    }
    settings.theme = value;
    return true;
}

// Tests and stores a skin value.
static bool take_skin(const char *value, RunSettings &settings) {
    if (!valid_skin(value)) {
        std::fprintf(stderr, "invalid skin %s\n", value);
        return false;
    }
    settings.skin = value;
    return true;
}

static Outcome end_run(int code) {
    return Outcome{false, code};
}

// Reports a value option at the end of the command line.
static Outcome missing_value(const char *message) {
    std::fputs(message, stderr);
    return end_run(2);
}

// True when the argument after --theme or --skin asks for the listing.
static bool lists(int i, int argc, char **argv) {
    return i + 1 >= argc || argv[i + 1][0] == '-';
}

Outcome parse_options(int argc, char **argv, RunSettings &s) {
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        const char *rest;
        bool has_next = i + 1 < argc;
        if (std::strcmp(arg, "--help") == 0) {
            std::printf(USAGE, THEME_NAMES);
            return end_run(0);
        } else if (std::strcmp(arg, "--version") == 0) {
            std::printf("%s\n", VERSION);
            return end_run(0);
        } else if (std::strcmp(arg, "--theme") == 0) {
            if (lists(i, argc, argv)) {
                list_themes();
                return end_run(0);
            }
            if (!take_theme(argv[++i], s)) return end_run(2);
        } else if ((rest = rest_of(arg, "--theme="))) {
            if (!take_theme(rest, s)) return end_run(2);
        } else if (std::strcmp(arg, "--skin") == 0) {
            if (lists(i, argc, argv)) {
                list_skins();
                return end_run(0);
            }
            if (!take_skin(argv[++i], s)) return end_run(2);
        } else if ((rest = rest_of(arg, "--skin="))) {
            if (!take_skin(rest, s)) return end_run(2);
        } else if (std::strcmp(arg, "--geometry") == 0) {
            if (!has_next) return missing_value("--geometry needs WxH\n");
            s.geometry = argv[++i];
        } else if ((rest = rest_of(arg, "--geometry="))) {
            s.geometry = rest;
        } else if (std::strcmp(arg, "--fullscreen") == 0) {
            s.fullscreen = 1;
        } else if (std::strcmp(arg, "--port") == 0) {
            if (!has_next) return missing_value("--port needs N\n");
            if (!take_port(argv[++i], s)) return end_run(2);
        } else if ((rest = rest_of(arg, "--port="))) {
            if (!take_port(rest, s)) return end_run(2);
        } else if (std::strcmp(arg, "--no-open") == 0) {
            s.open_browser = false;
        } else if (std::strcmp(arg, "--verbose") == 0) {
            s.quiet = false;
        } else if (std::strcmp(arg, "--quiet") == 0) {
            s.quiet = true;
        } else if (std::strcmp(arg, "--screenshot") == 0) {
            if (!has_next) return missing_value("--screenshot needs FILE.png\n");
            return end_run(export_screenshot(argv[i + 1], s.theme));
        } else if ((rest = rest_of(arg, "--screenshot="))) {
            return end_run(export_screenshot(rest, s.theme));
        } else {
            std::fprintf(stderr, "unknown option %s\n", arg);
            return end_run(2);
        }
    }
    return Outcome{true, 0};
}

// Writes the capture in one write. A short write or a failed close is an
// error, so that a truncated file is never confirmed.
int export_screenshot(const char *path, const char *theme) {
    std::FILE *file = std::fopen(path, "wb");
    if (!file) {
        std::fprintf(stderr, "screenshot: %s\n", std::strerror(errno));
        return 1;
    }
    std::size_t written = std::fwrite(SCREENSHOT_PNG, 1, SCREENSHOT_PNG_LEN, file);
    int write_errno = errno;
    bool closed = std::fclose(file) == 0;
    if (written != SCREENSHOT_PNG_LEN || !closed) {
        std::fprintf(stderr, "screenshot: %s\n",
                     std::strerror(written != SCREENSHOT_PNG_LEN ? write_errno : errno));
        return 1;
    }
    std::printf("screenshot: %s (embedded demo-playing capture, theme=%s)\n", path, theme);
    return 0;
}

// ---- request loop ----

Answer choose_answer(const char *request) {
    if (std::strstr(request, "screenshot.png"))
        return Answer{CAPTURE_TYPE, SCREENSHOT_PNG, SCREENSHOT_PNG_LEN};
    return Answer{PAGE_TYPE, INDEX_HTML, INDEX_HTML_LEN};
}

std::size_t format_header(char *out, std::size_t cap, const Answer &answer) {
    int n = std::snprintf(out, cap, HEADER_FORMAT, answer.content_type,
                          static_cast<unsigned long long>(answer.length));
    if (n < 0) return 0;
    return static_cast<std::size_t>(n) < cap ? static_cast<std::size_t>(n) : cap - 1;
}

long long send_now(socket_t sock, const void *data, std::size_t length, bool more) {
    const char *bytes = static_cast<const char *>(data);
    std::size_t sent = 0;
    while (sent < length) {
        long n = net_send(sock, bytes + sent, length - sent, more);
        if (n < 0) return -1;
        if (n == 0) break;
        sent += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(sent);
}

socket_t start_listener(int port) {
    if (!net_startup()) {
        std::fputs("WSAStartup failed\n", stderr);
        return NET_INVALID;
    }
    socket_t listener = net_listen_loopback(port, static_cast<int>(SEND_MS));
    if (listener == NET_INVALID) std::fprintf(stderr, "bind/listen: %s\n", net_error_text());
    return listener;
}

// Closes the connection, with a reset when its answer was cut off so that the
// system stops sending it. A freed descriptor ends the accept rest.
static void end_conn(Server &server, Conn &c, bool reset) {
    if (reset)
        net_abort(c.sock);
    else
        net_close(c.sock);
    server.resting_until = 0;
}

// True when bytes or the peer's close are waiting on the socket now.
static bool readable_now(socket_t sock) {
    NetWaitItem item{sock, false, false};
    return net_wait(&item, 1, 0) > 0 && item.ready;
}

// Reads and drops what an answered client still sends; returns what recv
// returned. Closing with unread bytes would reset the connection and cut the
// answer short, so we read until the client's end or a bound.
static long drain_some(Conn &c) {
    static char sink[16384];
    long n = net_recv(c.sock, sink, sizeof sink);
    if (n > 0) c.drained += n;
    return n;
}

// True while a lingering client may send more within the byte bound.
static bool more_to_drain(const Conn &c, long n) {
    return (n > 0 || n == NET_AGAIN) && c.drained < LINGER_BYTES;
}

// Where the answer stands in the server's placed answers: the page's, then
// the capture's.
static int answer_index(const Answer &answer) {
    return answer.body == SCREENSHOT_PNG ? 1 : 0;
}

// Places the answer, header and body, with the system; NET_UNPLACED where the
// system cannot send from it.
static int place_answer(const Answer &answer) {
    char header[256];
    std::size_t header_len = format_header(header, sizeof header, answer);
    return net_place(header, header_len, answer.body, answer.length);
}

// Places both answers once, before the first connection, so that none of
// them is copied into a socket for each request.
static void place_answers(Server &server) {
    server.answers_placed = true;
    Answer page = choose_answer("");
    Answer capture = choose_answer("screenshot.png");
    server.placed[answer_index(page)] = place_answer(page);
    server.placed[answer_index(capture)] = place_answer(capture);
}

// True when the request's headers end where the first receive ended, short of
// the buffer's end. For a GET or HEAD nothing more of it is then to come, so
// closing at once after the answer leaves no byte unread to reset it. Asked
// only of a request that starts so, which has its four bytes.
static bool headers_end_here(const char *request, long got) {
    return static_cast<std::size_t>(got) < REQUEST_MAX &&
           std::memcmp(request + got - 4, "\r\n\r\n", 4) == 0;
}

// Reads the request in one receive and prepares its answer. Returns what
// net_recv returned: the count, or 0, NET_AGAIN or -1 when nothing came.
static long read_request(const Server &server, Conn &c, long long now) {
    char request[REQUEST_MAX + 1];
    long got = net_recv(c.sock, request, REQUEST_MAX);
    if (got <= 0) return got;
    request[got] = '\0';
    Answer answer = choose_answer(request);
    c.header_len = format_header(c.header, sizeof c.header, answer);
    // An answer to HEAD carries no body; HTTP clients fail on bytes after it.
    bool head_only = std::strncmp(request, "HEAD ", 5) == 0;
    bool bodiless = head_only || std::strncmp(request, "GET ", 4) == 0;
    c.body = answer.body;
    c.body_len = head_only ? 0 : answer.length;
    c.placed = server.placed[answer_index(answer)];
    c.whole_request = bodiless && headers_end_here(request, got);
    c.sent = 0;
    c.phase = Phase::sending;
    c.phase_start = now;
    return got;
}

// Sends what the socket takes now of the placed answer, header and body in
// one call, so that the page leaves in one segment; false on failure. Where
// the system will not send from it, the connection and the server forget the
// placed answers, and the rest goes from memory.
static bool send_placed(Server &server, Conn &c) {
    std::size_t end = c.header_len + c.body_len;
    while (c.sent < end) {
        long n = net_send_placed(c.sock, c.placed, c.sent, end - c.sent);
        if (n == NET_NOT_PLACEABLE) {
            server.placed[0] = server.placed[1] = NET_UNPLACED;
            c.placed = NET_UNPLACED;
            return true;
        }
        if (n < 0) return false;
        if (n == 0) break; // the socket takes no more now
        c.sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Sends what the socket takes now: 1 when the whole answer has gone, 0 when
// the rest waits for writability, -1 on failure.
static int send_some(Server &server, Conn &c) {
    if (c.placed != NET_UNPLACED) {
        if (!send_placed(server, c)) return -1;
        if (c.placed != NET_UNPLACED) return c.sent == c.header_len + c.body_len ? 1 : 0;
    }
    if (c.sent < c.header_len) {
        // Hold the header back for the body, so the page leaves in one segment.
        // send_now sends only what the socket takes now; the rest waits for the next round.
        long long n = send_now(c.sock, c.header + c.sent, c.header_len - c.sent, c.body_len > 0);
        if (n < 0) return -1;
        c.sent += static_cast<std::size_t>(n);
        if (c.sent < c.header_len) return 0;
    }
    std::size_t done = c.sent - c.header_len;
    long long n = send_now(c.sock, c.body + done, c.body_len - done); // what the socket takes now
    if (n < 0) return -1;
    c.sent += static_cast<std::size_t>(n);
    return c.sent == c.header_len + c.body_len ? 1 : 0;
}

// Sends more; once the whole answer has gone, closes a connection whose
// request came whole and was answered in the round that read it, and
// otherwise shuts our side and lingers. False when the connection was closed.
static bool send_step(Server &server, Conn &c, long long woke_at) {
    int status = send_some(server, c);
    // While the rest waits for writability the client may send more (its next
    // request, say); a close with that unread would reset the answer's tail.
    if (status == 0) c.whole_request = false;
    if (status == 1 && c.whole_request) {
        end_conn(server, c, false);
        return false;
    }
    if (status == 1) {
        net_shutdown_send(c.sock);
        c.phase = Phase::lingering;
        c.phase_start = clock_ms();
        c.drained = 0;
        return true;
    }
    if (status < 0 || woke_at - c.phase_start >= SEND_MS) {
        end_conn(server, c, true);
        return false;
    }
    return true;
}

// The bound of each phase.
static long long phase_limit(Phase phase) {
    if (phase == Phase::reading) return IDLE_MS;
    return phase == Phase::sending ? SEND_MS : LINGER_MS;
}

// Moves the connection on after the wait that ended at woke_at; false when it
// was closed. A request that has come is answered even at the idle bound; an
// answer and a linger end at their bound whatever the wait saw, after the
// round's one send or read.
static bool step(Server &server, Conn &c, bool ready, long long woke_at) {
    bool expired = woke_at - c.phase_start >= phase_limit(c.phase);
    switch (c.phase) {
    case Phase::reading: {
        // A wake-up with nothing to read counts as nothing.
        long got = ready ? read_request(server, c, woke_at) : NET_AGAIN;
        if (got > 0) return send_step(server, c, woke_at);
        if (got == NET_AGAIN && !expired) return true;
        break;
    }
    case Phase::sending:
        if (ready || expired) return send_step(server, c, woke_at);
        return true;
    case Phase::lingering:
        // A client that keeps sending is read, but only within the bounds.
        if (more_to_drain(c, ready ? drain_some(c) : NET_AGAIN) && !expired) return true;
        break;
    }
    end_conn(server, c, false);
    return false;
}

// The whole answer's length, header and body.
static long long answer_len(const Conn &c) {
    return static_cast<long long>(c.header_len) + static_cast<long long>(c.body_len);
}

// What of the answer the client has taken: what was sent less what the
// socket still holds, where the system tells; else what was sent.
static long long taken(const Conn &c) {
    long long sent = static_cast<long long>(c.sent);
    long long held = net_unacknowledged(c.sock);
    return held >= 0 && held <= sent ? sent - held : sent;
}

// When a connection may first make room, as things stand: a silent or
// lingering one once MAKE_ROOM_MS old in its phase; an answer on its way at
// the first millisecond in which what its client has taken falls behind its
// share of the send bound as it stood PACE_GRACE_MS before, the pace at which
// the whole answer would go within the bound.
static long long room_time(const Conn &c) {
    if (c.phase != Phase::sending) return c.phase_start + MAKE_ROOM_MS;
    return c.phase_start + PACE_GRACE_MS + taken(c) * SEND_MS / answer_len(c) + 1;
}

// True when the connection may make room now.
static bool can_make_room(const Conn &c, long long now) {
    return now >= room_time(c);
}

// The oldest connection that may make room, among answers that have fallen
// behind their pace or among the others; -1 when there is none.
static int room_candidate(Server &server, bool sending, long long now) {
    for (int i = 0; i < server.count; i++) {
        Conn &c = server.conns[i];
        if ((c.phase == Phase::sending) != sending || !can_make_room(c, now)) continue;
        // A request that has arrived is answered, not cut. Asked once a round,
        // so that a full table is not polled again for every newcomer.
        if (c.phase == Phase::reading && (c.request_waiting || readable_now(c.sock))) {
            c.request_waiting = true;
            continue;
        }
        return i;
    }
    return -1;
}

// The connection to close for room now: silent or lingering ones before
// answers being sent. -1 when there is none.
static int room_victim(Server &server, long long now) {
    int i = room_candidate(server, false, now);
    return i >= 0 ? i : room_candidate(server, true, now);
}

// Closes the connection at i to make room. A lingering client is read first,
// and a cut answer, which has fallen behind its pace, is reset.
static void make_room(Server &server, int i) {
    Conn &c = server.conns[i];
    if (c.phase == Phase::lingering) {
        long n;
        do {
            n = drain_some(c);
        } while (n > 0 && c.drained < LINGER_BYTES);
    }
    end_conn(server, c, c.phase == Phase::sending);
    std::memmove(&server.conns[i], &server.conns[i + 1],
                 sizeof(Conn) * static_cast<std::size_t>(server.count - i - 1));
    server.count--;
}

// Accepts the connections waiting in the backlog, at most ACCEPT_BATCH of
// them; the rest wait for the next round. With the table full or no
// descriptor left, an older connection makes room if one may, and only for a
// newcomer that is really there. Otherwise newcomers wait in the backlog, and
// after running out of descriptors, or any failure that is not that of one
// connection, accepting rests instead of failing again at once.
static void accept_pass(Server &server, socket_t listener) {
    for (int tries = 0; tries < ACCEPT_BATCH; tries++) {
        long long now = clock_ms();
        int victim = server.count == TABLE_MAX ? room_victim(server, now) : -1;
        if (server.count == TABLE_MAX && victim < 0) return;
        AcceptFailure failure = AcceptFailure::none;
        socket_t sock = net_accept(listener, failure, static_cast<int>(SEND_MS));
        if (sock == NET_INVALID) {
            // None left, or that one connection failed: the next round's wait tells.
            if (failure == AcceptFailure::none || failure == AcceptFailure::connection) return;
            // Closing a connection frees a descriptor, but cures no other failure.
            if (failure == AcceptFailure::other)
                victim = -1;
            else if (victim < 0)
                victim = room_victim(server, now);
            if (victim < 0) {
                server.resting_until = now + ACCEPT_REST_MS;
                return;
            }
            make_room(server, victim);
            continue;
        }
        if (victim >= 0) make_room(server, victim);
        Conn &c = server.conns[server.count++];
        c.sock = sock;
        c.phase = Phase::reading;
        c.phase_start = now;
        c.request_waiting = false;
        // A browser's request has mostly come by now: read it without a wait.
        if (!step(server, c, true, now)) server.count--;
    }
}

// True when a newcomer could be taken now.
static bool accepting(const Server &server, long long now) {
    if (now < server.resting_until) return false;
    if (server.count < TABLE_MAX) return true;
    for (int i = 0; i < server.count; i++)
        if (can_make_room(server.conns[i], now)) return true;
    return false;
}

// The earlier of deadline (-1: none) and at.
static long long earlier(long long deadline, long long at) {
    return deadline < 0 || at < deadline ? at : deadline;
}

// When the loop must wake with no news: the first bound of a phase and, while
// not accepting, the end of the rest or the first time room can be made.
static long long next_deadline(const Server &server, bool taking, long long now) {
    bool resting = now < server.resting_until;
    // Not accepting though not resting: the table is full and nobody is old
    // enough to make room.
    bool full = !taking && !resting;
    long long deadline = -1;
    for (int i = 0; i < server.count; i++) {
        const Conn &c = server.conns[i];
        deadline = earlier(deadline, c.phase_start + phase_limit(c.phase));
        if (full) deadline = earlier(deadline, room_time(c));
    }
    return resting ? earlier(deadline, server.resting_until) : deadline;
}

// Waits for news on the items. With nothing to watch, or after a failed wait,
// it sleeps instead, so the loop neither spins nor stops enforcing bounds.
static void wait_round(NetWaitItem *items, int n, long long wait) {
    if (n == 0) {
        sleep_ms(static_cast<int>(wait < 0 ? ACCEPT_REST_MS : wait));
    } else if (net_wait(items, n, static_cast<int>(wait)) < 0) {
        for (int i = 0; i < n; i++)
            items[i].ready = false;
        sleep_ms(static_cast<int>(WAIT_RETRY_MS));
    }
}

int serve_step(Server &server, socket_t listener, int max_wait_ms) {
    static_assert(TABLE_MAX + 1 <= NET_WAIT_MAX, "one wait watches every socket");
    NetWaitItem items[TABLE_MAX + 1];
    if (!server.answers_placed) place_answers(server);
    long long now = clock_ms();
    bool taking = accepting(server, now);
    int n = server.count;
    for (int i = 0; i < n; i++)
        items[i] =
            NetWaitItem{server.conns[i].sock, server.conns[i].phase == Phase::sending, false};
    if (taking) items[n++] = NetWaitItem{listener, false, false};
    long long deadline = next_deadline(server, taking, now);
    long long wait = deadline < 0 ? -1 : deadline > now ? deadline - now : 0;
    if (max_wait_ms >= 0 && (wait < 0 || wait > max_wait_ms)) wait = max_wait_ms;
    wait_round(items, n, wait);
    long long woke_at = clock_ms();
    int kept = 0;
    for (int i = 0; i < server.count; i++) {
        server.conns[i].request_waiting = false; // the wait has had its say
        if (step(server, server.conns[i], items[i].ready, woke_at)) {
            if (kept != i) server.conns[kept] = server.conns[i];
            kept++;
        }
    }
    server.count = kept;
    if (taking && items[n - 1].ready) accept_pass(server, listener);
    return server.count;
}

void serve_forever(socket_t listener) {
    static Server server;
    for (;;)
        serve_step(server, listener, -1);
}

// ---- launch ----

void format_launch_url(char *out, std::size_t cap, const RunSettings &s) {
    std::snprintf(out, cap, "http://127.0.0.1:%d/?theme=%s&skin=%s%s", s.port, s.theme, s.skin,
                  s.fullscreen == 1 ? "&fullscreen" : "");
}

void print_banner(const RunSettings &s, const char *url) {
    std::printf("Pellmoor Player theme=%s geometry=%s fullscreen=%d %s\n(Ctrl-C to stop)\n",
                s.theme, s.geometry, s.fullscreen, url);
}

// The opener's own words are kept from the console, so a failure is ours to
// report: without a display, the address is the only way to the page.
void open_in_browser(const char *url) {
    char failure[320];
    std::snprintf(failure, sizeof failure, "No browser could be opened; the page is at %s\n", url);
    open_url(url, failure);
}

int launcher_main(int argc, char **argv) {
    process_startup();
    RunSettings settings;
    if (argc > 1) {
        Outcome outcome = parse_options(argc, argv, settings);
        if (!outcome.serve) return outcome.exit_code;
    }
    reserve_descriptors(TABLE_MAX + DESCRIPTORS_BESIDE);
    socket_t listener = start_listener(settings.port);
    if (listener == NET_INVALID) return 1;
    settings.port = net_bound_port(listener);
    char url[256];
    format_launch_url(url, sizeof url, settings);
    if (!settings.quiet) print_banner(settings, url);
    std::fflush(stdout);
    if (settings.open_browser) open_in_browser(url);
    serve_forever(listener);
    return 0;
}
