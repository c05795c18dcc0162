# Turns one asset into a C++ byte array with its length.
# Run as: cmake -DASSET=page.html -DNAME=INDEX_HTML -DOUT=page.cpp -P embed.cmake
# The arrays are declared in src/resources.h.
# A script and not a compiled tool, so that a cross build runs it unchanged.

file(SIZE "${ASSET}" size)
if(size EQUAL 0)
    message(FATAL_ERROR "empty asset: ${ASSET}")
endif()
file(READ "${ASSET}" hex HEX)
# One regex pass over the whole file is fast; looping per byte is not.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
     "// Generated from the assets directory; do not edit.\n#include \"resources.h\"\n\n"
     "const unsigned char ${NAME}[] = {\n${bytes}\n};\nconst std::size_t ${NAME}_LEN = ${size}u;\n")
file(RENAME "${OUT}.tmp" "${OUT}")
