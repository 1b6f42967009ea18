# Fails the build when the executable's mode flag is not at its fixed file
# offset, or, where MAX is given (the program that goes onto the floppy),
# when it is too large for the secured floppy.
file(SIZE "${FILE}" size)
if(DEFINED MAX AND size GREATER MAX)
  message(FATAL_ERROR "${FILE} is ${size} bytes; at most ${MAX} fit the secured floppy")
endif()
file(READ "${FILE}" byte OFFSET ${OFFSET} LIMIT 1 HEX)
string(HEX "${FLAG}" want)
if(NOT byte STREQUAL want)
  message(FATAL_ERROR "${FILE}: byte at offset ${OFFSET} is '${byte}', not the mode flag '${FLAG}'")
endif()
