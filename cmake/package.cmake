# The download: Vozari-<version>-win64.zip with the stripped Vozari.exe and its assets/ in one
# folder of the same name. `cmake --build --preset windows --target package` makes it in the
# build folder. Only the "app" component goes in: the test programs and the libraries built
# beside them (GoogleTest has install rules of its own) stay out.
install(TARGETS Vozari RUNTIME DESTINATION . COMPONENT app)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/assets/ DESTINATION assets COMPONENT app)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Vozari)
set(CPACK_PACKAGE_VENDOR Vozari)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME Vozari-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Vozari;app;/")
# CMAKE_STRIP is the toolchain's x86_64-w64-mingw32-strip.
set(CPACK_STRIP_FILES ON)
include(CPack)
