# Fails naming every test of the build whose name is longer than 36 characters. ctest pads each
# name with dots to the width of the longest, so a result line such as
#   123/296 Test #123: Scan/Pairs.In/1_300......   Passed    0.12 sec
# is the longest name plus 44 columns wide: names of 36 characters or fewer keep every line
# within an 80-column terminal. Takes -DCTEST=... (the ctest to ask) and -DBUILD_DIR=...
set(longest_allowed 36)

execute_process(COMMAND "${CTEST}" --test-dir "${BUILD_DIR}" -N
                RESULT_VARIABLE result OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "ctest -N failed (${result}):\n${listing}${errors}")
endif()
if(NOT listing MATCHES "\nTotal Tests: ([0-9]+)")
  message(FATAL_ERROR "ctest -N gave no count of tests:\n${listing}")
endif()
set(total ${CMAKE_MATCH_1})

# Brackets and semicolons would split or join the lines wrongly as a list: kept out until the end.
string(REPLACE "[" "<open>" listing "${listing}")
string(REPLACE "]" "<close>" listing "${listing}")
string(REPLACE ";" "<semicolon>" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(count 0)
set(too_long "")
foreach(line IN LISTS lines)
  if(line MATCHES "^ *Test +#[0-9]+: (.*)$")
    set(name "${CMAKE_MATCH_1}")
    string(REPLACE "<open>" "[" name "${name}")
    string(REPLACE "<close>" "]" name "${name}")
    string(REPLACE "<semicolon>" ";" name "${name}")
    math(EXPR count "${count} + 1")
    string(LENGTH "${name}" length)
    if(length GREATER longest_allowed)
      string(APPEND too_long "\n  ${name} (${length})")
    endif()
  endif()
endforeach()

if(count EQUAL 0)
  message(FATAL_ERROR "ctest -N listed no tests in ${BUILD_DIR}:\n${listing}")
endif()
if(NOT count EQUAL total)
  message(FATAL_ERROR "read ${count} test names where ctest -N counts ${total}")
endif()
if(too_long)
  message(FATAL_ERROR "test names longer than ${longest_allowed} characters:${too_long}")
endif()
message(STATUS "all ${count} test names fit ${longest_allowed} characters")
