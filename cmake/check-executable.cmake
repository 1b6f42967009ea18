# Fails the build when the executable is too large for the secured floppy or
# its mode flag is not at the fixed file offset.
file(SIZE "${FILE}" size)
if(size GREATER MAX)
  message(FATAL_ERROR "${FILE} is ${size} bytes; at most ${MAX} fit the secured floppy")
endif()
file(READ "${FILE}" byte OFFSET ${OFFSET} LIMIT 1 HEX)
string(HEX "${FLAG}" want)
if(NOT byte STREQUAL want)
  message(FATAL_ERROR "${FILE}: byte at offset ${OFFSET} is '${byte}', not the mode flag '${FLAG}'")
endif()
