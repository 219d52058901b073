# tavrin_npm_ci(NPM DIR RESULT_VAR OUTPUT_VAR): `npm ci --ignore-scripts` in DIR (its
# package.json and integrity-checked package-lock.json), for both the configure step and
# build-time scripts (cmake -P). The registry is reached over the network, where a
# connection reset or a cut response is common and passes: a failed install is tried
# again, three times in all, a few seconds apart. RESULT_VAR gets npm's exit status
# (0: installed), OUTPUT_VAR what the last attempt printed.
function(tavrin_npm_ci npm dir result_var output_var)
  foreach(attempt RANGE 1 3)
    if(attempt GREATER 1)
      execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 5)
    endif()
    execute_process(
      COMMAND ${npm} ci --ignore-scripts --no-audit --no-fund --loglevel=error
      WORKING_DIRECTORY ${dir}
      RESULT_VARIABLE result
      OUTPUT_VARIABLE output
      ERROR_VARIABLE output)
    if(result EQUAL 0)
      break()
    endif()
  endforeach()
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()
