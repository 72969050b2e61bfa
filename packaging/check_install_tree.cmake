# Installs the build into a scratch DESTDIR with the prefix /usr (as the .deb does) and checks
# that the pieces a desktop joins up really meet: the desktop entry's Exec is the installed
# binary, its Icon exists at every hicolor size, the udev rule sits where udev reads it with a
# number below 73 (uaccess is applied by 73-seat-late.rules), and AppStream's tree validator
# accepts the metainfo with its launchable desktop entry.
#
#   cmake -DBINARY_DIR=<build> -DDEST=<scratch dir> -DAPP_ID=<id> -DICON_SIZES="16;32" -P check_install_tree.cmake

foreach(var BINARY_DIR DEST APP_ID ICON_SIZES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_install_tree: ${var} not given")
  endif()
endforeach()

file(REMOVE_RECURSE ${DEST})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${DEST} ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix /usr
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "install failed:\n${output}")
endif()

set(root ${DEST}/usr)
set(failures "")

set(desktop ${root}/share/applications/${APP_ID}.desktop)
if(NOT EXISTS ${desktop})
  message(FATAL_ERROR "no desktop entry at ${desktop}")
endif()
file(STRINGS ${desktop} exec_line REGEX "^Exec=")
file(STRINGS ${desktop} icon_line REGEX "^Icon=")
string(REGEX REPLACE "^Exec=([^ ]*).*" "\\1" exec "${exec_line}")
string(REGEX REPLACE "^Icon=" "" icon "${icon_line}")

if(exec STREQUAL "" OR NOT EXISTS ${root}/bin/${exec})
  list(APPEND failures "Exec '${exec}' is not an installed program in ${root}/bin")
endif()
foreach(size ${ICON_SIZES})
  set(png ${root}/share/icons/hicolor/${size}x${size}/apps/${icon}.png)
  if(icon STREQUAL "" OR NOT EXISTS ${png})
    list(APPEND failures "Icon '${icon}' missing at ${size}x${size}")
  endif()
endforeach()

file(GLOB rules RELATIVE ${root}/lib/udev/rules.d ${root}/lib/udev/rules.d/*.rules)
if(NOT rules)
  list(APPEND failures "no udev rule in ${root}/lib/udev/rules.d")
endif()
foreach(rule ${rules})
  if(NOT rule MATCHES "^([0-6][0-9]|7[0-2])-")
    list(APPEND failures "udev rule ${rule} is not numbered below 73")
  endif()
endforeach()

execute_process(COMMAND appstreamcli validate-tree --no-net --strict ${root}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  list(APPEND failures "appstreamcli validate-tree:\n${output}")
endif()

# The documents the manual page points to.
if(NOT EXISTS ${root}/share/doc/kr2-corvane/README.md.gz)
  list(APPEND failures "no README in ${root}/share/doc/kr2-corvane")
endif()
execute_process(COMMAND sh -c "zcat '${root}/share/man/man1/kr2-corvane.1.gz' | grep -c '^.SH TROUBLESHOOTING'"
  OUTPUT_VARIABLE sections OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT sections STREQUAL "1")
  list(APPEND failures "the manual page has no TROUBLESHOOTING section")
endif()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "install tree OK: ${exec}, icon ${icon} at ${ICON_SIZES}, ${rules}")
