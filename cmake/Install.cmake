# Install layout (shown for the prefix /usr, which the .deb uses):
#   bin/qiv-studio                     launcher: cd to the guides' folder, start the program
#   bin/zq-emulator                    the device emulator
#   bin/zq-convert                     recordings: conversion, point-cloud export, summary
#   libexec/qiv-studio/qiv-studio      the program itself
#   share/qiv-studio/                  the two user guides (PDF) and sample/ (the sample recording)
#   share/applications/qiv-studio.desktop, share/icons/hicolor/*/apps/qiv-studio.*
#   share/man/man1/                    qiv-studio.1, zq-emulator.1, zq-convert.1
#   lib/<multiarch>/wireshark/plugins/zq_lidar.lua
#                                      the protocol's dissector, in Wireshark's global Lua
#                                      plugin folder (version-independent, as `tshark -G
#                                      folders` names it on Debian)
#   share/doc/qiv-studio/              copyright, changelog
# The program looks for its guides in its working directory first, then beside
# itself, in the data folder relative to itself, in the desktop's data folders
# and in the build folder (app/user_guide.cpp). The desktop entry starts the
# launcher, which starts the program in the guides' folder.
include(GNUInstallDirs)

set(QIV_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/qiv-studio)
set(QIV_INSTALL_PROGRAMDIR ${CMAKE_INSTALL_LIBEXECDIR}/qiv-studio)

install(TARGETS qiv-studio RUNTIME DESTINATION ${QIV_INSTALL_PROGRAMDIR})
install(TARGETS zq-emulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS zq-convert RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(QIV_WIRESHARK_PLUGINDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/plugins)
else()
  set(QIV_WIRESHARK_PLUGINDIR lib/wireshark/plugins)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/wireshark/zq_lidar.lua DESTINATION ${QIV_WIRESHARK_PLUGINDIR})

# The launcher finds the program and the guides relative to itself, so the
# tree also works under another prefix (cmake --install --prefix DIR).
file(RELATIVE_PATH QIV_BIN_TO_DATA /_/${CMAKE_INSTALL_BINDIR} /_/${QIV_INSTALL_DATADIR})
file(RELATIVE_PATH QIV_BIN_TO_PROGRAM /_/${CMAKE_INSTALL_BINDIR} /_/${QIV_INSTALL_PROGRAMDIR}/qiv-studio)
configure_file(${CMAKE_SOURCE_DIR}/packaging/qiv-studio.in ${CMAKE_BINARY_DIR}/packaging/qiv-studio @ONLY)
install(PROGRAMS ${CMAKE_BINARY_DIR}/packaging/qiv-studio DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${QIV_GUIDE_PDFS} DESTINATION ${QIV_INSTALL_DATADIR})
# The installed program finds the guides relative to its own folder, so a tree
# installed under any prefix works; the build folder is searched last.
file(RELATIVE_PATH QIV_PROGRAM_TO_DATA /_/${QIV_INSTALL_PROGRAMDIR} /_/${QIV_INSTALL_DATADIR})
set_source_files_properties(${CMAKE_SOURCE_DIR}/app/user_guide.cpp PROPERTIES COMPILE_DEFINITIONS
  "QIV_PROGRAM_TO_DATA=\"${QIV_PROGRAM_TO_DATA}\";QIV_GUIDE_BUILD_DIR=\"${CMAKE_BINARY_DIR}\"")
# The sample recording is made by the build (programs/convert); installed when it is
# there. The build writes it both as .pcap and as .bin with the same frames:
# the package carries the .pcap only, the format the program records in.
install(DIRECTORY ${CMAKE_BINARY_DIR}/sample/ DESTINATION ${QIV_INSTALL_DATADIR}/sample OPTIONAL
        FILES_MATCHING PATTERN "*.pcap")

install(FILES ${CMAKE_SOURCE_DIR}/packaging/qiv-studio.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/packaging/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# Manual pages and the changelog, compressed as Debian wants them (gzip -9n:
# best compression, no time stamp).
find_program(QIV_GZIP gzip)
set(_qiv_gz_dir ${CMAKE_BINARY_DIR}/packaging/gz)
set(_qiv_gz_files)
foreach(src qiv-studio.1 zq-emulator.1 zq-convert.1 changelog)
  set(out ${_qiv_gz_dir}/${src}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/${src} ${_qiv_gz_dir}/${src}
    COMMAND ${QIV_GZIP} -9nf ${_qiv_gz_dir}/${src}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/${src}
    VERBATIM)
  list(APPEND _qiv_gz_files ${out})
endforeach()
add_custom_target(packaging_files ALL DEPENDS ${_qiv_gz_files})
install(FILES ${_qiv_gz_dir}/qiv-studio.1.gz ${_qiv_gz_dir}/zq-emulator.1.gz ${_qiv_gz_dir}/zq-convert.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${_qiv_gz_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qiv-studio)

# The installation test installs the whole tree: everything must be built.
if(TARGET test_install_tree)
  add_dependencies(test_install_tree qiv-studio zq-emulator zq-convert user_guides packaging_files)
  if(TARGET zq_sample)
    add_dependencies(test_install_tree zq_sample)
  endif()
endif()
