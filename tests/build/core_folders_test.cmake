# Every source of the tree's own folders is in the core (and so in the
# 16-bit check and the DOS build), but for the platform layers, recovery
# (the Linux programs' alone), the tests and the benchmarks: a new core
# folder left out of the core's glob fails here.
cmake_minimum_required(VERSION 3.20)
string(REPLACE "|" ";" sources "${SOURCES}")
file(GLOB folders RELATIVE ${SOURCE} ${SOURCE}/*)
set(missing "")
foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY ${SOURCE}/${folder} OR folder MATCHES "^(platform|recover|tests|bench|build.*|\\..*)$")
    continue()
  endif()
  file(GLOB_RECURSE files ${SOURCE}/${folder}/*.cpp)
  foreach(file IN LISTS files)
    if(NOT file IN_LIST sources)
      list(APPEND missing ${file})
    endif()
  endforeach()
endforeach()
if(missing)
  message(FATAL_ERROR "not in the core's sources: ${missing}")
endif()
