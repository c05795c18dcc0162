// An in-memory socket system under the real POSIX platform layer, for tests
// that drive the request loop without real sockets or real waiting. The test
// program links with -Wl,--wrap for each system call the platform layer makes
// (see MEMORY_NET_CALLS in tests/memory_net.cmake), so the launcher's own code,
// platform layer included, runs unchanged against it. Descriptors from
// FIRST_FD on are ours; every other descriptor goes to the real system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

namespace memnet {

constexpr int FIRST_FD = 1000;

// The calls whose failures a test can choose. A queued EAGAIN for a receive
// while bytes wait is what a real TCP stack does only when those bytes have
// not reached the socket yet (a segment dropped and sent again, or a readiness
// that a wait reported spuriously): the bytes then count as on their way, see
// Peer::in_flight.
enum Call {
    call_accept,
    call_recv,
    call_send,
    call_poll,
    call_close,
    call_setsockopt,
    call_fcntl,
    call_ioctl,
    call_count
};

// Any level, option or command, in a Kind.
constexpr int ANY = -1;

// A kind of call, for failures keyed by kind rather than by their place among
// all calls: the call, and for setsockopt the option's level and name, for
// fcntl and ioctl its command (in name). A new call elsewhere in the layer then shifts
// no test's failure onto another call.
struct Kind {
    Call call;
    int level = ANY;
    int name = ANY;
};

// A failure keyed by kind: the nth call of that kind since it was set fails
// with err, or, with every, that one and all after it. seen counts the calls
// of that kind since, fired those it failed: a test that fails the nth call
// for n = 1, 2, ... is done once a fault no longer fires.
struct Fault {
    Kind kind;
    int nth;
    int err;
    bool every;
    int seen = 0;
    int fired = 0;
};

// The calls that spare the loop work for each request: the memory file that
// an answer is placed in (its creation, the writes, the seals), the mappings
// and the advice that gather it into huge pages, the send from it, and
// reading an option back. A failure of these is queued with fail_fast.
enum FastCall {
    fast_memfd_create,
    fast_write,
    fast_seal,
    fast_mmap,
    fast_madvise,
    fast_sendfile,
    fast_getsockopt,
    fast_call_count
};

// The huge page that the system gathers a memory file into.
constexpr std::size_t HUGE_PAGE = 2u << 20;

// Descriptors from FIRST_FILE_FD on are memory files.
constexpr int FIRST_FILE_FD = 100000;

// A memory file: what was written, the flags it was made with, its seals.
struct File {
    std::string bytes;
    unsigned flags = 0;
    int seals = 0;
    bool closed = false;
    // How many of its bytes had been written when it was gathered into huge
    // pages, as the system would do it: advice to collapse a read-only
    // shared mapping of the file from its start, at an address aligned to
    // HUGE_PAGE, over every huge page that its bytes reach. -1: never.
    long long gathered_at = -1;
    std::size_t gathered_len = 0; // the range that the advice covered
};

// A range that mmap mapped and munmap has not unmapped: an anonymous
// reservation, or a memory file (by descriptor - FIRST_FILE_FD).
struct Mapping {
    std::uintptr_t at;
    std::size_t len;
    int file; // -1 for a reservation
    int prot;
    int flags;
};

// One client connection, as the test (the client) and the server see it.
struct Peer {
    int fd = -1;              // the server's descriptor, -1 until accepted
    std::string inbox;        // sent by the client, not yet received by the server
    bool client_shut = false; // the client ended its sending side
    bool client_reset = false;
    std::string got;              // everything the server sent
    std::size_t taken = 0;        // how much of got the client has read
    std::size_t window = 1 << 20; // most unread bytes the server may have sent
    // How many of the unread bytes the client's system has acknowledged: the
    // server's socket holds the rest (SIOCOUTQ).
    std::size_t acknowledged = 0;
    std::vector<int> send_flags; // of each send that took bytes
    bool server_shut = false;
    bool closed = false;
    bool reset = false; // closed with a reset (SO_LINGER on, zero time)
    int user_timeout = -1;
    bool linger_zero = false;
    // Every option set on the socket, in order, by name (see option_name),
    // refused or not.
    std::vector<std::string> options;
    long long closed_at = -1;
    long long shut_at = -1;
    int accept_flags = -1; // the flags accept4 was given
    int no_delay = -1;     // TCP_NODELAY as last set
    int cork = -1;         // TCP_CORK as last set
    int recv_flags = 0;    // every flag any receive was given
    // How many of the inbox's first bytes a receive was told are not there
    // yet. They arrive at the next wait on the socket or receive from it; a
    // close before that finds them still on their way.
    std::size_t in_flight = 0;
    int sendfiles = 0;  // sendfile calls that took bytes; send_flags counts sends
    int send_calls = 0; // send calls, whether they took bytes or not

    // The client reads up to n bytes of what the server sent.
    void take(std::size_t n = static_cast<std::size_t>(-1));
    std::size_t unread() const { return got.size() - taken; }
    bool accepted() const { return accept_flags != -1; }
    // The server has ended its side: shut after the answer, or closed.
    bool answered() const { return server_shut || closed; }
};

// Whether a fresh system has memory files; a test program that sends every
// answer by copy sets it false before its first test.
extern bool memory_files_by_default;

// The whole system: the clock, the listener, the clients and the failures
// the test has queued.
struct World {
    long long now = 0;        // the monotonic clock, in ms
    long long wall_shift = 0; // how far the wall clock stands from it
    int listen_fd = -1;
    int backlog = -1;
    int bound_port = 0;
    std::deque<int> pending;              // clients in the backlog, by index
    std::deque<Peer> peers;               // every client ever connected
    std::vector<int> fd_peer;             // peer index by descriptor - FIRST_FD; -1 free
    std::deque<int> failures[call_count]; // errno values for the next calls
    std::deque<Fault> faults;             // failures keyed by kind
    std::size_t send_max = static_cast<std::size_t>(-1);  // most bytes one send takes
    std::size_t write_max = static_cast<std::size_t>(-1); // most one write to a memory file takes
    // sendfile from a memory file gives nothing (returns 0) as from a file
    // that ended, errno left as an earlier call set it.
    bool files_give_nothing = false;
    bool tells_unacknowledged = true;                    // SIOCOUTQ answers, as on Linux
    std::size_t recv_max = static_cast<std::size_t>(-1); // most bytes one receive gives
    int calls[call_count] = {};
    int empty_waits = 0;   // waits given no descriptor (Windows refuses them)
    int endless_waits = 0; // waits without a time limit when nothing was ready
    int empty_recvs_in_a_row = 0;
    int sleeps = 0;
    long long slept_ms = 0;
    int open_fds() const;
    // The listener as the layer made it: socket()'s arguments, the address
    // it was bound to (host byte order), SO_REUSEADDR as last set, and the
    // status flags fcntl last set on it.
    int listen_domain = -1;
    int listen_type = -1;
    int listen_protocol = -1;
    int bound_family = -1;
    unsigned bound_addr = 0;
    int reuse_addr = -1;
    int listen_status_flags = -1;
    std::vector<std::string> listen_options; // as Peer::options
    // Options set on the listener, which the system copies to each accepted
    // socket when inherits_options is set, as Linux does.
    int listen_no_delay = -1;
    int listen_cork = -1;
    int listen_user_timeout = -1;
    bool inherits_options = true;
    // What getsockopt reads back for a flag that is on: 1 on Linux; macOS
    // and the BSDs give the flag's bit (4 for TCP_NODELAY on macOS).
    int flag_on_reads = 1;
    // False: memfd_create fails with ENOSYS, as before Linux 3.17.
    bool memory_files = memory_files_by_default;
    std::vector<File> files; // by descriptor - FIRST_FILE_FD
    // Reservations that mmap gives here are made up, with no memory behind
    // them: in turn 4 KB past a huge page's boundary and on one, so that
    // only a mapping the layer aligned itself lines up. Other anonymous
    // mappings are real.
    std::vector<Mapping> mappings;
    std::uintptr_t next_reservation = 0x100000001000;
    std::deque<int> fast_failures[fast_call_count];
    int fast_calls[fast_call_count] = {};
};

// A fresh system; the previous one is forgotten.
World &reset();
World &world();

// A client connects; it waits in the backlog until the server accepts it.
Peer &connect(std::size_t window = 1 << 20);
// The next calls of that kind fail with err, once for each value given; a 0
// lets that call through. For accept, recv, send, poll and close, whose order
// is the loop's own; setsockopt and fcntl are failed by kind, below.
void fail(Call call, std::initializer_list<int> errs);
// The nth call of the kind from now on fails with err (1: the next one).
Fault &fail_nth(Kind kind, int nth, int err);
// Every call of the kind from now on fails with err.
Fault &fail_every(Kind kind, int err);

// A socket option's name as the system's headers spell it, "SO_LINGER" say,
// or "level L option N" for one that this table does not know.
std::string option_name(int level, int name);
void fail_fast(FastCall call, std::initializer_list<int> errs);

} // namespace memnet
