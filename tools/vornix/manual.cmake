# Writes OUTPUT, the manual page vornix.1, with help2man from the program's
# --help and --version, and each command's help (`vornix help CMD`) in a
# COMMANDS section; the installed scenarios under FILES.
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "vornix --help failed")
endif()
# The commands are the lines of the Subcommands: section.
string(REGEX REPLACE ".*\nSubcommands:\n" "" listed "${help}")
string(REGEX REPLACE "\n\n.*" "" listed "${listed}")
string(REGEX MATCHALL "(^|\n)  [a-z]+" commands "${listed}")
set(include "[COMMANDS]\n")
foreach(command ${commands})
  string(STRIP "${command}" command)
  execute_process(COMMAND ${PROGRAM} help ${command} OUTPUT_VARIABLE text)
  # The statuses are the page's own section; roff takes text as it stands
  # between .nf and .fi, once its backslashes and leading dots are escaped.
  string(REGEX REPLACE "\n*Exit status:.*" "\n" text "${text}")
  # Made by the build tree's program, the page names the installed scenarios.
  string(REPLACE "${SOURCE_DIR}/scenarios/" "${DATADIR}/scenarios/" text "${text}")
  string(REPLACE "\\" "\\e" text "${text}")
  # help2man reads an include's lines that begin with / as patterns: those too.
  string(REGEX REPLACE "(^|\n)([.'/])" "\\1\\\\&\\2" text "${text}")
  string(APPEND include ".SS ${command}\n.nf\n${text}.fi\n")
endforeach()
string(APPEND include "[FILES]\n.TP\n\\&${DATADIR}/scenarios/\nexample scenario files for \\fBvornix run\\fR, and README.md, which describes every key of a scenario file\n")
string(APPEND include "[SEE ALSO]\n\\fBtcpdump\\fR(8), \\fBvde_switch\\fR(1), \\fBip\\fR(8)\n")
file(WRITE ${OUTPUT}.include "${include}")
execute_process(COMMAND ${HELP2MAN} --no-info --section=1 --name=run\ the\ Vornix\ miniport\ driver\ on\ a\ simulated\ PC
                        --include=${OUTPUT}.include --output=${OUTPUT} ${PROGRAM}
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "help2man failed")
endif()
