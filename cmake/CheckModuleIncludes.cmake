# Run as `cmake -DMODULE_DIR=<src/module> -P CheckModuleIncludes.cmake` before a
# module's library builds. A quoted include resolves against the including file's
# own folder first, so "../shell/x.h" from src/lock/ would reach a module that the
# include roots keep out of sight. Such an include fails the build here, naming the
# file and the line.
if(NOT DEFINED MODULE_DIR)
  message(FATAL_ERROR "MODULE_DIR is not set")
endif()
get_filename_component(module_root "${MODULE_DIR}" REALPATH)
file(GLOB_RECURSE sources LIST_DIRECTORIES false
     "${module_root}/*.h" "${module_root}/*.hpp" "${module_root}/*.cpp" "${module_root}/*.cc"
     "${module_root}/*.in")
set(faults "")
foreach(source IN LISTS sources)
  get_filename_component(source_dir "${source}" DIRECTORY)
  file(STRINGS "${source}" lines)
  set(line_number 0)
  foreach(line IN LISTS lines)
    math(EXPR line_number "${line_number} + 1")
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(included "${CMAKE_MATCH_1}")
      if(included MATCHES "(^|/)\\.\\.(/|$)" OR IS_ABSOLUTE "${included}")
        get_filename_component(target "${included}" ABSOLUTE BASE_DIR "${source_dir}")
        cmake_path(IS_PREFIX module_root "${target}" NORMALIZE inside)
        if(NOT inside)
          file(RELATIVE_PATH shown "${module_root}/.." "${source}")
          list(APPEND faults "  ${shown}:${line_number}: #include \"${included}\" leaves its module")
        endif()
      endif()
    endif()
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n" listed)
  message(FATAL_ERROR "An include reaches into another module; spell it "
                      "\"<module>/<file>.h\" and link that module instead:\n${listed}")
endif()
