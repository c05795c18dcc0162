// The launcher's fixed texts as the C++ tests expect them, filled from the
// one place that holds them (src/texts.h) rather than written out again.
#pragma once

#include "texts.h"

#include <cstddef>
#include <cstdio>
#include <string>

// A text of the launcher's with its blanks filled, as printf fills them.
template <typename... Args> std::string filled(const char *format, Args... args) {
    char out[2048];
    int n = std::snprintf(out, sizeof out, format, args...);
    return n < 0 ? std::string("<unformatted>") : std::string(out, static_cast<std::size_t>(n));
}

// The header of an answer of this content type and body length.
inline std::string header(const char *type, std::size_t length) {
    return filled(HEADER_FORMAT, type, static_cast<unsigned long long>(length));
}
