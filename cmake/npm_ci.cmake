# Installs pinned npm packages with `npm ci --ignore-scripts` (cmake -P, at build time):
# package.json and its integrity-checked package-lock.json from SOURCE_DIR into INSTALL_DIR
# (tried again after a network failure, cmake/npm_ci_command.cmake).
# Install scripts are never run. A failed install is a warning, not a build failure: the test
# that needs the packages then fails and names the folder. The stamp is written only when
# INSTALL_DIR/node_modules/CHECK exists afterwards, so the next build tries again.
file(MAKE_DIRECTORY ${INSTALL_DIR})
file(REMOVE ${STAMP})
file(COPY ${SOURCE_DIR}/package.json ${SOURCE_DIR}/package-lock.json DESTINATION ${INSTALL_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/npm_ci_command.cmake)
tavrin_npm_ci(${NPM} ${INSTALL_DIR} result output)
if(result EQUAL 0 AND EXISTS ${INSTALL_DIR}/node_modules/${CHECK})
  file(WRITE ${STAMP} "installed\n")
else()
  message(WARNING "npm ci in ${INSTALL_DIR} failed (${result}):\n${output}")
endif()
