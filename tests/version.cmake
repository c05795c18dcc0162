# --version must print the project() version of CMakeLists.txt.
# Run as: cmake -DLAUNCHER=path/to/torviq-pellmoor -DVERSION=x.y.z -P version.cmake
execute_process(COMMAND ${LAUNCHER} --version OUTPUT_VARIABLE out ERROR_VARIABLE err
                RESULT_VARIABLE code)
set(expected "pellmoor ${VERSION} (TORVIQ player-599, 599/600)\n")
if(NOT code EQUAL 0 OR NOT out STREQUAL expected OR NOT err STREQUAL "")
    message(FATAL_ERROR "--version ended with ${code} and printed \"${out}\" (standard error \"${err}\"); "
                        "the project version ${VERSION} asks for \"${expected}\"")
endif()
