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
