// The launcher's names and fixed texts, in one place: the launcher prints and
// tests with them, the unit tests include them, the node suites read them from
// here (the build names this file to them as TEXTS), and tools/gen-markup.js
// writes the page's skin select from SKIN_NAMES. Each is one
// `constexpr char NAME[] =` of string literals, with no escape but \n and \r,
// so that a reader of this file needs no C++ to take them in.
#pragma once

// The theme names, separated by single blanks, as the page's THEMES table
// holds them, in its order.
constexpr char THEME_NAMES[] =
    "github-dark one-dark dracula monokai tokyo-night catppuccin-mocha nord solarized-dark "
    "gruvbox-dark github-light catppuccin-latte solarized-light flower toy hot-pink boy-blue "
    "muscle-car candy rainbow vintage-radio";

// The skin names, each followed by one blank: the whole-word test finds
// the last name by that blank, and an empty skin by it and the framing one.
constexpr char SKIN_NAMES[] =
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

// What --help prints, with THEME_NAMES for %s; the count is the names'.
constexpr char USAGE[] =
    "Usage: torviq-pellmoor [--theme NAME] [--geometry WxH] [--fullscreen]\n"
    "       [--skin NAME] [--screenshot FILE.png] [--port N] [--no-open] [--verbose|--quiet] "
    "[--version]\n"
    "Themes (20): %s\n"
    "List themes: torviq-pellmoor --theme\n"
    "Self-contained: embeds the player, inherits browser codecs/drivers, no install needed.\n";

// A theme that no name or run of neighbours matches: the value, then THEME_NAMES.
constexpr char INVALID_THEME[] = "invalid theme %s\nThemes (20): %s\n";

// The two answers' content types, and the header of either: the type, then
// the body's length.
constexpr char PAGE_TYPE[] = "text/html; charset=utf-8";
constexpr char CAPTURE_TYPE[] = "image/png";
constexpr char HEADER_FORMAT[] = "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %llu\r\n"
                                 "Connection: close\r\n\r\n";
