# Fails, naming each call and the function that makes it, when the POSIX
# platform layer calls into the C or C++ library past the in-memory socket
# system: a call that it neither wraps nor leaves to the real library. Under
# the loop tests and the loop fuzzer such a call would reach the real system,
# and they would fail with messages about the loop rather than about the seam.
# Reads the layer's object file with objdump: its undefined symbols, and the
# function whose code refers to each (data refers to them from no function).
# Usage: cmake -DOBJDUMP=objdump -DOBJECT=platform_posix.cpp.o -DWORK=dir
#        -DMEMORY_NET_CALLS=... (and the other three lists of tests/memory_net.cmake)
#        -P memory-net-seam.cmake
cmake_minimum_required(VERSION 3.21)

# What the compiler calls on its own, whatever the source says: sanitizer
# hooks, exception handling, the stack protector.
set(RUNTIME "^(__asan_|__ubsan_|__sanitizer_|__sancov_|__start___sancov|__stop___sancov|__cxa_|"
            "__gxx_personality_|_Unwind_|__stack_chk_|_GLOBAL_OFFSET_TABLE_$|__dso_handle$|"
            "vtable for __cxxabiv1::)")
string(JOIN "" RUNTIME ${RUNTIME})

# Writes objdump's output with the options to the file, or fails.
function(dump file)
    execute_process(COMMAND ${OBJDUMP} ${ARGN} ${OBJECT} OUTPUT_FILE ${file} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "${OBJDUMP} ${ARGN} ${OBJECT} failed")
    endif()
endfunction()

file(MAKE_DIRECTORY ${WORK})
dump(${WORK}/symbols.txt -t -C)
file(STRINGS ${WORK}/symbols.txt lines REGEX "[*]UND[*]")
set(undefined)
foreach(line ${lines})
    string(REGEX REPLACE "^.*[*]UND[*][ \t]+[0-9a-f]+[ \t]+(\\.hidden |\\.protected |\\.internal )?"
                         "" name "${line}")
    list(APPEND undefined "${name}")
endforeach()

# True in out_var when the function may call name.
function(allowed out_var function name)
    if(name IN_LIST MEMORY_NET_CALLS OR name IN_LIST MEMORY_NET_PURE_CALLS OR name MATCHES "${RUNTIME}")
        set(${out_var} TRUE PARENT_SCOPE)
    elseif(name IN_LIST MEMORY_NET_REAL_CALLS AND function IN_LIST MEMORY_NET_REAL_CALLERS)
        set(${out_var} TRUE PARENT_SCOPE)
    else()
        set(${out_var} FALSE PARENT_SCOPE)
    endif()
endfunction()

# Each function's references: a header line "address <name(args)>:", then its
# relocations "offset: R_<type> symbol+addend".
dump(${WORK}/code.txt -d -r -C --no-show-raw-insn)
file(STRINGS ${WORK}/code.txt lines REGEX "^[0-9a-f]+ <.*>:$|R_[A-Z0-9_]+[ \t]")
set(function "")
set(calls 0)
set(seen)
set(faults)
foreach(line ${lines})
    if(line MATCHES "^[0-9a-f]+ <(.*)>:$")
        # The name without its arguments or a compiler's clone suffix.
        string(REGEX REPLACE "[(. ].*$" "" function "${CMAKE_MATCH_1}")
        continue()
    endif()
    string(REGEX REPLACE "^.*R_[A-Z0-9_]+[ \t]+" "" name "${line}")
    string(REGEX REPLACE "[+-]0x[0-9a-f]+$" "" name "${name}")
    if(NOT name IN_LIST undefined)
        continue()
    endif()
    math(EXPR calls "${calls} + 1")
    list(APPEND seen "${name}")
    allowed(ok "${function}" "${name}")
    if(NOT ok)
        list(APPEND faults "  ${function} calls ${name}")
    endif()
endforeach()
# A dump read wrongly would find nothing and pass: the layer surely makes
# some of the wrapped calls.
set(read_well FALSE)
foreach(name ${MEMORY_NET_CALLS})
    if(name IN_LIST seen)
        set(read_well TRUE)
    endif()
endforeach()
if(NOT read_well)
    message(FATAL_ERROR "found no wrapped call in ${WORK}/code.txt: objdump's output was not understood")
endif()
foreach(name ${undefined})
    allowed(ok "" "${name}")
    if(NOT name IN_LIST seen AND NOT ok)
        list(APPEND faults "  data of the layer refers to ${name}")
    endif()
endforeach()

if(faults)
    list(REMOVE_DUPLICATES faults)
    list(JOIN faults "\n" faults)
    message(FATAL_ERROR
            "src/platform_posix.cpp calls what the in-memory socket system (tests/memory_net.cpp) "
            "neither wraps nor leaves to the real C library; under the loop tests and the loop "
            "fuzzer these calls reach the real system:\n${faults}\n"
            "Wrap each one in tests/memory_net.cpp and name it in MEMORY_NET_CALLS in "
            "tests/memory_net.cmake. Only a call that no loop test makes (the start-up's, the URL "
            "opener's) goes in MEMORY_NET_REAL_CALLS, its function in MEMORY_NET_REAL_CALLERS; a "
            "call that reaches no socket, descriptor or clock goes in MEMORY_NET_PURE_CALLS.")
endif()
list(LENGTH undefined count)
message(STATUS "${calls} references to ${count} library symbols, each wrapped or left to the library")
