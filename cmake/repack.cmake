# Run by cpack after it made the tarball or the zip (CPACK_POST_BUILD_SCRIPTS).
# CPack 3.25 dates the members by SOURCE_DATE_EPOCH, but takes their order from
# the staging directory's listing (which differs between file systems) and
# their owner from whoever packages. So when SOURCE_DATE_EPOCH asks for a
# reproducible package, the archive is written again from its own contents:
# members sorted by name, owner 0:0, modes u=rwX,go=rX, dated SOURCE_DATE_EPOCH.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    return()
endif()
set(epoch $ENV{SOURCE_DATE_EPOCH})

# Runs a command; stops cpack when it fails.
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "repack: ${ARGN}: ${failed}")
    endif()
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
    set(tree ${package}.tree)
    file(REMOVE_RECURSE ${tree})
    file(MAKE_DIRECTORY ${tree})
    file(ARCHIVE_EXTRACT INPUT ${package} DESTINATION ${tree})
    file(GLOB top RELATIVE ${tree} ${tree}/*)
    run(chmod -R u=rwX,go=rX ${tree})
    file(GLOB_RECURSE members RELATIVE ${tree} LIST_DIRECTORIES true ${tree}/*)
    list(SORT members)
    foreach(member IN LISTS members)
        run(touch -h -d @${epoch} ${tree}/${member})
    endforeach()
    file(REMOVE ${package})
    if(package MATCHES "\\.tar\\.gz$")
        find_program(TAR NAMES gtar tar REQUIRED)
        find_program(GZIP gzip REQUIRED)
        execute_process(
            COMMAND ${TAR} -C ${tree} --sort=name --format=gnu --owner=0 --group=0 --numeric-owner
                    --mtime=@${epoch} -cf - ${top}
            COMMAND ${GZIP} -9n
            OUTPUT_FILE ${package} RESULTS_VARIABLE results)
    elseif(package MATCHES "\\.zip$")
        # Files only, in name order; no extra fields (owner, Unix times). A
        # zip's times are local: UTC makes them the same everywhere.
        find_program(ZIP zip REQUIRED)
        set(files)
        foreach(member IN LISTS members)
            if(NOT IS_DIRECTORY ${tree}/${member})
                list(APPEND files ${member})
            endif()
        endforeach()
        execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0 ${ZIP} -X -D -9 -q ${package} ${files}
                        WORKING_DIRECTORY ${tree} RESULTS_VARIABLE results)
    else()
        message(FATAL_ERROR "repack: no rule for ${package}")
    endif()
    if(NOT results MATCHES "^0(;0)*$")
        message(FATAL_ERROR "repack: writing ${package} failed: ${results}")
    endif()
    file(REMOVE_RECURSE ${tree})
endforeach()
