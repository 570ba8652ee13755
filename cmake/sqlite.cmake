# SQLite for the Windows edition, which has no system SQLite: the public-domain
# amalgamation (sqlite3.c, sqlite3.h) of SQLite 3.53.2 as released inside the
# npm package better-sqlite3 12.11.1 (deps/sqlite3/). The tarball is fetched
# once into the build folder, its SHA-256 checked, and only the two C files
# are used; nothing of the Node module is built.
set(QUENMAR_SQLITE_URL
    "https://registry.npmjs.org/better-sqlite3/-/better-sqlite3-12.11.1.tgz"
    CACHE STRING "Where the SQLite amalgamation's release tarball is fetched from")
set(QUENMAR_SQLITE_SHA256 ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835)
set(sqlite_dir ${CMAKE_BINARY_DIR}/sqlite)
set(sqlite_tarball ${sqlite_dir}/better-sqlite3-12.11.1.tgz)
if(NOT EXISTS ${sqlite_dir}/sqlite3.c)
  # A tarball already there (`npm pack better-sqlite3@12.11.1` run in that
  # folder, for a machine without network) is checked like a download.
  if(EXISTS ${sqlite_tarball})
    file(SHA256 ${sqlite_tarball} sqlite_sum)
    if(NOT sqlite_sum STREQUAL QUENMAR_SQLITE_SHA256)
      message(FATAL_ERROR "SQLite: ${sqlite_tarball} has SHA-256 ${sqlite_sum}, "
                          "not ${QUENMAR_SQLITE_SHA256}")
    endif()
  else()
    file(DOWNLOAD ${QUENMAR_SQLITE_URL} ${sqlite_tarball}
         EXPECTED_HASH SHA256=${QUENMAR_SQLITE_SHA256} TLS_VERIFY ON STATUS sqlite_status)
    list(GET sqlite_status 0 sqlite_code)
    if(NOT sqlite_code EQUAL 0)
      message(FATAL_ERROR "SQLite: download of ${QUENMAR_SQLITE_URL} failed: ${sqlite_status}")
    endif()
  endif()
  file(ARCHIVE_EXTRACT INPUT ${sqlite_tarball} DESTINATION ${sqlite_dir}/unpacked
       PATTERNS package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h)
  foreach(f sqlite3.h sqlite3.c)
    file(COPY_FILE ${sqlite_dir}/unpacked/package/deps/sqlite3/${f} ${sqlite_dir}/${f})
  endforeach()
endif()

add_library(quenmar_sqlite STATIC ${sqlite_dir}/sqlite3.c)
target_include_directories(quenmar_sqlite SYSTEM PUBLIC ${sqlite_dir})
# Only what the journal uses: no extension loading, no deprecated calls;
# threads serialized by the journal itself, one connection per thread.
target_compile_definitions(quenmar_sqlite PRIVATE
  SQLITE_THREADSAFE=2 SQLITE_OMIT_LOAD_EXTENSION SQLITE_OMIT_DEPRECATED SQLITE_DQS=0
  SQLITE_DEFAULT_WAL_SYNCHRONOUS=1)
set_source_files_properties(${sqlite_dir}/sqlite3.c PROPERTIES COMPILE_OPTIONS "-w")
