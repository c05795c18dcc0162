# The in-memory socket system under the POSIX platform layer, for the loop
# tests and the loop fuzzer: the linker sends each system call the layer makes
# to tests/memory_net.cpp instead. Linux only, with a linker that wraps (GNU ld
# and lld do); elsewhere MEMORY_NET_LEFT_OUT says why there is no memory_net.
if(TARGET memory_net)
    return()
endif()
set(MEMORY_NET_CALLS socket setsockopt bind listen getsockname accept4 recv send shutdown close
                     fcntl ioctl poll clock_gettime nanosleep getsockopt memfd_create write mmap munmap
                     madvise sendfile)
# The layer's calls that stay with the real C library, and the layer's
# functions that may make them: the process's start-up, which no loop test
# runs. A call of the loop's own path is wrapped instead, above. The URL
# opener, in processes of its own, is a file of its own (opener_posix.cpp),
# which this seam does not read.
set(MEMORY_NET_REAL_CALLERS process_startup reserve_descriptors listed_descriptors open_descriptors)
set(MEMORY_NET_REAL_CALLS closedir dirfd getrlimit open opendir readdir setrlimit signal strtol)
# Calls that reach no socket, descriptor or clock, from anywhere in the layer;
# the layer's one-line reports on standard error among them.
set(MEMORY_NET_PURE_CALLS __errno_location fprintf fputs htonl htons ntohs memcpy memmove memset
                          stderr strerror strlen)

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(MEMORY_NET_LEFT_OUT "the in-memory socket system stands in for Linux's C library")
    return()
endif()
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,--wrap=socket" MEMORY_NET_LINKER_WRAPS)
if(NOT MEMORY_NET_LINKER_WRAPS)
    set(MEMORY_NET_LEFT_OUT "the linker takes no -Wl,--wrap (GNU ld and lld do)")
    return()
endif()
list(TRANSFORM MEMORY_NET_CALLS PREPEND "-Wl,--wrap=" OUTPUT_VARIABLE memory_net_wraps)
add_library(memory_net STATIC ${CMAKE_CURRENT_LIST_DIR}/memory_net.cpp)
target_include_directories(memory_net PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_options(memory_net INTERFACE ${memory_net_wraps})
