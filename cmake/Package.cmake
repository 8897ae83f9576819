# Debian package of everything Install.cmake installs: `cpack -G DEB` in the
# build directory (scripts/check-package.sh builds and checks it). The
# dependencies on shared libraries are found by dpkg-shlibdeps from the
# binaries themselves, never typed by hand.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qiv-studio)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR NAVRIX)
set(CPACK_PACKAGE_CONTACT "NAVRIX QIV Studio Team <support@navrix.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "viewer and configuration tool for RI-R scanning lidars")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "QIV Studio connects to an RI-R lidar over Ethernet, or opens a recording, and
shows every frame as a coloured 3-D point cloud and as ambient, depth and
intensity pictures. It records and replays data, saves snapshots as PCD and
PNG files, draws a metric distance grid, finds devices on the local network,
changes their network and output settings and uploads firmware.
.
The package also holds zq-emulator, a program that plays an RI-R device on
the network so that everything can be tried without hardware, zq-convert,
which converts recordings (pcap, pcapng, frame files) and exports frames as
PCD, PLY or CSV point clouds, a Wireshark dissector for the device protocol,
a sample recording, and the user guides in English and Korean.")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.navrix.example/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The guides open in the desktop's PDF viewer through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
# The dissector is used by Wireshark or tshark when they are installed.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pdf-viewer, wireshark | tshark")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
