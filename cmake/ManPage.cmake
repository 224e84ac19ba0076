# Writes one manual page: cmake -DSCDOC=... -DGZIP=... -DSOURCE=page.scd -DPAGE=page -P ManPage.cmake.
# scdoc reads standard input only, which a build rule cannot redirect portably. The plain page
# stays in the build tree for `man -l`; the compressed one, without a name or time in its
# header (reproducible, as Debian wants), is what gets installed.
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${SOURCE}" OUTPUT_FILE "${PAGE}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${PAGE}")
  message(FATAL_ERROR "scdoc could not write ${PAGE} from ${SOURCE}")
endif()
execute_process(COMMAND "${GZIP}" -9nc INPUT_FILE "${PAGE}" OUTPUT_FILE "${PAGE}.gz" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${PAGE}.gz")
  message(FATAL_ERROR "gzip could not compress ${PAGE}")
endif()
