# cpack's post-build step: every .ddeb it made goes through
# dbgsym-repack.sh (CPACK_PACKAGE_FILES lists the packages of this run).
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(file MATCHES "\\.ddeb$")
    execute_process(
      COMMAND ${CMAKE_CURRENT_LIST_DIR}/dbgsym-repack.sh ${file}
        ${CPACK_PACKAGE_NAME}
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dbgsym-repack.sh ${file} failed (${status})")
    endif()
  endif()
endforeach()
