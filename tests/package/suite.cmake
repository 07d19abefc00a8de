# The Debian package, built from this tree's binaries and unpacked into a scratch folder.
find_program(OLV_DPKG_DEB dpkg-deb)
if(OLV_DPKG_DEB)
  add_test(NAME package.unpacked_studio
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/package_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(package.unpacked_studio PROPERTIES LABELS integration TIMEOUT 180)
endif()
