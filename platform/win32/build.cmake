# The Windows programs, vaultix.exe and vaultix-restore.exe, cross-built
# with MinGW-w64 (cmake/mingw-w64-x86_64.cmake): static, x86_64, no DLL
# beyond Windows' own. They carry the DOS program of a native build
# (VAULTIX_DOS_PROGRAM), which MinGW's tools cannot make.
set(VAULTIX_DOS_PROGRAM "" CACHE FILEPATH
    "The DOS program (dos/VAULTIX.EXE of a native build) that the programs carry")
if(NOT EXISTS "${VAULTIX_DOS_PROGRAM}")
  message(FATAL_ERROR "VAULTIX_DOS_PROGRAM must name the native build's dos/VAULTIX.EXE "
                      "(build it first: cmake --build build --target vaultix_dos)")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The mode flag sits in the MZ header's reserved words (cmake/set-mode-flag.py):
# the link places no section at a chosen file offset, and the flag is
# written after it.
set(VAULTIX_MODE_FLAG_OFFSET_WINDOWS 40)

file(GLOB VAULTIX_WIN32_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/win32/*.cpp)
# The front end both hosted builds share (platform/hosted/): options, key
# file, key decoding, breaks, progress lines, status report, closing lines;
# and recovery but for its Linux run.
file(GLOB VAULTIX_HOSTED_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/hosted/*.cpp)
file(GLOB VAULTIX_RECOVER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/recover/*.cpp)
list(REMOVE_ITEM VAULTIX_RECOVER_SOURCES ${CMAKE_SOURCE_DIR}/recover/run.cpp)

# Large buffers stay in .bss: -fdata-sections would give each its own
# section and the linker would place them as initialised data. The
# programs are linked stripped (-s): the mode flag is written after the
# link, and no later strip may rewrite the header that holds it. No time
# stamp goes into the header, so that the same tree links the same programs.
set(VAULTIX_WINDOWS_COMPILE -O2 -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
    -Wall -Wextra -fstack-protector-strong -D_FORTIFY_SOURCE=2 -DUNICODE -D_UNICODE
    -D__USE_MINGW_ANSI_STDIO=1)
set(VAULTIX_WINDOWS_LINK -static -static-libgcc -static-libstdc++ -s -Wl,--gc-sections
    -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va -Wl,--no-insert-timestamp)

add_library(vaultix_windows_dos_program OBJECT ${CMAKE_SOURCE_DIR}/platform/win32/dosprogram.S)
target_compile_definitions(vaultix_windows_dos_program PRIVATE
    VAULTIX_DOS_PROGRAM="${VAULTIX_DOS_PROGRAM}")
set_source_files_properties(${CMAKE_SOURCE_DIR}/platform/win32/dosprogram.S PROPERTIES
    OBJECT_DEPENDS ${VAULTIX_DOS_PROGRAM})

# The core, as the programs compile it: the freestanding check reads these
# objects too, and allows only the stack protector's two symbols beyond the
# platform interface.
add_library(vaultix_windows_core OBJECT ${VAULTIX_CORE_SOURCES})
target_include_directories(vaultix_windows_core PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(vaultix_windows_core PRIVATE
    VAULTIX_MODE_FLAG_OFFSET=${VAULTIX_MODE_FLAG_OFFSET_WINDOWS} VAULTIX_MODE_FLAG_VALUE='j')
# No loop becomes a C library call (strlen, memset) behind the core's back.
target_compile_options(vaultix_windows_core PRIVATE ${VAULTIX_WINDOWS_COMPILE}
    -fno-tree-loop-distribute-patterns)
add_custom_target(core-windows-check ALL
    COMMAND ${CMAKE_COMMAND} "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:vaultix_windows_core>,|>"
            -DINTERFACE=${CMAKE_SOURCE_DIR}/platform/platform.h -DNM=${CMAKE_NM}
            -DWHAT=Windows "-DALLOW=__stack_chk_fail|__stack_chk_guard"
            -P ${CMAKE_SOURCE_DIR}/cmake/check-freestanding.cmake
    DEPENDS vaultix_windows_core ${CMAKE_SOURCE_DIR}/platform/platform.h
    VERBATIM)

function(vaultix_windows_executable name flag)
  add_executable(${name} $<TARGET_OBJECTS:vaultix_windows_core> ${VAULTIX_WIN32_SOURCES}
                 ${VAULTIX_HOSTED_SOURCES} ${VAULTIX_RECOVER_SOURCES}
                 $<TARGET_OBJECTS:vaultix_windows_dos_program>)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
      VAULTIX_MODE_FLAG_OFFSET=${VAULTIX_MODE_FLAG_OFFSET_WINDOWS}
      VAULTIX_MODE_FLAG_VALUE='${flag}')
  target_compile_options(${name} PRIVATE ${VAULTIX_WINDOWS_COMPILE})
  target_link_options(${name} PRIVATE ${VAULTIX_WINDOWS_LINK})
  target_link_libraries(${name} PRIVATE shell32 ssp)
  add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/set-mode-flag.py
              $<TARGET_FILE:${name}> ${VAULTIX_MODE_FLAG_OFFSET_WINDOWS} ${flag}
      COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${name}>
              -DOFFSET=${VAULTIX_MODE_FLAG_OFFSET_WINDOWS} -DFLAG=${flag}
              -P ${CMAKE_SOURCE_DIR}/cmake/check-executable.cmake
      VERBATIM)
endfunction()

vaultix_windows_executable(vaultix j)
# The restoring variant, for a floppy whose own copy is lost or damaged.
vaultix_windows_executable(vaultix-restore J)
