# One source tree builds against Qt 6 (as designed) or Qt 5.15 (Debian's OBS 29).
# By default the plug-in follows the Qt that the installed OBS itself uses,
# because a plug-in built against another Qt never sees OBS's event loop.
set(TAVREN_QT "" CACHE STRING "Qt major version to build with (5 or 6); empty: the installed OBS's")
if(TAVREN_QT STREQUAL "")
  set(TAVREN_QT 6)
  find_program(TAVREN_OBS_EXECUTABLE obs)
  find_program(TAVREN_LDD ldd)
  if(TAVREN_OBS_EXECUTABLE AND TAVREN_LDD)
    execute_process(COMMAND ${TAVREN_LDD} ${TAVREN_OBS_EXECUTABLE}
                    OUTPUT_VARIABLE _obs_libs ERROR_QUIET)
    if(_obs_libs MATCHES "libQt5Core")
      set(TAVREN_QT 5)
    endif()
  endif()
  set(TAVREN_QT ${TAVREN_QT} CACHE STRING "Qt major version to build with (5 or 6)" FORCE)
endif()
if(NOT TAVREN_QT MATCHES "^[56]$")
  message(FATAL_ERROR "TAVREN_QT must be 5 or 6, not '${TAVREN_QT}'")
endif()

if(TAVREN_QT EQUAL 5)
  find_package(Qt5 5.15 REQUIRED COMPONENTS Core Gui Widgets Network Test)
else()
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Network Test)
endif()
message(STATUS "Tavren builds with Qt ${TAVREN_QT}")

# GLib's headers (through GStreamer) use "signals" as a member name; with Qt's
# keywords as macros only, both can share a translation unit, as they do in
# unity builds.
add_compile_definitions(QT_NO_KEYWORDS)
