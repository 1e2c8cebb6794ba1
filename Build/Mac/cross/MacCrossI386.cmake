# The i386 slice (mac.xpl, for the old 32-bit simulators), which only LLVM 13's old Mach-O
# linker still links, with the mending its output needs. The steps, in order:
#   1. compile each source to assembly, with pb_add_plugin's options;
#   2. i386-data-imports.py: the compiler's non-lazy pointers to undefined data become plain
#      bound pointers in __DATA, each an atom of its own;
#   3. assemble;
#   4. make-i386-stub.py: i386 link stubs of libSystem, CoreFoundation and Carbon from the
#      .tbd files;
#   5. link a flat-namespace dylib for Mac OS X 10.6 on;
#   6. i386-fixups.py: flat-lookup binds, text rebases for the stubs' absolute addresses, the
#      S_ATTR_LOC_RELOC flag on the sections they write, and an LC_UUID.
# The old linker cannot take unwind tables or debug information: both are left out of the
# i386 objects (-g0 after the build's options), which no Mac of that era needed.
find_program(PB_MAC_LD64_I386 ld64.lld.darwinold PATHS /usr/lib/llvm-13/bin NO_DEFAULT_PATH
             REQUIRED)

# pb_mac_i386_slice(<target> <out var> SOURCES ... FLAGS ...)
function(pb_mac_i386_slice target out)
    cmake_parse_arguments(S "" "" "SOURCES;FLAGS" ${ARGN})
    set(work ${PB_MAC_WORK}/${target}/i386)
    set(triple i386-apple-macosx${PB_MAC_MIN_SYSTEM_i386})
    file(MAKE_DIRECTORY ${work}/stubs)
    set(objects)
    foreach(source ${S_SOURCES}) # steps 1 to 3
        get_filename_component(name ${source} NAME_WE)
        set(obj ${work}/${name}.o)
        add_custom_command(OUTPUT ${obj}
            COMMAND ${PB_MAC_CLANG} -target ${triple} ${PB_MAC_SDK_FLAGS} ${S_FLAGS} -g0
                    -fno-asynchronous-unwind-tables -fno-unwind-tables -MD -MF ${obj}.d
                    -S ${source} -o ${obj}.s
            COMMAND ${Python3_EXECUTABLE} ${PB_MAC_CROSS_DIR}/i386-data-imports.py ${obj}.s
                    ${obj}.bound.s
            COMMAND ${PB_MAC_CLANG} -target ${triple} -c ${obj}.bound.s -o ${obj}
            DEPENDS ${source} ${PB_MAC_CROSS_DIR}/i386-data-imports.py DEPFILE ${obj}.d
            COMMENT "Compiling ${name}.cpp for Mac i386" VERBATIM)
        list(APPEND objects ${obj})
    endforeach()
    set(stubs)
    foreach(lib ${PB_MAC_LIBRARIES}) # step 4
        set(stub ${work}/stubs/${lib})
        add_custom_command(OUTPUT ${stub}
            COMMAND ${Python3_EXECUTABLE} ${PB_MAC_CROSS_DIR}/make-i386-stub.py
                    ${PB_MAC_CROSS_DIR}/libraries/${lib}.tbd ${stub} ${PB_MAC_CLANG}
                    ${PB_MAC_LD64_I386}
            DEPENDS ${PB_MAC_CROSS_DIR}/libraries/${lib}.tbd ${PB_MAC_CROSS_DIR}/make-i386-stub.py
            COMMENT "Making the i386 link stub of ${lib}" VERBATIM)
        list(APPEND stubs ${stub})
    endforeach()
    set(linked ${work}/mac-linked.xpl)
    add_custom_command(OUTPUT ${linked} # step 5
        COMMAND ${PB_MAC_LD64_I386} -arch i386 -dylib -macosx_version_min ${PB_MAC_MIN_SYSTEM_i386}
                -sdk_version ${PB_MAC_MIN_SYSTEM_i386} -install_name ${PB_MAC_INSTALL_NAME}
                -current_version ${PB_DYLIB_VERSION} -compatibility_version ${PB_DYLIB_VERSION}
                -flat_namespace -undefined suppress -exported_symbols_list ${PB_MAC_EXPORTS}
                ${objects} ${stubs} -o ${linked}
        DEPENDS ${objects} ${stubs} ${PB_MAC_EXPORTS}
        COMMENT "Linking the Mac i386 slice of ${target}" VERBATIM)
    set(slice ${work}/mac.xpl)
    add_custom_command(OUTPUT ${slice} # step 6
        COMMAND ${Python3_EXECUTABLE} ${PB_MAC_CROSS_DIR}/i386-fixups.py ${linked} ${slice}
        DEPENDS ${linked} ${PB_MAC_CROSS_DIR}/i386-fixups.py ${PB_MAC_CROSS_DIR}/machofile.py
        COMMENT "Completing the i386 slice's fix-up information" VERBATIM)
    set(PB_MAC_I386_UNFIXED ${linked} CACHE INTERNAL "The i386 link before its fix-ups")
    set(${out} ${slice} PARENT_SCOPE)
endfunction()
