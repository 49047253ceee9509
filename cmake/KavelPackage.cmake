# SPDX-License-Identifier: GPL-3.0-or-later
# One Debian package with the program, the stand-in unit, the menu entry, the icons, the
# metainfo and the manual pages:  cpack -G DEB  in the build folder.
set(CPACK_PACKAGE_NAME kavelwin)
set(CPACK_PACKAGE_VENDOR "The KAVELwin developers")
set(CPACK_PACKAGE_CONTACT "KAVELwin developers <kavelwin@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "KAVELwin drives a KAVEL unit, a box that lays identification texts, title
lines, the date, the time and the temperature over a video signal or
generates a test picture, over an RS-232 line. Every command goes out one
byte at a time with the pause the unit needs; a monitor shows what the unit
answers; script files stream to the unit with a progress gauge. Includes
kavel-sim, a stand-in unit on a pseudo-terminal for trying the panel
without hardware.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The linked libraries are found by dpkg-shlibdeps; these are what the program opens by name
# when it runs: the sound libraries (dlopen) and the event sounds, and the fonts the window is
# drawn with.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libcanberra0, libasound2, sound-theme-freedesktop, fonts-terminus, fonts-liberation2, fonts-wine, fonts-league-spartan, fonts-kaushanscript, fonts-dejavu-core")
# Event sounds reach a sound server through its own backend of the sound library.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcanberra-pulse")

include(CPack)
