# Installing Quillmore as a program: `cmake --install build` and `cpack` (a
# Debian package, "quillmore_<version>_amd64.deb"). Below the prefix:
#
#   bin/quillmore                 a link to the program
#   lib/quillmore/                the program and its private libraries,
#                                 found through RUNPATH $ORIGIN
#   share/quillmore/assets/       the shipped assets, read in place
#   share/applications/quillmore.desktop
#   share/icons/hicolor/<size>/apps/quillmore.png (and scalable/ .svg)
#
# The targets and the assets install themselves (src/*/CMakeLists.txt,
# assets/CMakeLists.txt). An installed copy keeps each user's state in the
# user's data folder (src/core/config/paths.h).

set(QMR_PACKAGING_DIR "${PROJECT_SOURCE_DIR}/packaging")

# The link on PATH; made in the build tree and installed as a link.
set(QMR_PATH_LINK "${CMAKE_BINARY_DIR}/install-links/quillmore")
file(RELATIVE_PATH QMR_PATH_LINK_TARGET "/bin" "/${QMR_INSTALL_PROGRAM_DIR}/quillmore")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/install-links")
file(CREATE_LINK "${QMR_PATH_LINK_TARGET}" "${QMR_PATH_LINK}" SYMBOLIC)
install(FILES "${QMR_PATH_LINK}" DESTINATION bin)

# The desktop entry and its icon in the sizes desktops ask for, rendered
# from the one vector source.
install(FILES "${QMR_PACKAGING_DIR}/quillmore.desktop" DESTINATION share/applications)
install(FILES "${QMR_PACKAGING_DIR}/quillmore.svg" DESTINATION share/icons/hicolor/scalable/apps)
set(QMR_HICOLOR_OUT "${CMAKE_BINARY_DIR}/hicolor")
set(QMR_HICOLOR_OUTPUTS)
foreach(size IN ITEMS 16 22 24 32 48 64 128 256)
  set(folder "${QMR_HICOLOR_OUT}/${size}x${size}/apps")
  add_custom_command(OUTPUT "${folder}/quillmore.png"
    COMMAND qmr_render_svg ${size} ${size} "${folder}" "${QMR_PACKAGING_DIR}/quillmore.svg"
    DEPENDS qmr_render_svg "${QMR_PACKAGING_DIR}/quillmore.svg" VERBATIM)
  list(APPEND QMR_HICOLOR_OUTPUTS "${folder}/quillmore.png")
  install(FILES "${folder}/quillmore.png" DESTINATION "share/icons/hicolor/${size}x${size}/apps")
endforeach()
add_custom_target(quillmore_desktop_icons ALL DEPENDS ${QMR_HICOLOR_OUTPUTS})

# What the README's first command builds: the program, the libraries it
# loads, its assets and the desktop icons; no tests, benchmarks or tools.
add_custom_target(quillmore_program)
add_dependencies(quillmore_program quillmore quillmore_assets quillmore_desktop_icons)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quillmore")
set(CPACK_PACKAGE_VENDOR "Wrenfield")
set(CPACK_PACKAGE_CONTACT "Wrenfield <quillmore@wrenfield.invalid>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tool box for preparing and finishing AI image and video renders")
set(CPACK_PACKAGE_DESCRIPTION
    "Quillmore merges clips into one branded video, retimes, trims and crops, grades images, "
    "brands videos, poses a 3D OpenPose mannequin, browses renders and drives a local ComfyUI "
    "server. One window with a tab per tool, and a headless mode that runs one command and "
    "prints one JSON result.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The libraries come from what the binaries link (dpkg-shlibdeps, which finds
# our own private libraries in the build folder); the rest is what the
# program runs or loads at run time: ffmpeg and ffprobe, Qt's platform and
# picture format plugins, the web engine's helper process and a serif font
# for the titles drawn into videos.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "ffmpeg, qt6-qpa-plugins, qt6-image-formats-plugins, libqt6webenginecore6-bin, fonts-liberation2 | fonts-dejavu-core")

include(CPack)
