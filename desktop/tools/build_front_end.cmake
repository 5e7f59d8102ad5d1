# Builds the front end into OUT_DIR with its own tool chain (npm run build), at build time.
#   cmake -DFE_DIR=<desktop/front-end> -DOUT_DIR=<dist folder> -DSTAMP=<file> -P build_front_end.cmake
if(NOT EXISTS "${FE_DIR}/node_modules/.bin/vite")
  message(FATAL_ERROR
    "front end: its packages are not installed in ${FE_DIR}/node_modules; "
    "run scripts/setup.sh (or `npm ci` in desktop/front-end) first")
endif()
find_program(NPM npm)
if(NOT NPM)
  message(FATAL_ERROR "front end: npm is not on PATH; run scripts/setup.sh first")
endif()
execute_process(
  COMMAND "${NPM}" run --silent build -- --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${FE_DIR}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "front end: `npm run build` failed (exit ${rc}); see the output above")
endif()
if(NOT EXISTS "${OUT_DIR}/index.html")
  message(FATAL_ERROR "front end: the build left no ${OUT_DIR}/index.html")
endif()
file(TOUCH "${STAMP}")
