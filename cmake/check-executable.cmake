# Fails the build when the executable's mode flag is not at its fixed file
# offset, or, where MAX is given (the program that goes onto the floppy),
# when it is too large for the secured floppy, or, for a DOS executable, when
# its header does not give its size or it is a whole number of sectors.
file(SIZE "${FILE}" size)
if(DEFINED MAX AND size GREATER MAX)
  message(FATAL_ERROR "${FILE} is ${size} bytes; at most ${MAX} fit the secured floppy")
endif()
file(READ "${FILE}" byte OFFSET ${OFFSET} LIMIT 1 HEX)
string(HEX "${FLAG}" want)
if(NOT byte STREQUAL want)
  message(FATAL_ERROR "${FILE}: byte at offset ${OFFSET} is '${byte}', not the mode flag '${FLAG}'")
endif()
# A DOS executable's file is its header's image: the header's size fields
# must give the file's size, or DOS would load less or more than was linked.
file(READ "${FILE}" header LIMIT 6 HEX)
if(header MATCHES "^4d5a(..)(..)(..)(..)")
  math(EXPR last "0x${CMAKE_MATCH_2}${CMAKE_MATCH_1}")
  math(EXPR pages "0x${CMAKE_MATCH_4}${CMAKE_MATCH_3}")
  if(last EQUAL 0)
    math(EXPR imaged "${pages} * 512")
  else()
    math(EXPR imaged "(${pages} - 1) * 512 + ${last}")
  endif()
  if(NOT imaged EQUAL size)
    message(FATAL_ERROR "${FILE} is ${size} bytes; its MZ header gives ${imaged}")
  endif()
  # DOSBox hangs loading such a file from a floppy image (vaultix.ld pads).
  if(last EQUAL 0)
    message(FATAL_ERROR "${FILE} is a whole number of 512-byte sectors, ${size} bytes")
  endif()
endif()
