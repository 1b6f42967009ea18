# The freestanding check must reject an object that needs a C library call
# wherever it stands in the list, and accept objects that need only the
# platform interface, memcpy and one another.
set(flags -m16 -march=i386 -ffreestanding -fno-pic -fno-pie -fno-exceptions -fno-rtti
    -fno-asynchronous-unwind-tables -nostdinc++ -fno-stack-protector -Os -c)
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/good.cpp" "
#include \"platform/platform.h\"
int Helper();
[[noreturn]] void Quit() { ExitProcess((uint8_t)Helper()); }
void Copy(void* a, const void* b) { memcpy(a, b, 4); HideCursor(); }
")
file(WRITE "${WORK}/helper.cpp" "int Helper() { return 1; }\n")
file(WRITE "${WORK}/bad.cpp" "
extern \"C\" unsigned long strlen(const char*);
unsigned long Length(const char* s) { return strlen(s); }
")
foreach(name good helper bad)
  execute_process(COMMAND ${CXX} ${flags} -I${SOURCE} ${WORK}/${name}.cpp -o ${WORK}/${name}.o
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot compile ${name}.cpp")
  endif()
endforeach()

function(check objects expect_ok)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DOBJECTS=${objects}"
                  -DINTERFACE=${SOURCE}/platform/platform.h
                  -P ${SOURCE}/cmake/check-freestanding.cmake
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "rejected ${objects}")
  elseif(NOT expect_ok AND rc EQUAL 0)
    message(FATAL_ERROR "accepted ${objects}")
  endif()
endfunction()

check("${WORK}/good.o|${WORK}/helper.o" TRUE)
check("${WORK}/good.o" FALSE)
check("${WORK}/good.o|${WORK}/helper.o|${WORK}/bad.o" FALSE)
check("${WORK}/bad.o|${WORK}/good.o|${WORK}/helper.o" FALSE)
