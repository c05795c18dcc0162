# The in-memory socket system under the POSIX platform layer, for the loop
# tests and the loop fuzzer: the linker sends each system call the layer makes
# to tests/memory_net.cpp instead. GNU ld and lld only, so Linux only.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR TARGET memory_net)
    return()
endif()
set(MEMORY_NET_CALLS socket setsockopt bind listen getsockname accept4 recv send shutdown close
                     fcntl poll clock_gettime nanosleep)
list(TRANSFORM MEMORY_NET_CALLS PREPEND "-Wl,--wrap=" OUTPUT_VARIABLE memory_net_wraps)
add_library(memory_net STATIC ${CMAKE_CURRENT_LIST_DIR}/memory_net.cpp)
target_include_directories(memory_net PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_options(memory_net INTERFACE ${memory_net_wraps})
