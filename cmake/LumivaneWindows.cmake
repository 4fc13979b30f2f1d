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
