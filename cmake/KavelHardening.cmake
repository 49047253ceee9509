# SPDX-License-Identifier: GPL-3.0-or-later
# The distribution's hardening, as its package builds get it: checked buffer functions, a
# guarded stack, format strings that cannot be data, a read-only relocation table bound at
# start, and code placed anywhere. Every program and module of ours is built with it, the
# package's too. The buffer checks need the optimiser, so a Debug build goes without them.
option(KAVEL_HARDENING "Build with the distribution's hardening flags" ON)
if(KAVEL_HARDENING)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    include(CheckPIESupported)
    check_pie_supported(LANGUAGES CXX)
    # A compiler that sets a level of its own is told ours, without a redefinition warning.
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>"
                        "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>"
                        -fstack-protector-strong -Wformat -Werror=format-security)
    add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
