# The tree-sitter runtime and grammars for symbol extraction, built as the static C libraries
# `tavrin_tree_sitter` and `tavrin_grammars`.
#
# The runtime and grammar versions are pinned by grammars/package.json and its integrity-checked
# package-lock.json. At configure time `npm ci --ignore-scripts` installs them into the build
# tree (never into the source tree), and only when the lock differs from the one last installed.
# Only C sources are used: the runtime's amalgamation (vendor/tree-sitter/lib/src/lib.c of the
# `tree-sitter` package) and each grammar's generated src/parser.c and src/scanner.c. Install
# scripts are never run and the prebuilt Node bindings shipped in the packages are ignored.
#
# The runtime is built from source rather than taken from Debian: in libtree-sitter 0.20 a parse
# halted by its timeout or cancellation flag can damage the runtime's heap. The grammars must
# be ABI 14: the 0.23 releases pinned here are, and the runtime loads ABI 13 to 15; the parser's
# unit tests check that every grammar loads.

set(TAVRIN_GRAMMAR_SOURCE_DIR ${CMAKE_SOURCE_DIR}/grammars)
set(TAVRIN_GRAMMAR_BINARY_DIR ${CMAKE_BINARY_DIR}/grammars)
set(TAVRIN_GRAMMAR_MODULES ${TAVRIN_GRAMMAR_BINARY_DIR}/node_modules)

# Re-run configure whenever the pinned versions change.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${TAVRIN_GRAMMAR_SOURCE_DIR}/package.json ${TAVRIN_GRAMMAR_SOURCE_DIR}/package-lock.json)

# Each grammar: the folder that holds its parser.c, scanner.c and tree_sitter/parser.h.
# No TSX grammar: .tsx files are parsed with the TypeScript grammar.
set(TAVRIN_TREE_SITTER_DIR ${TAVRIN_GRAMMAR_MODULES}/tree-sitter/vendor/tree-sitter/lib)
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
if(NOT EXISTS ${TAVRIN_TREE_SITTER_DIR}/src/lib.c)
  set(_tavrin_grammars_current FALSE)
endif()

if(NOT _tavrin_grammars_current)
  find_program(TAVRIN_NPM npm)
  if(NOT TAVRIN_NPM)
    message(FATAL_ERROR "npm is needed to fetch the tree-sitter grammars (run scripts/setup.sh)")
  endif()
  file(MAKE_DIRECTORY ${TAVRIN_GRAMMAR_BINARY_DIR})
  file(REMOVE ${_tavrin_grammar_stamp})
  file(COPY ${TAVRIN_GRAMMAR_SOURCE_DIR}/package.json ${TAVRIN_GRAMMAR_SOURCE_DIR}/package-lock.json
       DESTINATION ${TAVRIN_GRAMMAR_BINARY_DIR})
  message(STATUS "Fetching the tree-sitter runtime and grammars (npm ci --ignore-scripts)")
  include(${CMAKE_CURRENT_LIST_DIR}/npm_ci_command.cmake)
  tavrin_npm_ci(${TAVRIN_NPM} ${TAVRIN_GRAMMAR_BINARY_DIR} _tavrin_npm_result _tavrin_npm_output)
  if(NOT _tavrin_npm_result EQUAL 0)
    message(FATAL_ERROR "npm ci for the tree-sitter runtime and grammars failed (${_tavrin_npm_result}):\n"
                        "${_tavrin_npm_output}")
  endif()
  foreach(dir ${TAVRIN_GRAMMAR_DIRS})
    if(NOT EXISTS ${dir}/parser.c OR NOT EXISTS ${dir}/scanner.c)
      message(FATAL_ERROR "tree-sitter grammar sources missing after npm ci: ${dir}")
    endif()
  endforeach()
  if(NOT EXISTS ${TAVRIN_TREE_SITTER_DIR}/src/lib.c)
    message(FATAL_ERROR "tree-sitter runtime sources missing after npm ci: ${TAVRIN_TREE_SITTER_DIR}")
  endif()
  file(WRITE ${_tavrin_grammar_stamp} "${_tavrin_grammar_stamp_value}")
endif()

# The runtime: its amalgamation, which includes every other source file of lib/src.
# Third-party code: warnings off.
add_library(tavrin_tree_sitter STATIC ${TAVRIN_TREE_SITTER_DIR}/src/lib.c)
target_include_directories(tavrin_tree_sitter PUBLIC ${TAVRIN_TREE_SITTER_DIR}/include
                                              PRIVATE ${TAVRIN_TREE_SITTER_DIR}/src)
target_compile_options(tavrin_tree_sitter PRIVATE -w)
set_target_properties(tavrin_tree_sitter PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
                                                    C_EXTENSIONS ON)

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
