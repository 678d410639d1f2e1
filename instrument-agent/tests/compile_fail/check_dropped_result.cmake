# Compiles dropped_result.cc as the product is compiled and passes when the
# compiler refuses exactly the lines marked "refused": each marked line is
# named by an error (or, for an error inside a template, by its "required
# from here"), and there are no more errors than marked lines.
#
#   cmake -DCXX=compiler "-DFLAGS=-std=c++23;-Wall;..." -DINCLUDE=src -DSOURCE=dropped_result.cc -P this file
foreach(var CXX FLAGS INCLUDE SOURCE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_dropped_result: ${var} is not set")
  endif()
endforeach()

execute_process(
  COMMAND ${CXX} ${FLAGS} -fsyntax-only -fdiagnostics-color=never -I${INCLUDE} ${SOURCE}
  RESULT_VARIABLE code OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(code EQUAL 0)
  message(FATAL_ERROR "every dropped result compiled:\n${output}")
endif()

get_filename_component(name ${SOURCE} NAME)
file(READ ${SOURCE} text)
string(REGEX MATCHALL "// refused: [^\n]*" markers "${text}")
list(LENGTH markers wanted)
if(wanted EQUAL 0)
  message(FATAL_ERROR "${name} marks no line as refused")
endif()
foreach(marker IN LISTS markers)
  string(FIND "${text}" "${marker}" at)
  string(SUBSTRING "${text}" 0 ${at} before)
  string(REGEX MATCHALL "\n" breaks "${before}")
  list(LENGTH breaks line)
  math(EXPR line "${line} + 1")
  if(NOT output MATCHES "${name}:${line}:[0-9]+: (error:|  required from here)")
    message(FATAL_ERROR "line ${line} (${marker}) compiled:\n${output}")
  endif()
endforeach()

string(REGEX MATCHALL "[^\n]*: error: [^\n]*" errors "${output}")
list(LENGTH errors found)
if(NOT found EQUAL wanted)
  message(FATAL_ERROR "${found} errors for ${wanted} refused lines:\n${output}")
endif()
message(STATUS "${wanted} dropped results refused")
