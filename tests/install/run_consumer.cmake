# Installs the build tree into a scratch prefix, then builds and runs a consumer that knows
# only <kxmp/kxmp.h>: once as a CMake project with find_package(kxmp CONFIG REQUIRED), once
# with the compiler and pkg-config alone. Checks what the installation holds and leaves out.
file(REMOVE_RECURSE ${WORK_DIR})
set(PREFIX ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${PREFIX} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()

# What a package holds, and what stays out of it: test seams and headers that tie the
# interface to SQLite or pugixml.
foreach(f lib/pkgconfig/kxmp.pc lib/systemd/system/kxmp-host.service share/bash-completion/completions/kxmp
          include/kxmp/kxmp.h include/kxmp/outside/error/CZoError.h)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "the installation lacks ${f}")
  endif()
endforeach()
foreach(f include/kxmp/outside/dataserver/FaultyBackend.h include/kxmp/outside/log/CaptureLogWriter.h
          include/kxmp/outside/catalog/CatalogSeams.h include/kxmp/outside/catalog/sqlite/CatalogDb.h
          include/kxmp/outside/catalog/postgres/PgConnection.h
          include/kxmp/outside/xml/CNXmlDocument.h)
  if(EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "the installation holds ${f}, which is not part of the library's interface")
  endif()
endforeach()
if(HAVE_MANPAGES AND NOT EXISTS ${PREFIX}/share/man/man1/kxmp.1)
  message(FATAL_ERROR "the installation lacks the man page kxmp.1")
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

# 3. The installed kxmp: the front end finds its tool, and the library its modules, in
# lib/kxmp/ of the installation (not in the build tree).
foreach(f bin/kxmp lib/kxmp/libkxmp-tool.so lib/kxmp/libkxmp-sftp.so lib/kxmp/libkxmp-postgres.so)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "the installation lacks ${f}")
  endif()
endforeach()
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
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
file(WRITE ${WORK_DIR}/id "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n")
file(CHMOD ${WORK_DIR}/id PERMISSIONS OWNER_READ OWNER_WRITE)
file(WRITE ${WORK_DIR}/known_hosts "[127.0.0.1]:1 ssh-ed25519 AAAA\n")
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
