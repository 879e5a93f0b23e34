# Builds the web user interface (desk/ui) into OUT_DIR for the asset table:
# installs its node modules first when they are missing or were installed
# from another lock file (as scripts/bootstrap does), then runs the bundler
# alone; type checking and the page's own tests belong to `make ui-test`.
#   cmake -DUI_DIR=<desk/ui> -DOUT_DIR=<folder> -DSTAMP=<file> -P build_ui.cmake
foreach(var UI_DIR OUT_DIR STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_ui.cmake: ${var} is not set")
  endif()
endforeach()

find_program(NPM npm)
find_program(NODE node)
if(NOT NPM OR NOT NODE)
  message(FATAL_ERROR "the web user interface needs node and npm (make bootstrap installs what the build needs)")
endif()

file(SHA256 ${UI_DIR}/package-lock.json want)
set(lock_stamp ${UI_DIR}/node_modules/.quarnel-lock.sha256)
set(have "")
if(EXISTS ${lock_stamp})
  file(STRINGS ${lock_stamp} have LIMIT_COUNT 1)
endif()
if(NOT EXISTS ${UI_DIR}/node_modules/.bin/vite OR NOT have STREQUAL want)
  message(STATUS "npm ci in ${UI_DIR}")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci in ${UI_DIR} failed (${rc})")
  endif()
  file(WRITE ${lock_stamp} "${want}\n")
endif()

execute_process(COMMAND ${NODE} ${UI_DIR}/node_modules/vite/bin/vite.js build --outDir ${OUT_DIR} --emptyOutDir
                        --logLevel warn
                WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the web user interface failed (${rc})")
endif()
file(TOUCH ${STAMP})
