# Installs the build tree into a scratch prefix, then builds and runs a consumer that knows
# only <kxmp/kxmp.h>: once as a CMake project with find_package(kxmp CONFIG REQUIRED), once
# with the compiler and pkg-config alone. Checks what the installation holds and leaves out.
file(REMOVE_RECURSE ${WORK_DIR})
set(PREFIX ${WORK_DIR}/prefix)
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${PREFIX} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()

# What a package holds, and what stays out of it: headers that tie the interface to SQLite or
# pugixml.
foreach(f lib/pkgconfig/kxmp.pc lib/systemd/system/kxmp-host.service lib/sysusers.d/kxmp.conf etc/logrotate.d/kxmp
          include/kxmp/kxmp.h include/kxmp/outside/error/CZoError.h)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "the installation lacks ${f}")
  endif()
endforeach()
foreach(f include/kxmp/support/FaultyBackend.h include/kxmp/support/CaptureLogWriter.h
          include/kxmp/support/CatalogSeams.h include/kxmp/outside/catalog/sqlite/CatalogDb.h
          include/kxmp/outside/catalog/postgres/PgConnection.h
          include/kxmp/outside/xml/CNXmlDocument.h)
  if(EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "the installation holds ${f}, which is not part of the library's interface")
  endif()
endforeach()

# Man pages a reader can use: one per tool and per kxmp subcommand, each named for what it
# describes (what whatis reads), with the sections every page has; completion for both tools.
if(HAVE_MANPAGES)
  foreach(f share/bash-completion/completions/kxmp share/bash-completion/completions/kxmp-host
            share/zsh/vendor-completions/_kxmp share/zsh/vendor-completions/_kxmp-host
            share/man/man1/kxmp.1 share/man/man1/kxmp-host.1)
    if(NOT EXISTS ${PREFIX}/${f})
      message(FATAL_ERROR "the installation lacks ${f}")
    endif()
  endforeach()
  file(READ ${PREFIX}/share/man/man1/kxmp.1 main_page)
  string(REGEX MATCHALL "see \\\\fBkxmp\\\\-[a-z]" listed "${main_page}")
  list(LENGTH listed subcommand_pages)
  if(subcommand_pages LESS 10)
    message(FATAL_ERROR "kxmp(1) lists ${subcommand_pages} subcommand pages")
  endif()
  # What whatis will say, where man-db can tell.
  find_program(LEXGROG lexgrog)
  if(LEXGROG)
    execute_process(COMMAND ${LEXGROG} ${PREFIX}/share/man/man1/kxmp-backup.1 OUTPUT_VARIABLE whatis)
    if(NOT whatis MATCHES "\"kxmp-backup - back up ")
      message(FATAL_ERROR "whatis kxmp-backup would say: ${whatis}")
    endif()
  endif()
  file(GLOB pages ${PREFIX}/share/man/man1/*.1)
  foreach(page IN LISTS pages)
    get_filename_component(name ${page} NAME_WE)
    file(READ ${page} text)
    string(REPLACE "-" "\\-" roff_name "${name}")
    foreach(part ".SH NAME\n${roff_name} \\- " ".SH EXIT STATUS" ".SH ENVIRONMENT\n.TP\n\\fBKX_HOME" ".SH FILES"
                 ".SH SEE ALSO")
      string(FIND "${text}" "${part}" at)
      if(at LESS 0)
        message(FATAL_ERROR "the man page ${name}.1 lacks [${part}]")
      endif()
    endforeach()
  endforeach()
endif()

# The files that name installed paths name this installation's: the unit its programs and the
# tools' default home, the pkg-config file its folders (no "..").
file(READ ${PREFIX}/lib/systemd/system/kxmp-host.service unit)
execute_process(COMMAND ${PREFIX}/bin/kxmp setup --help OUTPUT_VARIABLE setup_help)
string(REGEX MATCH "else ([^)]+)\\)" _ "${setup_help}")
foreach(line "ExecStart=${PREFIX}/bin/kxmp-host\n" "Environment=KX_HOME=${CMAKE_MATCH_1}\n")
  string(FIND "${unit}" "${line}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the unit lacks the line ${line}:\n${unit}")
  endif()
endforeach()
file(READ ${PREFIX}/lib/pkgconfig/kxmp.pc pc)
if(pc MATCHES "\\.\\." OR NOT pc MATCHES "prefix=${PREFIX}\n")
  message(FATAL_ERROR "the pkg-config file does not name ${PREFIX} plainly:\n${pc}")
endif()
# systemd's own check of the unit, where systemd-analyze can run (not in every container).
find_program(SYSTEMD_ANALYZE systemd-analyze)
if(SYSTEMD_ANALYZE)
  file(WRITE ${WORK_DIR}/probe.service "[Service]\nExecStart=/bin/true\n")
  execute_process(COMMAND ${SYSTEMD_ANALYZE} verify --man=no ${WORK_DIR}/probe.service RESULT_VARIABLE probe
    OUTPUT_QUIET ERROR_QUIET)
  if(probe EQUAL 0)
    execute_process(COMMAND ${SYSTEMD_ANALYZE} verify --man=no ${PREFIX}/lib/systemd/system/kxmp-host.service
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(rc OR out MATCHES "kxmp-host")
      message(FATAL_ERROR "systemd-analyze verify refuses the unit (${rc}):\n${out}")
    endif()
  else()
    message(STATUS "skipped: systemd-analyze cannot verify units here")
  endif()
else()
  message(STATUS "skipped: no systemd-analyze")
endif()

# 1. CMake
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/consumer -B ${WORK_DIR}/build
  -G Ninja -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_BUILD_TYPE=Debug
  "-DCMAKE_CXX_FLAGS=${CONSUMER_CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_LINKER_FLAGS}"
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "consumer configure failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "consumer build failed: ${rc}")
endif()
execute_process(COMMAND ${WORK_DIR}/build/consumer RESULT_VARIABLE rc OUTPUT_VARIABLE out)
message(STATUS "${out}")
if(rc)
  message(FATAL_ERROR "consumer run failed: ${rc}")
endif()

# 2. pkg-config and the compiler, nothing else
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${PREFIX}/lib/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs kxmp OUTPUT_VARIABLE flags RESULT_VARIABLE rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(rc)
  message(FATAL_ERROR "pkg-config does not know kxmp: ${rc}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(extra UNIX_COMMAND "${CONSUMER_CXX_FLAGS} ${CONSUMER_LINKER_FLAGS}")
execute_process(COMMAND c++ -std=c++17 ${extra} ${SOURCE_DIR}/tests/install/consumer/main.cpp ${flags}
  -Wl,-rpath,${PREFIX}/lib -o ${WORK_DIR}/consumer-pc RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "consumer build with pkg-config failed: ${rc}")
endif()
execute_process(COMMAND ${WORK_DIR}/consumer-pc RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "consumer built with pkg-config failed to run: ${rc}")
endif()

# 3. The installed kxmp: the library finds its modules in lib/kxmp/ of the installation (not
# in the build tree).
foreach(f bin/kxmp lib/kxmp/libkxmp-sftp.so lib/kxmp/libkxmp-postgres.so)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "the installation lacks ${f}")
  endif()
endforeach()
set(kxmp ${PREFIX}/bin/kxmp)
set(home ${WORK_DIR}/home)
function(run_kxmp expected_rc)
  execute_process(COMMAND ${kxmp} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL expected_rc)
    message(FATAL_ERROR "kxmp ${ARGN}: status ${rc}, wanted ${expected_rc}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()
run_kxmp(0 setup --home ${home})
file(WRITE ${WORK_DIR}/id "not a key\n")
file(WRITE ${WORK_DIR}/known_hosts "\n")
run_kxmp(0 --home ${home} storage-host set ma1 --address 127.0.0.1 --port 1 --identity ${WORK_DIR}/id
  --known-hosts ${WORK_DIR}/known_hosts --connect-timeout 2)
# With its modules: the PostgreSQL module parses the connection (a password is a usage error)
# and the SFTP module tries the host (nothing listens on port 1).
run_kxmp(2 setup --home ${home} --catalog "postgresql://u:secret@127.0.0.1:1/db")
run_kxmp(1 --home ${home} storage-host check ma1)
if(err MATCHES "module")
  message(FATAL_ERROR "the installed SFTP module was not used: ${err}")
endif()
# Without them: a failure naming the module's file and the loader's reason, no crash.
foreach(module postgres sftp)
  file(RENAME ${PREFIX}/lib/kxmp/libkxmp-${module}.so ${WORK_DIR}/libkxmp-${module}.so)
endforeach()
run_kxmp(1 setup --home ${home} --catalog "postgresql://u:secret@127.0.0.1:1/db")
if(NOT err MATCHES "Cannot load the postgres module \\[${PREFIX}/lib/kxmp/libkxmp-postgres.so\\]: .*No such file")
  message(FATAL_ERROR "a missing PostgreSQL module is not named: ${err}")
endif()
run_kxmp(1 --home ${home} storage-host check ma1)
if(NOT err MATCHES "Cannot load the sftp module \\[${PREFIX}/lib/kxmp/libkxmp-sftp.so\\]: .*No such file")
  message(FATAL_ERROR "a missing SFTP module is not named: ${err}")
endif()
