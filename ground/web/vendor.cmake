# The plotting library of the page, uPlot, vendored from the npm registry at configure time
# (npm pack, checked against its published SHA-1) into the build tree: the page is served
# whole by the ground station and fetches nothing at run time. Sets ZQ4M_UPLOT_DIR.
set(ZQ4M_UPLOT_VERSION 1.6.32)
set(ZQ4M_UPLOT_SHA1 c800a63b432bad692d6d746f44f0882aa73a49ae)
set(dir ${CMAKE_BINARY_DIR}/vendor/uplot-${ZQ4M_UPLOT_VERSION})
set(ZQ4M_UPLOT_DIR ${dir}/package/dist)
if(NOT EXISTS ${ZQ4M_UPLOT_DIR}/uPlot.iife.min.js)
  find_program(ZQ4M_NPM npm)
  if(NOT ZQ4M_NPM)
    message(FATAL_ERROR "the ground station's page needs npm to fetch uplot@${ZQ4M_UPLOT_VERSION} (install Node.js and npm)")
  endif()
  file(MAKE_DIRECTORY ${dir})
  message(STATUS "fetching uplot@${ZQ4M_UPLOT_VERSION} from the npm registry")
  execute_process(COMMAND ${ZQ4M_NPM} pack uplot@${ZQ4M_UPLOT_VERSION} --silent
                  WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  set(tgz ${dir}/uplot-${ZQ4M_UPLOT_VERSION}.tgz)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${tgz})
    message(FATAL_ERROR "npm pack uplot@${ZQ4M_UPLOT_VERSION} failed: ${err}")
  endif()
  file(SHA1 ${tgz} sum)
  if(NOT sum STREQUAL ZQ4M_UPLOT_SHA1)
    file(REMOVE ${tgz})
    message(FATAL_ERROR "uplot-${ZQ4M_UPLOT_VERSION}.tgz has SHA-1 ${sum}, not ${ZQ4M_UPLOT_SHA1}")
  endif()
  file(ARCHIVE_EXTRACT INPUT ${tgz} DESTINATION ${dir} PATTERNS package/dist/uPlot.iife.min.js
       package/dist/uPlot.min.css package/LICENSE)
endif()

# The browser test's driver, playwright-core (it drives the Debian chromium; it downloads no
# browser of its own), installed into the build tree. Sets ZQ4M_PLAYWRIGHT_DIR.
set(ZQ4M_PLAYWRIGHT_VERSION 1.64.1)
set(ZQ4M_PLAYWRIGHT_DIR ${CMAKE_BINARY_DIR}/vendor/playwright-${ZQ4M_PLAYWRIGHT_VERSION} CACHE INTERNAL
    "playwright-core for the browser test")
if(NOT EXISTS ${ZQ4M_PLAYWRIGHT_DIR}/node_modules/playwright-core/package.json)
  find_program(ZQ4M_NPM npm)
  file(MAKE_DIRECTORY ${ZQ4M_PLAYWRIGHT_DIR})
  message(STATUS "fetching playwright-core@${ZQ4M_PLAYWRIGHT_VERSION} from the npm registry")
  execute_process(COMMAND ${ZQ4M_NPM} install --prefix ${ZQ4M_PLAYWRIGHT_DIR} --no-save --no-audit --no-fund
                          --ignore-scripts playwright-core@${ZQ4M_PLAYWRIGHT_VERSION}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(WARNING "npm install playwright-core@${ZQ4M_PLAYWRIGHT_VERSION} failed (the browser test will fail): ${err}")
  endif()
endif()
