# Merges the template POT into PO_DIR/<lang>.po for each of LANGS (a ;-list).
foreach(lang IN LISTS LANGS)
  execute_process(
    COMMAND ${MSGMERGE} --quiet --update --backup=none --no-fuzzy-matching --sort-by-file
            ${PO_DIR}/${lang}.po ${POT}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "msgmerge failed for ${lang}.po")
  endif()
endforeach()
