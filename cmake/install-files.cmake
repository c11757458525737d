# The files beside the programs: man pages, documentation and examples. Man pages and the
# changelog go compressed, as Debian wants them; gzip -n keeps the output reproducible.
foreach(file man/korvel-host.1 man/korvel-boards.1 packaging/changelog)
  get_filename_component(name ${file} NAME)
  set(gz ${CMAKE_BINARY_DIR}/compressed/${name}.gz)
  add_custom_command(OUTPUT ${gz}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/compressed
                     COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/${file} > ${gz}
                     DEPENDS ${PROJECT_SOURCE_DIR}/${file} VERBATIM)
  list(APPEND korvel_compressed ${gz})
endforeach()
add_custom_target(korvel_compressed ALL DEPENDS ${korvel_compressed})
install(FILES ${CMAKE_BINARY_DIR}/compressed/korvel-host.1.gz
              ${CMAKE_BINARY_DIR}/compressed/korvel-boards.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The package has a Debian revision (-N), so its changelog is the Debian one.
install(FILES ${CMAKE_BINARY_DIR}/compressed/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME changelog.Debian.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB korvel_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${korvel_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
