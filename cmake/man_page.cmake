# Makes the man page zova-alac.1 from the tool's own help texts, so that the
# page and `--help` never tell different stories:
#   cmake -DTOOL=path/to/zova-alac -DOUT=zova-alac.1 -DVERSION=1.0.0 -P man_page.cmake

# The help text of `args` as roff: kept line for line in a no-fill block, the
# characters roff would read as its own escaped.
function(help_as_roff args result)
  execute_process(COMMAND ${TOOL} ${args} --help OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${args} --help failed: ${status}")
  endif()
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  # A line that starts with a dot or an apostrophe would be a request.
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${result} ".nf\n${text}.fi\n" PARENT_SCOPE)
endfunction()

help_as_roff("" overview)
set(page ".TH ZOVA\\-ALAC 1 \"\" \"zova\\-alac ${VERSION}\" \"User Commands\"
.SH NAME
zova\\-alac \\- decode, check and make Apple Lossless (ALAC) audio in M4A files
.SH SYNOPSIS
.B zova\\-alac
\\fICOMMAND\\fR [\\fIoptions\\fR] \\fIINPUT\\fR...
.SH DESCRIPTION
${overview}.SH COMMANDS
")
foreach(command decode test info cover encode)
  help_as_roff(${command} text)
  string(APPEND page ".SS ${command}\n${text}")
endforeach()
string(APPEND page ".SH SEE ALSO
ffmpeg(1), flac(1), metaflac(1)
")
file(WRITE ${OUT} "${page}")
