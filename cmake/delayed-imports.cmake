# Import libraries whose DLL is loaded at the first call into it instead of
# when the program starts (a delay-import library made by dlltool; the CRT's
# __delayLoadHelper2 loads the DLL and binds the call). Under Wine the
# spooler's DLL brings CUPS and the Linux libraries behind it (a TLS library,
# Kerberos, D-Bus: megabytes of a program's memory), which a program at rest
# never calls.
#   quenmar_delayed_import(<target> <dll> <function>...)
# makes the imported library <target>, linked in place of the DLL's own
# import library. A function missing from the list fails the link.
find_program(QUENMAR_DLLTOOL ${QUENMAR_MINGW}-dlltool REQUIRED)

function(quenmar_delayed_import target dll)
  set(dir ${CMAKE_BINARY_DIR}/delayed-imports)
  file(MAKE_DIRECTORY ${dir})
  list(JOIN ARGN "\n" exports)
  file(CONFIGURE OUTPUT ${dir}/${target}.def
       CONTENT "LIBRARY \"${dll}\"\nEXPORTS\n${exports}\n")
  execute_process(
    COMMAND ${QUENMAR_DLLTOOL} --input-def ${dir}/${target}.def --dllname ${dll}
            --output-delaylib ${dir}/lib${target}.a
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dlltool could not make the delay-import library of ${dll}")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${dir}/lib${target}.a)
endfunction()

quenmar_delayed_import(quenmar_winspool_delayed WINSPOOL.DRV
  ClosePrinter DocumentPropertiesW EnumPrintersW GetDefaultPrinterW OpenPrinterW)
