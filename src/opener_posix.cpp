// POSIX side of the platform layer's URL opener: the desktop's opener run in
// a process of its own, watched by another, so that the request loop never
// waits for a browser. A file apart from the socket layer: what it calls runs
// in the processes it forks, outside the in-memory socket system's seam.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __APPLE__
static const char URL_OPENER[] = "open";
#else
static const char URL_OPENER[] = "xdg-open";
#endif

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
// be started at all (127). The watch is bounded by the clock, not by a count
// of naps, which a busy machine stretches.
static bool opener_failed(pid_t opener) {
    for (long long end = clock_ms() + OPENER_WATCH_MS; clock_ms() < end;) {
        int status = 0;
        pid_t done = waitpid(opener, &status, WNOHANG);
        if (done == opener) return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        if (done < 0 && errno != EINTR) return false;
        sleep_ms(50);
    }
    return false;
}

// The most descriptor numbers closed one by one where the limit is unbounded.
static const long CLOSE_ALL_MAX = 1L << 20;

// Closes descriptors from 3 on by number, up to the descriptor limit.
static void close_up_to_limit() {
    rlimit limit{};
    long top = CLOSE_ALL_MAX;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(CLOSE_ALL_MAX))
        top = static_cast<long>(limit.rlim_cur);
    for (long fd = 3; fd < top; fd++)
        close(static_cast<int>(fd));
}

// Closes the descriptors that /proc lists from 3 on; false without /proc.
static bool close_listed() {
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return false;
    int own = dirfd(dir);
    while (dirent *entry = readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != own) close(fd);
    }
    closedir(dir);
    return true;
}

// Closes every descriptor from 3 on, however many the launcher inherited: the
// listener may be numbered above any fixed bound, and a watcher that held it
// would hold the port for as long as it watches, after we end.
static void close_from_3() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
    if (!close_listed()) close_up_to_limit();
}

// Writes the failure line on standard error, as a forked child may.
static void say_failure(const char *failure_line) {
    ssize_t written = write(2, failure_line, std::strlen(failure_line));
    static_cast<void>(written);
}

// Runs in the watcher: lets go of every descriptor but standard error, starts
// the opener and reports its failure there.
static void watch_opener(const char *url, const char *failure_line) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    close_from_3(); // the listener above all: the port must be free when we end
    pid_t opener = fork();
    if (opener == 0) {
        detach_opener();
        char *const argv[] = {const_cast<char *>(URL_OPENER), const_cast<char *>(url), nullptr};
        execvp(URL_OPENER, argv);
        _exit(127);
    }
    if (opener < 0 || opener_failed(opener)) say_failure(failure_line);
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
        pid_t watcher = fork();
        if (watcher == 0) watch_opener(url, failure_line);
        if (watcher < 0) say_failure(failure_line); // no process left for the watcher
        _exit(0);
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}
