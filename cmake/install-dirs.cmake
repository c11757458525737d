# Where `cmake --install` puts the plug-in and the helpers of the tools.
set(KORVEL_PLUGIN_DIR "${CMAKE_INSTALL_LIBDIR}/korvel" CACHE STRING
    "Plug-in directory for korvel.so, relative to the prefix or absolute; the recorder server loads it from there")
set(KORVEL_HELPER_DIR "${CMAKE_INSTALL_LIBDIR}/korvel/sim" CACHE STRING
    "Directory of the simulated bus, its plug-in and korvel-boards-sim")
foreach(dir PLUGIN HELPER)
  if(IS_ABSOLUTE "${KORVEL_${dir}_DIR}")
    set(KORVEL_${dir}_DIR_FULL "${KORVEL_${dir}_DIR}")
  else()
    set(KORVEL_${dir}_DIR_FULL "${CMAKE_INSTALL_PREFIX}/${KORVEL_${dir}_DIR}")
  endif()
endforeach()
