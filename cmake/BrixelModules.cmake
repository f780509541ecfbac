# Each module under src/ gets an include root of its own in the build tree that
# holds a single link, <module> -> src/<module>, behind an INTERFACE target
# brixel_<module>_api. A target sees a module's headers only when it links that
# module (or its _api target), so an include the link graph does not allow (the
# lock reaching into the shell, say) fails to compile. The sources stay where they
# are and keep their "<module>/<file>.h" spelling.
set(BRIXEL_MODULES_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(brixel_module_api module)
  set(root ${CMAKE_BINARY_DIR}/include/${module})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${module} ${root}/${module} SYMBOLIC)
  add_library(brixel_${module}_api INTERFACE)
  target_include_directories(brixel_${module}_api INTERFACE ${root})
  target_link_libraries(brixel_${module}_api INTERFACE brixel_config ${ARGN})
endfunction()

# The include roots cannot stop a quoted include that walks out of its own folder
# ("../shell/x.h"); this check, run before every build of the module's library, does.
function(brixel_module_include_check module)
  set(check brixel_${module}_include_check)
  add_custom_target(${check}
    COMMAND ${CMAKE_COMMAND} -DMODULE_DIR=${CMAKE_SOURCE_DIR}/src/${module}
            -P ${BRIXEL_MODULES_CMAKE_DIR}/CheckModuleIncludes.cmake
    COMMENT "Checking that src/${module} includes no other module's files by path"
    VERBATIM)
  add_dependencies(brixel_${module} ${check})
endfunction()

# A room inside a module (src/<module>/<room>, library brixel_<module>_<room>): the
# same check, and besides, of its module's own files it may include only those of
# the room and the ones named in ARGN ("lock/channel.h"), so nothing in it climbs
# back to what the module builds on top of it.
function(brixel_room_include_check module room)
  set(check brixel_${module}_${room}_include_check)
  list(JOIN ARGN "|" allowed)
  add_custom_target(${check}
    COMMAND ${CMAKE_COMMAND} -DMODULE_DIR=${CMAKE_SOURCE_DIR}/src/${module}/${room}
            -DMODULE_PREFIX=${module}/ "-DALLOWED=${module}/${room}/|${allowed}"
            -P ${BRIXEL_MODULES_CMAKE_DIR}/CheckModuleIncludes.cmake
    COMMENT "Checking that src/${module}/${room} includes nothing of ${module} above it"
    VERBATIM)
  add_dependencies(brixel_${module}_${room} ${check})
endfunction()
