// The in-memory socket system: the wrapped system calls and the test's view.
#include "memory_net.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25 // Linux 6.1; older C libraries do not name it
#endif

namespace memnet {

// What fd_peer holds for a free descriptor and for the listener's.
constexpr int FREE = -1;
// Both markers are negative because peer_of treats every value below 0 as having no client; real
// peer indexes start at 0.
constexpr int LISTENER = -2;

static World the_world;

World &world() {
    return the_world;
}

bool memory_files_by_default = true;

World &reset() {
    // Assigns into the same object, so a World reference taken earlier stays usable, but a Peer
    // reference from connect does not outlive this.
    the_world = World{};
    return the_world;
}

void Peer::take(std::size_t n) {
    // Capping at what is unread keeps taken from passing got.size(), so unread() cannot wrap. It
    // also lets the default n, the largest size_t, mean everything.
    std::size_t have = unread();
    taken += n < have ? n : have;
}

int World::open_fds() const {
    int n = 0;
    // Only FREE is skipped, so an open listener counts as well as the accepted clients.
    for (int p : fd_peer)
        n += p != FREE;
    return n;
}

Peer &connect(std::size_t window) {
    // A deque keeps references to its elements valid when it grows at the end, so a test can hold
    // this Peer while it connects more clients.
    Peer &p = the_world.peers.emplace_back();
    p.window = window;
    the_world.pending.push_back(static_cast<int>(the_world.peers.size() - 1));
    return p;
}

void fail(Call call, std::initializer_list<int> errs) {
    if (call == call_setsockopt || call == call_fcntl) {
        std::fputs("memory_net: fail setsockopt and fcntl by kind (fail_nth, fail_every)\n",
                   stderr);
        std::abort();
    }
    for (int e : errs)
        the_world.failures[call].push_back(e);
}

Fault &fail_nth(Kind kind, int nth, int err) {
    return the_world.faults.emplace_back(Fault{kind, nth, err, false});
}

Fault &fail_every(Kind kind, int err) {
    return the_world.faults.emplace_back(Fault{kind, 1, err, true});
}

// True when the call is of the kind.
static bool of_kind(const Kind &kind, Call call, int level, int name) {
    return kind.call == call && (kind.level == ANY || kind.level == level) &&
           (kind.name == ANY || kind.name == name);
}

// The error that the faults keyed by kind give this call, or 0; each fault of
// its kind counts it.
static int keyed_failure(Call call, int level, int name) {
    int err = 0;
    for (Fault &f : the_world.faults) {
        if (!of_kind(f.kind, call, level, name)) continue;
        f.seen++;
        if (f.every ? f.seen < f.nth : f.seen != f.nth) continue;
        f.fired++;
        if (err == 0) err = f.err;
    }
    return err;
}

void fail_fast(FastCall call, std::initializer_list<int> errs) {
    for (int e : errs)
        the_world.fast_failures[call].push_back(e);
}

// Counts the call; true, with errno set, when the test queued a failure for it.
static bool failing_fast(FastCall call) {
    World &w = the_world;
    w.fast_calls[call]++;
    if (w.fast_failures[call].empty()) return false;
    int err = w.fast_failures[call].front();
    w.fast_failures[call].pop_front();
    if (err == 0) return false; // this call goes through
    errno = err;
    return true;
}

// The memory file behind a descriptor, or null.
static File *file_of(int fd) {
    std::vector<File> &files = the_world.files;
    if (fd < FIRST_FILE_FD || static_cast<std::size_t>(fd - FIRST_FILE_FD) >= files.size())
        return nullptr;
    return &files[static_cast<std::size_t>(fd - FIRST_FILE_FD)];
}

// Counts the call; true, with errno set, when the test made it fail: by the
// call's own queue, or by a fault keyed by its kind (level and name, for
// setsockopt and fcntl).
static bool failing(Call call, int level = ANY, int name = ANY) {
    World &w = the_world;
    w.calls[call]++;
    int err = keyed_failure(call, level, name);
    if (!w.failures[call].empty()) {
        if (err == 0) err = w.failures[call].front();
        w.failures[call].pop_front();
    }
    if (err == 0) return false; // this call goes through
    errno = err;
    return true;
}

std::string option_name(int level, int name) {
    static const struct {
        int level;
        int name;
        const char *text;
    } NAMES[] = {
        {SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR"},
        {SOL_SOCKET, SO_REUSEPORT, "SO_REUSEPORT"},
        {SOL_SOCKET, SO_LINGER, "SO_LINGER"},
        {SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE"},
        {SOL_SOCKET, SO_SNDBUF, "SO_SNDBUF"},
        {SOL_SOCKET, SO_RCVBUF, "SO_RCVBUF"},
        {SOL_SOCKET, SO_SNDLOWAT, "SO_SNDLOWAT"},
        {SOL_SOCKET, SO_RCVLOWAT, "SO_RCVLOWAT"},
        {SOL_SOCKET, SO_SNDTIMEO, "SO_SNDTIMEO"},
        {SOL_SOCKET, SO_RCVTIMEO, "SO_RCVTIMEO"},
        {SOL_SOCKET, SO_OOBINLINE, "SO_OOBINLINE"},
        {SOL_SOCKET, SO_PRIORITY, "SO_PRIORITY"},
        {SOL_SOCKET, SO_ZEROCOPY, "SO_ZEROCOPY"},
        {IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY"},
        {IPPROTO_TCP, TCP_USER_TIMEOUT, "TCP_USER_TIMEOUT"},
        {IPPROTO_TCP, TCP_MAXSEG, "TCP_MAXSEG"},
        {IPPROTO_TCP, TCP_CORK, "TCP_CORK"},
        {IPPROTO_TCP, TCP_KEEPIDLE, "TCP_KEEPIDLE"},
        {IPPROTO_TCP, TCP_KEEPINTVL, "TCP_KEEPINTVL"},
        {IPPROTO_TCP, TCP_KEEPCNT, "TCP_KEEPCNT"},
        {IPPROTO_TCP, TCP_QUICKACK, "TCP_QUICKACK"},
        {IPPROTO_TCP, TCP_DEFER_ACCEPT, "TCP_DEFER_ACCEPT"},
        {IPPROTO_TCP, TCP_NOTSENT_LOWAT, "TCP_NOTSENT_LOWAT"},
        {IPPROTO_TCP, TCP_LINGER2, "TCP_LINGER2"},
        {IPPROTO_TCP, TCP_WINDOW_CLAMP, "TCP_WINDOW_CLAMP"},
    };
    for (const auto &n : NAMES)
        if (n.level == level && n.name == name) return n.text;
    return "level " + std::to_string(level) + " option " + std::to_string(name);
}

// The client behind a descriptor of ours, or null.
static Peer *peer_of(int fd) {
    World &w = the_world;
    // For a descriptor below FIRST_FD this wraps to a huge index, so the checks below must run
    // before fd_peer is indexed.
    std::size_t i = static_cast<std::size_t>(fd - FIRST_FD);
    if (fd < FIRST_FD || i >= w.fd_peer.size() || w.fd_peer[i] < 0)
        return nullptr; // free, or the listener
    return &w.peers[static_cast<std::size_t>(w.fd_peer[i])];
}

static bool ours(int fd) {
    return fd >= FIRST_FD;
}

// A free descriptor for the peer, or for the listener.
static int new_fd(int peer) {
    World &w = the_world;
    // The lowest free slot is reused, as POSIX does for descriptors: with 1000 and 1001 open,
    // closing 1000 makes 1000 the next one given out.
    for (std::size_t i = 0; i < w.fd_peer.size(); i++)
        if (w.fd_peer[i] == FREE) {
            w.fd_peer[i] = peer;
            return FIRST_FD + static_cast<int>(i);
        }
    w.fd_peer.push_back(peer);
    return FIRST_FD + static_cast<int>(w.fd_peer.size() - 1);
}

// What a wait would find on the descriptor now; bytes on their way arrive.
static short events_of(int fd, short wanted) {
    World &w = the_world;
    // The listener has to be handled before peer_of, which returns null for it and would turn it
    // into POLLNVAL.
    if (fd == w.listen_fd) return w.pending.empty() ? 0 : static_cast<short>(wanted & POLLIN);
    Peer *p = peer_of(fd);
    if (!p) return POLLNVAL;
    p->in_flight = 0;
    short ev = 0;
    // Errors and hang-ups are reported whether or not they were asked for, as poll does.
    if (p->client_reset) ev |= POLLERR | POLLHUP;
    // The client's end counts as readable, so that the server wakes and gets 0 from its receive.
    if (!p->inbox.empty() || p->client_shut || p->client_reset) ev |= wanted & POLLIN;
    // With a window of 10 and 10 bytes unread the socket is not writable; after take(4) it is, and
    // a send then has room for 4.
    if (p->unread() < p->window || p->client_reset) ev |= wanted & POLLOUT;
    return ev;
}

} // namespace memnet

using namespace memnet;

extern "C" {

int __real_close(int fd);
int __real_fcntl(int fd, int cmd, ...);
int __real_clock_gettime(clockid_t clock, timespec *ts);
ssize_t __real_write(int fd, const void *buf, size_t len);
void *__real_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset);
int __real_munmap(void *addr, size_t len);
int __real_madvise(void *addr, size_t len, int advice);

int __wrap_memfd_create(const char *, unsigned flags) {
    World &w = the_world;
    if (failing_fast(fast_memfd_create)) return -1;
    if (!w.memory_files) {
        errno = ENOSYS;
        return -1;
    }
    w.files.emplace_back().flags = flags;
    return FIRST_FILE_FD + static_cast<int>(w.files.size() - 1);
}

ssize_t __wrap_write(int fd, const void *buf, size_t len) {
    File *f = file_of(fd);
    if (!f) return __real_write(fd, buf, len);
    if (failing_fast(fast_write)) return -1;
    if (f->closed) {
        errno = EBADF;
        return -1;
    }
    if (f->seals & (F_SEAL_WRITE | F_SEAL_GROW)) {
        errno = EPERM;
        return -1;
    }
    std::size_t n = len < the_world.write_max ? len : the_world.write_max;
    f->bytes.append(static_cast<const char *>(buf), n);
    return static_cast<ssize_t>(n);
}

// More than any mapping of ours can take: the system has no room for it.
constexpr std::size_t MAPPING_MAX = std::size_t{1} << 40;

// A mapping of a memory file, or a made-up reservation; any other goes to
// the real system. Each mapping is private or shared, and an anonymous one
// has no descriptor, as portable code gives it.
void *__wrap_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset) {
    World &w = the_world;
    File *f = file_of(fd);
    bool reservation = fd == -1 && prot == PROT_NONE && (flags & MAP_ANONYMOUS);
    if (!f && !reservation) return __real_mmap(addr, len, prot, flags, fd, offset);
    if (failing_fast(fast_mmap)) return MAP_FAILED;
    bool one_kind = ((flags & MAP_PRIVATE) != 0) != ((flags & MAP_SHARED) != 0);
    if ((f && f->closed) || offset != 0 || len == 0 || !one_kind) {
        errno = f && f->closed ? EBADF : EINVAL;
        return MAP_FAILED;
    }
    if (len > MAPPING_MAX) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    std::uintptr_t at = reinterpret_cast<std::uintptr_t>(addr);
    if (!(flags & MAP_FIXED)) {
        at = w.next_reservation;
        // The next one 4 KB off a boundary if this one was on one, and back.
        std::uintptr_t next = (at + len) / HUGE_PAGE * HUGE_PAGE + 2 * HUGE_PAGE;
        w.next_reservation = next + (at % HUGE_PAGE ? 0 : 4096);
    }
    int file = f ? fd - FIRST_FILE_FD : -1;
    w.mappings.push_back(Mapping{at, len, file, prot, flags});
    return reinterpret_cast<void *>(at);
}

// Unmaps what of our mappings the range covers, which may leave a piece on
// either side of it; a range that meets none of ours is a real one.
int __wrap_munmap(void *addr, size_t len) {
    World &w = the_world;
    std::uintptr_t from = reinterpret_cast<std::uintptr_t>(addr), to = from + len;
    std::vector<Mapping> left;
    bool ours = false;
    for (const Mapping &m : w.mappings) {
        std::uintptr_t end = m.at + m.len;
        if (end <= from || to <= m.at) {
            left.push_back(m);
            continue;
        }
        ours = true;
        if (m.at < from) left.push_back(Mapping{m.at, from - m.at, m.file, m.prot, m.flags});
        if (to < end) left.push_back(Mapping{to, end - to, m.file, m.prot, m.flags});
    }
    w.mappings = left;
    return ours ? 0 : __real_munmap(addr, len);
}

// Advice on a mapping of ours: the collapse into huge pages, where the
// system would make one; any other range goes to the real system.
int __wrap_madvise(void *addr, size_t len, int advice) {
    World &w = the_world;
    std::uintptr_t at = reinterpret_cast<std::uintptr_t>(addr);
    auto m = std::find_if(w.mappings.rbegin(), w.mappings.rend(), [&](const Mapping &each) {
        return each.at <= at && at < each.at + each.len;
    });
    if (m == w.mappings.rend()) return __real_madvise(addr, len, advice);
    if (failing_fast(fast_madvise)) return -1;
    if (advice != MADV_COLLAPSE || m->file < 0) return 0;
    File &f = w.files[static_cast<std::size_t>(m->file)];
    std::size_t reach = (f.bytes.size() + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    bool lines_up = at == m->at && at % HUGE_PAGE == 0 && len >= reach && m->len >= len;
    if (lines_up && m->prot == PROT_READ && (m->flags & MAP_SHARED) && !f.bytes.empty()) {
        f.gathered_at = static_cast<long long>(f.bytes.size());
        f.gathered_len = len;
    }
    return 0;
}

// fcntl on a memory file: its seals.
static int file_fcntl(File &f, int cmd, long arg) {
    if (cmd == F_GET_SEALS) return f.seals;
    if (cmd != F_ADD_SEALS) return 0;
    if (failing_fast(fast_seal)) return -1;
    if (!(f.flags & MFD_ALLOW_SEALING) || (f.seals & F_SEAL_SEAL)) {
        errno = EPERM;
        return -1;
    }
    f.seals |= static_cast<int>(arg);
    return 0;
}

// True, with errno set, when a send to the peer fails outright: a failure the
// test queued, or a peer that reset or whose sending side we shut.
static bool send_refused(const Peer &p) {
    if (failing(call_send)) return true;
    if (p.client_reset || p.server_shut) {
        errno = p.client_reset ? ECONNRESET : EPIPE;
        return true;
    }
    return false;
}

// How many bytes a send may hand the peer now: its window's free part, at
// most send_max; 0, with errno EAGAIN, when the window is full.
static std::size_t send_room(const Peer &p) {
    std::size_t room = p.window - p.unread();
    if (room > the_world.send_max) room = the_world.send_max;
    if (room == 0) errno = EAGAIN;
    return room;
}

// A send from a memory file: a send as far as the peer, its window and the
// queued send failures go, but from the file's bytes at the offset.
ssize_t __wrap_sendfile(int out, int in, off_t *offset, size_t count) {
    Peer *p = peer_of(out);
    File *f = file_of(in);
    if (failing_fast(fast_sendfile)) return -1;
    if (!p || !f || f->closed) {
        errno = EBADF;
        return -1;
    }
    if (send_refused(*p)) return -1;
    std::size_t at = static_cast<std::size_t>(*offset);
    if (the_world.files_give_nothing) errno = EAGAIN;
    if (at >= f->bytes.size() || the_world.files_give_nothing) return 0;
    std::size_t room = send_room(*p);
    if (room == 0) return -1;
    std::size_t n = count < room ? count : room;
    if (n > f->bytes.size() - at) n = f->bytes.size() - at;
    p->got.append(f->bytes, at, n);
    p->sendfiles++;
    *offset += static_cast<off_t>(n);
    return static_cast<ssize_t>(n);
}

int __wrap_getsockopt(int fd, int level, int name, void *value, socklen_t *len) {
    if (failing_fast(fast_getsockopt)) return -1;
    Peer *p = peer_of(fd);
    if (!p) {
        errno = EBADF;
        return -1;
    }
    int got = 0;
    if (level == IPPROTO_TCP && name == TCP_NODELAY)
        got = p->no_delay > 0 ? the_world.flag_on_reads : 0;
    if (level == IPPROTO_TCP && name == TCP_CORK) got = p->cork > 0 ? the_world.flag_on_reads : 0;
    if (level == IPPROTO_TCP && name == TCP_USER_TIMEOUT) got = p->user_timeout;
    got = got < 0 ? 0 : got;
    std::memcpy(value, &got, sizeof got);
    *len = sizeof got;
    return 0;
}

int __wrap_socket(int domain, int type, int protocol) {
    World &w = the_world;
    w.listen_domain = domain;
    w.listen_type = type;
    w.listen_protocol = protocol;
    w.listen_fd = new_fd(LISTENER);
    return w.listen_fd;
}

int __wrap_setsockopt(int fd, int level, int name, const void *value, socklen_t) {
    Peer *p = peer_of(fd);
    if (p) p->options.push_back(option_name(level, name));
    if (fd == the_world.listen_fd) the_world.listen_options.push_back(option_name(level, name));
    if (!p && fd != the_world.listen_fd) {
        errno = EBADF;
        return -1;
    }
    if (failing(call_setsockopt, level, name)) return -1;
    if (fd == the_world.listen_fd && level == SOL_SOCKET && name == SO_REUSEADDR)
        the_world.reuse_addr = *static_cast<const int *>(value);
    if (fd == the_world.listen_fd && level == IPPROTO_TCP && name == TCP_NODELAY)
        the_world.listen_no_delay = *static_cast<const int *>(value);
    if (fd == the_world.listen_fd && level == IPPROTO_TCP && name == TCP_CORK)
        the_world.listen_cork = *static_cast<const int *>(value);
    if (fd == the_world.listen_fd && level == IPPROTO_TCP && name == TCP_USER_TIMEOUT)
        the_world.listen_user_timeout = *static_cast<const int *>(value);
    if (!p) return 0;
    if (level == IPPROTO_TCP && name == TCP_NODELAY) p->no_delay = *static_cast<const int *>(value);
    if (level == IPPROTO_TCP && name == TCP_CORK) p->cork = *static_cast<const int *>(value);
    if (level == SOL_SOCKET && name == SO_LINGER) {
        const linger *l = static_cast<const linger *>(value);
        p->linger_zero = l->l_onoff && l->l_linger == 0;
    }
    if (level == IPPROTO_TCP && name == TCP_USER_TIMEOUT)
        p->user_timeout = *static_cast<const int *>(value);
    return 0;
}

int __wrap_bind(int, const sockaddr *addr, socklen_t) {
    const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(addr);
    the_world.bound_family = in->sin_family;
    the_world.bound_addr = ntohl(in->sin_addr.s_addr);
    the_world.bound_port = ntohs(in->sin_port);
    // Port 0 asks the system to choose; the choice here is fixed, and getsockname reports it.
    if (the_world.bound_port == 0) the_world.bound_port = 40000;
    return 0;
}

int __wrap_listen(int, int backlog) {
    the_world.backlog = backlog;
    return 0;
}

int __wrap_getsockname(int, sockaddr *addr, socklen_t *len) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(the_world.bound_port));
    // The length passed in is not consulted, so addr needs room for a whole sockaddr_in.
    std::memcpy(addr, &in, sizeof in);
    *len = sizeof in;
    return 0;
}

int __wrap_accept4(int, sockaddr *, socklen_t *, int flags) {
    World &w = the_world;
    if (failing(call_accept)) return -1;
    if (w.pending.empty()) {
        errno = EAGAIN;
        return -1;
    }
    int peer = w.pending.front();
    w.pending.pop_front();
    int fd = new_fd(peer);
    w.peers[static_cast<std::size_t>(peer)].fd = fd;
    w.peers[static_cast<std::size_t>(peer)].accept_flags = flags;
    if (w.inherits_options) {
        w.peers[static_cast<std::size_t>(peer)].no_delay = w.listen_no_delay;
        w.peers[static_cast<std::size_t>(peer)].cork = w.listen_cork;
        w.peers[static_cast<std::size_t>(peer)].user_timeout = w.listen_user_timeout;
    }
    return fd;
}

ssize_t __wrap_recv(int fd, void *buf, size_t len, int flags) {
    Peer *p = peer_of(fd);
    if (!p) {
        errno = EBADF;
        return -1;
    }
    // Recorded before any failure is considered, so the flags of failed receives are included.
    p->recv_flags |= flags;
    p->in_flight = 0; // every byte sent so far has arrived, unless told otherwise
    if (failing(call_recv)) {
        // The bytes stay in the inbox and are only marked: with 5 waiting, in_flight becomes 5
        // until the next receive or wait sets it back to 0.
        if (errno == EAGAIN || errno == EWOULDBLOCK) p->in_flight = p->inbox.size();
        return -1;
    }
    // Checked before the inbox, so a reset hides bytes the server had not received yet.
    if (p->client_reset) {
        errno = ECONNRESET;
        return -1;
    }
    if (p->inbox.empty()) {
        // A caller that retries the peer's end at once would spin for ever too.
        if (p->client_shut && ++the_world.empty_recvs_in_a_row > 100000) {
            std::fputs("memory_net: recv retried after the peer's end without waiting\n", stderr);
            std::abort();
        }
        // Reached only with an empty inbox, so the server gets everything the client sent before
        // it sees the end.
        if (p->client_shut) return 0;
        // A caller that retries this at once would spin for ever.
        if (++the_world.empty_recvs_in_a_row > 100000) {
            std::fputs("memory_net: recv retried on an empty socket without waiting\n", stderr);
            std::abort();
        }
        errno = EAGAIN;
        return -1;
    }
    the_world.empty_recvs_in_a_row = 0;
    // The smallest of three limits wins: with len 4096, 300 bytes waiting and recv_max 100, this
    // receive gives 100 and leaves 200.
    std::size_t n = len < p->inbox.size() ? len : p->inbox.size();
    if (n > the_world.recv_max) n = the_world.recv_max;
    std::memcpy(buf, p->inbox.data(), n);
    p->inbox.erase(0, n);
    return static_cast<ssize_t>(n);
}

ssize_t __wrap_send(int fd, const void *buf, size_t len, int flags) {
    Peer *p = peer_of(fd);
    if (!p) {
        errno = EBADF;
        return -1;
    }
    p->send_calls++;
    if (send_refused(*p)) return -1;
    std::size_t room = send_room(*p);
    if (room == 0) return -1;
    std::size_t n = len < room ? len : room;
    p->got.append(static_cast<const char *>(buf), n);
    p->send_flags.push_back(flags);
    return static_cast<ssize_t>(n);
}

int __wrap_shutdown(int fd, int how) {
    Peer *p = peer_of(fd);
    if (!p) return 0;
    if (how == SHUT_WR || how == SHUT_RDWR) {
        p->server_shut = true;
        p->shut_at = the_world.now;
    }
    return 0;
}

int __wrap_close(int fd) {
    if (File *f = file_of(fd)) {
        f->closed = true;
        return 0;
    }
    if (!ours(fd)) return __real_close(fd);
    World &w = the_world;
    if (failing(call_close)) return -1;
    Peer *p = peer_of(fd);
    if (p) {
        p->closed = true;
        p->reset = p->linger_zero;
        p->closed_at = w.now;
        p->fd = -1;
    } else if (fd == w.listen_fd) {
        w.listen_fd = -1;
    }
    std::size_t i = static_cast<std::size_t>(fd - FIRST_FD);
    if (i < w.fd_peer.size()) w.fd_peer[i] = FREE;
    return 0;
}

// What fcntl's command takes after it: nothing, an int, or a pointer.
enum class FcntlArg { none, integer, pointer };

static FcntlArg fcntl_arg(int cmd) {
    switch (cmd) {
    case F_GETFD:
    case F_GETFL:
    case F_GETOWN:
    case F_GETSIG:
    case F_GETLEASE:
    case F_GETPIPE_SZ:
    case F_GET_SEALS:
        return FcntlArg::none;
    case F_DUPFD:
    case F_DUPFD_CLOEXEC:
    case F_SETFD:
    case F_SETFL:
    case F_SETOWN:
    case F_SETSIG:
    case F_SETLEASE:
    case F_NOTIFY:
    case F_SETPIPE_SZ:
    case F_ADD_SEALS:
        return FcntlArg::integer;
    default:
        return FcntlArg::pointer; // the locks and the owner records
    }
}

// Reads only the argument that the command takes, as its type: reading one
// that the caller never passed, or a long where an int was passed, is
// undefined.
int __wrap_fcntl(int fd, int cmd, ...) {
    FcntlArg kind = fcntl_arg(cmd);
    int value = 0;
    void *pointer = nullptr;
    va_list args;
    va_start(args, cmd);
    if (kind == FcntlArg::integer) value = va_arg(args, int);
    if (kind == FcntlArg::pointer) pointer = va_arg(args, void *);
    va_end(args);
    if (File *f = file_of(fd)) return file_fcntl(*f, cmd, value);
    if (!ours(fd)) {
        if (kind == FcntlArg::none) return __real_fcntl(fd, cmd);
        return kind == FcntlArg::integer ? __real_fcntl(fd, cmd, value)
                                         : __real_fcntl(fd, cmd, pointer);
    }
    if (failing(call_fcntl, ANY, cmd)) return -1;
    if (fd == the_world.listen_fd && cmd == F_SETFL) the_world.listen_status_flags = value;
    return 0; // flags are taken and read back as none
}

int __real_ioctl(int fd, unsigned long request, ...);

// SIOCOUTQ on a connection: the bytes sent that the client's system has not
// acknowledged yet. Its acknowledgements run at most acknowledged bytes ahead
// of what the client has read.
int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (!ours(fd)) return __real_ioctl(fd, request, arg);
    Peer *p = peer_of(fd);
    if (failing(call_ioctl, ANY, static_cast<int>(request))) return -1;
    if (!p || request != SIOCOUTQ || !the_world.tells_unacknowledged) {
        errno = p ? ENOTTY : EBADF;
        return -1;
    }
    std::size_t unread = p->unread();
    std::size_t held = unread - (p->acknowledged < unread ? p->acknowledged : unread);
    *static_cast<int *>(arg) = static_cast<int>(held);
    return 0;
}

int __wrap_poll(pollfd *fds, nfds_t count, int timeout) {
    World &w = the_world;
    if (count == 0) {
        // Windows refuses an empty array at once; so do we.
        w.empty_waits++;
        errno = EINVAL;
        return -1;
    }
    // A failed wait leaves revents, the clock and the count of empty receives as they were.
    if (failing(call_poll)) return -1;
    int ready = 0;
    for (nfds_t i = 0; i < count; i++) {
        fds[i].revents = events_of(fds[i].fd, fds[i].events);
        ready += fds[i].revents != 0;
    }
    // Any wait that gets this far ends a run of empty receives, even if nothing is ready; the run
    // is counted across all sockets together.
    w.empty_recvs_in_a_row = 0;
    if (ready > 0) return ready;
    // A wait that times out moves the clock by its whole timeout without real waiting: at 5000
    // with a timeout of 250, now becomes 5250. One without a limit returns 0 and leaves the clock
    // alone.
    if (timeout < 0)
        w.endless_waits++; // a real system would wait for ever
    else
        w.now += timeout;
    return 0;
}

int __wrap_clock_gettime(clockid_t clock, timespec *ts) {
    World &w = the_world;
    // With now 1500 and wall_shift 2000, the monotonic clock reads 1 s and 500000000 ns, the wall
    // clock 3 s and 500000000 ns.
    long long ms = w.now + (clock == CLOCK_MONOTONIC ? 0 : w.wall_shift);
    if (clock != CLOCK_MONOTONIC && clock != CLOCK_REALTIME) return __real_clock_gettime(clock, ts);
    ts->tv_sec = static_cast<time_t>(ms / 1000);
    ts->tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    return 0;
}

int __wrap_nanosleep(const timespec *span, timespec *) {
    World &w = the_world;
    if (span->tv_nsec < 0 || span->tv_nsec >= 1000000000 || span->tv_sec < 0) {
        errno = EINVAL; // as the system refuses it
        return -1;
    }
    // Parts of a millisecond are dropped: 1 s and 250900000 ns count as 1250 ms, and a sleep
    // shorter than 1 ms does not move the clock.
    long long ms = static_cast<long long>(span->tv_sec) * 1000 + span->tv_nsec / 1000000;
    w.sleeps++;
    w.slept_ms += ms;
    w.now += ms;
    return 0;
}

} // extern "C"
