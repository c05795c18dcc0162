// Drives the option parser with random argument lists, as main would call it,
// and checks what every outcome promises about the settings it leaves.
#include "launcher.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Most arguments one input becomes; longer lists add nothing new.
static const std::size_t ARGS_MAX = 64;

// Stops the run with a message that names the broken promise.
static void fail(const char *what) {
    std::fprintf(stderr, "fuzz_options: %s\n", what);
    std::abort();
}

// True when text is the default or lies inside one of the argument texts.
static bool from_arguments(const char *text, const char *fallback, char **argv, int argc) {
    if (text == fallback) return true;
    for (int i = 1; i < argc; i++) {
        const char *begin = argv[i];
        if (text >= begin && text <= begin + std::strlen(begin)) return true;
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Zero bytes separate the arguments; argument 0 is the program's name.
    std::vector<std::string> args{"torviq-pellmoor"};
    std::string current(reinterpret_cast<const char *>(data), size);
    for (std::size_t start = 0; start <= current.size() && args.size() < ARGS_MAX;) {
        std::size_t end = current.find('\0', start);
        if (end == std::string::npos) end = current.size();
        args.push_back(current.substr(start, end - start));
        start = end + 1;
    }
    // The capture export writes files; it has tests of its own.
    for (const std::string &arg : args)
        if (arg.compare(0, 12, "--screenshot") == 0) return 0;

    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());

    const RunSettings defaults;
    RunSettings s;
    Outcome outcome = parse_options(argc, argv.data(), s);
    if (!outcome.serve) {
        // Without the export, a run ends only by printing (0) or by a usage error (2).
        if (outcome.exit_code != 0 && outcome.exit_code != 2) fail("unexpected exit code");
        return 0;
    }
    if (outcome.exit_code != 0) fail("serving with an exit code");
    if (!valid_theme(s.theme)) fail("serving with a theme that fails its test");
    if (!valid_skin(s.skin)) fail("serving with a skin that fails its test");
    if (s.port < 0 || s.port > 65535) fail("serving with a port no listener can use");
    if (s.fullscreen != 0 && s.fullscreen != 1) fail("fullscreen is not a flag");
    if (!from_arguments(s.theme, defaults.theme, argv.data(), argc) ||
        !from_arguments(s.skin, defaults.skin, argv.data(), argc) ||
        !from_arguments(s.geometry, defaults.geometry, argv.data(), argc))
        fail("a setting points outside the defaults and the arguments");
    return 0;
}
