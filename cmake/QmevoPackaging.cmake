# cpack -G DEB: the install components as Debian's own library packages are
# split. The runtime package is named after the SONAME (libqmevo_synth.so.1
# gives libqmevo-synth1, "_" not being allowed in a package name), so that a
# new major version installs beside the old one; the -dev package holds what
# building against it needs and pins the runtime to its exact version, as its
# .so link and headers are of that version; the tool's package takes the
# library through the shlibs file the runtime package carries.
#
# Meant for a build configured with the prefix /usr (multiarch library
# folder from GNUInstallDirs), no install RUNPATH (the libraries are then on
# the system's path) and CMAKE_INSTALL_DOCDIR=share/doc/libqmevo-synth-dev;
# .ci/debian_packages.sh configures it so and checks the result with lintian.
set(QMEVO_DEB_RUNTIME libqmevo-synth${PROJECT_VERSION_MAJOR})
set(QMEVO_DEB_DEV libqmevo-synth-dev)
set(QMEVO_DEB_TOOL qmevo-features)
set(QMEVO_DEB_REVISION 1)
set(QMEVO_DEB_VERSION ${PROJECT_VERSION}-${QMEVO_DEB_REVISION})

set(CPACK_PACKAGE_NAME qmevo-synth)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The qmevo_synth authors")
set(CPACK_PACKAGE_CONTACT "qmevo_synth maintainers <maintainers@users.noreply.c-seed-e9205e80.example>")
# Each package's description starts with its own summary line; CPack would
# put the project's description before it (defined and empty, it does not).
# CPack indents the lines after the summary and marks empty ones " .".
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(QMEVO_BUILD_TOOL)
  list(APPEND CPACK_COMPONENTS_ALL tool)
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QMEVO_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A shlibs file in each package with a SONAME (the runtime one), so that
# programs built against it depend on it from this version on.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The tool's libraries are not installed where dpkg-shlibdeps looks: it finds
# them in the build tree, and the dependency on their package is stated.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src ${PROJECT_BINARY_DIR}/platform)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QMEVO_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# ldconfig runs through dpkg's trigger, as debhelper's packages do; CPack's
# own postinst and postrm calling ldconfig are replaced by empty ones.
set(dir ${PROJECT_BINARY_DIR}/debian/${QMEVO_DEB_RUNTIME}.control)
file(WRITE ${dir}/triggers "activate-noawait ldconfig\n")
file(WRITE ${dir}/postinst "#!/bin/sh\nset -e\n")
file(WRITE ${dir}/postrm "#!/bin/sh\nset -e\n")
file(CHMOD ${dir}/postinst ${dir}/postrm PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${dir}/triggers ${dir}/postinst ${dir}/postrm)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "synthetic feature sets for machine vision (shared library)
qmevo_synth keeps feature points in image coordinates, with chains that
group them, and converts them to featurelets in client coordinates; it
gives their bounding box and their enclosing principal rectangle, behind
a plain C interface.

This package holds the shared libraries libqmevo_synth and libqplatform,
the support services it calls.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${QMEVO_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${QMEVO_DEB_RUNTIME} (= ${QMEVO_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_DESCRIPTION "synthetic feature sets for machine vision (development files)
qmevo_synth keeps feature points in image coordinates, with chains that
group them, and converts them to featurelets in client coordinates; it
gives their bounding box and their enclosing principal rectangle, behind
a plain C interface.

This package holds the C and C++ headers, the link-time libraries, the
CMake package (find_package(qmevo_synth)), the pkg-config file and the
guides.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${QMEVO_DEB_TOOL})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION science)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${QMEVO_DEB_RUNTIME} (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "bounding box and principal rectangle of feature point files
qmevo-features reads feature points from CSV or .npy files (each also
gzipped), from standard input or from a bundled sample, and prints their
exact and integer bounding box, their enclosing principal rectangle and a
summary of their featurelets, as a table or as JSON Lines. It can draw
them over a photo (SVG) and write the featurelets as .npy, .npz or CSV.")

# What every Debian binary package carries in /usr/share/doc/<package>: the
# licence in the machine-readable copyright format, and a changelog.
string(TIMESTAMP QMEVO_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE QMEVO_LICENSE_TEXT)
string(REGEX REPLACE "^MIT License\n\n[^\n]*\n\n" "" QMEVO_LICENSE_TEXT "${QMEVO_LICENSE_TEXT}")
string(REGEX REPLACE "\n\n" "\n.\n" QMEVO_LICENSE_TEXT "${QMEVO_LICENSE_TEXT}")
string(REGEX REPLACE "\n([^\n])" "\n \\1" QMEVO_LICENSE_TEXT " ${QMEVO_LICENSE_TEXT}")
string(REGEX REPLACE "\n+$" "" QMEVO_LICENSE_TEXT "${QMEVO_LICENSE_TEXT}")
file(READ ${PROJECT_SOURCE_DIR}/LICENSE QMEVO_LICENSE_HEAD LIMIT 200)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${QMEVO_LICENSE_HEAD}")
set(QMEVO_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
find_program(QMEVO_GZIP gzip)
set(QMEVO_DEB_COMPONENTS runtime dev tool)
set(QMEVO_DEB_PACKAGES ${QMEVO_DEB_RUNTIME} ${QMEVO_DEB_DEV} ${QMEVO_DEB_TOOL})
foreach(component package IN ZIP_LISTS QMEVO_DEB_COMPONENTS QMEVO_DEB_PACKAGES)
  if(NOT component IN_LIST CPACK_COMPONENTS_ALL)
    continue()
  endif()
  set(dir ${PROJECT_BINARY_DIR}/debian/${package})
  file(WRITE ${dir}/copyright "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: qmevo_synth
Source: ${PROJECT_SOURCE_DIR}

Files: *
Copyright: ${QMEVO_COPYRIGHT_HOLDER}
License: Expat
${QMEVO_LICENSE_TEXT}
")
  file(WRITE ${dir}/changelog.Debian "${package} (${QMEVO_DEB_VERSION}) unstable; urgency=medium

  * Built from the qmevo_synth ${PROJECT_VERSION} tree with cpack.

 -- ${CPACK_PACKAGE_CONTACT}  ${QMEVO_DEB_DATE}
")
  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${dir}/copyright DESTINATION ${docdir} COMPONENT ${component} EXCLUDE_FROM_ALL)
  if(QMEVO_GZIP)
    # -n: no name or time in the header, so that the same tree gives the same bytes.
    execute_process(COMMAND ${QMEVO_GZIP} -9nf ${dir}/changelog.Debian)
    install(FILES ${dir}/changelog.Debian.gz DESTINATION ${docdir} COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()

include(CPack)
