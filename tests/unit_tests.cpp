// In-process checks of the launcher's pure logic: the name tests, the port
// conversion and the answer choice. The black-box suites cover the rest.
#include "launcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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

TEST(Catalogues, WholeListsAndOverlongValues) {
    const char *themes = "github-dark one-dark dracula monokai tokyo-night catppuccin-mocha nord "
                         "solarized-dark gruvbox-dark github-light catppuccin-latte "
                         "solarized-light flower toy hot-pink boy-blue muscle-car candy rainbow "
                         "vintage-radio";
    EXPECT_TRUE(valid_theme(themes));
    std::string longer = std::string(themes) + " nord";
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
        {"8080", 8080},     {"  +80", 80},  {"\t42abc", 42},
        {"abc", 0},         {"", 0},        {"-0", 0},
        {"65535", 65535},   {"65536", -1},  {"-1", -1},
        {"- 5", 0},         {"00080", 80},  {"99999999999999999999999", -1},
        {"4294967297", -1}, {"655350", -1}, {"65535x", 65535},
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

TEST(Answers, ChoiceAndHeader) {
    struct {
        const char *request;
        const char *type;
    } cases[] = {
        {"GET /screenshot.png HTTP/1.1\r\n\r\n", "image/png"},
        {"GET /?x=screenshot.png HTTP/1.1\r\n\r\n", "image/png"},
        {"GET / HTTP/1.1\r\nReferer: http://h/screenshot.png\r\n\r\n", "image/png"},
        {"GET /SCREENSHOT.PNG HTTP/1.1\r\n\r\n", "text/html; charset=utf-8"},
        {"GET /screenshot.pn", "text/html; charset=utf-8"},
        {"hello\n", "text/html; charset=utf-8"},
    };
    for (const auto &c : cases) {
        Answer a = choose_answer(c.request);
        EXPECT_STREQ(a.content_type, c.type) << c.request;
        char header[256];
        std::size_t n = format_header(header, sizeof header, a);
        std::string expected = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + c.type +
                               "\r\nContent-Length: " + std::to_string(a.length) +
                               "\r\nConnection: close\r\n\r\n";
        EXPECT_EQ(std::string(header, n), expected);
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
