# SPDX-License-Identifier: GPL-3.0-or-later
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

# The scripted tests run as whoever runs ctest, and read the screen through pyatspi: the
# system's interpreter is the one every user may run and the one that has it, where a
# per-user interpreter earlier on the path may be neither.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python for the scripted tests")
endif()

# SCALES registers the test once per screen scale factor instead, as <name>_x<scale>.
# SCRIPT runs tests/<script> with Python and the build folder instead of building a program;
# its exit code 77 means a tool it needs is missing.
# UNIX_LOOP_TOO registers it a second time as <name>_unixloop, under Qt's own event dispatcher,
# which Qt takes where glib is not: for what depends on how a loop turns.
function(kavel_add_test name)
    cmake_parse_arguments(T "UNIX_LOOP_TOO" "TIMEOUT;SCRIPT" "SOURCES;LIBS;SCALES" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    if(T_SCRIPT)
        find_package(Python3 COMPONENTS Interpreter)
        if(NOT Python3_Interpreter_FOUND)
            message(STATUS "No Python: ${name} is left out")
            return()
        endif()
        add_test(NAME ${name}
                 COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/${T_SCRIPT} --build-dir ${CMAKE_BINARY_DIR})
        set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77)
        return()
    endif()
    add_executable(${name} ${name}.cpp ${T_SOURCES})
    # The support's headers alone (a modal box's watcher, a shown form) need no library.
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    target_link_libraries(${name} PRIVATE Qt6::Test ${T_LIBS})
    kavel_warnings(${name})
    if(kavel_testsupport IN_LIST T_LIBS)
        # The support library's write() stands in for the C library's, for the shared
        # libraries too, so the tests see every write the driver makes to the line.
        target_link_options(${name} PRIVATE -Wl,--export-dynamic-symbol=write)
    endif()
    set(environment "QT_QPA_PLATFORM=offscreen;XDG_RUNTIME_DIR=${KAVEL_TEST_RUNTIME_DIR};XDG_CONFIG_HOME=${KAVEL_TEST_CONFIG_DIR};KAVEL_BUILD_DIR=${CMAKE_BINARY_DIR};KAVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    if(NOT T_SCALES)
        add_test(NAME ${name} COMMAND ${name})
        set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${environment}")
        if(T_UNIX_LOOP_TOO)
            add_test(NAME ${name}_unixloop COMMAND ${name})
            set_tests_properties(${name}_unixloop PROPERTIES
                TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${environment};QT_NO_GLIB=1")
        endif()
        return()
    endif()
    foreach(scale IN LISTS T_SCALES)
        add_test(NAME ${name}_x${scale} COMMAND ${name})
        set_tests_properties(${name}_x${scale} PROPERTIES
            TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${environment};QT_SCALE_FACTOR=${scale}")
    endforeach()
endfunction()
