# Real third-party code and configuration (a web framework and a database client, with
# their dependencies) that the masking properties are checked over. Pinned by package.json
# and its integrity-checked package-lock.json; installed with `npm ci --ignore-scripts` into
# .corpus/ at the repository root (ignored by git) when the tests are built, and again only
# when the lock changes or the folder is gone. The files are only ever read as text.
# Without npm, or with a failed install, the property test fails and names the folder.

set(TAVRIN_CORPUS_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TAVRIN_CORPUS_DIR ${CMAKE_SOURCE_DIR}/.corpus)

find_program(TAVRIN_NPM npm)
if(TAVRIN_NPM)
  set(_tavrin_corpus_stamp ${TAVRIN_CORPUS_DIR}/npm-ci.stamp)
  add_custom_command(
    OUTPUT ${_tavrin_corpus_stamp}
    COMMAND ${CMAKE_COMMAND} -DNPM=${TAVRIN_NPM} -DSOURCE_DIR=${TAVRIN_CORPUS_SOURCE_DIR}
            -DINSTALL_DIR=${TAVRIN_CORPUS_DIR} -DSTAMP=${_tavrin_corpus_stamp} -DCHECK=express
            -P ${CMAKE_SOURCE_DIR}/cmake/npm_ci.cmake
    DEPENDS ${TAVRIN_CORPUS_SOURCE_DIR}/package.json ${TAVRIN_CORPUS_SOURCE_DIR}/package-lock.json
            ${CMAKE_SOURCE_DIR}/cmake/npm_ci.cmake ${CMAKE_SOURCE_DIR}/cmake/npm_ci_command.cmake
    COMMENT "Fetching the test corpus (npm ci --ignore-scripts into .corpus/)"
    VERBATIM)
  add_custom_target(tavrin_test_corpus ALL DEPENDS ${_tavrin_corpus_stamp})
  if(TARGET unit_store)
    add_dependencies(unit_store tavrin_test_corpus)
  endif()
endif()
