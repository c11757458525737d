# The files beside the programs: man pages, documentation and examples.
install(FILES ${PROJECT_SOURCE_DIR}/man/korvel-host.1 ${PROJECT_SOURCE_DIR}/man/korvel-boards.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
file(GLOB korvel_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${korvel_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
