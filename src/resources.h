// The page and the capture, made into byte arrays from the assets directory when
// the program is built (assets/embed.cmake); each length is the embedded
// file's size. They are handled by that length only: the capture holds zero bytes.
#pragma once

#include <cstddef>

extern const unsigned char INDEX_HTML[];
extern const std::size_t INDEX_HTML_LEN;
extern const unsigned char SCREENSHOT_PNG[];
extern const std::size_t SCREENSHOT_PNG_LEN;
