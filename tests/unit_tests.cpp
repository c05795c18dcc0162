// In-process checks of the launcher's pure logic: the name tests, the port
// conversion and the answer choice. The black-box suites cover the rest.
#include "expected.h"
#include "launcher.h"
#include "resources.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// The names of a list, split at its blanks.
static std::vector<std::string> names_of(const std::string &list) {
    std::vector<std::string> names;
    std::size_t from = 0;
    for (std::size_t at; (at = list.find(' ', from)) != std::string::npos; from = at + 1)
        names.push_back(list.substr(from, at - from));
    if (from < list.size()) names.push_back(list.substr(from));
    return names;
}

struct NameCase {
    const char *value;
    bool theme;
    bool skin;
};

TEST(Catalogues, WholeWordTest) {
    const NameCase cases[] = {
        {"nord", true, false},
        {"gravel", false, true},
        {"github-dark", true, false},
        {"vintage-radio", true, false},
        {"anti_slip_concrete", false, true},
        {"clay_roof_tiles_02", false, true},
        // parts of names, unless a name of their own
        {"dark", false, false},
        {"github", false, false},
        {"asphalt", false, false},
        {"brick", false, false},
        {"toys", false, false},
        {"gravel_", false, false},
        {"Nord", false, false},
        // neighbours joined by one blank pass as one value
        {"github-dark one-dark", true, false},
        {"toy hot-pink boy-blue", true, false},
        {"asphalt_01 asphalt_02", false, true},
        {"one-dark github-dark", false, false},
        {"github-dark  one-dark", false, false},
        // the trailing blank of the skin list
        {"", false, true},
        {" ", false, false},
        {"clay_roof_tiles_02 ", false, true},
        {"clay_roof_tiles clay_roof_tiles_02 ", false, true},
        {"gravel ", false, false},
        {"nord ", false, false},
        {" nord", false, false},
    };
    for (const NameCase &c : cases) {
        EXPECT_EQ(valid_theme(c.value), c.theme) << "theme '" << c.value << "'";
        EXPECT_EQ(valid_skin(c.value), c.skin) << "skin '" << c.value << "'";
    }
}

// Every name of each list, and every two neighbours joined by a blank, pass
// its own test and fail the other's.
TEST(Catalogues, EveryNameAndNeighbourPair) {
    struct {
        const char *list;
        bool (*own)(const char *);
        bool (*other)(const char *);
    } lists[] = {{THEME_NAMES, valid_theme, valid_skin}, {SKIN_NAMES, valid_skin, valid_theme}};
    for (const auto &l : lists) {
        std::vector<std::string> names = names_of(l.list);
        ASSERT_GT(names.size(), 1u);
        for (std::size_t i = 0; i < names.size(); i++) {
            EXPECT_TRUE(l.own(names[i].c_str())) << names[i];
            EXPECT_FALSE(l.other(names[i].c_str())) << names[i];
            if (i + 1 == names.size()) break;
            std::string pair = names[i] + " " + names[i + 1];
            EXPECT_TRUE(l.own(pair.c_str())) << pair;
            std::string reversed = names[i + 1] + " " + names[i];
            EXPECT_FALSE(l.own(reversed.c_str())) << reversed;
        }
    }
}

TEST(Catalogues, WholeListsAndOverlongValues) {
    EXPECT_TRUE(valid_theme(THEME_NAMES));
    std::string longer = std::string(THEME_NAMES) + " nord";
    EXPECT_FALSE(valid_theme(longer.c_str()));
    std::string huge(100000, 'a');
    EXPECT_FALSE(valid_theme(huge.c_str()));
    EXPECT_FALSE(valid_skin(huge.c_str()));
}

// Runs parse_options on the arguments after the program name.
static Outcome parse(std::vector<const char *> args, RunSettings &s) {
    args.insert(args.begin(), "torviq-pellmoor");
    return parse_options(static_cast<int>(args.size()), const_cast<char **>(args.data()), s);
}

struct PortCase {
    const char *text;
    int port; // -1: refused with exit code 2
};

TEST(Options, PortConversion) {
    const PortCase cases[] = {
        {"8080", 8080},
        {"  +80", 80},
        {"\t42abc", 42},
        {"abc", 0},
        {"", 0},
        {"-0", 0},
        {"65535", 65535},
        {"65536", -1},
        {"-1", -1},
        {"- 5", 0},
        {"00080", 80},
        {"99999999999999999999999", -1},
        {"4294967297", -1},
        {"655350", -1},
        {"65535x", 65535},
        // every blank that atoi skips, and one that it does not
        {"\n80", 80},
        {"\v\f\r80", 80},
        {"\x01"
         "80",
         0},
        {"\x0e"
         "80",
         0},
    };
    for (const PortCase &c : cases) {
        for (bool equals_form : {false, true}) {
            RunSettings s;
            std::string joined = std::string("--port=") + c.text;
            Outcome o = equals_form ? parse({joined.c_str()}, s) : parse({"--port", c.text}, s);
            if (c.port < 0) {
                EXPECT_FALSE(o.serve) << c.text;
                EXPECT_EQ(o.exit_code, 2) << c.text;
            } else {
                EXPECT_TRUE(o.serve) << c.text;
                EXPECT_EQ(s.port, c.port) << c.text;
            }
        }
    }
}

TEST(Options, LaterValuesWinAndTextsPointIntoArguments) {
    RunSettings s;
    Outcome o = parse({"--theme", "nord", "--theme=dracula", "--skin=caban", "--geometry",
                       "--quiet", "--quiet", "--verbose", "--fullscreen", "--no-open", "--port=1"},
                      s);
    ASSERT_TRUE(o.serve);
    EXPECT_STREQ(s.theme, "dracula");
    EXPECT_STREQ(s.skin, "caban");
    EXPECT_STREQ(s.geometry, "--quiet");
    EXPECT_FALSE(s.quiet);
    EXPECT_EQ(s.fullscreen, 1);
    EXPECT_FALSE(s.open_browser);
    EXPECT_EQ(s.port, 1);
}

// ---- the option table, in process ----

const std::string THEMES = THEME_NAMES;
const std::string USAGE_TEXT = filled(USAGE, THEME_NAMES);
const std::string VERSION_LINE =
    std::string("pellmoor ") + PELLMOOR_VERSION + " (TORVIQ player-599, 599/600)\n";
// What --skin alone prints: the names, one a line.
static std::string one_a_line(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &name : names)
        out += name + "\n";
    return out;
}
const std::string SKIN_LISTING = one_a_line(names_of(SKIN_NAMES));

static std::string invalid_theme(const std::string &value) {
    return filled(INVALID_THEME, value.c_str(), THEME_NAMES);
}

// What one run of parse_options did.
struct Parsed {
    Outcome outcome;
    RunSettings settings;
    std::string out;
    std::string err;
};

static Parsed parse_captured(const std::vector<const char *> &args) {
    Parsed p{};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    p.outcome = parse(args, p.settings);
    std::fflush(stdout);
    p.out = ::testing::internal::GetCapturedStdout();
    p.err = ::testing::internal::GetCapturedStderr();
    return p;
}

struct EndCase {
    std::vector<const char *> args;
    int code;
    std::string out;
    std::string err;
};

// Each row ends the run: the exit code and the exact texts on both streams.
TEST(Options, RunsThatEndWithTheirTexts) {
    const EndCase cases[] = {
        {{"--help"}, 0, USAGE_TEXT, ""},
        {{"--help", "bogus", "--theme", "bad"}, 0, USAGE_TEXT, ""},
        {{"--version"}, 0, VERSION_LINE, ""},
        {{"--version", "--help"}, 0, VERSION_LINE, ""},
        {{"--quiet", "--version"}, 0, VERSION_LINE, ""},
        {{"bogus", "--version"}, 2, "", "unknown option bogus\n"},
        {{"--theme"}, 0, THEMES + "\n", ""},
        {{"--theme", "nord", "--theme"}, 0, THEMES + "\n", ""},
        {{"--theme", "--quiet"}, 0, THEMES + "\n", ""},
        {{"--theme", "-"}, 0, THEMES + "\n", ""},
        {{"--theme", "-x", "nord"}, 0, THEMES + "\n", ""},
        {{"--theme="}, 2, "", invalid_theme("")},
        {{"--theme", ""}, 2, "", invalid_theme("")},
        {{"--theme=-nord"}, 2, "", invalid_theme("-nord")},
        {{"--theme", "Nord"}, 2, "", invalid_theme("Nord")},
        {{"--theme", "nord", "--theme", "dark"}, 2, "", invalid_theme("dark")},
        {{"--theme", "bad", "--help"}, 2, "", invalid_theme("bad")},
        {{"--skin"}, 0, SKIN_LISTING, ""},
        {{"--skin", "-"}, 0, SKIN_LISTING, ""},
        {{"--skin", "--theme", "bad"}, 0, SKIN_LISTING, ""},
        {{"--skin", "caban", "--skin"}, 0, SKIN_LISTING, ""},
        {{"--skin", "nord"}, 2, "", "invalid skin nord\n"},
        {{"--skin=gravel_"}, 2, "", "invalid skin gravel_\n"},
        {{"--skin", "gravel ", "--version"}, 2, "", "invalid skin gravel \n"},
        {{"--geometry"}, 2, "", "--geometry needs WxH\n"},
        {{"--quiet", "--geometry"}, 2, "", "--geometry needs WxH\n"},
        {{"--geometry", "--version", "x"}, 2, "", "unknown option x\n"},
        {{"--port"}, 2, "", "--port needs N\n"},
        {{"--quiet", "--port"}, 2, "", "--port needs N\n"},
        {{"--port", "--help", "--version"}, 0, VERSION_LINE, ""},
        {{"--port", "70000"}, 2, "", "invalid port 70000\n"},
        {{"--port=-1"}, 2, "", "invalid port -1\n"},
        {{"--screenshot"}, 2, "", "--screenshot needs FILE.png\n"},
        {{"--quiet", "--screenshot"}, 2, "", "--screenshot needs FILE.png\n"},
        {{"--fullscreen", "--no-open", "--quiet", "--verbose", "--version"}, 0, VERSION_LINE, ""},
        {{"-h"}, 2, "", "unknown option -h\n"},
        {{"--hel"}, 2, "", "unknown option --hel\n"},
        {{"--HELP"}, 2, "", "unknown option --HELP\n"},
        {{"--Theme=nord"}, 2, "", "unknown option --Theme=nord\n"},
        {{"--"}, 2, "", "unknown option --\n"},
        {{""}, 2, "", "unknown option \n"},
        {{"--fullscreen", "bogus"}, 2, "", "unknown option bogus\n"},
    };
    for (const EndCase &c : cases) {
        Parsed p = parse_captured(c.args);
        std::string label = c.args.empty() ? "" : c.args[0];
        for (std::size_t i = 1; i < c.args.size(); i++)
            label += std::string(" ") + c.args[i];
        EXPECT_FALSE(p.outcome.serve) << label;
        EXPECT_EQ(p.outcome.exit_code, c.code) << label;
        EXPECT_EQ(p.out, c.out) << label;
        EXPECT_EQ(p.err, c.err) << label;
    }
}

struct ServeCase {
    std::vector<const char *> args;
    const char *theme;
    const char *skin;
    const char *geometry;
    int fullscreen;
    int port;
    bool open_browser;
    bool quiet;
};

// Each row serves, silently, with these settings.
TEST(Options, RunsThatServeWithTheirSettings) {
    const ServeCase cases[] = {
        {{}, "github-dark", "", "1600x1100", 0, 9329, true, false},
        {{"--theme", "nord"}, "nord", "", "1600x1100", 0, 9329, true, false},
        {{"--quiet", "--theme", "nord"}, "nord", "", "1600x1100", 0, 9329, true, true},
        {{"--theme=toy hot-pink"}, "toy hot-pink", "", "1600x1100", 0, 9329, true, false},
        {{"--skin", "caban"}, "github-dark", "caban", "1600x1100", 0, 9329, true, false},
        {{"--no-open", "--skin", "caban"},
         "github-dark",
         "caban",
         "1600x1100",
         0,
         9329,
         false,
         false},
        {{"--skin=gravel", "--skin", ""}, "github-dark", "", "1600x1100", 0, 9329, true, false},
        {{"--skin="}, "github-dark", "", "1600x1100", 0, 9329, true, false},
        {{"--geometry", "--fullscreen"}, "github-dark", "", "--fullscreen", 0, 9329, true, false},
        {{"--quiet", "--geometry", "800x600"}, "github-dark", "", "800x600", 0, 9329, true, true},
        {{"--geometry="}, "github-dark", "", "", 0, 9329, true, false},
        {{"--fullscreen", "--port", "8080"}, "github-dark", "", "1600x1100", 1, 8080, true, false},
        {{"--port", "8080", "--quiet"}, "github-dark", "", "1600x1100", 0, 8080, true, true},
        {{"--port=0"}, "github-dark", "", "1600x1100", 0, 0, true, false},
        {{"--quiet", "--verbose"}, "github-dark", "", "1600x1100", 0, 9329, true, false},
        {{"--verbose", "--quiet"}, "github-dark", "", "1600x1100", 0, 9329, true, true},
    };
    for (const ServeCase &c : cases) {
        Parsed p = parse_captured(c.args);
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        for (std::size_t i = 1; i < c.args.size(); i++)
            label += std::string(" ") + c.args[i];
        EXPECT_TRUE(p.outcome.serve) << label;
        EXPECT_EQ(p.outcome.exit_code, 0) << label;
        EXPECT_STREQ(p.settings.theme, c.theme) << label;
        EXPECT_STREQ(p.settings.skin, c.skin) << label;
        EXPECT_STREQ(p.settings.geometry, c.geometry) << label;
        EXPECT_EQ(p.settings.fullscreen, c.fullscreen) << label;
        EXPECT_EQ(p.settings.port, c.port) << label;
        EXPECT_EQ(p.settings.open_browser, c.open_browser) << label;
        EXPECT_EQ(p.settings.quiet, c.quiet) << label;
        EXPECT_EQ(p.out + p.err, "") << label;
    }
}

// The bytes of a file, or "<none>" when it cannot be read.
static std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<none>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The capture is written byte for byte and confirmed with the theme then set;
// a file that cannot be written is reported with the system's words, and no
// confirmation follows.
TEST(Options, ScreenshotWritesTheCaptureOrReportsTheFailure) {
    const std::string capture(reinterpret_cast<const char *>(SCREENSHOT_PNG), SCREENSHOT_PNG_LEN);
    // A name of this run's own: several runs of these tests may share the folder.
    std::string file =
        ::testing::TempDir() + "unit-shot-" + std::to_string(std::random_device{}()) + ".png";
    std::string equals = "--screenshot=" + file;
    std::remove(file.c_str());
    struct {
        std::vector<const char *> args;
        int code;
        std::string out;
        std::string err;
    } cases[] = {
        {{"--theme", "nord", "--screenshot", file.c_str(), "--theme", "bad"},
         0,
         "screenshot: " + file + " (embedded demo-playing capture, theme=nord)\n",
         ""},
        {{equals.c_str(), "bogus"},
         0,
         "screenshot: " + file + " (embedded demo-playing capture, theme=github-dark)\n",
         ""},
        {{"--screenshot="}, 1, "", "screenshot: No such file or directory\n"},
        {{"--screenshot", "/nonexistent-folder/x.png"},
         1,
         "",
         "screenshot: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        Parsed p = parse_captured(c.args);
        EXPECT_FALSE(p.outcome.serve) << c.args[0];
        EXPECT_EQ(p.outcome.exit_code, c.code) << c.args[0];
        EXPECT_EQ(p.out, c.out) << c.args[0];
        EXPECT_EQ(p.err, c.err) << c.args[0];
        if (c.code == 0) {
            EXPECT_TRUE(file_bytes(file) == capture) << "the file is the capture, byte for byte";
            std::remove(file.c_str());
        }
    }
    // A device that is always full, where the system has one.
    if (std::ifstream("/dev/full")) {
        Parsed p = parse_captured({"--screenshot", "/dev/full"});
        EXPECT_EQ(p.outcome.exit_code, 1);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err, "screenshot: No space left on device\n");
    }
}

TEST(Answers, ChoiceAndHeader) {
    struct {
        const char *request;
        const char *type;
    } cases[] = {
        {"GET /screenshot.png HTTP/1.1\r\n\r\n", CAPTURE_TYPE},
        {"GET /?x=screenshot.png HTTP/1.1\r\n\r\n", CAPTURE_TYPE},
        {"GET / HTTP/1.1\r\nReferer: http://h/screenshot.png\r\n\r\n", CAPTURE_TYPE},
        {"GET /SCREENSHOT.PNG HTTP/1.1\r\n\r\n", PAGE_TYPE},
        {"GET /screenshot.pn", PAGE_TYPE},
        {"hello\n", PAGE_TYPE},
    };
    for (const auto &c : cases) {
        Answer a = choose_answer(c.request);
        EXPECT_STREQ(a.content_type, c.type) << c.request;
        char formatted[256];
        std::size_t n = format_header(formatted, sizeof formatted, a);
        EXPECT_EQ(std::string(formatted, n), header(c.type, a.length));
    }
}

// A header that does not fit is cut to the buffer, which stays a terminated
// text; its length is what the buffer holds.
TEST(Answers, HeaderCutToItsBuffer) {
    Answer page = choose_answer("GET / HTTP/1.1\r\n\r\n");
    char whole[256];
    std::size_t full = format_header(whole, sizeof whole, page);
    ASSERT_EQ(full, header(PAGE_TYPE, INDEX_HTML_LEN).size());
    for (std::size_t cap :
         {std::size_t{1}, std::size_t{2}, std::size_t{10}, full, full + 1, full + 2}) {
        char out[256];
        std::memset(out, 'x', sizeof out);
        std::size_t n = format_header(out, cap, page);
        std::size_t want = cap - 1 < full ? cap - 1 : full;
        EXPECT_EQ(n, want) << "cap " << cap;
        EXPECT_EQ(std::strlen(out), want) << "cap " << cap;
        EXPECT_EQ(std::string(out, n), std::string(whole, want)) << "cap " << cap;
    }
}

TEST(Launch, UrlIsCutAt255Characters) {
    RunSettings s;
    s.skin = "anti_slip_concrete asphalt_floor beige_wall_001 beige_wall_002 blue_plaster_wall "
             "brick_wall_04 brushed_concrete brushed_concrete_03 pebble_cemented_floor "
             "scuffed_cement green_metal_rust metal_grate_rusty rust_coarse_01 rusted_shutter";
    s.fullscreen = 1;
    char url[256];
    format_launch_url(url, sizeof url, s);
    EXPECT_EQ(std::strlen(url), 255u);
    EXPECT_EQ(std::string(url).rfind("http://127.0.0.1:9329/?theme=github-dark&skin=anti_slip", 0),
              0u);
}
