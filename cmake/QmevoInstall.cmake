# cmake --install: headers, both shared libraries with their version links,
# a CMake package (find_package(qmevo_synth CONFIG)) and a pkg-config file.
# Each rule names its component, as the Debian packages are split
# (QmevoPackaging.cmake): "runtime" the versioned libraries, "dev" what
# building against them needs, "tool" the command and its manual page.
include(CMakePackageConfigHelpers)

set_target_properties(qmevo_synth PROPERTIES EXPORT_NAME synth)
set_target_properties(qplatform PROPERTIES EXPORT_NAME platform)
set_target_properties(qplatform_headers PROPERTIES EXPORT_NAME platform_headers)

# The installed library finds the platform library beside it, wherever the
# prefix is: a program that calls only qmevo_synth_* functions does not list
# libqplatform itself when linked with --as-needed (Debian's default), and a
# program's own RUNPATH does not serve its libraries' dependencies.
set_target_properties(qmevo_synth PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS qmevo_synth qplatform qplatform_headers
        EXPORT qmevo_synthTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qmevo DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/qplatform DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT dev)
# The guides, beside the README that links them as docs/<page>.md.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev
        FILES_MATCHING PATTERN "*.md")

set(QMEVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qmevo_synth)
install(EXPORT qmevo_synthTargets NAMESPACE qmevo:: DESTINATION ${QMEVO_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qmevo_synthConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/qmevo_synthConfig.cmake INSTALL_DESTINATION ${QMEVO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qmevo_synthConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qmevo_synthConfig.cmake ${PROJECT_BINARY_DIR}/qmevo_synthConfigVersion.cmake
        DESTINATION ${QMEVO_CMAKE_DIR} COMPONENT dev)

# Relocatable: the prefix is found from where the .pc file lies.
file(RELATIVE_PATH QMEVO_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
set(QMEVO_PC_PREFIX "\${pcfiledir}/${QMEVO_PC_TO_PREFIX}")
# Under /usr (a distribution's package) the prefix is written out, so that
# pkg-config knows -I/usr/include and -L/usr/lib/<triplet> for the system's
# own and leaves them out, as it does for Debian's libraries.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QMEVO_PC_PREFIX /usr)
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/qmevo_synth.pc.in ${PROJECT_BINARY_DIR}/qmevo_synth.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qmevo_synth.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

if(QMEVO_BUILD_TOOL)
  install(TARGETS qmevo-features RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  # Generated at build time from the option table (tool/CMakeLists.txt);
  # absent when the tool could not be run where it was built.
  if(TARGET qmevo_manpage)
    install(FILES ${QMEVO_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  endif()
endif()

include(${PROJECT_SOURCE_DIR}/cmake/QmevoPackaging.cmake)
