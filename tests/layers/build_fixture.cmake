# Configures the fixture, then builds its two modules: `shell` includes only its own
# files and must build; `lock` reaches "../shell/environment.h" and must fail, with
# the check's message naming the file and line.
file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND ${CMAKE_COMMAND} -S "${FIXTURE}" -B "${WORK}" -G "${GENERATOR}"
                        -DBRIXEL_MODULES_DIR=${MODULES}
                RESULT_VARIABLE configured OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "the fixture did not configure:\n${out}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build "${WORK}" --target brixel_shell
                RESULT_VARIABLE shell_built OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT shell_built EQUAL 0)
  message(FATAL_ERROR "a module with only its own includes failed to build:\n${out}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build "${WORK}" --target brixel_lock
                RESULT_VARIABLE lock_built OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(lock_built EQUAL 0)
  message(FATAL_ERROR "an include of ../shell/environment.h from src/lock built:\n${out}")
endif()
if(NOT out MATCHES "lock/leaks.cpp:3: #include \"../shell/environment.h\" leaves its module")
  message(FATAL_ERROR "the build failed, but not for the include:\n${out}")
endif()
message(STATUS "refused as it should be")
