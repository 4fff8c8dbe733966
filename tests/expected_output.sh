# shellcheck shell=bash
# The form of the time report that closes a run, for the shell tests: the time line as a
# pattern for [[ =~ ]] or grep -E (hours of two digits or more, as a run can last days), and the
# legend line as it is.
# shellcheck disable=SC2034 # used by the scripts that source this file
readonly time_line='^Time: (0[0-9]|[1-9][0-9]+):[0-5][0-9]:[0-5][0-9]:(0|[1-9][0-9]{0,2})$'
# shellcheck disable=SC2034
readonly legend='      ^H ^M ^S ^Milliseconds'
