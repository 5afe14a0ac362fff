# Writes the source tree's commit into OUT, a header defining
# ROBOT_SYNC_COMMIT, and leaves the file alone when it would not change (so
# that nothing is rebuilt for it). The commit is git's short hash, with
# "-dirty" when tracked files differ from it; without git or a repository,
# the first line of SRC/COMMIT (scripts/package writes it), else "unknown".
#   cmake -DSRC=<source dir> -DOUT=<header> -P write_commit.cmake
set(commit "")
find_program(git git)
if(git)
  execute_process(COMMAND ${git} -C ${SRC} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE commit ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND NOT commit STREQUAL "")
    execute_process(COMMAND ${git} -C ${SRC} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes ERROR_QUIET)
    if(NOT changes STREQUAL "")
      string(APPEND commit "-dirty")
    endif()
  else()
    set(commit "")
  endif()
endif()
if(commit STREQUAL "" AND EXISTS ${SRC}/COMMIT)
  file(STRINGS ${SRC}/COMMIT commit LIMIT_COUNT 1)
endif()
if(commit STREQUAL "")
  set(commit unknown)
endif()
file(CONFIGURE OUTPUT ${OUT} CONTENT "#define ROBOT_SYNC_COMMIT \"${commit}\"\n")
