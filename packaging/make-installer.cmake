# Makes the self-contained installer from an installed tree: the header script with the version
# and default folder filled in, followed by a gzip tar of the tree.
#
# Run by CPack (External generator, staging on) or alone:
#   cmake -DKURLO_STAGE_DIR=<tree> -DKURLO_INSTALLER=<out> -DKURLO_VERSION=<v>
#         [-DKURLO_DEFAULT_PREFIX=<dir>] -P make-installer.cmake
cmake_minimum_required(VERSION 3.25)

if(DEFINED CPACK_TEMPORARY_DIRECTORY)
  set(KURLO_STAGE_DIR "${CPACK_TEMPORARY_DIRECTORY}")
  set(KURLO_INSTALLER "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.run")
  set(KURLO_VERSION "${CPACK_PACKAGE_VERSION}")
  set(KURLO_DEFAULT_PREFIX "${CPACK_KURLO_DEFAULT_PREFIX}")
endif()
if(NOT KURLO_STAGE_DIR OR NOT KURLO_INSTALLER OR NOT KURLO_VERSION)
  message(FATAL_ERROR "make-installer: KURLO_STAGE_DIR, KURLO_INSTALLER and KURLO_VERSION are needed")
endif()
if(NOT KURLO_DEFAULT_PREFIX)
  set(KURLO_DEFAULT_PREFIX /opt/kurlo-pos-terminal)
endif()
if(NOT EXISTS "${KURLO_STAGE_DIR}/kurlo-pos-terminal")
  message(FATAL_ERROR "make-installer: ${KURLO_STAGE_DIR} holds no kurlo-pos-terminal")
endif()

get_filename_component(_here "${CMAKE_CURRENT_LIST_FILE}" DIRECTORY)
if(DEFINED CPACK_KURLO_SOURCE_DIR)
  set(_here "${CPACK_KURLO_SOURCE_DIR}/packaging")
endif()
get_filename_component(_out_dir "${KURLO_INSTALLER}" DIRECTORY)
set(_work "${_out_dir}/.installer-work")
file(REMOVE_RECURSE "${_work}")
file(MAKE_DIRECTORY "${_work}")

configure_file("${_here}/installer-header.sh" "${_work}/header.sh" @ONLY NEWLINE_STYLE UNIX)
file(GLOB _entries RELATIVE "${KURLO_STAGE_DIR}" "${KURLO_STAGE_DIR}/*")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf "${_work}/payload.tar.gz" -- ${_entries}
                WORKING_DIRECTORY "${KURLO_STAGE_DIR}" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "make-installer: packing ${KURLO_STAGE_DIR} failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E cat "${_work}/header.sh" "${_work}/payload.tar.gz"
                OUTPUT_FILE "${KURLO_INSTALLER}" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "make-installer: writing ${KURLO_INSTALLER} failed")
endif()
file(CHMOD "${KURLO_INSTALLER}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
file(REMOVE_RECURSE "${_work}")
message(STATUS "Installer: ${KURLO_INSTALLER}")
