# The release package: one self-contained installer, build/kurlo-pos-terminal-<version>-linux-x86_64.run,
# made by `cmake --build build --target package`. scripts/sign-release signs it and writes the
# update manifest.
install(TARGETS kurlo-pos-terminal RUNTIME DESTINATION .)
install(TARGETS pdfium LIBRARY DESTINATION .)
install(TARGETS kurlo-pdf-raster RUNTIME DESTINATION .)
install(TARGETS kurlo-image-decoder RUNTIME DESTINATION .)
install(TARGETS kurlo_bridge_extension LIBRARY DESTINATION webext)

set(CPACK_PACKAGE_NAME kurlo-pos-terminal)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME kurlo-pos-terminal-${PROJECT_VERSION}-linux-x86_64)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_GENERATOR External)
set(CPACK_EXTERNAL_ENABLE_STAGING ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${CMAKE_SOURCE_DIR}/packaging/make-installer.cmake)
set(CPACK_KURLO_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(KURLO_INSTALL_PREFIX /opt/kurlo-pos-terminal CACHE PATH "Folder into which the release installer installs")
set(CPACK_KURLO_DEFAULT_PREFIX ${KURLO_INSTALL_PREFIX})
include(CPack)
