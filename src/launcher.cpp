// torviq-pellmoor: serves the embedded player page on 127.0.0.1 and opens it.
#include "launcher.h"

#include "resources.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

static const char THEME_NAMES[] =
    "github-dark one-dark dracula monokai tokyo-night catppuccin-mocha nord solarized-dark "
    "gruvbox-dark github-light catppuccin-latte solarized-light flower toy hot-pink boy-blue "
    "muscle-car candy rainbow vintage-radio";

static const char SKIN_NAMES[] =
    "anti_slip_concrete asphalt_floor beige_wall_001 beige_wall_002 blue_plaster_wall "
    "brick_wall_04 brushed_concrete brushed_concrete_03 pebble_cemented_floor scuffed_cement "
    "green_metal_rust metal_grate_rusty rust_coarse_01 rusted_shutter rustic_stone_wall "
    "rustic_stone_wall_02 rusty_corrugated_iron rusty_metal aerial_wood_snips "
    "american_walnut_veneer "
    "angli_veneer ash_veneer bamboo_veneer bamboo_wall bamboo_wall_02 bamboo_wall_03 "
    "leaf_scattered_gravel leafy_grass blue_metal_plate box_profile_metal_sheet "
    "container_side corrugated_iron corrugated_iron_02 corrugated_iron_03 factory_wall "
    "aerial_beach_01 aerial_beach_02 aerial_beach_03 aerial_sand baseball_playground "
    "coast_land_rocks_01 coast_sand_01 coast_sand_02 blue_floor_tiles_01 brick_4 "
    "brick_crosswalk brick_floor brick_floor_003 brick_floor_02 brick_floor_04 "
    "brick_gravel brick_pavement cobblestone_01 cobblestone_02 cobblestone_03 cobblestone_04 "
    "cobblestone_05 cobblestone_color cobblestone_embedded_asphalt marble_01 "
    "marble_cliff_01 marble_cliff_02 marble_cliff_03 marble_cliff_04 marble_cliff_05 "
    "marble_cliff_06 marble_mosaic_tiles brown_leather fabric_leather_01 fabric_leather_02 "
    "leather_red_02 leather_red_03 leather_white bi_stretch book_pattern caban cotton_jersey "
    "crepe_georgette crepe_satin curly_teddy_checkered "
    "aerial_asphalt_01 asphalt_01 asphalt_02 asphalt_03 asphalt_04 asphalt_05 asphalt_06 "
    "asphalt_07 bicolour_gravel coral_gravel "
    "flower_scattered_gravel gravel gravel_concrete gravel_concrete_02 gravel_concrete_03 "
    "anti_skid_tiles brown_floor_tiles checkered_pavement_tiles clay_roof_tiles "
    "clay_roof_tiles_02 ";

static const char USAGE[] =
    "Usage: torviq-pellmoor [--theme NAME] [--geometry WxH] [--fullscreen]\n"
    "       [--skin NAME] [--screenshot FILE.png] [--port N] [--no-open] [--verbose|--quiet] "
    "[--version]\n"
    "Themes (20): %s\n"
    "List themes: torviq-pellmoor --theme\n"
    "Self-contained: embeds the player, inherits browser codecs/drivers, no install needed.\n";

// The build passes the project() version in CMakeLists.txt as PELLMOOR_VERSION.
static const char VERSION[] = "pellmoor " PELLMOOR_VERSION " (TORVIQ player-599, 599/600)";

static const char PAGE_TYPE[] = "text/html; charset=utf-8";
static const char CAPTURE_TYPE[] = "image/png";

static const std::size_t REQUEST_MAX = 2047;
// Connections that may wait for their request at once, and answered ones that
// may be read to their end at once; the listener and both fit in one wait.
static const int TABLE_MAX = 127;
// Room for a burst of connections as large as the waiting table. With a short
// backlog the system drops handshakes of a burst, and on Linux some clients
// then believe they are connected while we never hear of them: they hang.
static const int LISTEN_BACKLOG = TABLE_MAX + 1;
static const long IDLE_MS = 10000;
// When a table is full, its oldest entry makes room only once it has been in
// the table this long, so that a request or a read still on its way is not cut.
static const long MAKE_ROOM_MS = 250;
static const int SEND_TIMEOUT_MS = 10000;
// Bounds on reading what a client still sends after its answer.
static const long LINGER_MS = 1000;
static const std::size_t LINGER_BYTES = 1 << 20;

// ---- catalogues ----

// True when " value " stands in " list ": one name, or neighbours joined by blanks.
static bool whole_word(const char *list, const char *value) {
    char framed_list[2048];
    char framed_value[2048];
    if (std::strlen(value) > std::strlen(list)) return false;
    std::snprintf(framed_list, sizeof framed_list, " %s ", list);
    std::snprintf(framed_value, sizeof framed_value, " %s ", value);
    return std::strstr(framed_list, framed_value) != nullptr;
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

// Decimal conversion as atoi reads it, saturated so that it cannot overflow.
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

// Stores a port value, or reports one no listener can use.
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
        std::fprintf(stderr, "invalid theme %s\nThemes (20): %s\n", value, THEME_NAMES);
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

// Reports a value option that ended the command line.
static Outcome missing_value(const char *message) {
    std::fputs(message, stderr);
    return end_run(2);
}

// True when the argument after a listing option asks for the listing instead.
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

// Writes the capture in one write; a short write or failed close is a failure,
// so that a cut-off file is never confirmed.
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
    int n = std::snprintf(out, cap,
                          "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %u\r\n"
                          "Connection: close\r\n\r\n",
                          answer.content_type, static_cast<unsigned>(answer.length));
    if (n < 0) return 0;
    return static_cast<std::size_t>(n) < cap ? static_cast<std::size_t>(n) : cap - 1;
}

void send_all(socket_t sock, const void *data, std::size_t length, bool more) {
    const char *bytes = static_cast<const char *>(data);
    std::size_t sent = 0;
    while (sent < length) {
        long n = net_send(sock, bytes + sent, length - sent, more);
        if (n < 0) return;
        // A client that takes nothing for the whole time-out has failed the send.
        if (n == 0 && !net_wait_writable(sock, SEND_TIMEOUT_MS)) return;
        sent += static_cast<std::size_t>(n);
    }
}

static long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool answer_connection(socket_t sock) {
    char request[REQUEST_MAX + 1];
    long got = net_recv(sock, request, REQUEST_MAX);
    if (got <= 0) return false;
    request[got] = '\0';
    Answer answer = choose_answer(request);
    char header[256];
    std::size_t header_len = format_header(header, sizeof header, answer);
    // An answer to HEAD carries no content; HTTP clients fail on bytes after it.
    bool head_only = std::strncmp(request, "HEAD ", 5) == 0;
    // The header waits for the body, so that the page leaves in one segment.
    send_all(sock, header, header_len, !head_only);
    if (!head_only) send_all(sock, answer.body, answer.length);
    return true;
}

socket_t start_listener(int port) {
    if (!net_startup()) {
        std::fputs("WSAStartup failed\n", stderr);
        return NET_INVALID;
    }
    socket_t listener = net_listen_loopback(port, LISTEN_BACKLOG);
    if (listener == NET_INVALID) std::fprintf(stderr, "bind/listen: %s\n", net_error_text());
    return listener;
}

// Connections in one phase, oldest first: waiting for their request, or
// answered and being read to their end before the close.
struct ConnTable {
    socket_t socks[TABLE_MAX];
    long long since[TABLE_MAX];
    std::size_t drained[TABLE_MAX];
    int count;
};

// Appends a connection; the caller has made sure there is a place.
static void table_add(ConnTable &t, socket_t sock, long long now) {
    t.socks[t.count] = sock;
    t.since[t.count] = now;
    t.drained[t.count] = 0;
    t.count++;
}

// Copies entry from onto entry to, while a pass packs the table in place.
static void table_move(ConnTable &t, int from, int to) {
    t.socks[to] = t.socks[from];
    t.since[to] = t.since[from];
    t.drained[to] = t.drained[from];
}

// Drops the oldest entry, keeping the rest in arrival order.
static void table_drop_oldest(ConnTable &t) {
    for (int i = 1; i < t.count; i++)
        table_move(t, i, i - 1);
    t.count--;
}

// True when the table has a place, or its oldest entry has been there long
// enough to make room for a newer one.
static bool has_room(const ConnTable &t, long long now) {
    return t.count < TABLE_MAX || now - t.since[0] >= MAKE_ROOM_MS;
}

// True when bytes, or the peer's close, are waiting on the socket right now.
static bool readable_now(socket_t sock) {
    bool ready = false;
    return net_wait_readable(&sock, &ready, 1, 0) > 0 && ready;
}

// Reads away what an answered client still sends. Unread bytes, even ones still
// on their way, would make the system reset the connection and cut the answer
// short; so the connection closes at the client's end, at the bounds, or when
// its place is needed after a while.
static bool drain_some(ConnTable &closing, int i) {
    static char sink[16384];
    long n = net_recv(closing.socks[i], sink, sizeof sink);
    if (n > 0) closing.drained[i] += static_cast<std::size_t>(n);
    return n > 0 && closing.drained[i] < LINGER_BYTES;
}

// One pass over the answered connections with the readiness of one wait,
// taken at polled: read the ready ones, close the finished and the expired.
static void closing_pass(ConnTable &closing, const bool *ready, long long polled) {
    int kept = 0;
    for (int i = 0; i < closing.count; i++) {
        // A client that keeps sending is read, but no longer than the others.
        bool open = !ready[i] || drain_some(closing, i);
        if (!open || polled - closing.since[i] >= LINGER_MS) {
            net_close(closing.socks[i]);
            continue;
        }
        table_move(closing, i, kept++);
    }
    closing.count = kept;
}

// Finds a place among the answered connections, closing the oldest if it has
// lingered long enough; false when every one is still too young to go.
static bool closing_place(ConnTable &closing) {
    if (closing.count < TABLE_MAX) return true;
    if (!has_room(closing, now_ms())) return false;
    while (drain_some(closing, 0)) {
    }
    net_close(closing.socks[0]);
    table_drop_oldest(closing);
    return true;
}

// One pass over the waiting connections with the readiness of one wait, taken
// at polled: answer those that have sent, in arrival order, and close those
// that had sent nothing for the whole idle time by then. Time spent answering
// never counts against the others: a request that arrived meanwhile is seen
// by the next wait.
static void waiting_pass(ConnTable &waiting, ConnTable &closing, const bool *ready,
                         long long polled) {
    int kept = 0;
    for (int i = 0; i < waiting.count; i++) {
        socket_t sock = waiting.socks[i];
        if (ready[i] && closing_place(closing)) {
            if (answer_connection(sock)) {
                net_shutdown_send(sock);
                table_add(closing, sock, now_ms());
            } else {
                net_close(sock);
            }
        } else if (!ready[i] && polled - waiting.since[i] >= IDLE_MS) {
            net_close(sock);
        } else {
            table_move(waiting, i, kept++);
        }
    }
    waiting.count = kept;
}

// Takes the connections waiting in the backlog, which is short: a burst that
// overflows it costs clients seconds of the system's retries. When the table
// is full, its oldest entry goes only if it is silent still; otherwise the
// newcomers stay in the backlog for a later round.
static void accept_pass(socket_t listener, ConnTable &waiting) {
    for (;;) {
        if (waiting.count == TABLE_MAX) {
            if (!has_room(waiting, now_ms()) || readable_now(waiting.socks[0])) return;
            net_close(waiting.socks[0]);
            table_drop_oldest(waiting);
        }
        socket_t sock = net_accept(listener);
        // Failed to accept, or none left: keep serving existing connections.
        if (sock == NET_INVALID) return;
        table_add(waiting, sock, now_ms());
    }
}

// The earlier of a deadline so far (-1: none) and the entry's since + limit_ms.
static long long earlier(long long deadline, const ConnTable &t, long limit_ms) {
    if (t.count == 0) return deadline;
    long long at = t.since[0] + limit_ms;
    return deadline < 0 || at < deadline ? at : deadline;
}

// How long the next wait may last until the first deadline; -1: no limit.
static int wait_time(long long deadline, long long now) {
    if (deadline < 0) return -1;
    return deadline > now ? static_cast<int>(deadline - now) : 0;
}

// Lays out one wait: the answered connections, then the waiting ones while an
// answer has somewhere to go, then the listener while a newcomer has a place.
void serve_forever(socket_t listener) {
    static ConnTable waiting;
    static ConnTable closing;
    static_assert(1 + 2 * TABLE_MAX <= NET_WAIT_MAX, "one wait watches every socket");
    socket_t socks[1 + 2 * TABLE_MAX];
    bool ready[1 + 2 * TABLE_MAX];
    for (;;) {
        long long now = now_ms();
        bool serving = has_room(closing, now);
        bool accepting = waiting.count < TABLE_MAX || (serving && has_room(waiting, now));
        int nc = closing.count;
        std::memcpy(socks, closing.socks, sizeof(socket_t) * static_cast<std::size_t>(nc));
        int n = nc;
        long long deadline = earlier(-1, closing, serving ? LINGER_MS : MAKE_ROOM_MS);
        if (serving) {
            std::memcpy(socks + n, waiting.socks,
                        sizeof(socket_t) * static_cast<std::size_t>(waiting.count));
            n += waiting.count;
            deadline = earlier(deadline, waiting, accepting ? IDLE_MS : MAKE_ROOM_MS);
        }
        if (accepting) socks[n++] = listener;
        if (net_wait_readable(socks, ready, n, wait_time(deadline, now)) < 0) continue;
        long long polled = now_ms();
        closing_pass(closing, ready, polled);
        if (serving) waiting_pass(waiting, closing, ready + nc, polled);
        if (accepting && ready[n - 1]) accept_pass(listener, waiting);
    }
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

void open_in_browser(const char *url) {
    open_url(url);
}

int launcher_main(int argc, char **argv) {
    process_startup();
    RunSettings settings;
    if (argc > 1) {
        Outcome outcome = parse_options(argc, argv, settings);
        if (!outcome.serve) return outcome.exit_code;
    }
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
