# The NSIS installer of the Windows edition (make windows-installer): the
# programs of bin/ in one setup.exe (packaging/windows/quenmar.nsi), with the
# product's icon and pictures made from their SVG sources.
find_program(QUENMAR_MAKENSIS makensis)
find_program(QUENMAR_RSVG_CONVERT rsvg-convert)
find_program(QUENMAR_ICOTOOL icotool)
set(QUENMAR_SETUP ${CMAKE_BINARY_DIR}/quenmar-print-server-${PROJECT_VERSION}-setup.exe)
if(QUENMAR_MAKENSIS AND QUENMAR_RSVG_CONVERT AND QUENMAR_ICOTOOL)
  set(art ${CMAKE_BINARY_DIR}/installer-art)
  set(icon_svg ${PROJECT_SOURCE_DIR}/src/ui/icons/quenmar-datasnap-printer.svg)
  set(sizes 16 24 32 48 256)
  set(pngs)
  foreach(size ${sizes})
    list(APPEND pngs ${art}/icon-${size}.png)
  endforeach()
  list(POP_BACK pngs large)
  # The icon of the installer, the uninstaller and the programs list; the
  # largest picture kept as PNG, as Windows keeps its 256-pixel icons.
  add_custom_command(
    OUTPUT ${art}/quenmar.ico
    COMMAND ${CMAKE_COMMAND} -E make_directory ${art}
    COMMAND ${QUENMAR_RSVG_CONVERT} -w 16 -h 16 ${icon_svg} -o ${art}/icon-16.png
    COMMAND ${QUENMAR_RSVG_CONVERT} -w 24 -h 24 ${icon_svg} -o ${art}/icon-24.png
    COMMAND ${QUENMAR_RSVG_CONVERT} -w 32 -h 32 ${icon_svg} -o ${art}/icon-32.png
    COMMAND ${QUENMAR_RSVG_CONVERT} -w 48 -h 48 ${icon_svg} -o ${art}/icon-48.png
    COMMAND ${QUENMAR_RSVG_CONVERT} -w 256 -h 256 ${icon_svg} -o ${large}
    COMMAND ${QUENMAR_ICOTOOL} -c -o ${art}/quenmar.ico ${pngs} -r ${large}
    DEPENDS ${icon_svg}
    VERBATIM)
  set(pictures)
  foreach(picture welcome header)
    set(svg ${PROJECT_SOURCE_DIR}/packaging/windows/${picture}.svg)
    add_custom_command(
      OUTPUT ${art}/${picture}.bmp
      COMMAND ${CMAKE_COMMAND} -E make_directory ${art}
      COMMAND ${QUENMAR_RSVG_CONVERT} ${svg} -o ${art}/${picture}.png
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/png-to-bmp.py ${art}/${picture}.png
              ${art}/${picture}.bmp
      DEPENDS ${svg} ${PROJECT_SOURCE_DIR}/tools/png-to-bmp.py
      VERBATIM)
    list(APPEND pictures ${art}/${picture}.bmp)
  endforeach()
  add_custom_command(
    OUTPUT ${QUENMAR_SETUP}
    COMMAND ${QUENMAR_MAKENSIS} -V2 -INPUTCHARSET UTF8 -DVERSION=${PROJECT_VERSION}
            -DBIN_DIR=${CMAKE_BINARY_DIR}/bin -DART_DIR=${art} -DOUTFILE=${QUENMAR_SETUP}
            ${PROJECT_SOURCE_DIR}/packaging/windows/quenmar.nsi
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/windows/quenmar.nsi
            ${PROJECT_SOURCE_DIR}/packaging/windows/aviso.txt ${art}/quenmar.ico ${pictures}
            QuenmarDatasnapPrinterService QuenmarDatasnapPrinter quenmar-config quenmar-print
    COMMENT "Building the installer ${QUENMAR_SETUP}"
    VERBATIM)
  add_custom_target(windows-installer DEPENDS ${QUENMAR_SETUP})
endif()
