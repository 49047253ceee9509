# Warnings are errors-in-waiting: every target of ours builds with them on.
function(kavel_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()

# One line per test: builds tests/<name>.cpp (plus any extra sources), links it and runs it
# under the offscreen platform so no display is needed.
# Tests get a runtime folder of their own, as a desktop session would give the program.
set(KAVEL_TEST_RUNTIME_DIR ${CMAKE_BINARY_DIR}/test-runtime)
file(MAKE_DIRECTORY ${KAVEL_TEST_RUNTIME_DIR})
file(CHMOD ${KAVEL_TEST_RUNTIME_DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
# And a configuration folder of their own, so no test reads or writes the user's settings.
set(KAVEL_TEST_CONFIG_DIR ${CMAKE_BINARY_DIR}/test-config)
file(MAKE_DIRECTORY ${KAVEL_TEST_CONFIG_DIR})

function(kavel_add_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${name}.cpp ${T_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test ${T_LIBS})
    kavel_warnings(${name})
    add_test(NAME ${name} COMMAND ${name})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;XDG_RUNTIME_DIR=${KAVEL_TEST_RUNTIME_DIR};XDG_CONFIG_HOME=${KAVEL_TEST_CONFIG_DIR};KAVEL_BUILD_DIR=${CMAKE_BINARY_DIR};KAVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
