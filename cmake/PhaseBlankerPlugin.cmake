# How a PhaseBlanker module is built, in one place: the sources, the platform macros, the
# export rules, and the names the simulator looks for (lin.xpl, win.xpl, mac.xpl) inside the
# plug-in folder's fat layout (64/ for 64-bit modules, the top level for 32-bit Mac).
#
#   pb_add_plugin(<target> PLATFORM LIN|IBM|APL FOLDER <"64" or ".">
#                 [STAGE_DIR dir] [INCLUDE_DIRS dirs...] [SOURCES files...]
#                 [MAC_ARCHS archs...] [TEST_ONLY])
#
# SOURCES replaces the plug-in's own sources, to build another module the very same way.
# MAC_ARCHS makes a Mac module of those architectures (one universal file for several): on a
# Mac with the system's SDK, elsewhere cross-built (Build/Mac/cross/MacCross.cmake) with the
# very same compile options, which are set here once for every module.
#
# PLATFORM chooses the plug-in's platform code (settings path, Mac path conversion); the way
# the module is linked follows the system being built for. A module is staged under
# <build>/PhaseBlanker/<FOLDER>/ (or STAGE_DIR) and installed whole under
# Resources/plugins/PhaseBlanker/<FOLDER>, unless it is a TEST_ONLY build.

set(PB_PLUGIN_DIR ${CMAKE_CURRENT_LIST_DIR}/../Src/Experimental/PhaseBlanker)
cmake_path(NORMAL_PATH PB_PLUGIN_DIR)
set(PB_PLUGIN_SOURCES
    ${PB_PLUGIN_DIR}/PBEntryPoints.cpp
    ${PB_PLUGIN_DIR}/PBPhaseControl.cpp
    ${PB_PLUGIN_DIR}/PBSettingsFile.cpp
    ${PB_PLUGIN_DIR}/PBControlWindow.cpp)

# The version, stated once in project(): 1.0.0.1 is the window title's "v1.00", the Windows
# resource's 1.0.0.1 and the Mac modules' dylib version 1.0.0.
set(PB_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/PBVersion.h.in ${PB_GENERATED_DIR}/PBVersion.h @ONLY)
set(PB_DYLIB_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})

# A module installed whole into Resources/plugins/PhaseBlanker/<folder> (InstallWhole.cmake):
# the old one stays until the new one is complete beside it.
set(PB_INSTALL_WHOLE ${CMAKE_CURRENT_LIST_DIR}/InstallWhole.cmake)
function(pb_install_module file folder)
    install(CODE "
        include(\"${PB_INSTALL_WHOLE}\")
        pb_install_whole(\"${file}\"
            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/Resources/plugins/PhaseBlanker/${folder}\")")
endfunction()

# Warnings for the plug-in and for our test code alike.
set(PB_WARNING_OPTIONS -Wall -Wextra)
function(pb_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4)
    else()
        target_compile_options(${target} PRIVATE ${PB_WARNING_OPTIONS})
    endif()
endfunction()

# What every module is compiled with besides its warnings (not MSVC): none of the C++ run time
# (no exceptions, no RTTI); only the entry points visible (they carry the export macro); and
# debug information that names the sources relative to the source tree, so that two builds of
# one commit give the same bytes from whatever folder.
set(PB_MODULE_OPTIONS -fno-exceptions -fno-rtti -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
                      -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
if(NOT WIN32)
    list(APPEND PB_MODULE_OPTIONS -fvisibility=hidden -fvisibility-inlines-hidden)
endif()

# The .def file of one of the host's DLLs (XPLM_64, XPWidgets_64), made when the build is
# configured from the one list of the host's functions the plug-in calls, and made again when
# that list changes; its path in <out_var>.
set(PB_HOST_FUNCTIONS ${PB_PLUGIN_DIR}/PBHostFunctions.def)
function(pb_host_library_def library out_var)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PB_HOST_FUNCTIONS})
    file(STRINGS ${PB_HOST_FUNCTIONS} lines REGEX "^PB_HOST_FUNCTION\\(")
    set(exports "")
    foreach(line ${lines})
        if(NOT line MATCHES "^PB_HOST_FUNCTION\\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\\)$")
            message(FATAL_ERROR "${PB_HOST_FUNCTIONS}: not a line of PB_HOST_FUNCTION(library, name): ${line}")
        endif()
        if(CMAKE_MATCH_1 STREQUAL library)
            string(APPEND exports "    ${CMAKE_MATCH_2}\n")
        endif()
    endforeach()
    if(exports STREQUAL "")
        message(FATAL_ERROR "${PB_HOST_FUNCTIONS} lists no function of ${library}")
    endif()
    set(def ${PB_GENERATED_DIR}/${library}.def)
    file(CONFIGURE OUTPUT ${def} CONTENT
"; The simulator's ${library} functions the plug-in calls, for its import library: made from
; Src/Experimental/PhaseBlanker/PBHostFunctions.def by the build.
LIBRARY ${library}.dll
EXPORTS
${exports}" @ONLY)
    set(${out_var} ${def} PARENT_SCOPE)
endfunction()
# The build type whose flags the cross-built Mac modules take: the build's own, unless a preset
# names another. The sanitizer build (Debug) names the deliverables' type, RelWithDebInfo, so
# that its Mac suite plays the Mac code as it ships (the Mac modules carry no sanitizer).
set(PB_MAC_MODULE_BUILD_TYPE "${CMAKE_BUILD_TYPE}" CACHE STRING
    "The build type whose compiler flags the cross-built Mac modules take")

# Import library for one of the host's DLLs, made from our own .def file at build time.
function(pb_import_library target def)
    if(MSVC)
        set(lib ${CMAKE_CURRENT_BINARY_DIR}/${target}.lib)
        add_custom_command(OUTPUT ${lib}
            COMMAND ${CMAKE_AR} /nologo /machine:x64 /def:${def} /out:${lib}
            DEPENDS ${def} VERBATIM)
    else()
        # dlltool leaves empty temporary files behind: they go to a folder of the build's own,
        # not to the system's temporary folder. It also names a symbol after the library's path
        # as given, which ends up in the module: a path relative to the build folder keeps the
        # module the same from whatever folder it is built.
        set(lib ${CMAKE_CURRENT_BINARY_DIR}/lib${target}.a)
        set(scratch ${CMAKE_CURRENT_BINARY_DIR}/dlltool-tmp)
        add_custom_command(OUTPUT ${lib}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${scratch}
            COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${scratch}
                    ${CMAKE_DLLTOOL} --input-def ${def} --output-lib lib${target}.a
            WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
            DEPENDS ${def} VERBATIM)
    endif()
    add_custom_target(${target}_implib DEPENDS ${lib})
    set(${target}_IMPORT_LIBRARY ${lib} PARENT_SCOPE)
endfunction()

function(pb_add_plugin target)
    cmake_parse_arguments(PB "TEST_ONLY" "PLATFORM;FOLDER;STAGE_DIR" "INCLUDE_DIRS;SOURCES;MAC_ARCHS"
                          ${ARGN})
    if(NOT PB_SOURCES)
        set(PB_SOURCES ${PB_PLUGIN_SOURCES})
    endif()
    if(NOT PB_STAGE_DIR)
        set(PB_STAGE_DIR ${CMAKE_BINARY_DIR}/PhaseBlanker)
    endif()
    set(names_LIN lin)
    set(names_IBM win)
    set(names_APL mac)
    if(NOT DEFINED names_${PB_PLATFORM})
        message(FATAL_ERROR "pb_add_plugin: PLATFORM must be LIN, IBM or APL")
    endif()

    set(defines)
    foreach(p LIN IBM APL)
        if(p STREQUAL PB_PLATFORM)
            list(APPEND defines ${p}=1)
        else()
            list(APPEND defines ${p}=0)
        endif()
    endforeach()
    set(includes ${PB_PLUGIN_DIR} ${PB_GENERATED_DIR} ${PB_INCLUDE_DIRS})

    if(PB_MAC_ARCHS AND NOT APPLE)
        # The Mac modules built here by custom commands, from exactly these settings.
        string(TOUPPER "${PB_MAC_MODULE_BUILD_TYPE}" config)
        separate_arguments(config_options UNIX_COMMAND "${CMAKE_CXX_FLAGS_${config}}")
        set(flags -std=c++${CMAKE_CXX_STANDARD} ${config_options} ${PB_WARNING_OPTIONS}
                  ${PB_MODULE_OPTIONS})
        list(TRANSFORM defines PREPEND -D OUTPUT_VARIABLE define_flags)
        list(TRANSFORM includes PREPEND -I OUTPUT_VARIABLE include_flags)
        pb_add_mac_cross_plugin(${target} FOLDER ${PB_FOLDER} STAGE_DIR ${PB_STAGE_DIR}
            ARCHS ${PB_MAC_ARCHS} SOURCES ${PB_SOURCES}
            FLAGS ${flags} ${define_flags} ${include_flags})
        return()
    endif()

    # On a Mac the module is a dylib (it carries an install name and versions); elsewhere a
    # loadable module.
    if(APPLE)
        add_library(${target} SHARED ${PB_SOURCES})
    else()
        add_library(${target} MODULE ${PB_SOURCES})
    endif()
    set_target_properties(${target} PROPERTIES
        PREFIX ""
        OUTPUT_NAME ${names_${PB_PLATFORM}}
        SUFFIX ".xpl"
        LIBRARY_OUTPUT_DIRECTORY ${PB_STAGE_DIR}/${PB_FOLDER}
        RUNTIME_OUTPUT_DIRECTORY ${PB_STAGE_DIR}/${PB_FOLDER})
    if(PB_MAC_ARCHS)
        set_target_properties(${target} PROPERTIES OSX_ARCHITECTURES "${PB_MAC_ARCHS}")
    endif()
    target_compile_definitions(${target} PRIVATE ${defines})
    target_include_directories(${target} PRIVATE ${includes})
    pb_warnings(${target})
    if(NOT MSVC)
        target_compile_options(${target} PRIVATE ${PB_MODULE_OPTIONS})
    endif()

    if(WIN32)
        # Exports come from the .def; the host's functions from import libraries of our own.
        set(win ${PROJECT_SOURCE_DIR}/Build/Win)
        target_sources(${target} PRIVATE ${win}/PhaseBlankerWin.def ${win}/PhaseBlanker.rc)
        foreach(library XPLM_64 XPWidgets_64)
            pb_host_library_def(${library} def)
            pb_import_library(${library} ${def})
        endforeach()
        add_dependencies(${target} XPLM_64_implib XPWidgets_64_implib)
        target_link_libraries(${target} PRIVATE ${XPLM_64_IMPORT_LIBRARY}
                                                ${XPWidgets_64_IMPORT_LIBRARY})
        # The simulator's folder has no compiler run-time DLLs: link them in.
        if(MSVC)
            set_target_properties(${target} PROPERTIES
                MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
        else()
            # No link time stamp in the header: the same input gives the same DLL.
            target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++
                                -Wl,--no-insert-timestamp)
        endif()
    elseif(APPLE)
        # Host functions are found in the simulator's process when the module is loaded; only
        # the five entry points are exported.
        set_target_properties(${target} PROPERTIES NO_SONAME ON
            MACHO_CURRENT_VERSION ${PB_DYLIB_VERSION}
            MACHO_COMPATIBILITY_VERSION ${PB_DYLIB_VERSION})
        target_link_options(${target} PRIVATE -undefined dynamic_lookup
            -Wl,-install_name,/usr/local/lib/PhaseBlankerMac.xpl
            -Wl,-exported_symbols_list,${PROJECT_SOURCE_DIR}/Build/Mac/exports.txt)
        target_link_libraries(${target} PRIVATE "-framework CoreFoundation" "-framework Carbon")
    else()
        # Host functions stay undefined for the simulator's process to provide; the module
        # needs nothing but the C library at run time.
        target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++
            -Wl,--as-needed)
    endif()

    if(NOT PB_TEST_ONLY)
        pb_install_module("$<TARGET_FILE:${target}>" ${PB_FOLDER})
    endif()
endfunction()
