# Turns the page and the capture into C++ byte arrays with their lengths.
# Run as: cmake -DINDEX=page.html -DCAPTURE=shot.png -DOUT=resources.cpp -P embed.cmake
# The arrays are declared in src/resources.h.
# A script and not a compiled tool, so that a cross build runs it unchanged.

function(embed_asset path name out_var)
    file(SIZE "${path}" size)
    if(size EQUAL 0)
        message(FATAL_ERROR "empty asset: ${path}")
    endif()
    file(READ "${path}" hex HEX)
    # One regex pass over the whole file is fast; looping per byte is not.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
    set(${out_var}
        "const unsigned char ${name}[] = {\n${bytes}\n};\nconst std::size_t ${name}_LEN = ${size}u;\n"
        PARENT_SCOPE)
endfunction()

embed_asset("${INDEX}" INDEX_HTML page)
embed_asset("${CAPTURE}" SCREENSHOT_PNG capture)
file(WRITE "${OUT}.tmp" "// Generated from the assets directory; do not edit.\n#include \"resources.h\"\n\n${page}\n${capture}")
file(RENAME "${OUT}.tmp" "${OUT}")
