# Settings of the Windows build (cmake/mingw-w64-toolchain.cmake), made after the toolchain is known.
if(NOT LUMIVANE_WINDOWS_DEPS)
  message(FATAL_ERROR "LUMIVANE_WINDOWS_DEPS must name the prefix scripts/windows/build-deps.sh prints")
endif()
if(LUMIVANE_FUZZ OR LUMIVANE_SANITIZE OR LUMIVANE_TSAN)
  message(FATAL_ERROR "The Windows build has no fuzz targets or sanitizers")
endif()

# pkg-config reads the cross-built libraries' files only, and static linking needs their private
# libraries too (GnuTLS's nettle, gmp, libtasn1 and Windows' crypto libraries).
set(ENV{PKG_CONFIG_LIBDIR} ${LUMIVANE_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

# The prefix is this build's /usr: its include folder is searched as the system's is on Linux
# (<opus/opus.h> and <opus.h> both work there).
include_directories(SYSTEM ${LUMIVANE_WINDOWS_DEPS}/include)

# lumivane_test_on_display(<name>)
# Runs the Windows test <name> with an X display (scripts/windows/with-display.sh): Wine makes no
# Direct3D device without one.
function(lumivane_test_on_display NAME)
  if(TARGET ${NAME} AND CMAKE_CROSSCOMPILING_EMULATOR)
    set_property(TARGET ${NAME} PROPERTY CROSSCOMPILING_EMULATOR
      ${PROJECT_SOURCE_DIR}/scripts/windows/with-display.sh ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
endfunction()

# The programs' icon, rendered from the same SVG as the Linux icons: rsvg-convert (already used for
# those) draws each size and icotool (icoutils) packs them, the 256-pixel one as PNG as Windows
# Vista and later read it, which keeps the file small. ImageMagick would do both, but it draws SVG
# through whichever delegate it finds, so the pictures would depend on the machine.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_program(ICOTOOL icotool REQUIRED)
set(LUMIVANE_WINDOWS_ICON ${CMAKE_BINARY_DIR}/icon/lumivane.ico)
set(_icon_svg ${PROJECT_SOURCE_DIR}/packaging/lumivane.svg)
set(_icon_pngs)
set(_icon_png_files)
foreach(size 16 20 24 32 40 48 64 256)
  set(png ${CMAKE_BINARY_DIR}/icon/lumivane-${size}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} ${_icon_svg} -o ${png}
    DEPENDS ${_icon_svg}
    VERBATIM)
  if(size EQUAL 256)
    list(APPEND _icon_pngs --raw=${png})
  else()
    list(APPEND _icon_pngs ${png})
  endif()
  list(APPEND _icon_png_files ${png})
endforeach()
add_custom_command(OUTPUT ${LUMIVANE_WINDOWS_ICON}
  COMMAND ${ICOTOOL} --create --output=${LUMIVANE_WINDOWS_ICON} ${_icon_pngs}
  DEPENDS ${_icon_png_files}
  VERBATIM)
add_custom_target(lumivane_windows_icon DEPENDS ${LUMIVANE_WINDOWS_ICON})

# Executables take their icon and version from a resource script (cmake/lumivane-program.rc.in).
enable_language(RC)

# lumivane_windows_program(<target> DESCRIPTION <text> [START_MENU <label>])
# Makes <target> a program that the setup and the zip ship: Lumivane's icon and a version resource
# (product Lumivane, the project's version, <text> as its description) built into it, installed at
# the top of the program folder, where it looks for lumivane.ini. With START_MENU, the setup adds a
# Start-menu entry named <label>: the program itself for a GUI program (WIN32_EXECUTABLE), and for a
# console program a command prompt in the program folder that runs it once, printing its usage.
function(lumivane_windows_program TARGET)
  cmake_parse_arguments(P "" "DESCRIPTION;START_MENU" "" ${ARGN})
  if(NOT P_DESCRIPTION)
    message(FATAL_ERROR "lumivane_windows_program(${TARGET}) needs a DESCRIPTION")
  endif()
  set(program_name ${TARGET})
  set(program_description ${P_DESCRIPTION})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/lumivane-program.rc.in ${rc} @ONLY)
  target_sources(${TARGET} PRIVATE ${rc})
  # windres reports no dependencies, so the icon is named here.
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${LUMIVANE_WINDOWS_ICON})
  add_dependencies(${TARGET} lumivane_windows_icon)
  install(TARGETS ${TARGET} RUNTIME DESTINATION . COMPONENT app)
  if(P_START_MENU)
    get_target_property(gui ${TARGET} WIN32_EXECUTABLE)
    set_property(GLOBAL APPEND PROPERTY LUMIVANE_START_MENU "${P_START_MENU}|${TARGET}.exe|${gui}")
  endif()
endfunction()
