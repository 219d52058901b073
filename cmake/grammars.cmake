# tree-sitter grammars for symbol extraction, built as the static C library `tavrin_grammars`.
#
# The grammar versions are pinned by grammars/package.json and its integrity-checked
# package-lock.json. At configure time `npm ci --ignore-scripts` installs them into the build
# tree (never into the source tree), and only when the lock differs from the one last installed.
# Only the generated C sources (src/parser.c, src/scanner.c) are used: install scripts are never
# run and the prebuilt Node bindings shipped in the packages are ignored.
#
# The grammars must be ABI 14 for Debian's libtree-sitter 0.20 (ABI 13-14); newer releases are
# ABI 15 and fail to load at run time, which the parser's unit tests check.

set(TAVRIN_GRAMMAR_SOURCE_DIR ${CMAKE_SOURCE_DIR}/grammars)
set(TAVRIN_GRAMMAR_BINARY_DIR ${CMAKE_BINARY_DIR}/grammars)
set(TAVRIN_GRAMMAR_MODULES ${TAVRIN_GRAMMAR_BINARY_DIR}/node_modules)

# Re-run configure whenever the pinned versions change.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${TAVRIN_GRAMMAR_SOURCE_DIR}/package.json ${TAVRIN_GRAMMAR_SOURCE_DIR}/package-lock.json)

# Each grammar: the folder that holds its parser.c, scanner.c and tree_sitter/parser.h.
# No TSX grammar: .tsx files are parsed with the TypeScript grammar.
set(TAVRIN_GRAMMAR_DIRS
  ${TAVRIN_GRAMMAR_MODULES}/tree-sitter-rust/src
  ${TAVRIN_GRAMMAR_MODULES}/tree-sitter-python/src
  ${TAVRIN_GRAMMAR_MODULES}/tree-sitter-javascript/src
  ${TAVRIN_GRAMMAR_MODULES}/tree-sitter-typescript/typescript/src)

file(SHA256 ${TAVRIN_GRAMMAR_SOURCE_DIR}/package.json _tavrin_package_hash)
file(SHA256 ${TAVRIN_GRAMMAR_SOURCE_DIR}/package-lock.json _tavrin_lock_hash)
set(_tavrin_grammar_stamp_value "${_tavrin_package_hash} ${_tavrin_lock_hash}")
set(_tavrin_grammar_stamp ${TAVRIN_GRAMMAR_BINARY_DIR}/npm-ci.stamp)

set(_tavrin_grammars_current FALSE)
if(EXISTS ${_tavrin_grammar_stamp})
  file(READ ${_tavrin_grammar_stamp} _tavrin_old_stamp)
  if(_tavrin_old_stamp STREQUAL _tavrin_grammar_stamp_value)
    set(_tavrin_grammars_current TRUE)
  endif()
endif()
foreach(dir ${TAVRIN_GRAMMAR_DIRS})
  if(NOT EXISTS ${dir}/parser.c OR NOT EXISTS ${dir}/scanner.c)
    set(_tavrin_grammars_current FALSE)
  endif()
endforeach()

if(NOT _tavrin_grammars_current)
  find_program(TAVRIN_NPM npm)
  if(NOT TAVRIN_NPM)
    message(FATAL_ERROR "npm is needed to fetch the tree-sitter grammars (run scripts/setup.sh)")
  endif()
  file(MAKE_DIRECTORY ${TAVRIN_GRAMMAR_BINARY_DIR})
  file(REMOVE ${_tavrin_grammar_stamp})
  file(COPY ${TAVRIN_GRAMMAR_SOURCE_DIR}/package.json ${TAVRIN_GRAMMAR_SOURCE_DIR}/package-lock.json
       DESTINATION ${TAVRIN_GRAMMAR_BINARY_DIR})
  message(STATUS "Fetching tree-sitter grammars (npm ci --ignore-scripts)")
  include(${CMAKE_CURRENT_LIST_DIR}/npm_ci_command.cmake)
  tavrin_npm_ci(${TAVRIN_NPM} ${TAVRIN_GRAMMAR_BINARY_DIR} _tavrin_npm_result _tavrin_npm_output)
  if(NOT _tavrin_npm_result EQUAL 0)
    message(FATAL_ERROR "npm ci for the tree-sitter grammars failed (${_tavrin_npm_result}):\n"
                        "${_tavrin_npm_output}")
  endif()
  foreach(dir ${TAVRIN_GRAMMAR_DIRS})
    if(NOT EXISTS ${dir}/parser.c OR NOT EXISTS ${dir}/scanner.c)
      message(FATAL_ERROR "tree-sitter grammar sources missing after npm ci: ${dir}")
    endif()
  endforeach()
  file(WRITE ${_tavrin_grammar_stamp} "${_tavrin_grammar_stamp_value}")
endif()

set(_tavrin_grammar_sources "")
foreach(dir ${TAVRIN_GRAMMAR_DIRS})
  foreach(file parser.c scanner.c)
    list(APPEND _tavrin_grammar_sources ${dir}/${file})
    # Each grammar compiles against the tree_sitter/parser.h it was generated with (the
    # TypeScript scanner includes it from a shared header outside its src folder), never the
    # runtime's. Third-party generated code: warnings off for these files only.
    set_source_files_properties(${dir}/${file} PROPERTIES
      INCLUDE_DIRECTORIES ${dir}
      COMPILE_OPTIONS "-w")
  endforeach()
endforeach()

add_library(tavrin_grammars STATIC ${_tavrin_grammar_sources})
set_target_properties(tavrin_grammars PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
                                                 C_EXTENSIONS ON)
target_link_libraries(tavrin_grammars PUBLIC PkgConfig::TREESITTER)
