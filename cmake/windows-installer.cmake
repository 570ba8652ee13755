# The NSIS installer of the Windows edition (make windows-installer): the
# programs of bin/ in one setup.exe (packaging/windows/quenmar.nsi).
find_program(QUENMAR_MAKENSIS makensis)
set(QUENMAR_SETUP ${CMAKE_BINARY_DIR}/quenmar-print-server-${PROJECT_VERSION}-setup.exe)
if(QUENMAR_MAKENSIS)
  add_custom_command(
    OUTPUT ${QUENMAR_SETUP}
    COMMAND ${QUENMAR_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DBIN_DIR=${CMAKE_BINARY_DIR}/bin
            -DOUTFILE=${QUENMAR_SETUP} ${PROJECT_SOURCE_DIR}/packaging/windows/quenmar.nsi
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/windows/quenmar.nsi QuenmarDatasnapPrinterService
            quenmar-config quenmar-print
    COMMENT "Building the installer ${QUENMAR_SETUP}"
    VERBATIM)
  add_custom_target(windows-installer DEPENDS ${QUENMAR_SETUP})
endif()
