# Installs the front end's packages when needed and builds it into OUT_DIR.
# Every build tree shares web/node_modules, so the whole step runs under one lock.
#   cmake -DNPM=... -DWEB_DIR=... -DOUT_DIR=... -DSERVICE_DOMAIN=... -DSECOND_DOMAIN=... -DTEST_DOMAIN=... -P build.cmake
file(LOCK ${WEB_DIR}/.build.lock GUARD PROCESS TIMEOUT 1200 RESULT_VARIABLE lock_error)
if(lock_error)
  message(FATAL_ERROR "web build: cannot lock ${WEB_DIR}/.build.lock: ${lock_error}")
endif()

set(installed ${WEB_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${WEB_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "web build: npm ci failed")
  endif()
  file(TOUCH ${installed})
endif()

set(ENV{VITE_SERVICE_DOMAIN} "${SERVICE_DOMAIN}")
set(ENV{VITE_SECOND_DOMAIN} "${SECOND_DOMAIN}")
set(ENV{VITE_TEST_DOMAIN} "${TEST_DOMAIN}")
set(ENV{KURLO_WEB_OUT_DIR} "${OUT_DIR}")
execute_process(COMMAND ${NPM} run build WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "web build: npm run build failed")
endif()
