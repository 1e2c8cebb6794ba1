# The Mac modules cross-built on Linux with Debian's clang and LLVM linkers, against our own
# declarations (libc/, frameworks/) and link stubs (libraries/*.tbd), with no Mac SDK:
#   PhaseBlanker/mac.xpl      i386, for the old 32-bit simulators (flat namespace)
#   PhaseBlanker/64/mac.xpl   x86_64 + arm64 in one universal file, for current simulators
# Both are dylibs with install name /usr/local/lib/PhaseBlankerMac.xpl, versions 1.0.0, the
# five entry points exported and the simulator's functions left for the host process.
set(PB_MAC_CROSS_DIR ${CMAKE_CURRENT_LIST_DIR})
find_program(PB_MAC_CLANG NAMES clang++ clang++-14 REQUIRED)
find_program(PB_MAC_LD64 NAMES ld64.lld-14 ld64.lld REQUIRED)
# The i386 Mach-O linker exists only in LLVM 13's old linker, outside the PATH.
find_program(PB_MAC_LD64_I386 ld64.lld.darwinold PATHS /usr/lib/llvm-13/bin NO_DEFAULT_PATH
             REQUIRED)
find_program(PB_MAC_LIPO NAMES llvm-lipo llvm-lipo-14 PATHS /usr/lib/llvm-14/bin REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(PB_MAC_INSTALL_NAME /usr/local/lib/PhaseBlankerMac.xpl)
set(PB_MAC_EXPORTS ${PROJECT_SOURCE_DIR}/Build/Mac/exports.txt)
set(PB_MAC_LIBRARIES libSystem CoreFoundation Carbon)
set(PB_MAC_COMPILE_FLAGS -std=c++17 -O2 -Wall -Wextra -fvisibility=hidden
    -fvisibility-inlines-hidden -fno-exceptions -fno-rtti -nostdlibinc -nostdinc++
    -isystem ${PB_MAC_CROSS_DIR}/libc -isystem ${PB_MAC_CROSS_DIR}/frameworks
    -I${PB_PLUGIN_DIR} -I${PB_GENERATED_DIR} -DAPL=1 -DIBM=0 -DLIN=0)
set(PB_MAC_WORK ${CMAKE_CURRENT_BINARY_DIR}/cross)
set(PB_MAC_STAGE ${CMAKE_BINARY_DIR}/PhaseBlanker)

# pb_mac_objects(<arch> <target triple> <out var>): the plug-in's sources compiled for one
# architecture. i386 goes through assembly so that its data imports become bound pointers.
function(pb_mac_objects arch triple out)
    set(objects)
    foreach(source ${PB_PLUGIN_SOURCES})
        get_filename_component(name ${source} NAME_WE)
        set(obj ${PB_MAC_WORK}/${arch}/${name}.o)
        set(flags -target ${triple} ${PB_MAC_COMPILE_FLAGS} -MD -MF ${obj}.d)
        if(arch STREQUAL i386)
            # The old linker crashes on unwind tables; i386 Mac code needs none.
            list(APPEND flags -fno-asynchronous-unwind-tables -fno-unwind-tables)
            add_custom_command(OUTPUT ${obj}
                COMMAND ${PB_MAC_CLANG} ${flags} -S ${source} -o ${obj}.s
                COMMAND ${Python3_EXECUTABLE} ${PB_MAC_CROSS_DIR}/i386-data-imports.py
                        ${obj}.s ${obj}.bound.s
                COMMAND ${PB_MAC_CLANG} -target ${triple} -c ${obj}.bound.s -o ${obj}
                DEPENDS ${source} ${PB_MAC_CROSS_DIR}/i386-data-imports.py
                DEPFILE ${obj}.d
                COMMENT "Compiling ${name}.cpp for Mac i386" VERBATIM)
        else()
            add_custom_command(OUTPUT ${obj}
                COMMAND ${PB_MAC_CLANG} ${flags} -c ${source} -o ${obj}
                DEPENDS ${source} DEPFILE ${obj}.d
                COMMENT "Compiling ${name}.cpp for Mac ${arch}" VERBATIM)
        endif()
        list(APPEND objects ${obj})
    endforeach()
    file(MAKE_DIRECTORY ${PB_MAC_WORK}/${arch})
    set(${out} ${objects} PARENT_SCOPE)
endfunction()

# 64/mac.xpl: x86_64 (macOS 10.12 on) and arm64 (11.0 on); lld signs the arm64 slice ad hoc.
set(slices)
foreach(slice_target "x86_64;10.12" "arm64;11.0")
    list(GET slice_target 0 arch)
    list(GET slice_target 1 minos)
    pb_mac_objects(${arch} ${arch}-apple-macosx${minos} objects)
    set(tbds)
    foreach(lib ${PB_MAC_LIBRARIES})
        list(APPEND tbds ${PB_MAC_CROSS_DIR}/libraries/${lib}.tbd)
    endforeach()
    set(slice ${PB_MAC_WORK}/${arch}/mac.xpl)
    add_custom_command(OUTPUT ${slice}
        COMMAND ${PB_MAC_LD64} -arch ${arch} -dylib -platform_version macos ${minos} 11.0
                -install_name ${PB_MAC_INSTALL_NAME} -current_version ${PB_DYLIB_VERSION}
                -compatibility_version ${PB_DYLIB_VERSION} -undefined dynamic_lookup
                -exported_symbols_list ${PB_MAC_EXPORTS} ${objects} ${tbds} -o ${slice}
        DEPENDS ${objects} ${tbds} ${PB_MAC_EXPORTS}
        COMMENT "Linking the Mac ${arch} slice" VERBATIM)
    list(APPEND slices ${slice})
endforeach()
add_custom_command(OUTPUT ${PB_MAC_STAGE}/64/mac.xpl
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PB_MAC_STAGE}/64
    COMMAND ${PB_MAC_LIPO} -create ${slices} -output ${PB_MAC_STAGE}/64/mac.xpl
    DEPENDS ${slices}
    COMMENT "Joining the Mac slices into 64/mac.xpl" VERBATIM)
add_custom_target(PhaseBlankerMac64 ALL DEPENDS ${PB_MAC_STAGE}/64/mac.xpl)

# mac.xpl: i386 for Mac OS X 10.6 on, flat namespace, with link stubs made from the .tbd
# files and the fix-up information completed after the link.
pb_mac_objects(i386 i386-apple-macosx10.6 objects)
set(stubs)
foreach(lib ${PB_MAC_LIBRARIES})
    set(stub ${PB_MAC_WORK}/i386/stubs/${lib})
    add_custom_command(OUTPUT ${stub}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PB_MAC_WORK}/i386/stubs
        COMMAND ${Python3_EXECUTABLE} ${PB_MAC_CROSS_DIR}/make-i386-stub.py
                ${PB_MAC_CROSS_DIR}/libraries/${lib}.tbd ${stub} ${PB_MAC_CLANG}
                ${PB_MAC_LD64_I386}
        DEPENDS ${PB_MAC_CROSS_DIR}/libraries/${lib}.tbd ${PB_MAC_CROSS_DIR}/make-i386-stub.py
        COMMENT "Making the i386 link stub of ${lib}" VERBATIM)
    list(APPEND stubs ${stub})
endforeach()
set(linked ${PB_MAC_WORK}/i386/mac-linked.xpl)
add_custom_command(OUTPUT ${linked}
    COMMAND ${PB_MAC_LD64_I386} -arch i386 -dylib -macosx_version_min 10.6 -sdk_version 10.6
            -install_name ${PB_MAC_INSTALL_NAME} -current_version ${PB_DYLIB_VERSION}
            -compatibility_version ${PB_DYLIB_VERSION} -flat_namespace -undefined suppress
            -exported_symbols_list ${PB_MAC_EXPORTS} ${objects} ${stubs} -o ${linked}
    DEPENDS ${objects} ${stubs} ${PB_MAC_EXPORTS}
    COMMENT "Linking the Mac i386 module" VERBATIM)
add_custom_command(OUTPUT ${PB_MAC_STAGE}/mac.xpl
    COMMAND ${Python3_EXECUTABLE} ${PB_MAC_CROSS_DIR}/i386-fixups.py ${linked}
            ${PB_MAC_STAGE}/mac.xpl
    DEPENDS ${linked} ${PB_MAC_CROSS_DIR}/i386-fixups.py ${PB_MAC_CROSS_DIR}/machofile.py
    COMMENT "Completing the i386 module's fix-up information: mac.xpl" VERBATIM)
add_custom_target(PhaseBlankerMac ALL DEPENDS ${PB_MAC_STAGE}/mac.xpl)

set(PB_MAC_MODULE ${PB_MAC_STAGE}/mac.xpl CACHE INTERNAL "The i386 Mac module")
set(PB_MAC64_MODULE ${PB_MAC_STAGE}/64/mac.xpl CACHE INTERNAL "The universal Mac module")
set(PB_MAC_I386_UNFIXED ${linked} CACHE INTERNAL "The i386 link before its fix-ups")
install(FILES ${PB_MAC_STAGE}/mac.xpl DESTINATION Resources/plugins/PhaseBlanker)
install(FILES ${PB_MAC_STAGE}/64/mac.xpl DESTINATION Resources/plugins/PhaseBlanker/64)
