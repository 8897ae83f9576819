# Builds the resource lists that compile into the application:
#  - every file under resources/icon/ as ":/icon/..." (icons, logo, splash);
#  - the QDarkStyle dark theme from Debian's python3-qdarkstyle as
#    ":/qdarkstyle/dark/style.qss" with the images it refers to
#    (":/qss_icons/dark/rc/...").

set(QIV_DARKSTYLE_DIR "/usr/lib/python3/dist-packages/qdarkstyle/dark"
    CACHE PATH "Folder of QDarkStyle's dark theme (darkstyle.qss, darkstyle.qrc, rc/)")
option(QIV_WITH_DARKSTYLE "Compile the dark theme into the application" ON)

set(QIV_QRC_FILES)

# Application pictures.
file(GLOB_RECURSE _qiv_icons CONFIGURE_DEPENDS
     RELATIVE ${CMAKE_SOURCE_DIR}/resources ${CMAKE_SOURCE_DIR}/resources/icon/*)
list(FILTER _qiv_icons EXCLUDE REGEX "(LICENSE|README|\\.txt|\\.md|\\.svg)$")
set(_qrc "<RCC>\n  <qresource prefix=\"/\">\n")
foreach(f ${_qiv_icons})
  string(APPEND _qrc "    <file alias=\"${f}\">${CMAKE_SOURCE_DIR}/resources/${f}</file>\n")
endforeach()
string(APPEND _qrc "  </qresource>\n</RCC>\n")
file(WRITE ${CMAKE_BINARY_DIR}/qiv_icons.qrc.in "${_qrc}")
configure_file(${CMAKE_BINARY_DIR}/qiv_icons.qrc.in ${CMAKE_BINARY_DIR}/qiv_icons.qrc COPYONLY)
list(APPEND QIV_QRC_FILES ${CMAKE_BINARY_DIR}/qiv_icons.qrc)

# Dark theme.
if(QIV_WITH_DARKSTYLE)
  if(NOT EXISTS "${QIV_DARKSTYLE_DIR}/darkstyle.qss" OR NOT EXISTS "${QIV_DARKSTYLE_DIR}/darkstyle.qrc")
    message(FATAL_ERROR "QDarkStyle not found in ${QIV_DARKSTYLE_DIR}: run scripts/install-deps.sh "
                        "or configure with -DQIV_WITH_DARKSTYLE=OFF")
  endif()
  set(_ds ${CMAKE_BINARY_DIR}/qdarkstyle/dark)
  file(MAKE_DIRECTORY ${_ds})
  file(COPY ${QIV_DARKSTYLE_DIR}/rc DESTINATION ${_ds})
  configure_file(${QIV_DARKSTYLE_DIR}/darkstyle.qss ${_ds}/darkstyle.qss COPYONLY)
  file(READ ${QIV_DARKSTYLE_DIR}/darkstyle.qrc _dsqrc)
  string(REPLACE "<file>darkstyle.qss</file>" "<file alias=\"style.qss\">darkstyle.qss</file>" _dsqrc "${_dsqrc}")
  file(WRITE ${_ds}/style.qrc.in "${_dsqrc}")
  configure_file(${_ds}/style.qrc.in ${_ds}/style.qrc COPYONLY)
  list(APPEND QIV_QRC_FILES ${_ds}/style.qrc)
  set(QIV_DARKSTYLE_DEFINE QIV_WITH_DARKSTYLE)
endif()
