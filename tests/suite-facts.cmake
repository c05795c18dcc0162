# Sets out_var to the server's limits as NAME=value, read from the header that
# defines them (each a `constexpr <type> NAME = <number>;` line), so that the
# suites learn them rather than restate them.
function(suite_limits out_var header)
    file(STRINGS ${header} lines REGEX "^constexpr [a-z:_ ]+ [A-Z_]+ = [0-9]+;$")
    set(limits)
    foreach(line ${lines})
        string(REGEX REPLACE "^constexpr [a-z:_ ]+ ([A-Z_]+) = ([0-9]+);$" "\\1=\\2" fact "${line}")
        list(APPEND limits ${fact})
    endforeach()
    set(${out_var} ${limits} PARENT_SCOPE)
endfunction()

# Sets out_var to the files of the source tree that the suites read as NAME=path:
# the launcher's names and fixed texts, and the man page whose counts of them
# the name-list suite checks.
function(suite_sources out_var source_dir)
    set(${out_var} "TEXTS=${source_dir}/src/texts.h" "MAN_PAGE=${source_dir}/doc/torviq-pellmoor.1.in"
        PARENT_SCOPE)
endfunction()
