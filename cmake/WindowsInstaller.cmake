# The Windows installer, vellomir-<version>-setup.exe, made by NSIS's makensis on the build
# machine from packaging/windows/vellomir.nsi: cmake --build --preset installer.

find_program(VELLOMIR_MAKENSIS makensis)
if(NOT VELLOMIR_MAKENSIS)
  message(STATUS "makensis not found (Debian package nsis): no target installer")
  return()
endif()

set(VELLOMIR_NSIS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows)
set(VELLOMIR_SETUP ${CMAKE_CURRENT_BINARY_DIR}/vellomir-${PROJECT_VERSION}-setup.exe)
# The program ships without its debugging information (most of its size).
set(VELLOMIR_SHIPPED_EXE ${CMAKE_CURRENT_BINARY_DIR}/installer/vellomir.exe)
file(GLOB VELLOMIR_DOC_PAGES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.md)
add_custom_command(
  OUTPUT ${VELLOMIR_SETUP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/installer
  COMMAND ${CMAKE_STRIP} --strip-debug -o ${VELLOMIR_SHIPPED_EXE} $<TARGET_FILE:vellomir>
  # -WX: a warning is an error here too.
  COMMAND ${VELLOMIR_MAKENSIS} -V2 -WX -DVERSION=${PROJECT_VERSION}
          -DEXE=${VELLOMIR_SHIPPED_EXE}
          -DINI=${CMAKE_CURRENT_SOURCE_DIR}/packaging/Vellomir.ini
          -DREADME=${CMAKE_CURRENT_SOURCE_DIR}/README.md
          -DDOCS=${CMAKE_CURRENT_SOURCE_DIR}/docs
          -DLICENSE=${CMAKE_CURRENT_SOURCE_DIR}/LICENSE
          -DOUTFILE=${VELLOMIR_SETUP}
          ${VELLOMIR_NSIS}/vellomir.nsi
  DEPENDS vellomir ${VELLOMIR_NSIS}/vellomir.nsi ${VELLOMIR_NSIS}/service.nsh
          ${CMAKE_CURRENT_SOURCE_DIR}/packaging/Vellomir.ini ${CMAKE_CURRENT_SOURCE_DIR}/README.md
          ${VELLOMIR_DOC_PAGES}
          ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE
  VERBATIM)
add_custom_target(installer DEPENDS ${VELLOMIR_SETUP})
