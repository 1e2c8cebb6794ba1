# The Mac modules cross-built on Linux with Debian's clang and LLVM linkers, against our own
# declarations (libc/, frameworks/) and link stubs (libraries/*.tbd), with no Mac SDK. It is
# how pb_add_plugin builds a module with MAC_ARCHS when the build is not on a Mac: each
# architecture compiled with pb_add_plugin's options and linked as a slice, the slices joined
# into one universal file when there are several. The i386 slice has steps of its own
# (MacCrossI386.cmake). Every slice is a dylib with install name
# /usr/local/lib/PhaseBlankerMac.xpl, the build's version, the five entry points exported and
# the simulator's functions left for the host process. See README.md here for the whole story.
set(PB_MAC_CROSS_DIR ${CMAKE_CURRENT_LIST_DIR})
find_program(PB_MAC_CLANG NAMES clang++ clang++-14 REQUIRED)
find_program(PB_MAC_LD64 NAMES ld64.lld-14 ld64.lld REQUIRED)
find_program(PB_MAC_LIPO NAMES llvm-lipo llvm-lipo-14 PATHS /usr/lib/llvm-14/bin REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(PB_MAC_INSTALL_NAME /usr/local/lib/PhaseBlankerMac.xpl)
set(PB_MAC_EXPORTS ${PROJECT_SOURCE_DIR}/Build/Mac/exports.txt)
set(PB_MAC_LIBRARIES libSystem CoreFoundation Carbon)
set(PB_MAC_WORK ${CMAKE_CURRENT_BINARY_DIR}/cross)
# What stands in for the SDK's headers: only clang's own stddef.h, stdint.h and limits.h are
# used besides ours.
set(PB_MAC_SDK_FLAGS -nostdlibinc -nostdinc++ -isystem ${PB_MAC_CROSS_DIR}/libc
                     -isystem ${PB_MAC_CROSS_DIR}/frameworks)

include(${CMAKE_CURRENT_LIST_DIR}/MacCrossI386.cmake)

# pb_mac_compile(<arch> <source> <object> FLAGS flags...): one source compiled for the Mac
# architecture, with its header dependencies tracked.
function(pb_mac_compile arch source obj)
    cmake_parse_arguments(C "" "" "FLAGS" ${ARGN})
    get_filename_component(name ${source} NAME_WE)
    add_custom_command(OUTPUT ${obj}
        COMMAND ${PB_MAC_CLANG} -target ${arch}-apple-macosx${PB_MAC_MIN_SYSTEM_${arch}}
                ${PB_MAC_SDK_FLAGS} ${C_FLAGS} -MD -MF ${obj}.d -c ${source} -o ${obj}
        DEPENDS ${source} DEPFILE ${obj}.d
        COMMENT "Compiling ${name}.cpp for Mac ${arch}" VERBATIM)
endfunction()

# pb_mac_slice(<target> <arch> <out var> SOURCES ... FLAGS ...): an x86_64 or arm64 slice,
# linked by ld64.lld as a two-level-namespace dylib (lld signs the arm64 one ad hoc). -S keeps
# out the debug map, which would only name this build's object files.
function(pb_mac_slice target arch out)
    cmake_parse_arguments(S "" "" "SOURCES;FLAGS" ${ARGN})
    set(work ${PB_MAC_WORK}/${target}/${arch})
    file(MAKE_DIRECTORY ${work})
    set(objects)
    foreach(source ${S_SOURCES})
        get_filename_component(name ${source} NAME_WE)
        pb_mac_compile(${arch} ${source} ${work}/${name}.o FLAGS ${S_FLAGS})
        list(APPEND objects ${work}/${name}.o)
    endforeach()
    list(TRANSFORM PB_MAC_LIBRARIES PREPEND ${PB_MAC_CROSS_DIR}/libraries/ OUTPUT_VARIABLE tbds)
    list(TRANSFORM tbds APPEND .tbd)
    set(slice ${work}/mac.xpl)
    set(link -install_name ${PB_MAC_INSTALL_NAME} -current_version ${PB_DYLIB_VERSION}
             -compatibility_version ${PB_DYLIB_VERSION} -undefined dynamic_lookup -S
             -exported_symbols_list ${PB_MAC_EXPORTS} ${objects} ${tbds})
    add_custom_command(OUTPUT ${slice}
        COMMAND ${PB_MAC_LD64} -arch ${arch} -dylib
                -platform_version macos ${PB_MAC_MIN_SYSTEM_${arch}} 11.0 ${link} -o ${slice}
        DEPENDS ${objects} ${tbds} ${PB_MAC_EXPORTS}
        COMMENT "Linking the Mac ${arch} slice of ${target}" VERBATIM)
    # What pb_mac_chained_slice links again, from the tests' folder.
    set_property(GLOBAL PROPERTY PB_MAC_RELINK_${target}_${arch} ${link})
    set_property(GLOBAL PROPERTY PB_MAC_RELINK_INPUTS_${target}_${arch}
        ${objects} ${tbds} ${PB_MAC_EXPORTS})
    set(${out} ${slice} PARENT_SCOPE)
endfunction()

# pb_mac_chained_slice(<target> <arch> <out var>): a test artefact, never shipped: the objects
# of <target>'s <arch> slice linked once more as Xcode links a module for macOS 12 and later,
# with chained fix-ups (LC_DYLD_CHAINED_FIXUPS and LC_DYLD_EXPORTS_TRIE) and a minimum system
# and SDK of 12.0, by lld 19 (lld 14 writes no chained fix-ups); the flags, .tbd files and
# exports are the slice's own. The thin file lands in the build's tests folder.
function(pb_mac_chained_slice target arch out)
    find_program(PB_MAC_LD64_CHAINED NAMES ld64.lld-19 PATHS /usr/lib/llvm-19/bin REQUIRED)
    get_property(relink GLOBAL PROPERTY PB_MAC_RELINK_${target}_${arch})
    get_property(inputs GLOBAL PROPERTY PB_MAC_RELINK_INPUTS_${target}_${arch})
    set(slice ${CMAKE_CURRENT_BINARY_DIR}/${target}-${arch}-chained.xpl)
    add_custom_command(OUTPUT ${slice}
        COMMAND ${PB_MAC_LD64_CHAINED} -arch ${arch} -dylib -fixup_chains
                -platform_version macos 12.0 12.0 ${relink} -o ${slice}
        DEPENDS ${inputs}
        COMMENT "Linking the Mac ${arch} slice of ${target} with chained fix-ups (a test artefact)"
        VERBATIM)
    set(${out} ${slice} PARENT_SCOPE)
endfunction()

# pb_add_mac_cross_plugin(<target> FOLDER f STAGE_DIR d ARCHS archs... SOURCES ... FLAGS ...):
# called by pb_add_plugin. The module lands at <STAGE_DIR>/<FOLDER>/mac.xpl, is installed under
# Resources/plugins/PhaseBlanker/<FOLDER>, and its path is kept in PB_MODULE_FILE_<target>.
function(pb_add_mac_cross_plugin target)
    cmake_parse_arguments(M "" "FOLDER;STAGE_DIR" "ARCHS;SOURCES;FLAGS" ${ARGN})
    set(slices)
    foreach(arch ${M_ARCHS})
        if(arch STREQUAL i386)
            pb_mac_i386_slice(${target} slice SOURCES ${M_SOURCES} FLAGS ${M_FLAGS})
        else()
            pb_mac_slice(${target} ${arch} slice SOURCES ${M_SOURCES} FLAGS ${M_FLAGS})
        endif()
        list(APPEND slices ${slice})
    endforeach()
    set(module ${M_STAGE_DIR}/${M_FOLDER}/mac.xpl)
    cmake_path(NORMAL_PATH module)
    list(LENGTH slices count)
    if(count GREATER 1)
        set(join ${PB_MAC_LIPO} -create ${slices} -output ${module})
    else()
        set(join ${CMAKE_COMMAND} -E copy ${slices} ${module})
    endif()
    add_custom_command(OUTPUT ${module}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${M_STAGE_DIR}/${M_FOLDER}
        COMMAND ${join}
        DEPENDS ${slices}
        COMMENT "Making ${M_FOLDER}/mac.xpl (${M_ARCHS})" VERBATIM)
    add_custom_target(${target} ALL DEPENDS ${module})
    pb_install_module(${module} ${M_FOLDER})
    set(PB_MODULE_FILE_${target} ${module} CACHE INTERNAL "The Mac module ${target}")
endfunction()
